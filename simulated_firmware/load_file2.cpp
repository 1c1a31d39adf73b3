// Simulated LoadFile2 device: answers the size probe, then copies the file.
#include "load_file2.h"

#include <cstring>

namespace simfw {

namespace {

// Serves one file in the two steps a LoadFile2 caller takes: a call without a big enough buffer
// reports a size, and a later one copies the bytes. Calls are answered from the load_file2_sim
// behind the interface pointer, whose table is its first member, and the caller's arguments are
// logged on the way.
EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path,
                            BOOLEAN boot_policy, UINTN *buffer_size, void *buffer) {
  if (auto s = current().enter("LoadFile2.LoadFile")) return *s;
  if (self == nullptr || file_path == nullptr || buffer_size == nullptr)
    return EFI_INVALID_PARAMETER;
  auto &sim = *reinterpret_cast<load_file2_sim *>(self);
  // *buffer_size is logged here because the code below overwrites it.
  sim.calls.push_back({file_path->Type == END_DEVICE_PATH_TYPE, boot_policy != 0,
                       buffer == nullptr, *buffer_size, reinterpret_cast<uint64_t>(buffer)});
  // LoadFile2 never loads a boot selection.
  if (boot_policy) return EFI_UNSUPPORTED;
  if (buffer == nullptr || *buffer_size < sim.data.size()) {
    *buffer_size = buffer == nullptr ? sim.probed_size.value_or(sim.data.size()) : sim.data.size();
    return sim.probe_status;
  }
  const uint64_t delivered = sim.delivered_size.value_or(sim.data.size());
  // With a 3-byte file, delivered_size 10 copies 3 bytes and reports 10; delivered_size 0 copies
  // nothing and reports 0.
  const uint64_t written = delivered < sim.data.size() ? delivered : sim.data.size();
  if (written != 0) std::memcpy(buffer, sim.data.data(), written);
  *buffer_size = delivered;
  return EFI_SUCCESS;
}

}  // namespace

std::vector<uint8_t> vendor_media_path(const EFI_GUID &vendor) {
  std::vector<uint8_t> guid(sizeof vendor);
  std::memcpy(guid.data(), &vendor, sizeof vendor);
  // 16 GUID bytes behind a 4-byte header, then the 4-byte end node: 24 bytes in all.
  std::vector<uint8_t> path = device_path_node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, guid);
  const std::vector<uint8_t> end = device_path_end();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

std::shared_ptr<load_file2_sim> install_load_file2(firmware &fw, std::vector<uint8_t> data,
                                                   const EFI_GUID &vendor) {
  auto sim = std::make_shared<load_file2_sim>();
  sim->table = {load_file};
  sim->data = std::move(data);
  EFI_HANDLE handle = fw.new_handle();
  fw.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &sim->table);
  fw.set_device_path(handle, vendor_media_path(vendor));
  fw.keep(sim);
  return sim;
}

}  // namespace simfw
