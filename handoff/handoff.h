// Kernel hand-off: image preparation and entry, device tree, runtime map,
// exit from boot services, SetVirtualAddressMap decision.
#pragma once

#include "efi/loaded_image.h"
#include "efi/system_table.h"
#include "zimg/globals.h"
#include "zimg/records.h"

namespace zimg {

// Shared by the hand-off and its exit callback.
struct handoff_context {
  memory_map_record *map;
  EFI_MEMORY_DESCRIPTOR *runtime_map;
  INT32 runtime_count;
  UINT64 tree;
  UINT64 runtime_map_size;  // bytes the runtime map buffer holds; no copy goes past them
};

using exit_callback = EFI_STATUS (*)(memory_map_record *record, void *context);

// ---- Hand-off driver and device tree ----
[[nodiscard]] EFI_STATUS efi_handoff_to_kernel(EFI_HANDLE image,
                                               EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                               UINT64 kernel, const char *command_line);
void *efi_find_config_table_fdt(UINT64 *size);
UINT32 read_be32(const void *field);
[[nodiscard]] EFI_STATUS update_chosen_memmap_props(memory_map_record *record, void *context);

// ---- Exit from boot services and runtime map ----
[[nodiscard]] EFI_STATUS efi_leave_boot_services(EFI_HANDLE image, void *context,
                                                 exit_callback callback);
[[nodiscard]] EFI_STATUS efi_alloc_runtime_map_buffer(EFI_MEMORY_DESCRIPTOR **buffer,
                                                      UINT64 *descriptor_size,
                                                      UINT32 *descriptor_version,
                                                      UINT64 *buffer_size);
// EFI_BUFFER_TOO_SMALL when the map holds more runtime descriptors than
// out_size bytes take (those that fit are copied and counted); EFI_LOAD_ERROR
// when a descriptor's length or end, or a virtual range, passes 2^64.
[[nodiscard]] EFI_STATUS efi_assign_runtime_virtual_addresses(UINT8 *descriptors, UINT64 map_size,
                                                              UINT64 descriptor_size,
                                                              EFI_MEMORY_DESCRIPTOR *out,
                                                              UINT64 out_size, INT32 *count);

// ---- Kernel image preparation and entry ----
void flush_kernel_image_caches(UINT64 base, UINT64 image_size);
void efi_protect_kernel_image(UINT64 base, UINT32 image_size, UINT64 code_size);
// On a failed boot, before the kernel's pages go back: undoes what the last
// efi_protect_kernel_image changed (lifts the read-only and non-executable
// attributes it applied, sets non-executable again where it cleared it).
// False when one change could not be undone: those pages must not be released.
[[nodiscard]] bool efi_unprotect_kernel_image();
UINT64 kernel_entry_offset();
[[noreturn]] void jump_to_kernel(UINT64 kernel_base, UINT64 tree, UINT32 tree_size);

// ---- SetVirtualAddressMap decision ----
[[nodiscard]] EFI_STATUS efi_decide_vamap_use();

}  // namespace zimg
