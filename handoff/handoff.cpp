// The hand-off: the device tree the kernel is given (from a "dtb=" file, the
// firmware's table or nothing), the exit from boot services with a callback
// that writes the final memory map into the tree, the switch of the runtime
// services to virtual addresses, and the jump.
#include <libfdt.h>

#include "boot/boot.h"
#include "handoff/handoff.h"
#include "services/services.h"

namespace zimg {

namespace {

constexpr UINT64 tree_room = 0x200000;  // 2 MiB working tree
constexpr UINT64 no_ceiling = ~0ull;
constexpr UINT64 all_ones = ~0ull;
constexpr UINT64 totalsize_offset = 4;  // of the flattened tree's header

enum class tree_origin { none, file, firmware };

struct be64 {
  UINT8 bytes[8];
};
struct be32 {
  UINT8 bytes[4];
};

be64 to_be64(UINT64 value) {
  be64 out;
  for (int i = 0; i < 8; ++i) out.bytes[i] = static_cast<UINT8>(value >> (56 - 8 * i));
  return out;
}

be32 to_be32(UINT32 value) {
  be32 out;
  for (int i = 0; i < 4; ++i) out.bytes[i] = static_cast<UINT8>(value >> (24 - 8 * i));
  return out;
}

void *as_pointer(UINT64 address) { return reinterpret_cast<void *>(address); }

// A sound header says nothing of the blocks behind it: a reservation list
// without its terminating entry, or a structure walk that runs off the tree,
// sends a copy through memory. So the whole tree is checked, over the `known`
// bytes that are there. libfdt's full check cannot walk trees older than
// version 16 (their property names are reached differently): such a tree
// counts as broken too.
bool tree_is_sound(const void *tree, UINT64 known) {
  return fdt_version(tree) >= 16 && fdt_check_full(tree, known) == 0;
}

// Placeholders of the final sizes, so that the exit callback only overwrites.
constexpr UINT8 placeholder[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// What one hand-off holds, for its failure paths.
struct handoff_state {
  handoff_context context;
  UINT64 descriptor_size;
  UINT32 descriptor_version;
  UINT64 source;
  UINT64 source_size;
  tree_origin origin;
  UINT64 tree;
};

// Releases what the hand-off allocated before the working tree (the working
// tree is released by the caller) and reports the failure.
EFI_STATUS fail_handoff(handoff_state &s) {
  // A firmware tree is the firmware's: it is neither released nor changed.
  if (s.origin == tree_origin::file) efi_release_pages(s.source_size, s.source);
  if ((virtual_map_disabled & 1) == 0) {
    // Already failing; a buffer that cannot be freed is all that is lost.
    (void)boot_services()->FreePool(s.context.runtime_map);
  }
  efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to update FDT and exit boot services\n");
  return EFI_LOAD_ERROR;
}

EFI_STATUS fail_tree(handoff_state &s) {
  efi_log_printf(ZIMG_LOG_ERR "ERROR: Unable to construct new device tree.\n");
  efi_release_pages(tree_room, s.tree);
  return fail_handoff(s);
}

// Fills the 2 MiB working tree from the source (or from nothing) up to the
// packed tree with placeholder memory-map properties.
[[nodiscard]] bool build_tree(handoff_state &s, const char *command_line) {
  void *tree = as_pointer(s.tree);
  if (s.origin != tree_origin::none) {
    const void *source = as_pointer(s.source);
    if (fdt_check_header(source) != 0) {
      efi_log_printf(ZIMG_LOG_ERR "ERROR: Device Tree header not valid!\n");
      return false;
    }
    const UINT64 total = read_be32(static_cast<const UINT8 *>(source) + totalsize_offset);
    if (s.source_size != 0 && s.source_size < total) {
      efi_log_printf(ZIMG_LOG_ERR "ERROR: Truncated device tree! foo!\n");
      return false;
    }
    // A broken file is refused, checked over its size, else the header's own.
    // The firmware's tree was checked when it was looked up, and ignored when
    // broken.
    const UINT64 known = s.source_size != 0 ? s.source_size : total;
    if (s.origin == tree_origin::file && !tree_is_sound(source, known)) {
      efi_log_printf(ZIMG_LOG_ERR "ERROR: Device Tree header not valid!\n");
      return false;
    }
    if (fdt_open_into(source, tree, static_cast<int>(tree_room)) != 0) return false;
  } else {
    if (fdt_create_empty_tree(tree, static_cast<int>(tree_room)) != 0) return false;
    const int root = fdt_path_offset(tree, "/");
    const be32 two = to_be32(2);
    // An empty tree of 2 MiB has the room for both; the kernel copes without.
    (void)fdt_setprop(tree, root, "#address-cells", two.bytes, sizeof two.bytes);
    (void)fdt_setprop(tree, root, "#size-cells", two.bytes, sizeof two.bytes);
  }

  // The kernel must not inherit reservations meant for another loader;
  // deleting from the end keeps the lower numbers valid.
  const int reservations = fdt_num_mem_rsv(tree);
  for (int i = reservations - 1; i >= 0; --i) (void)fdt_del_mem_rsv(tree, i);

  int chosen = fdt_subnode_offset(tree, 0, "chosen");
  if (chosen < 0) chosen = fdt_add_subnode(tree, 0, "chosen");
  if (chosen < 0) return false;

  if (command_line[0] != '\0' &&
      fdt_setprop(tree, chosen, "bootargs", command_line,
                  static_cast<int>(strlen(command_line) + 1)) != 0)
    return false;

  // Adding a property may move nodes; a stale offset makes the next write fail.
  chosen = fdt_subnode_offset(tree, 0, "chosen");
  const be64 system_table = to_be64(reinterpret_cast<UINT64>(stub_system_table));
  if (fdt_setprop(tree, chosen, "zavro,uefi-system-table", system_table.bytes, 8) != 0 ||
      fdt_setprop(tree, chosen, "zavro,uefi-mmap-start", placeholder, 8) != 0 ||
      fdt_setprop(tree, chosen, "zavro,uefi-mmap-size", placeholder, 4) != 0 ||
      fdt_setprop(tree, chosen, "zavro,uefi-mmap-desc-size", placeholder, 4) != 0 ||
      fdt_setprop(tree, chosen, "zavro,uefi-mmap-desc-ver", placeholder, 4) != 0)
    return false;

  if (kaslr_disabled == 0) {
    UINT8 seed[8];
    // Without an answer from the RNG the kernel simply gets no seed.
    if (!efi_is_error(efi_get_random_bytes(sizeof seed, seed)) &&
        fdt_setprop(tree, chosen, "kaslr-seed", seed, sizeof seed) != 0)
      return false;
  }

  (void)fdt_pack(tree);  // only shrinks the header's size; the tree is sound either way
  return true;
}

// SetVirtualAddressMap refused the map: the kernel must not trust any virtual
// start in it.
void invalidate_virtual_starts(memory_map_record *record) {
  const UINT64 stride = record->descriptor_size;
  if (stride < sizeof(EFI_MEMORY_DESCRIPTOR)) return;
  const UINT64 invalid = all_ones;
  for (UINT64 offset = 0; record->map_size - offset >= stride; offset += stride) {
    UINT8 *entry = record->descriptors + offset;
    UINT64 attribute;
    memmove(&attribute, entry + offsetof(EFI_MEMORY_DESCRIPTOR, Attribute), sizeof attribute);
    if ((attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    memmove(entry + offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart), &invalid, sizeof invalid);
  }
}

}  // namespace

EFI_STATUS efi_handoff_to_kernel(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                 UINT64 kernel, const char *command_line) {
  if (command_line == nullptr) command_line = "";
  handoff_state s{};

  if ((virtual_map_disabled & 1) == 0) {
    const EFI_STATUS status =
        efi_alloc_runtime_map_buffer(&s.context.runtime_map, &s.descriptor_size,
                                     &s.descriptor_version, &s.context.runtime_map_size);
    if (efi_is_error(status)) {
      efi_log_printf(ZIMG_LOG_ERR "ERROR: Unable to retrieve UEFI memory map.\n");
      efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to update FDT and exit boot services\n");
      return status;
    }
  }

  if (efi_query_secure_boot_mode() == SECURE_BOOT_DISABLED) {
    static constexpr CHAR16 dtb_option[] = u"dtb=";
    UINT64 address = 0;
    UINT64 size = 0;
    const EFI_STATUS status = efi_load_files_from_option(
        loaded_image, dtb_option, sizeof dtb_option - sizeof(CHAR16), no_ceiling, no_ceiling,
        &address, &size);
    if (status == EFI_SUCCESS) {
      s.source = address;
      s.source_size = size;
      s.origin = tree_origin::file;
    } else if (status != EFI_NOT_READY) {
      efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to load device tree!\n");
      return fail_handoff(s);
    }
  } else if (strstr(command_line, "dtb=") != nullptr) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Ignoring DTB from command line.\n");
  }

  if (s.origin == tree_origin::file) {
    efi_log_printf(ZIMG_LOG_INFO "Using DTB from command line\n");
  } else if (void *table = efi_find_config_table_fdt(&s.source_size); table != nullptr) {
    s.source = reinterpret_cast<UINT64>(table);
    s.origin = tree_origin::firmware;
    efi_log_printf(ZIMG_LOG_INFO "Using DTB from configuration table\n");
  } else {
    efi_log_printf(ZIMG_LOG_INFO "Generating empty DTB\n");
  }

  efi_log_printf(ZIMG_LOG_INFO "Exiting boot services...\n");

  if (efi_is_error(efi_alloc_pages_below(tree_room, &s.tree, no_ceiling))) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Unable to allocate memory for new device tree.\n");
    return fail_handoff(s);
  }

