// Where the running system finds its payload: one zstd frame, followed
// without alignment by a 4-byte little-endian count of the decompressed
// bytes, and the build-time constant kernel_code_size.
//
// In the image the linker script binds all of these to the place the image
// builder put them (image/image.ld); the code reaches them PC-relative, so
// nothing depends on the load address.
//
// Host builds have no linked payload: a unit test hands one in with
// host_set_payload (a buffer laid out as in the image: frame, then the
// 4-byte trailer) and sets kernel_code_size directly or through
// host_set_kernel_code_size. Until then the frame is empty (null, 0 bytes)
// and the trailer reads 0.
#pragma once

#include "efi/types.h"

namespace zimg {

// First byte of the zstd frame.
const UINT8 *payload_frame();
// Bytes of the frame alone, without the trailer.
UINT64 payload_frame_size();
// The trailer behind the frame: the decompressed size of the kernel. Read
// byte by byte, since it follows the frame's last byte without alignment.
UINT32 payload_decompressed_size();

#if defined(ZIMG_HOST_BUILD)
// Leading bytes of the decompressed kernel that hold code; tests set it.
extern "C" UINT32 kernel_code_size;

// region: the frame followed by its 4-byte trailer; region_size counts both.
// The buffer is not copied and must outlive its use. A region shorter than
// 4 bytes gives an empty frame and a trailer of 0; null restores that state.
void host_set_payload(const void *region, UINT64 region_size);
void host_set_kernel_code_size(UINT32 size);
#else
// Leading bytes of the decompressed kernel that hold code; a u32 in the
// image's read-only data, written by the image builder.
extern "C" const UINT32 kernel_code_size;
#endif

}  // namespace zimg
