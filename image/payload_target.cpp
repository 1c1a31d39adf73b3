// The payload as the linker script placed it: the frame runs from
// __zimg_payload_start to __zimg_payload_trailer, where the 4-byte size
// trailer follows.
#include "image/payload.h"

extern "C" {
__attribute__((visibility("hidden"))) extern const UINT8 __zimg_payload_start[];
__attribute__((visibility("hidden"))) extern const UINT8 __zimg_payload_trailer[4];
}

namespace zimg {

const UINT8 *payload_frame() { return __zimg_payload_start; }

UINT64 payload_frame_size() {
  return static_cast<UINT64>(__zimg_payload_trailer - __zimg_payload_start);
}

UINT32 payload_decompressed_size() {
  const UINT8 *t = __zimg_payload_trailer;
  return static_cast<UINT32>(t[0]) | static_cast<UINT32>(t[1]) << 8 |
         static_cast<UINT32>(t[2]) << 16 | static_cast<UINT32>(t[3]) << 24;
}

}  // namespace zimg
