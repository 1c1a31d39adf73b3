// EFI_GRAPHICS_OUTPUT_PROTOCOL with its mode records, the console-out device
// tag and the two EDID protocols, as the UEFI specification lays them out.
#pragma once

#include "efi/types.h"

// Describes how firmware exposes a display: its modes, its linear frame buffer, its block
// transfers and the monitor's EDID data. A caller queries modes by number, sets one, then reads
// the protocol's Mode record to learn the resolution, pixel layout and frame buffer address now in
// force. Pixels are then written straight to memory or moved with Blt. The asserts fix each
// offset, since firmware owns and fills these records.
inline constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};

// A tag protocol: its presence on a handle marks a console output device; the
// interface carries nothing.
inline constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

inline constexpr EFI_GUID EFI_EDID_DISCOVERED_PROTOCOL_GUID = {
    0x1c0c34f6, 0xd380, 0x41fa, {0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa}};
inline constexpr EFI_GUID EFI_EDID_ACTIVE_PROTOCOL_GUID = {
    0xbd8c1056, 0x9f36, 0x44ec, {0x92, 0xa8, 0xa6, 0x33, 0x7f, 0x81, 0x79, 0x86}};

// Signed: firmware may hand back values outside the list, and they are
// compared as signed 32-bit numbers.
enum EFI_GRAPHICS_PIXEL_FORMAT : INT32 {
  PixelRedGreenBlueReserved8BitPerColor = 0,
  // Names the colours in byte order from the lowest address, so this format matches
  // EFI_GRAPHICS_OUTPUT_BLT_PIXEL byte for byte, while the format above swaps red and blue.
  PixelBlueGreenRedReserved8BitPerColor = 1,
  // The one format for which PixelInformation holds valid masks.
  PixelBitMask = 2,
  // There is no linear frame buffer to write to in this format; drawing has to go through Blt.
  PixelBltOnly = 3,
  PixelFormatMax = 4,
};
static_assert(sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4);

// Each mask marks the bits of a pixel that carry its colour. With RedMask 0x00ff0000, pixel
// 0x00123456 has red 0x12.
struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  // The row stride in pixels, which can exceed HorizontalResolution because of padding. Pixel (x,
  // y) lies at index y * PixelsPerScanLine + x: with a stride of 1376 on a 1366-wide mode, row 2
  // starts at pixel 2752. Using the width instead would skew the picture.
  UINT32 PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, Version) == 0);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  // A count, so valid mode numbers run from 0 to MaxMode - 1.
  UINT32 MaxMode;
  UINT32 Mode;
  // Describes the current mode and belongs to the protocol, unlike the record QueryMode returns.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  // A physical address, kept 64 bits wide whatever the pointer type; it needs a cast before use as
  // a pointer.
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, MaxMode) == 0);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Mode) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 24);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40);

struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4);

enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
  EfiBltVideoFill = 0,
  EfiBltVideoToBltBuffer = 1,
  EfiBltBufferToVideo = 2,
  EfiBltVideoToVideo = 3,
  EfiGraphicsOutputBltOperationMax = 4,
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  // The record in *info is allocated by the callee, and the caller releases it with FreePool.
  EFI_STATUS(EFIAPI *QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode_number,
                                UINTN *size_of_info, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
  // Success changes what Mode describes, so values copied from it earlier, such as the stride or
  // the frame buffer base, must be read again.
  EFI_STATUS(EFIAPI *SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode_number);
  // Coordinates and sizes are in pixels, but delta is the byte length of one blt_buffer row. A
  // 100-pixel row has delta 400; zero says that rows are exactly width pixels long.
  EFI_STATUS(EFIAPI *Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL *self,
                          EFI_GRAPHICS_OUTPUT_BLT_PIXEL *blt_buffer,
                          EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN source_x,
                          UINTN source_y, UINTN destination_x, UINTN destination_y, UINTN width,
                          UINTN height, UINTN delta);
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, QueryMode) == 0);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 32);

// Both EDID protocols share one layout: the size of the block and the block.
struct EFI_EDID_DISCOVERED_PROTOCOL {
  UINT32 SizeOfEdid;
  UINT8 *Edid;
};
static_assert(offsetof(EFI_EDID_DISCOVERED_PROTOCOL, SizeOfEdid) == 0);
// The pointer's alignment puts 4 bytes of padding after the 32-bit size.
static_assert(offsetof(EFI_EDID_DISCOVERED_PROTOCOL, Edid) == 8);
static_assert(sizeof(EFI_EDID_DISCOVERED_PROTOCOL) == 16);

// Kept as its own type although the layout is the same: this block is the one in use, which may be
// an override of the discovered one.
struct EFI_EDID_ACTIVE_PROTOCOL {
  UINT32 SizeOfEdid;
  UINT8 *Edid;
};
static_assert(offsetof(EFI_EDID_ACTIVE_PROTOCOL, SizeOfEdid) == 0);
static_assert(offsetof(EFI_EDID_ACTIVE_PROTOCOL, Edid) == 8);
static_assert(sizeof(EFI_EDID_ACTIVE_PROTOCOL) == 16);
