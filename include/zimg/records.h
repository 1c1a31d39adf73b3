// Records shared between subsystems and handed to the kernel, and the GUIDs
// under which they are published.
#pragma once

#include "efi/types.h"

namespace zimg {

// A snapshot of the firmware memory map; published to the kernel as the
// final memory map, so its byte layout is fixed.
struct memory_map_record {
  UINT64 map_size;
  UINT64 descriptor_size;
  UINT32 descriptor_version;
  UINT32 padding;
  UINT64 map_key;
  UINT64 buffer_size;
  UINT8 descriptors[];  // buffer_size bytes; the first map_size are valid
};
static_assert(offsetof(memory_map_record, map_size) == 0x00);
static_assert(offsetof(memory_map_record, descriptor_size) == 0x08);
static_assert(offsetof(memory_map_record, descriptor_version) == 0x10);
static_assert(offsetof(memory_map_record, map_key) == 0x18);
static_assert(offsetof(memory_map_record, buffer_size) == 0x20);
static_assert(offsetof(memory_map_record, descriptors) == 0x28);
static_assert(sizeof(memory_map_record) == 0x28);

// Secure Boot state as the hand-off sees it.
enum secure_boot_mode : int {
  SECURE_BOOT_UNDETERMINED = 1,
  SECURE_BOOT_DISABLED = 2,
  SECURE_BOOT_ENABLED = 3,
};

// Configuration-table GUIDs this system publishes or reads.
inline constexpr EFI_GUID MEMRESERVE_TABLE_GUID = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
inline constexpr EFI_GUID MEMORY_MAP_TABLE_GUID = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
inline constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = {
    0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};
inline constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
// Also the vendor GUID of the UEFI variable "RandomSeed".
inline constexpr EFI_GUID SEED_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

// Seed material for the kernel, published under SEED_TABLE_GUID: `length`
// bytes follow (the pool block may hold unused room behind them).
struct seed_table {
  UINT32 length;
  UINT8 bits[];
};
static_assert(offsetof(seed_table, length) == 0);
static_assert(offsetof(seed_table, bits) == 4);
static_assert(sizeof(seed_table) == 4);

// The initial RAM disk's location, published for the kernel under
// ZAVRO_EFI_INITRD_MEDIA_GUID (EfiLoaderData pool).
struct initrd_location {
  UINT64 base;  // physical address of the RAM disk's first byte
  UINT64 size;  // its length in bytes
};
static_assert(offsetof(initrd_location, base) == 0);
static_assert(offsetof(initrd_location, size) == 8);
static_assert(sizeof(initrd_location) == 16);

// Both the vendor GUID of the media device path a RAM disk provider offers
// through LoadFile2 and the key of the initrd_location table.
inline constexpr EFI_GUID ZAVRO_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// The firmware's TPM event log as handed to the kernel (EfiACPIReclaimMemory
// pool under EVENT_LOG_TABLE_GUID): the header, `size` log bytes, then three
// zero bytes. Byte-packed: the log starts at offset 9.
struct __attribute__((packed)) event_log_table {
  UINT32 size;                // log bytes at `log`
  UINT32 final_events_size;   // bytes of the final-events table's events at the copy
  UINT8 version;              // 1: TCG 1.2 format, 2: crypto-agile
  UINT8 log[];
};
static_assert(offsetof(event_log_table, size) == 0);
static_assert(offsetof(event_log_table, final_events_size) == 4);
static_assert(offsetof(event_log_table, version) == 8);
static_assert(offsetof(event_log_table, log) == 9);
static_assert(sizeof(event_log_table) == 9);
inline constexpr UINT32 event_log_table_overhead = 12;  // header and the trailing zeros

inline constexpr EFI_GUID EVENT_LOG_TABLE_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// Framebuffer geometry for the kernel, published under
// DISPLAY_INFO_TABLE_GUID: 64 packed bytes, little-endian; every byte not
// named here stays zero.
struct __attribute__((packed)) display_info {
  UINT8 unused_00[15];
  UINT8 display_type;            // display_type_efi_framebuffer
  UINT8 unused_10[2];
  UINT16 width;                  // pixels
  UINT16 height;                 // pixels
  UINT16 bits_per_pixel;
  UINT32 framebuffer_base_low;   // base address bits 0 to 31
  UINT32 framebuffer_size;       // bytes: height times line_length
  UINT8 unused_20[4];
  UINT16 line_length;            // bytes per scan line
  UINT8 red_size;                // channel sizes and lowest bit positions, in bits
  UINT8 red_position;
  UINT8 green_size;
  UINT8 green_position;
  UINT8 blue_size;
  UINT8 blue_position;
  UINT8 reserved_size;
  UINT8 reserved_position;
  UINT8 unused_2e[4];
  UINT16 constant_word;          // always 1
  UINT8 unused_34[2];
  UINT32 capabilities;           // display_caps_*
  UINT32 framebuffer_base_high;  // base address bits 32 to 63
  UINT8 unused_3e[2];
};
static_assert(offsetof(display_info, unused_00) == 0x00);
static_assert(offsetof(display_info, display_type) == 0x0f);
static_assert(offsetof(display_info, unused_10) == 0x10);
static_assert(offsetof(display_info, width) == 0x12);
static_assert(offsetof(display_info, height) == 0x14);
static_assert(offsetof(display_info, bits_per_pixel) == 0x16);
static_assert(offsetof(display_info, framebuffer_base_low) == 0x18);
static_assert(offsetof(display_info, framebuffer_size) == 0x1c);
static_assert(offsetof(display_info, unused_20) == 0x20);
static_assert(offsetof(display_info, line_length) == 0x24);
static_assert(offsetof(display_info, red_size) == 0x26);
static_assert(offsetof(display_info, red_position) == 0x27);
static_assert(offsetof(display_info, green_size) == 0x28);
static_assert(offsetof(display_info, green_position) == 0x29);
static_assert(offsetof(display_info, blue_size) == 0x2a);
static_assert(offsetof(display_info, blue_position) == 0x2b);
static_assert(offsetof(display_info, reserved_size) == 0x2c);
static_assert(offsetof(display_info, reserved_position) == 0x2d);
static_assert(offsetof(display_info, unused_2e) == 0x2e);
static_assert(offsetof(display_info, constant_word) == 0x32);
static_assert(offsetof(display_info, unused_34) == 0x34);
static_assert(offsetof(display_info, capabilities) == 0x36);
static_assert(offsetof(display_info, framebuffer_base_high) == 0x3a);
static_assert(offsetof(display_info, unused_3e) == 0x3e);
static_assert(sizeof(display_info) == 64);

inline constexpr UINT8 display_type_efi_framebuffer = 0x70;
inline constexpr UINT32 display_caps_always = 1u << 0;         // set in every record
inline constexpr UINT32 display_caps_base_above_4g = 1u << 1;  // framebuffer_base_high is used

// A writable global rather than a constant (nothing writes it).
extern EFI_GUID DISPLAY_INFO_TABLE_GUID;

struct EFI_RT_PROPERTIES_TABLE {
  UINT16 Version;
  UINT16 Length;
  UINT32 RuntimeServicesSupported;
};
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 8);
inline constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

}  // namespace zimg
