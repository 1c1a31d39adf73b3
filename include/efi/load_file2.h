// EFI_LOAD_FILE2_PROTOCOL, as the UEFI specification lays it out: a device
// hands out a file by device path, never a boot selection.
#pragma once

#include "efi/device_path.h"
#include "efi/types.h"

inline constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};

struct EFI_LOAD_FILE2_PROTOCOL {
  // A null buffer (or one smaller than *buffer_size says) asks for the size:
  // the answer is EFI_BUFFER_TOO_SMALL with *buffer_size set.
  EFI_STATUS(EFIAPI *LoadFile)(EFI_LOAD_FILE2_PROTOCOL *self,
                               EFI_DEVICE_PATH_PROTOCOL *file_path, BOOLEAN boot_policy,
                               UINTN *buffer_size, void *buffer);
};
static_assert(offsetof(EFI_LOAD_FILE2_PROTOCOL, LoadFile) == 0);
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 8);
