// The display-information table for the kernel, and the graphics setup that
// picks an output device, sets the mode "video=efifb:" asked for and
// describes the resulting framebuffer.
#include "boot/boot.h"
#include "services/graphics_internal.h"
#include "services/services.h"

namespace zimg {

EFI_GUID DISPLAY_INFO_TABLE_GUID = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

namespace {

constexpr UINT32 edid_block_size = 128;
constexpr UINT64 key_wait_microseconds = 10'000'000;

// A device without a Mode record, or without the current mode's
// information, has nothing to describe: it counts as no device.
bool has_current_mode(const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  return gop->Mode != nullptr && gop->Mode->Info != nullptr;
}

// The first handle in handle order that carries the console-out tag, else the
// first one; only devices whose current mode has a linear framebuffer count.
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_device(EFI_HANDLE *handles, UINTN count,
                                            EFI_HANDLE *chosen_handle) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *chosen = nullptr;
  // A count without a buffer lists no handles, as a count of 0 does.
  if (handles == nullptr) return nullptr;
  for (UINTN i = 0; i < count; ++i) {
    void *gop = nullptr;
    if (efi_is_error(boot_services()->HandleProtocol(handles[i],
                                                     &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop)) ||
        gop == nullptr)
      continue;
    auto *device = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(gop);
    if (!has_current_mode(device) || INT32(device->Mode->Info->PixelFormat) > PixelBitMask)
      continue;
    void *tag = nullptr;
    if (!efi_is_error(
            boot_services()->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &tag))) {
      *chosen_handle = handles[i];
      return device;
    }
    if (chosen == nullptr) {
      chosen = device;
      *chosen_handle = handles[i];
    }
  }
  return chosen;
}

// The mode "mode=N" asks for, or the current one when N cannot be used.
UINT32 requested_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, UINT32 current) {
  const UINT32 n = video_request.mode_or_width;
  if (n == current) return current;
  if (n >= gop->Mode->MaxMode) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Requested mode is invalid\n");
    return current;
  }
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  const EFI_STATUS status = gop->QueryMode(gop, n, &size, &info);
  UINT32 chosen = current;
  if (!gop_mode_answered(status, info, size))
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Couldn't get mode information\n");
  else if (INT32(info->PixelFormat) >= PixelBltOnly)
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Invalid PixelFormat\n");
  else
    chosen = n;
  if (info != nullptr) (void)boot_services()->FreePool(info);  // nothing to do if it fails
  return chosen;
}

// Every mode, then a pause for a key; the mode stays as it is.
void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, UINT32 current) {
  efi_log_printf("Available graphics modes are 0-%u\n", UINT32(gop->Mode->MaxMode - 1));
  efi_console_write_utf8("  * = current mode\n  - = unusable mode\n");
  (void)gop_for_each_mode(gop, gop_print_mode_line, current);  // lists only, never stops
  efi_console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key = {0, 0};
  const EFI_STATUS status = efi_read_key_with_timeout(key_wait_microseconds, &key);
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
    // The pause is a courtesy to the reader; a failed Stall only shortens it.
    (void)boot_services()->Stall(key_wait_microseconds);
  }
}

UINT32 choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  const UINT32 current = gop->Mode->Mode;
  switch (video_request.kind) {
    case video_request_kind::mode_number:
      return requested_mode_number(gop, current);
    case video_request_kind::resolution:
      if (video_mode_matches_request(gop->Mode->Info, current, 0)) return current;
      return gop_for_each_mode(gop, video_mode_matches_request, current);
    case video_request_kind::largest:
      return gop_pick_largest_mode_number(gop, current);
    case video_request_kind::list:
      list_modes(gop, current);
      return current;
    default:
      return current;
  }
}

