// The graphics mode walk and its three per-mode steps: matching the
// "video=efifb:" resolution, picking the largest mode, listing the modes.
#include "boot/boot.h"
#include "services/graphics_internal.h"
#include "services/services.h"

namespace zimg {

namespace {

// The largest usable mode seen so far by the "auto" walk.
struct mode_tally {
  UINT32 mode_number;
  UINT32 area;
  UINT8 depth;
};

bool is_usable(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
  return INT32(info->PixelFormat) <= PixelBitMask;
}

// Names of the pixel formats, 4 bytes apiece, found by offset: a table of
// string pointers would hold absolute addresses.
constexpr char format_names[] = "rgb\0bgr\0\0\0\0\0blt\0xxx";
static_assert(sizeof(format_names) == 20);

const char *format_name(INT32 format) {
  const INT32 slot = format >= 0 && format <= PixelBltOnly ? format : 4;
  return format_names + 4 * slot;
}

}  // namespace

mask_measure measure_mask(UINT32 mask) {
  if (mask == 0) return {0, 0};
  const UINT8 low = UINT8(__builtin_ctz(mask));
  const UINT8 high = UINT8(31 - __builtin_clz(mask));
  return {UINT8(high - low + 1), low};
}

UINT8 mode_depth(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
  if (INT32(info->PixelFormat) != PixelBitMask) return 32;
  const EFI_PIXEL_BITMASK &m = info->PixelInformation;
  return measure_mask(m.RedMask | m.GreenMask | m.BlueMask | m.ReservedMask).size;
}

bool gop_mode_answered(EFI_STATUS status, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info,
                       UINTN size) {
  return !efi_is_error(status) && info != nullptr &&
         size >= sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
}

UINT32 gop_for_each_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, gop_mode_callback callback,
                         UINTN context) {
  const UINT32 count = gop->Mode->MaxMode;
  for (UINT32 i = 0; i < count; ++i) {
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    const EFI_STATUS status = gop->QueryMode(gop, i, &size, &info);
    const bool answered = gop_mode_answered(status, info, size);
    UINT32 result = 0;
    if (answered) result = callback(info, i, context);
    // Some firmware hands out a buffer even when the query fails.
    if (info != nullptr) (void)boot_services()->FreePool(info);  // nothing to do if it fails
    if (answered && (result & 1) != 0) return i;
  }
  return UINT32(context);
}

UINT32 video_mode_matches_request(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, UINT32,
                                  UINTN) {
  if (!is_usable(info)) return 0;
  if (info->HorizontalResolution != video_request.mode_or_width ||
      info->VerticalResolution != video_request.height)
    return 0;
  if (video_request.pixel_format >= 0 && video_request.pixel_format != INT32(info->PixelFormat))
    return 0;
  if (video_request.depth != 0 && video_request.depth != mode_depth(info)) return 0;
  return 1;
}

UINT32 gop_pick_largest_mode(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info,
                             UINT32 mode_number, UINTN tally_address) {
  if (!is_usable(info)) return 0;
  auto *tally = reinterpret_cast<mode_tally *>(tally_address);
  const UINT32 area = info->HorizontalResolution * info->VerticalResolution;
  const UINT8 depth = mode_depth(info);
  if (area > tally->area || (area == tally->area && depth > tally->depth))
    *tally = {mode_number, area, depth};
  return 0;
}

UINT32 gop_print_mode_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, UINT32 mode_number,
                           UINTN current_mode) {
  const INT32 format = INT32(info->PixelFormat);
  const UINT8 depth = format == PixelBitMask ? mode_depth(info) : 0;
  efi_log_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode_number,
                 mode_number == UINT32(current_mode) ? '*' : ' ', is_usable(info) ? ' ' : '-',
                 info->HorizontalResolution, info->VerticalResolution, format_name(format),
                 depth);
  return 0;
}

UINT32 gop_pick_largest_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, UINT32 current) {
  mode_tally tally = {0, 0, 0};
  // Only the tally counts: the walk never stops early.
  (void)gop_for_each_mode(gop, gop_pick_largest_mode, reinterpret_cast<UINTN>(&tally));
  // Any usable mode with pixels beats the tally's start. Without one, mode 0
  // may have no framebuffer at all, while the current mode is known to be
  // usable: the device was chosen for it.
  return tally.area != 0 ? tally.mode_number : current;
}

}  // namespace zimg
