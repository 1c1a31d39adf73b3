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

struct EFI_RT_PROPERTIES_TABLE {
  UINT16 Version;
  UINT16 Length;
  UINT32 RuntimeServicesSupported;
};
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 8);
inline constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

}  // namespace zimg