  if (!build_tree(s, command_line)) return fail_tree(s);

  s.context.tree = s.tree;
  if (efi_is_error(efi_leave_boot_services(image, &s.context, update_chosen_memmap_props))) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Exit boot services failed.\n");
    efi_release_pages(tree_room, s.tree);
    return fail_handoff(s);
  }
  // Boot services are gone: nothing is printed or allocated from here on.

  if ((virtual_map_disabled & 1) == 0) {
    // The runtime map was filled at the final map's stride, which need not be
    // the one the buffer was sized with.
    const memory_map_record *final_map = s.context.map;
    const UINT64 map_bytes = static_cast<UINT64>(static_cast<INT64>(s.context.runtime_count)) *
                             final_map->descriptor_size;
    const EFI_STATUS status = runtime_services()->SetVirtualAddressMap(
        map_bytes, final_map->descriptor_size, final_map->descriptor_version,
        s.context.runtime_map);
    // The runtime services stay at physical addresses; the kernel sees that
    // in the published map and carries on.
    if (efi_is_error(status)) invalidate_virtual_starts(s.context.map);
  }

  jump_to_kernel(kernel, s.tree,
                 read_be32(static_cast<const UINT8 *>(as_pointer(s.tree)) + totalsize_offset));
}

void *efi_find_config_table_fdt(UINT64 *size) {
  void *table = efi_find_configuration_table(EFI_DTB_TABLE_GUID);
  if (table == nullptr) return nullptr;
  // A broken firmware tree is no tree: the boot goes on with an empty one.
  // The firmware publishes no length but the header's own.
  if (fdt_check_header(table) != 0 ||
      !tree_is_sound(table, read_be32(static_cast<const UINT8 *>(table) + totalsize_offset))) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size = read_be32(static_cast<const UINT8 *>(table) + totalsize_offset);
  return table;
}

