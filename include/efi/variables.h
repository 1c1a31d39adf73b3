// Vendor GUIDs of the UEFI variables this system reads.
#pragma once

#include "efi/types.h"

// "SecureBoot", "SetupMode" and the other variables the UEFI specification defines.
inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE_GUID = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

// The first-stage loader that may have started this image keeps "MokSBStateRT" here.
inline constexpr EFI_GUID FIRST_STAGE_LOADER_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// "RandomSeed" lives under SEED_TABLE_GUID (zimg/records.h), the key of the
// seed configuration table.
