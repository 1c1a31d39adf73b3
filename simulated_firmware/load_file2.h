// Simulated EFI_LOAD_FILE2_PROTOCOL for host unit tests: a device that hands
// out one file, reachable by LocateDevicePath on a vendor media node.
//
//   auto disk = simfw::install_load_file2(fw, bytes);   // initrd vendor GUID by default
//   disk->probe_status = EFI_SUCCESS;                    // a probe that misanswers
//   disk->probed_size = 1 << 30;                         // a probe claiming more than the file
//   disk->delivered_size = 0;                            // a load that reports 0 bytes
//   disk->delivered_size = 1 << 20;                      // a load claiming more than it wrote
//   fw.fail("LoadFile2.LoadFile", 2, EFI_DEVICE_ERROR);  // the load after the probe fails
//
// Member names for calls() and fail(): "LoadFile2.LoadFile".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "efi/load_file2.h"
#include "simfw.h"
#include "zimg/records.h"

namespace simfw {

struct load_file2_call {
  bool path_at_end;      // the remaining path handed in was the end node
  bool boot_policy;
  bool buffer_null;
  uint64_t buffer_size;  // *BufferSize on entry
  uint64_t buffer;       // the buffer's address
};

struct load_file2_sim {
  EFI_LOAD_FILE2_PROTOCOL table;  // first: the interface pointer is the struct's address
  std::vector<uint8_t> data;      // the file
  // Answer to a size probe (null buffer or one too small); normally
  // EFI_BUFFER_TOO_SMALL with the file's size.
  EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;
  // The size a probe with a null buffer reports (the file's size when
  // unset); a load into fewer bytes than the file is answered as a probe,
  // with the file's size.
  std::optional<uint64_t> probed_size;
  // The byte count a successful load reports (the file's size when unset);
  // only min(this, file size) bytes are written.
  std::optional<uint64_t> delivered_size;
  std::vector<load_file2_call> calls;  // calls that got past fault injection
};

// VenMedia(vendor) followed by the end node.
std::vector<uint8_t> vendor_media_path(const EFI_GUID &vendor);

// Installs the protocol on a new handle whose device path is
// vendor_media_path(vendor); the firmware keeps the simulation alive.
std::shared_ptr<load_file2_sim> install_load_file2(
    firmware &fw, std::vector<uint8_t> data,
    const EFI_GUID &vendor = zimg::ZAVRO_EFI_INITRD_MEDIA_GUID);

}  // namespace simfw
