// Device-path text in "initrd=" and the device paths the firmware converts it
// to: the volume is found by LocateDevicePath, and the node behind it must be
// a file path node whose text names the file (services/files.cpp).
//
// Input:
//   u8    set-up: bit 0 the converted path starts with the volume's own
//         node; bit 1 ConvertTextToDevicePath answers null; bits 2-3 the
//         volume's Read: whole, 1 byte at a time, over-reporting by 1, or the
//         size in GetInfo twice the file's
//   u8    units of the name text (at most 64)
//   ...   the name text, UTF-16LE
//   then nodes of the converted path until the input ends, each
//   u8 type, u8 subtype, u16 payload bytes (at most 600), the payload;
//   the end node is added behind them.
#include <cstring>

#include "boot/boot.h"
#include "device_path_from_text.h"
#include "efi/device_path.h"
#include "file_system.h"
#include "harness.h"
#include "services/services.h"

namespace {

constexpr uint64_t no_ceiling = ~0ull;

// The volume's handle is reached through this vendor hardware node.
std::vector<uint8_t> volume_node() {
  std::vector<uint8_t> guid = {0x1e, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0x80,
                               0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7, 0x08};
  return simfw::device_path_node(HARDWARE_DEVICE_PATH, 4, guid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in(data, size);
  const uint8_t setup = in.u8();
  size_t name_units = in.u8();
  if (name_units > 64) name_units = 64;
  std::u16string name;
  for (size_t i = 0; i < name_units && in.left() >= 2; ++i) name.push_back(in.u16());

  std::vector<uint8_t> path;
  if (setup & 1) path = volume_node();
  while (in.left() >= 4) {
    const uint8_t type = in.u8();
    const uint8_t subtype = in.u8();
    size_t payload = in.u16();
    if (payload > 600) payload = 600;
    // A well-formed path ends only at its end node, added below.
    const std::vector<uint8_t> bytes = in.bytes(payload);
    if (type == END_DEVICE_PATH_TYPE) continue;
    const std::vector<uint8_t> node = simfw::device_path_node(type, subtype, bytes);
    path.insert(path.end(), node.begin(), node.end());
  }
  const std::vector<uint8_t> end = simfw::device_path_end();
  path.insert(path.end(), end.begin(), end.end());

  fuzz::session s;
  auto text = simfw::install_device_path_from_text(s.fw);
  // Any text, as well as the one registered, answers with the fuzzed path;
  // null when asked.
  text->unknown_gives_null = (setup & 2) != 0;
  text->paths[name] = path;

  EFI_HANDLE volume_handle = s.fw.new_handle();
  auto volume = simfw::install_file_system(s.fw, volume_handle);
  std::vector<uint8_t> volume_path = volume_node();
  volume_path.insert(volume_path.end(), end.begin(), end.end());
  s.fw.set_device_path(volume_handle, volume_path);
  volume->add_file(u"initrd.img", {1, 2, 3, 4, 5, 6, 7, 8, 9});
  volume->add_file(u"a", {0x41, 0x42});
  volume->add_file(u"d\\e", std::vector<uint8_t>(5000, 0xee));
  volume->add_file(u"empty", {});
  switch ((setup >> 2) & 3) {
    case 1: volume->read_chunk = 1; break;
    case 2: volume->over_report = 1; break;
    case 3:
      for (auto &[file_name, file] : volume->files) file.reported_size = file.data.size() * 2;
      break;
    default: break;
  }
  // The image's own volume, for names that convert to no volume.
  auto own = simfw::install_file_system(s.fw, s.fw.device_handle());
  own->add_file(u"a", {0x61});

  std::u16string options = u"initrd=" + name + u" initrd=a";
  const std::vector<uint8_t> option_bytes = fuzz::utf16_bytes(options);
  s.fw.set_load_options_bytes(option_bytes);

  static constexpr char16_t option[] = u"initrd=";
  UINT64 address = 0, loaded = 0;
  const EFI_STATUS status = zimg::efi_load_files_from_option(
      s.fw.loaded_image(), reinterpret_cast<const CHAR16 *>(option), sizeof option - 2,
      no_ceiling, no_ceiling, &address, &loaded);
  if (status == EFI_SUCCESS) {
    if (loaded == 0) fuzz::fail("a files scan succeeded with nothing loaded");
    zimg::efi_release_pages(loaded, address);
  }
  fuzz::expect_held_only(s.fw, {});
  if (volume->open_handles() != 0 || own->open_handles() != 0)
    fuzz::fail("the files scan left a file open");
  fuzz::expect_no_misuse(s.fw);
  return 0;
}
