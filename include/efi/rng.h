// EFI_RNG_PROTOCOL and the algorithm GUIDs, as the UEFI specification lays
// them out.
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};

// An algorithm is named by a GUID; a null algorithm pointer asks for the
// firmware's default one.
using EFI_RNG_ALGORITHM = EFI_GUID;

// Raw entropy straight from the noise source, without a deterministic generator.
inline constexpr EFI_RNG_ALGORITHM EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
inline constexpr EFI_RNG_ALGORITHM EFI_RNG_ALGORITHM_SP800_90_CTR_256_GUID = {
    0x44f0de6e, 0x4d8c, 0x4045, {0xa8, 0xc7, 0x4d, 0xd1, 0x68, 0x85, 0x6b, 0x9e}};

struct EFI_RNG_PROTOCOL {
  EFI_STATUS(EFIAPI *GetInfo)(EFI_RNG_PROTOCOL *self, UINTN *algorithm_list_size,
                              EFI_RNG_ALGORITHM *algorithm_list);
  EFI_STATUS(EFIAPI *GetRNG)(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm,
                             UINTN value_length, UINT8 *value);
};
static_assert(offsetof(EFI_RNG_PROTOCOL, GetInfo) == 0);
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 8);
static_assert(sizeof(EFI_RNG_PROTOCOL) == 16);
