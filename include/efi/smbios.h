// EFI_SMBIOS_PROTOCOL (UEFI Platform Initialization specification) and the
// structure header of the SMBIOS standard.
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID EFI_SMBIOS_PROTOCOL_GUID = {
    0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};

using EFI_SMBIOS_HANDLE = UINT16;
using EFI_SMBIOS_TYPE = UINT8;

// As a GetNext handle: start the search at the first record.
inline constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xfffe;

inline constexpr EFI_SMBIOS_TYPE SMBIOS_TYPE_PROCESSOR_INFORMATION = 4;

// The start of every record: the formatted area (Length bytes, this header
// included) follows, then the string set.
struct EFI_SMBIOS_TABLE_HEADER {
  EFI_SMBIOS_TYPE Type;
  UINT8 Length;
  EFI_SMBIOS_HANDLE Handle;
};
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);
static_assert(offsetof(EFI_SMBIOS_TABLE_HEADER, Length) == 1);
static_assert(offsetof(EFI_SMBIOS_TABLE_HEADER, Handle) == 2);

struct EFI_SMBIOS_PROTOCOL {
  EFI_STATUS(EFIAPI *Add)(EFI_SMBIOS_PROTOCOL *self, EFI_HANDLE producer_handle,
                          EFI_SMBIOS_HANDLE *smbios_handle, EFI_SMBIOS_TABLE_HEADER *record);
  EFI_STATUS(EFIAPI *UpdateString)(EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *smbios_handle,
                                   UINTN *string_number, CHAR8 *string);
  EFI_STATUS(EFIAPI *Remove)(EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE smbios_handle);
  EFI_STATUS(EFIAPI *GetNext)(EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *smbios_handle,
                              EFI_SMBIOS_TYPE *type, EFI_SMBIOS_TABLE_HEADER **record,
                              EFI_HANDLE *producer_handle);
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 24);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, MajorVersion) == 32);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, MinorVersion) == 33);
static_assert(sizeof(EFI_SMBIOS_PROTOCOL) == 40);
