// A thin layer over the zstd decoder: the system reaches the library only
// through these operations. Each takes and returns what the library operation
// it names takes and returns.
#pragma once

#include <stddef.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

namespace zimg {

// Bytes of a decompression context of the zstd library this system links
// (Debian 12's 1.5.4); ZSTD_initStaticDCtx refuses anything smaller. The
// target cannot ask the library at build time, so the value is fixed here,
// tied to the library version below, and compared with
// ZSTD_estimateDCtxSize() by the host tests.
inline constexpr size_t zwrap_linked_dctx_size = 95992;
inline constexpr unsigned zwrap_linked_version = 10504;

unsigned zwrap_is_error(size_t result);
ZSTD_ErrorCode zwrap_error_code(size_t result);
const char *zwrap_error_name(size_t result);
size_t zwrap_dctx_size();
ZSTD_DCtx *zwrap_create_dctx_custom(ZSTD_customMem allocator);
size_t zwrap_free_dctx(ZSTD_DCtx *context);
ZSTD_DDict *zwrap_create_ddict_by_ref(const void *dictionary, size_t size,
                                      ZSTD_customMem allocator);
size_t zwrap_free_ddict(ZSTD_DDict *dictionary);
ZSTD_DCtx *zwrap_init_static_dctx(void *workspace, size_t size);
size_t zwrap_decompress_dctx(ZSTD_DCtx *context, void *destination, size_t capacity,
                             const void *source, size_t size);
size_t zwrap_decompress_ddict(ZSTD_DCtx *context, void *destination, size_t capacity,
                              const void *source, size_t size, const ZSTD_DDict *dictionary);
size_t zwrap_dstream_size(size_t maximum_window);
ZSTD_DStream *zwrap_init_static_dstream(size_t maximum_window, void *workspace, size_t size);
size_t zwrap_reset_session(ZSTD_DCtx *context);
size_t zwrap_decompress_stream(ZSTD_DStream *context, ZSTD_outBuffer *output,
                               ZSTD_inBuffer *input);
size_t zwrap_frame_compressed_size(const void *source, size_t size);
size_t zwrap_frame_header(ZSTD_frameHeader *header, const void *source, size_t size);

}  // namespace zimg
