// The image's entry point and the boot road: every step of a boot in its
// fixed order, and the way back to the firmware when one of them fails.
#include "boot/boot.h"
#include "handoff/handoff.h"
#include "services/services.h"

namespace zimg {

namespace {

constexpr UINT64 kaslr_alignment = 0x10000;       // 64 KiB
constexpr UINT64 fixed_alignment = 0x200000;      // 2 MiB, with "nokaslr"
constexpr UINT64 kernel_ceiling = (1ull << 48) - 1;
constexpr UINT64 initrd_window = 1ull << 47;      // above the kernel's GiB
constexpr UINT64 gib_mask = (1ull << 30) - 1;

struct memreserve_record {
  UINT32 flags;
  UINT32 size;
  UINT64 next;
};
static_assert(offsetof(memreserve_record, size) == 4);
static_assert(offsetof(memreserve_record, next) == 8);
static_assert(sizeof(memreserve_record) == 16);

// The firmware may leave SetVirtualAddressMap unsupported: then the runtime
// services stay mapped one to one.
void apply_rt_properties_table() {
  const void *table = efi_find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID);
  if (!table) return;
  // Firmware-provided: read the field without assuming its alignment.
  UINT32 supported = 0;
  memmove(&supported,
          static_cast<const UINT8 *>(table) + offsetof(EFI_RT_PROPERTIES_TABLE,
                                                       RuntimeServicesSupported),
          sizeof(supported));
  if (!(supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP)) virtual_map_disabled = 1;
}

// An empty reservation list for the kernel; a failure costs the kernel nothing
// it needs, so the boot goes on.
void install_memreserve_table() {
  EFI_BOOT_SERVICES *bs = boot_services();
  void *block = nullptr;
  if (bs->AllocatePool(EfiLoaderData, sizeof(memreserve_record), &block) != EFI_SUCCESS) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  auto *record = static_cast<memreserve_record *>(block);
  record->flags = 0;
  record->size = 0;
  record->next = 0;
  EFI_GUID guid = MEMRESERVE_TABLE_GUID;
  if (bs->InstallConfigurationTable(&guid, record) != EFI_SUCCESS) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to install memreserve config table!\n");
    (void)bs->FreePool(record);  // nothing else to undo; the boot goes on without it
  }
}

void free_command_line(char *command_line) {
  // On the way back to the firmware: the status being returned is the one that matters.
  (void)boot_services()->FreePool(command_line);
}

}  // namespace

EFI_STATUS efi_continue_boot(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             UINT64 kernel_address, const char *command_line) {
  EFI_STATUS status = efi_decide_vamap_use();
  if (status != EFI_SUCCESS) return status;

  display_info *info = display_info_table_create();
  if (info && efi_configure_graphics(info, nullptr) != EFI_SUCCESS) {
    efi_destroy_display_info_table(info);
    info = nullptr;
  }

  efi_publish_tpm_event_log();

  // A missing or failed initial RAM disk never ends the boot here; its Part reports it.
  const UINT64 hard_ceiling = (kernel_address & ~gib_mask) + initrd_window;
  (void)efi_acquire_initrd(loaded_image, ~0ull, hard_ceiling, nullptr);

  // Optional like the RAM disk: reported where it fails.
  (void)efi_publish_random_seed();

  apply_rt_properties_table();
  install_memreserve_table();

  status = efi_handoff_to_kernel(image, loaded_image, kernel_address, command_line);
  efi_destroy_display_info_table(info);
  return status;
}

extern "C" EFI_STATUS EFIAPI efi_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  stub_system_table = system_table;

  EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
  EFI_GUID loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EFI_STATUS status = boot_services()->HandleProtocol(image, &loaded_image_guid,
                                                      reinterpret_cast<void **>(&loaded_image));
  if (status != EFI_SUCCESS || loaded_image == nullptr) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to locate parent's loaded image protocol\n");
    // A success without an interface is the protocol missing all the same.
    return status != EFI_SUCCESS ? status : EFI_UNSUPPORTED;
  }

  char *command_line = nullptr;
  status = efi_obtain_command_line(loaded_image, &command_line);
  if (status != EFI_SUCCESS) return status;

  efi_log_printf(ZIMG_LOG_INFO "Decompressing Zavro Kernel...\n");

  UINT64 decompressed_size = 0;
  status = prepare_payload_decompression(&decompressed_size);
  if (status != EFI_SUCCESS) {
    free_command_line(command_line);
    return status;
  }

  UINT32 seed = 0xFFFFFFFF;
  // Fixed before the random attempt: a failed attempt turns KASLR off but
  // keeps the finer alignment.
  const UINT64 alignment = kaslr_disabled ? fixed_alignment : kaslr_alignment;
  if (kaslr_disabled) {
    efi_log_printf(ZIMG_LOG_INFO "KASLR disabled on kernel command line\n");
  } else {
    status = efi_get_random_bytes(sizeof(seed), &seed);
    if (status != EFI_SUCCESS) {
      if (status == EFI_NOT_FOUND)
        efi_log_printf(ZIMG_LOG_INFO "EFI_RNG_PROTOCOL unavailable\n");
      else
        efi_log_printf(ZIMG_LOG_ERR "ERROR: efi_get_random_bytes() failed (0x%lx)\n", status);
      kaslr_disabled = 1;
    }
  }

  UINT64 kernel_address = 0;
  status = efi_alloc_pages_at_random(decompressed_size, alignment, &kernel_address, seed,
                                     EfiLoaderCode, 0, kernel_ceiling);
  if (status != EFI_SUCCESS) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to allocate memory\n");
    efi_release_pages(unpack_workspace_size, reinterpret_cast<UINT64>(unpack_workspace));
    free_command_line(command_line);
    return status;
  }

  status = decompress_payload(kernel_address, decompressed_size);
  if (status == EFI_SUCCESS) {
    status = efi_continue_boot(image, loaded_image, kernel_address, command_line);
    // Pages handed back read-only or non-executable would fault the
    // firmware's next user of them, and code pages left executable where the
    // firmware lent them non-executable would weaken its protection: better
    // kept than given back so.
    if (!efi_unprotect_kernel_image()) {
      free_command_line(command_line);
      return status;
    }
  }

  efi_release_pages(decompressed_size, kernel_address);
  free_command_line(command_line);
  return status;
}

}  // namespace zimg