UINT32 read_be32(const void *field) {
  const auto *bytes = static_cast<const UINT8 *>(field);
  return (UINT32{bytes[0]} << 24) | (UINT32{bytes[1]} << 16) | (UINT32{bytes[2]} << 8) |
         UINT32{bytes[3]};
}

EFI_STATUS update_chosen_memmap_props(memory_map_record *record, void *context) {
  auto *c = static_cast<handoff_context *>(context);
  c->map = record;
  // A runtime map that would not fit its buffer must stop the exit: a
  // partial map would leave runtime regions unmapped for the kernel.
  if (efi_is_error(efi_assign_runtime_virtual_addresses(
          record->descriptors, record->map_size, record->descriptor_size, c->runtime_map,
          c->runtime_map_size, &c->runtime_count)))
    return EFI_LOAD_ERROR;

  void *tree = as_pointer(c->tree);
  const int node = fdt_path_offset(tree, "/chosen");
  if (node < 0) return EFI_LOAD_ERROR;

  const be64 start = to_be64(reinterpret_cast<UINT64>(record->descriptors));
  const be32 size = to_be32(static_cast<UINT32>(record->map_size));
  const be32 desc_size = to_be32(static_cast<UINT32>(record->descriptor_size));
  const be32 desc_ver = to_be32(record->descriptor_version);
  if (fdt_setprop_inplace(tree, node, "zavro,uefi-mmap-start", start.bytes, 8) != 0 ||
      fdt_setprop_inplace(tree, node, "zavro,uefi-mmap-size", size.bytes, 4) != 0 ||
      fdt_setprop_inplace(tree, node, "zavro,uefi-mmap-desc-size", desc_size.bytes, 4) != 0 ||
      fdt_setprop_inplace(tree, node, "zavro,uefi-mmap-desc-ver", desc_ver.bytes, 4) != 0)
    return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

}  // namespace zimg
