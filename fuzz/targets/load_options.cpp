// The image's load options, raw UTF-16 bytes from whoever started the image:
// through the command-line conversion, the option scanner (and the "video"
// parser behind it), and the files scan for "initrd=" and "dtb=" over a
// volume that holds a few files.
//
// Input: one byte of set-up, then the load options.
//   bit 0   the options start at an odd address
//   bit 1   LoadOptions null, LoadOptionsSize the byte count of the rest
//   bit 2   the volume's Read delivers 3 bytes at a time
//   bit 3   a text-to-device-path protocol is there (unknown texts convert
//           to one file path node, as on real firmware)
//   bit 4   a TPM measures the options
#include <cstdlib>
#include <cstring>

#include "boot/boot.h"
#include "file_system.h"
#include "device_path_from_text.h"
#include "harness.h"
#include "services/services.h"
#include "tcg2.h"

namespace {

constexpr uint64_t no_ceiling = ~0ull;

// The options as the firmware holds them: exactly `size` bytes, at an even or
// odd address, so that a read past them or a misaligned load is reported.
struct placed_options {
  placed_options(const std::vector<uint8_t> &bytes, bool odd) {
    // malloc's blocks are 16-byte aligned: one byte in is odd.
    const size_t room = bytes.size() + (odd ? 1 : 0);
    block = static_cast<uint8_t *>(std::malloc(room != 0 ? room : 1));
    start = block + (odd ? 1 : 0);
    if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
  }
  ~placed_options() { std::free(block); }
  uint8_t *block;
  uint8_t *start;
};

void scan_files(fuzz::session &s, const std::u16string_view option) {
  UINT64 address = 0, size = 0;
  const EFI_STATUS status = zimg::efi_load_files_from_option(
      s.fw.loaded_image(), reinterpret_cast<const CHAR16 *>(option.data()), option.size() * 2,
      no_ceiling, no_ceiling, &address, &size);
  if (status == EFI_SUCCESS) {
    if (size == 0 || address == 0) fuzz::fail("a files scan succeeded with nothing loaded");
    zimg::efi_release_pages(size, address);
  }
  fuzz::expect_held_only(s.fw, {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in(data, size);
  const uint8_t setup = in.u8();
  const std::vector<uint8_t> options = in.rest();

  fuzz::session s;
  auto volume = simfw::install_file_system(s.fw, s.fw.device_handle());
  volume->add_file(u"initrd.img", {1, 2, 3, 4, 5, 6, 7, 8, 9});
  volume->add_file(u"a", {0x41});
  volume->add_file(u"dir\\b.dtb", std::vector<uint8_t>(70000, 0xd0));
  volume->add_file(u"empty", {});
  if (setup & 4) volume->read_chunk = 3;
  if (setup & 8) (void)simfw::install_device_path_from_text(s.fw);
  std::shared_ptr<simfw::tcg2_sim> tpm;
  if (setup & 16) tpm = simfw::install_tcg2(s.fw);

  const bool odd = (setup & 1) != 0;
  placed_options placed(options, odd);
  EFI_LOADED_IMAGE_PROTOCOL *li = s.fw.loaded_image();
  li->LoadOptions = (setup & 2) ? nullptr : placed.start;
  li->LoadOptionsSize = static_cast<UINT32>(options.size());

  char *line = nullptr;
  if (zimg::efi_obtain_command_line(li, &line) == EFI_SUCCESS) {
    if (line == nullptr) fuzz::fail("a command line of success is null");
    if (std::strlen(line) > 2047) fuzz::fail("the command line passes 2047 bytes");
    (void)s.fw.boot_services()->FreePool(line);
  }
  fuzz::expect_held_only(s.fw, {});
  if (tpm && li->LoadOptions != nullptr && !options.empty()) {
    // What was hashed is exactly the options the firmware holds.
    if (tpm->events.size() != 1 || tpm->events[0].data != options)
      fuzz::fail("the load options were not measured as they stand");
  }

  scan_files(s, u"initrd=");
  scan_files(s, u"dtb=");
  if (volume->open_handles() != 0) fuzz::fail("the files scan left a file open");
  fuzz::expect_no_misuse(s.fw);
  return 0;
}
