// Host stand-in for the linked payload: unit tests hand in a region laid
// out as in the image (frame, then the 4-byte little-endian trailer).
#include "image/payload.h"

namespace zimg {

extern "C" {
UINT32 kernel_code_size = 0;
}

namespace {
const UINT8 *host_region = nullptr;
UINT64 host_region_size = 0;
constexpr UINT64 trailer_size = 4;
}  // namespace

void host_set_payload(const void *region, UINT64 region_size) {
  if (region == nullptr || region_size < trailer_size) {
    host_region = nullptr;
    host_region_size = 0;
    return;
  }
  host_region = static_cast<const UINT8 *>(region);
  host_region_size = region_size;
}

void host_set_kernel_code_size(UINT32 size) { kernel_code_size = size; }

const UINT8 *payload_frame() { return host_region; }

UINT64 payload_frame_size() { return host_region ? host_region_size - trailer_size : 0; }

UINT32 payload_decompressed_size() {
  if (host_region == nullptr) return 0;
  const UINT8 *t = host_region + host_region_size - trailer_size;
  return static_cast<UINT32>(t[0]) | static_cast<UINT32>(t[1]) << 8 |
         static_cast<UINT32>(t[2]) << 16 | static_cast<UINT32>(t[3]) << 24;
}

}  // namespace zimg
