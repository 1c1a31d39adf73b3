// Simulated EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL for host unit tests. Tests
// register which texts convert to which device paths; any other text becomes
// a single file path node holding the text, as real firmware turns text it
// does not parse as a node into a file path.
//
//   auto text = simfw::install_device_path_from_text(fw);
//   text->paths[u"VenHw(1)/x.img"] = volume_path + file_path_node(u"x.img") + end;
//   text->unknown_gives_null = true;        // unregistered text: null
//   fw.fail("DevicePathFromText.ConvertTextToDevicePath", 1, EFI_OUT_OF_RESOURCES);
//                                           // (any injected status: null)
//
// The path returned is a pool block (EfiBootServicesData) of the firmware,
// accounted in outstanding() until the caller frees it. Member names:
// "DevicePathFromText.ConvertTextToDeviceNode", ".ConvertTextToDevicePath".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi/device_path_from_text.h"
#include "simfw.h"

namespace simfw {

struct device_path_from_text_sim {
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL table;  // first
  std::map<std::u16string, std::vector<uint8_t>> paths;
  bool unknown_gives_null = false;
  std::vector<std::u16string> texts;  // every text converted, in order
};

// Installs the protocol on a new handle. Its members take no `self`, so the
// simulation most recently installed answers.
std::shared_ptr<device_path_from_text_sim> install_device_path_from_text(firmware &fw);

}  // namespace simfw
