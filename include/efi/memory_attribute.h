// EFI_MEMORY_ATTRIBUTE_PROTOCOL, as the UEFI specification (2.10) lays it out:
// three members that read, set and clear the protection attributes
// (EFI_MEMORY_RP, EFI_MEMORY_RO, EFI_MEMORY_XP) of a page-aligned range.
#pragma once

#include "efi/types.h"

// Lets a caller inspect and change page protection on a physical range. The three calls share one
// shape: base and length, both multiples of the page size, then the attribute bits.
inline constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};

// Declared early because the function types below take a pointer to it.
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL;

using EFI_GET_MEMORY_ATTRIBUTES = EFI_STATUS(EFIAPI *)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self,
                                                       EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                                       UINT64 *attributes);
using EFI_SET_MEMORY_ATTRIBUTES = EFI_STATUS(EFIAPI *)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self,
                                                       EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                                       UINT64 attributes);
using EFI_CLEAR_MEMORY_ATTRIBUTES = EFI_STATUS(EFIAPI *)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self,
                                                         EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                                         UINT64 attributes);

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
  // Reports one value for the whole range, so it fails when the pages differ in their attributes.
  EFI_GET_MEMORY_ATTRIBUTES GetMemoryAttributes;
  // Adds the given bits and leaves the others set. Turning a writable page into executable,
  // read-only code therefore takes this call for EFI_MEMORY_RO and ClearMemoryAttributes for
  // EFI_MEMORY_XP.
  EFI_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
  EFI_CLEAR_MEMORY_ATTRIBUTES ClearMemoryAttributes;
};
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, GetMemoryAttributes) == 0);
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes) == 8);
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == 16);
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 24);
