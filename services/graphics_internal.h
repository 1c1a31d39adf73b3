// Pieces of the graphics setup shared by its two source files.
#pragma once

#include "efi/graphics_output.h"

namespace zimg {

// A channel mask as a run of bits: from its lowest to its highest set bit,
// holes included; both 0 for an empty mask.
struct mask_measure {
  UINT8 size;
  UINT8 position;
};
mask_measure measure_mask(UINT32 mask);

// The depth modes are compared by: 32 for the fixed 8-bit layouts, the span
// of all four masks together for PixelBitMask.
UINT8 mode_depth(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info);

// Whether QueryMode gave the mode's information: success alone is not
// enough without a whole structure behind `info`.
bool gop_mode_answered(EFI_STATUS status, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info,
                       UINTN size);

// The largest usable mode by area, then depth; the earliest on a tie,
// `current` when no usable mode has a non-zero area.
UINT32 gop_pick_largest_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, UINT32 current);

}  // namespace zimg
