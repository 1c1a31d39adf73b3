// Basic UEFI types, status codes and GUIDs, laid out as the UEFI specification
// defines them. Everything the firmware reads or writes is checked by static_assert.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__)
// Host builds talk to the simulated firmware; giving it the real x86-64 UEFI
// convention makes a service written without EFIAPI fail to compile.
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT32 = int32_t;
using INT64 = int64_t;
using UINTN = uint64_t;
using INTN = int64_t;
using BOOLEAN = uint8_t;
using CHAR8 = char;
using CHAR16 = char16_t;
using EFI_STATUS = uint64_t;
using EFI_HANDLE = void *;
using EFI_EVENT = void *;
using EFI_TPL = uint64_t;
using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_VIRTUAL_ADDRESS = uint64_t;

// UINTN is fixed at 64 bits and the asserted table offsets assume 8-byte pointers, so a 32-bit
// build stops here instead of misreading firmware tables.
static_assert(sizeof(void *) == 8, "UEFI on a 64-bit processor");

inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ull;
// Sets bit 63 on a small code, so efi_error(2) is 0x8000000000000002. Being constexpr, it lets the
// status constants below be compile-time values.
constexpr EFI_STATUS efi_error(uint64_t code) { return EFI_ERROR_BIT | code; }
// Tests bit 63 alone: a nonzero warning status such as 1 is not an error here. Code that needs
// plain success must compare with EFI_SUCCESS.
constexpr bool efi_is_error(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efi_error(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error(5);
inline constexpr EFI_STATUS EFI_NOT_READY = efi_error(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = efi_error(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efi_error(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = efi_error(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = efi_error(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = efi_error(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = efi_error(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = efi_error(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = efi_error(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = efi_error(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = efi_error(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = efi_error(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = efi_error(20);
inline constexpr EFI_STATUS EFI_ABORTED = efi_error(21);
// The codes jump from 21 to 26 because each number is fixed by the firmware interface; don't
// renumber them into a run.
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = efi_error(26);

// The first three fields are integers in processor byte order, Data4 plain bytes. On a
// little-endian machine a Data1 of 0x8be4df61 is stored as 61 df e4 8b.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Compares field by field so that it also works in constant expressions, where memcmp is not
// usable.
constexpr bool operator==(const EFI_GUID &a, const EFI_GUID &b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// The fixed UINT32 base sets the size passed to firmware and lets the enum hold values beyond
// those listed. EfiMaxMemoryType is a bound, not a kind of memory.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
  EfiMaxMemoryType = 16,
};

// Decides how AllocatePages reads the address passed in: ignored, the highest acceptable address,
// or the exact one wanted.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
  MaxAllocateType = 3,
};

// Attributes are single bits joined with OR. In a memory map the cacheability bits tell what a
// region supports, not how it is mapped now.
inline constexpr UINT64 EFI_MEMORY_UC = 0x1;
inline constexpr UINT64 EFI_MEMORY_WC = 0x2;
inline constexpr UINT64 EFI_MEMORY_WT = 0x4;
inline constexpr UINT64 EFI_MEMORY_WB = 0x8;
inline constexpr UINT64 EFI_MEMORY_WP = 0x1000;
inline constexpr UINT64 EFI_MEMORY_RP = 0x2000;
inline constexpr UINT64 EFI_MEMORY_XP = 0x4000;
inline constexpr UINT64 EFI_MEMORY_NV = 0x8000;
inline constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
inline constexpr UINT64 EFI_MEMORY_RO = 0x20000;
inline constexpr UINT64 EFI_MEMORY_SP = 0x40000;
inline constexpr UINT64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

inline constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// Firmware may use larger descriptors than this, so walk a map by its reported descriptor size,
// not sizeof. With a size of 48, entry 2 starts at byte 96, not 80.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  // Spells out the four bytes that alignment would insert before the 64-bit PhysicalStart.
  UINT32 Pad;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

// The unit of NumberOfPages, whatever page size the processor uses: 3 pages are 12288 bytes.
inline constexpr UINT64 EFI_PAGE_SIZE = 4096;
