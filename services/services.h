// Platform services: display information and graphics, video option and key
// wait, TPM measurement and event log, initial RAM disk and option files,
// random bytes and seed table, PCI stop, SMBIOS and Secure Boot.
#pragma once

#include "efi/loaded_image.h"
#include "efi/system_table.h"
#include "zimg/globals.h"
#include "zimg/records.h"

namespace zimg {

struct display_info;  // the 64-byte framebuffer record

// ---- Display information and graphics output ----
display_info *display_info_table_create();
display_info *efi_create_display_info_table();
void efi_destroy_display_info_table(display_info *record);
[[nodiscard]] EFI_STATUS efi_configure_graphics(display_info *record, UINT8 *edid);

// ---- Video option and key wait ----
void parse_efifb_video_option(const char *text);
[[nodiscard]] EFI_STATUS efi_read_key_with_timeout(UINT64 timeout, EFI_INPUT_KEY *key);

// ---- TPM measurement ----
// Event indexes: 0 the initial RAM disk, 1 the load options.
[[nodiscard]] EFI_STATUS efi_tpm_measure_buffer(const void *data, UINT64 size, UINT32 event_index);

// ---- Initial RAM disk and files named in the load options ----
[[nodiscard]] EFI_STATUS efi_acquire_initrd(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                            UINT64 preferred_ceiling, UINT64 hard_ceiling,
                                            void *out);
[[nodiscard]] EFI_STATUS efi_load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                                    const CHAR16 *option, UINT64 option_bytes,
                                                    UINT64 preferred_ceiling,
                                                    UINT64 hard_ceiling, UINT64 *out_address,
                                                    UINT64 *out_size);

// ---- TPM event-log table ----
void efi_publish_tpm_event_log();

// ---- Random bytes and seed table ----
[[nodiscard]] EFI_STATUS efi_get_random_bytes(UINT64 size, void *out);
[[nodiscard]] EFI_STATUS efi_publish_random_seed();

// ---- PCI bus-master stop ----
void efi_stop_pci_bus_masters();

// ---- SMBIOS lookup and Secure Boot state ----
const UINT8 *efi_find_smbios_record(UINT8 type);
const char *smbios_record_string(const UINT8 *record, const UINT8 *number_field);
[[nodiscard]] secure_boot_mode efi_query_secure_boot_mode();

}  // namespace zimg
