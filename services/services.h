// Platform services: display information and graphics, video option and key
// wait, TPM measurement and event log, initial RAM disk and option files,
// random bytes and seed table, PCI stop, SMBIOS and Secure Boot.
#pragma once

#include "efi/graphics_output.h"
#include "efi/loaded_image.h"
#include "efi/system_table.h"
#include "zimg/globals.h"
#include "zimg/records.h"

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL;

namespace zimg {

struct display_info;  // the 64-byte framebuffer record

// ---- Display information and graphics output ----
display_info *display_info_table_create();
display_info *efi_create_display_info_table();
void efi_destroy_display_info_table(display_info *record);
[[nodiscard]] EFI_STATUS efi_configure_graphics(display_info *record, UINT8 *edid);

// One per-mode step of the mode walk; bit 0 of the result stops the walk at
// this mode. `context` is passed through unchanged.
using gop_mode_callback = UINT32 (*)(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info,
                                     UINT32 mode_number, UINTN context);
UINT32 gop_for_each_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, gop_mode_callback callback,
                         UINTN context);
UINT32 video_mode_matches_request(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info,
                                  UINT32 mode_number, UINTN context);
UINT32 gop_pick_largest_mode(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info,
                             UINT32 mode_number, UINTN tally);
UINT32 gop_print_mode_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info,
                           UINT32 mode_number, UINTN current_mode);

// ---- Video option and key wait ----
enum class video_request_kind : UINT32 {
  none = 0,
  mode_number = 1,
  resolution = 2,
  largest = 3,  // "auto"
  list = 4,
};

// What "video=efifb:" asked for. Each item writes its kind and its own fields
// only; the reader looks at the fields of the current kind alone.
struct video_mode_request {
  video_request_kind kind;
  UINT32 mode_or_width;  // mode_number: the mode; resolution: the width
  UINT32 height;
  INT32 pixel_format;    // -1 any, else the EFI_GRAPHICS_PIXEL_FORMAT wanted
  UINT8 depth;           // bits per pixel wanted, 0 any
};
extern video_mode_request video_request;

void parse_efifb_video_option(const char *text);
[[nodiscard]] EFI_STATUS efi_read_key_with_timeout(UINT64 timeout, EFI_INPUT_KEY *key);

// ---- TPM measurement ----
// Event indexes: 0 the initial RAM disk, 1 the load options.
[[nodiscard]] EFI_STATUS efi_tpm_measure_buffer(const void *data, UINT64 size, UINT32 event_index);

// ---- Initial RAM disk and files named in the load options ----
[[nodiscard]] EFI_STATUS efi_acquire_initrd(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                            UINT64 preferred_ceiling, UINT64 hard_ceiling,
                                            initrd_location **out);
// The firmware's text-to-device-path protocol, once found; never cleared.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *text_to_path_protocol;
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
