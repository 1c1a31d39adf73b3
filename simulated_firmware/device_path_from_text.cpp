// Simulated text-to-device-path conversion: a lookup in the texts a test
// registered, else one file path node.
#include "device_path_from_text.h"

#include <cstring>

#include "file_system.h"

namespace simfw {

namespace {

// The protocol's members carry no interface pointer.
device_path_from_text_sim *active = nullptr;

// Copies the bytes into a fresh pool block that the caller must free; a failed allocation gives
// null, the only error a conversion can report.
EFI_DEVICE_PATH_PROTOCOL *to_pool(const std::vector<uint8_t> &bytes) {
  void *block = nullptr;
  if (efi_is_error(current().allocate_pool(EfiBootServicesData, bytes.size(), &block)))
    return nullptr;
  std::memcpy(block, bytes.data(), bytes.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(block);
}

EFI_DEVICE_PATH_PROTOCOL *convert(const CHAR16 *text, bool whole_path) {
  if (active == nullptr || text == nullptr) return nullptr;
  std::u16string key(text);
  // Recorded before the lookup, so texts that end in null are listed too.
  active->texts.push_back(key);
  auto found = active->paths.find(key);
  // Registered bytes go out unchanged for node and path requests alike, so a registered path must
  // carry its own end node.
  if (found != active->paths.end()) return to_pool(found->second);
  if (active->unknown_gives_null) return nullptr;
  std::vector<uint8_t> path = file_path_node(key);
  if (whole_path) {
    const std::vector<uint8_t> end = device_path_end();
    path.insert(path.end(), end.begin(), end.end());
  }
  return to_pool(path);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI convert_node(const CHAR16 *text) {
  // An injected failure returns before convert, so its text is not recorded.
  if (current().enter("DevicePathFromText.ConvertTextToDeviceNode")) return nullptr;
  return convert(text, false);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI convert_path(const CHAR16 *text) {
  if (current().enter("DevicePathFromText.ConvertTextToDevicePath")) return nullptr;
  return convert(text, true);
}

}  // namespace

std::shared_ptr<device_path_from_text_sim> install_device_path_from_text(firmware &fw) {
  auto sim = std::shared_ptr<device_path_from_text_sim>(
      new device_path_from_text_sim{}, [](device_path_from_text_sim *p) {
        // A later install may have taken over `active`; only the simulation still answering clears
        // it, which avoids a dangling pointer.
        if (active == p) active = nullptr;
        delete p;
      });
  // Both members share one signature, so swapping them would still compile.
  sim->table = {convert_node, convert_path};
  active = sim.get();
  fw.install_protocol(fw.new_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &sim->table);
  fw.keep(sim);
  return sim;
}

}  // namespace simfw
