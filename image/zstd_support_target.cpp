// The zstd decoder refers to the decoders of pre-1.0 frame formats. Their
// objects carry tables of function pointers (absolute addresses), which the
// image cannot hold, and this system only ever decodes current frames. The
// symbols are answered here, so the linker never pulls those objects: a
// legacy frame is refused as an unknown frame, exactly like any other byte
// sequence that is no zstd frame.
#include <stddef.h>

#include <zstd_errors.h>

namespace {

constexpr size_t unknown_frame = static_cast<size_t>(-static_cast<ptrdiff_t>(ZSTD_error_prefix_unknown));
constexpr unsigned long long content_size_error = 0ULL - 2;  // ZSTD_CONTENTSIZE_ERROR

void refuse_frame_size(size_t *compressed_size, unsigned long long *decompressed_bound) {
  *compressed_size = unknown_frame;
  *decompressed_bound = content_size_error;
}

}  // namespace

extern "C" {

#define ZIMG_LEGACY_FRAME_DECODER(v)                                                              \
  size_t ZSTDv##v##_getFrameParams(void *, const void *, size_t) { return unknown_frame; }        \
  void ZSTDv##v##_findFrameSizeInfoLegacy(const void *, size_t, size_t *compressed_size,           \
                                          unsigned long long *decompressed_bound) {               \
    refuse_frame_size(compressed_size, decompressed_bound);                                      \
  }                                                                                               \
  void *ZSTDv##v##_createDCtx() { return nullptr; }                                               \
  size_t ZSTDv##v##_freeDCtx(void *) { return 0; }                                                \
  size_t ZSTDv##v##_decompress_usingDict(void *, void *, size_t, const void *, size_t,             \
                                         const void *, size_t) {                                  \
    return unknown_frame;                                                                         \
  }                                                                                               \
  void *ZBUFFv##v##_createDCtx() { return nullptr; }                                              \
  size_t ZBUFFv##v##_freeDCtx(void *) { return 0; }                                               \
  size_t ZBUFFv##v##_decompressInitDictionary(void *, const void *, size_t) {                     \
    return unknown_frame;                                                                         \
  }                                                                                               \
  size_t ZBUFFv##v##_decompressContinue(void *, void *, size_t *, const void *, size_t *) {        \
    return unknown_frame;                                                                         \
  }

ZIMG_LEGACY_FRAME_DECODER(05)
ZIMG_LEGACY_FRAME_DECODER(06)
ZIMG_LEGACY_FRAME_DECODER(07)

#undef ZIMG_LEGACY_FRAME_DECODER

// Tracing hooks: a begin answer of 0 tells the decoder not to trace.
unsigned long long ZSTD_trace_decompress_begin(const void *) { return 0; }
void ZSTD_trace_decompress_end(unsigned long long, const void *) {}

}  // extern "C"