void fill_record(display_info *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
  record->display_type = display_type_efi_framebuffer;
  record->width = UINT16(info->HorizontalResolution);
  record->height = UINT16(info->VerticalResolution);

  record->framebuffer_base_low = UINT32(mode->FrameBufferBase);
  record->framebuffer_base_high = UINT32(mode->FrameBufferBase >> 32);
  if (record->framebuffer_base_high != 0) record->capabilities |= display_caps_base_above_4g;
  record->constant_word = 1;

  if (INT32(info->PixelFormat) == PixelBitMask) {
    const EFI_PIXEL_BITMASK &m = info->PixelInformation;
    const mask_measure red = measure_mask(m.RedMask);
    const mask_measure green = measure_mask(m.GreenMask);
    const mask_measure blue = measure_mask(m.BlueMask);
    const mask_measure reserved = measure_mask(m.ReservedMask);
    record->red_size = red.size;
    record->red_position = red.position;
    record->green_size = green.size;
    record->green_position = green.position;
    record->blue_size = blue.size;
    record->blue_position = blue.position;
    record->reserved_size = reserved.size;
    record->reserved_position = reserved.position;
    const UINT32 bits = UINT32(red.size) + green.size + blue.size + reserved.size;
    record->bits_per_pixel = UINT16(bits);
    record->line_length = UINT16((info->PixelsPerScanLine * bits) / 8);
  } else {
    const bool rgb = INT32(info->PixelFormat) == PixelRedGreenBlueReserved8BitPerColor;
    record->red_size = 8;
    record->red_position = rgb ? 0 : 16;
    record->green_size = 8;
    record->green_position = 8;
    record->blue_size = 8;
    record->blue_position = rgb ? 16 : 0;
    record->reserved_size = 8;
    record->reserved_position = 24;
    record->bits_per_pixel = 32;
    record->line_length = UINT16(info->PixelsPerScanLine * 4);
  }

  // From the stored 16-bit fields, as the kernel will see them.
  record->framebuffer_size = UINT32(record->height) * UINT32(record->line_length);
  record->capabilities |= display_caps_always;
}

// The protocol on the handle, or null; a null interface counts as none.
void *efi_edid_protocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  void *protocol = nullptr;
  if (efi_is_error(boot_services()->HandleProtocol(handle, &guid, &protocol))) return nullptr;
  return protocol;
}

void copy_edid(EFI_HANDLE handle, UINT8 *edid) {
  void *protocol = efi_edid_protocol(handle, EFI_EDID_ACTIVE_PROTOCOL_GUID);
  if (protocol == nullptr) protocol = efi_edid_protocol(handle, EFI_EDID_DISCOVERED_PROTOCOL_GUID);
  // Both protocols share one layout.
  const auto *found = static_cast<const EFI_EDID_ACTIVE_PROTOCOL *>(protocol);
  if (found == nullptr || found->Edid == nullptr || found->SizeOfEdid < edid_block_size)
    memset(edid, 0, edid_block_size);
  else
    memmove(edid, found->Edid, edid_block_size);
}

}  // namespace

display_info *display_info_table_create() { return efi_create_display_info_table(); }

display_info *efi_create_display_info_table() {
  void *record = nullptr;
  if (efi_is_error(boot_services()->AllocatePool(EfiACPIReclaimMemory, sizeof(display_info),
                                                 &record)))
    return nullptr;
  memset(record, 0, sizeof(display_info));
  if (efi_is_error(boot_services()->InstallConfigurationTable(&DISPLAY_INFO_TABLE_GUID, record))) {
    (void)boot_services()->FreePool(record);  // the failure to report is the install's
    return nullptr;
  }
  return static_cast<display_info *>(record);
}

void efi_destroy_display_info_table(display_info *record) {
  if (record == nullptr) return;
  efi_withdraw_table(DISPLAY_INFO_TABLE_GUID, record);
}

EFI_STATUS efi_configure_graphics(display_info *record, UINT8 *edid) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = boot_services()->LocateHandleBuffer(
      ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &count, &handles);
  if (!efi_is_error(status)) {
    EFI_HANDLE handle = nullptr;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop =
        count == 0 ? nullptr : choose_device(handles, count, &handle);
    if (gop == nullptr) {
      status = EFI_NOT_FOUND;
    } else {
      const UINT32 wanted = choose_mode(gop);
      if (wanted != gop->Mode->Mode && efi_is_error(gop->SetMode(gop, wanted)))
        efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to set requested mode\n");
      // SetMode may rebuild the Mode record; one left without a current mode
      // describes no framebuffer.
      if (!has_current_mode(gop)) {
        status = EFI_NOT_FOUND;
      } else {
        if (record != nullptr) fill_record(record, gop->Mode);
        if (edid != nullptr) copy_edid(handle, edid);
        status = EFI_SUCCESS;
      }
    }
  }
  if (handles != nullptr) (void)boot_services()->FreePool(handles);  // nothing to do if it fails
  return status;
}

}  // namespace zimg
