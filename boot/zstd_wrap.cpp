// The decompressor layer. Only the one-shot path over a static context is
// used by the boot; the rest keeps the layer complete for other callers.
#include "boot/zstd_wrap.h"

// A different library may need a context of another size: measure
// ZSTD_estimateDCtxSize() of it and update zwrap_linked_dctx_size with it.
static_assert(ZSTD_VERSION_NUMBER == zimg::zwrap_linked_version,
              "zstd changed: check zwrap_linked_dctx_size against ZSTD_estimateDCtxSize()");

namespace zimg {

unsigned zwrap_is_error(size_t result) { return ZSTD_isError(result); }

ZSTD_ErrorCode zwrap_error_code(size_t result) { return ZSTD_getErrorCode(result); }

const char *zwrap_error_name(size_t result) { return ZSTD_getErrorName(result); }

size_t zwrap_dctx_size() { return zwrap_linked_dctx_size; }

ZSTD_DCtx *zwrap_create_dctx_custom(ZSTD_customMem allocator) {
  return ZSTD_createDCtx_advanced(allocator);
}

size_t zwrap_free_dctx(ZSTD_DCtx *context) { return ZSTD_freeDCtx(context); }

ZSTD_DDict *zwrap_create_ddict_by_ref(const void *dictionary, size_t size,
                                      ZSTD_customMem allocator) {
  return ZSTD_createDDict_advanced(dictionary, size, ZSTD_dlm_byRef, ZSTD_dct_auto, allocator);
}

size_t zwrap_free_ddict(ZSTD_DDict *dictionary) { return ZSTD_freeDDict(dictionary); }

ZSTD_DCtx *zwrap_init_static_dctx(void *workspace, size_t size) {
  if (workspace == nullptr) return nullptr;
  return ZSTD_initStaticDCtx(workspace, size);
}

size_t zwrap_decompress_dctx(ZSTD_DCtx *context, void *destination, size_t capacity,
                             const void *source, size_t size) {
  return ZSTD_decompressDCtx(context, destination, capacity, source, size);
}

size_t zwrap_decompress_ddict(ZSTD_DCtx *context, void *destination, size_t capacity,
                              const void *source, size_t size, const ZSTD_DDict *dictionary) {
  return ZSTD_decompress_usingDDict(context, destination, capacity, source, size, dictionary);
}

size_t zwrap_dstream_size(size_t maximum_window) {
  return ZSTD_estimateDStreamSize(maximum_window);
}

ZSTD_DStream *zwrap_init_static_dstream(size_t maximum_window, void *workspace, size_t size) {
  (void)maximum_window;  // a static stream takes its window limit from the frame
  return zwrap_init_static_dctx(workspace, size);
}

size_t zwrap_reset_session(ZSTD_DCtx *context) {
  return ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
}

size_t zwrap_decompress_stream(ZSTD_DStream *context, ZSTD_outBuffer *output,
                               ZSTD_inBuffer *input) {
  return ZSTD_decompressStream(context, output, input);
}

size_t zwrap_frame_compressed_size(const void *source, size_t size) {
  return ZSTD_findFrameCompressedSize(source, size);
}

size_t zwrap_frame_header(ZSTD_frameHeader *header, const void *source, size_t size) {
  return ZSTD_getFrameHeader(header, source, size);
}

}  // namespace zimg
