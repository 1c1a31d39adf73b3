// The payload frame as the image carries it: one zstd frame and the 4-byte
// decompressed-size trailer behind it, decoded into kernel pages of the size
// the trailer gives (as the entry point does), or of a size of the input's
// choosing.
//
// Input:
//   u8   set-up: bit 0 the pages hold the trailer's size; otherwise u16 from
//        the input, in 4 KiB units, plus 1 byte
//   u16  (when bit 0 is clear) the capacity in 4 KiB units
//   ...  the frame followed by its trailer (the rest)
#include <cstring>

#include "boot/boot.h"
#include "harness.h"
#include "image/payload.h"

namespace {

constexpr uint64_t largest_kernel = 4u << 20;  // within the small arena

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in(data, size);
  const uint8_t setup = in.u8();
  const uint64_t units = (setup & 1) ? 0 : in.u16();
  // An exact-size region: the decoder must not read past the frame.
  std::vector<uint8_t> region = in.rest();

  fuzz::session s;
  zimg::host_set_payload(region.empty() ? nullptr : region.data(), region.size());

  UINT64 kernel_size = 0;
  if (zimg::prepare_payload_decompression(&kernel_size) != EFI_SUCCESS)
    fuzz::fail("no room for the decompressor's work space");
  const uint64_t capacity = (setup & 1) ? kernel_size : units * 4096 + 1;
  if (capacity == 0 || capacity > largest_kernel) {
    zimg::efi_release_pages(zimg::unpack_workspace_size,
                            reinterpret_cast<UINT64>(zimg::unpack_workspace));
    fuzz::expect_held_only(s.fw, {});
    return 0;
  }
  UINT64 kernel = 0;
  if (zimg::efi_alloc_pages_below(capacity, &kernel, ~0ull) != EFI_SUCCESS)
    fuzz::fail("no room for the kernel pages");
  (void)zimg::decompress_payload(kernel, capacity);
  // The work space is released whatever the outcome; only the kernel's pages stay.
  fuzz::expect_held_only(s.fw, {kernel});
  zimg::efi_release_pages(capacity, kernel);
  fuzz::expect_no_misuse(s.fw);
  return 0;
}
