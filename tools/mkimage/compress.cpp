// The payload frame: the kernel compressed as one zstd frame, and the proof
// that the boot's decoder will turn it back into the kernel.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#define ZSTD_STATIC_LINKING_ONLY  // frame header and progression
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mkimage.h"

namespace mkimage {
namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One line on a terminal's standard error, rewritten in place while a long
// compression runs; nothing when standard error is a file or a pipe. Only a
// carriage return and spaces: no escape codes, which a dumb terminal (or a
// log of the session) would show as text.
struct progress_line {
  int width = 0;  // of the text last shown
  bool enabled = ::isatty(2) == 1;
  double start = now(), last = 0;

  void update(uint64_t done, uint64_t total) {
    if (!enabled) return;
    double t = now();
    if (t - start < 1.0 || t - last < 0.25) return;
    last = t;
    char text[160];
    int n = std::snprintf(text, sizeof text, "%s: compressing %3u%% (%llu of %llu MiB)",
                          program_name.c_str(), unsigned(total ? done * 100 / total : 100),
                          static_cast<unsigned long long>(done >> 20),
                          static_cast<unsigned long long>(total >> 20));
    if (n < 0) return;
    if (n >= int(sizeof text)) n = int(sizeof text) - 1;
    // Spaces over what a longer text before left behind.
    std::fprintf(stderr, "\r%s%*s", text, width > n ? width - n : 0, "");
    if (n > width) width = n;
  }
  ~progress_line() {
    if (width > 0) std::fprintf(stderr, "\r%*s\r", width, "");
  }
};

bool set(ZSTD_CCtx *cctx, ZSTD_cParameter p, int value, const char *what) {
  size_t r = ZSTD_CCtx_setParameter(cctx, p, value);
  if (ZSTD_isError(r)) return fail("the compressor refuses %s %d: %s", what, value, ZSTD_getErrorName(r));
  return true;
}

bool read_at(int fd, uint8_t *into, size_t size, uint64_t offset, size_t &got, const std::string &path) {
  for (;;) {
    ssize_t n = ::pread(fd, into, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read back %s: %s", path.c_str(), std::strerror(errno));
    got = static_cast<size_t>(n);
    return true;
  }
}

// The boot decodes the frame in one call with the library's default limits;
// prove here that it will, and that the frame is the one it expects. The
// frame is read back from the file it went to, in small pieces, and each
// decoded piece is compared with the kernel: no second copy of either.
bool check_frame(const bytes &kernel, int fd, const std::string &path, uint64_t frame_size) {
  uint8_t head[ZSTD_FRAMEHEADERSIZE_MAX];
  size_t got = 0;
  if (!read_at(fd, head, sizeof head, 0, got, path)) return false;
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, head, got) != 0 || header.frameType != ZSTD_frame ||
      !header.checksumFlag || header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN ||
      header.dictID != 0 || header.windowSize > (1ull << max_window_log))
    return fail("the compressor produced an unexpected frame header");

  ZSTD_DCtx *dctx = ZSTD_createDCtx();
  if (!dctx) return fail("out of memory");
  bool ok = !ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, max_window_log));
  bytes in_buffer(ZSTD_DStreamInSize()), out_buffer(ZSTD_DStreamOutSize());
  uint64_t read_pos = 0, decoded = 0;
  size_t last = 1;
  const char *problem = ok ? nullptr : "cannot set the window limit";
  while (!problem && read_pos < frame_size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(in_buffer.size(), frame_size - read_pos));
    if (!read_at(fd, in_buffer.data(), want, read_pos, got, path)) {
      ZSTD_freeDCtx(dctx);
      return false;
    }
    if (got == 0) {
      problem = "the frame file is shorter than what was written";
      break;
    }
    read_pos += got;
    ZSTD_inBuffer in{in_buffer.data(), got, 0};
    while (!problem && in.pos < in.size) {
      if (last == 0) {
        problem = "more than one frame";
        break;
      }
      ZSTD_outBuffer out{out_buffer.data(), out_buffer.size(), 0};
      last = ZSTD_decompressStream(dctx, &out, &in);
      if (ZSTD_isError(last)) {
        std::fprintf(stderr, "%s: check decode: %s\n", program_name.c_str(), ZSTD_getErrorName(last));
        problem = "does not decode";
        break;
      }
      if (out.pos > kernel.size() - decoded ||
          std::memcmp(out_buffer.data(), kernel.data() + decoded, out.pos) != 0)
        problem = "decodes to other bytes than the kernel";
      decoded += out.pos;
    }
  }
  // The last input may leave output behind in the decoder.
  while (!problem && last != 0) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    ZSTD_outBuffer out{out_buffer.data(), out_buffer.size(), 0};
    last = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(last) || out.pos == 0) {
      problem = "ends before its last block";
      break;
    }
    if (out.pos > kernel.size() - decoded ||
        std::memcmp(out_buffer.data(), kernel.data() + decoded, out.pos) != 0)
      problem = "decodes to other bytes than the kernel";
    decoded += out.pos;
  }
  ZSTD_freeDCtx(dctx);
  if (!problem && decoded != kernel.size()) problem = "decodes to fewer bytes than the kernel";
  if (problem) return fail("the compressed frame %s", problem);
  return true;
}

}  // namespace

unsigned window_log_for(uint64_t kernel_size) {
  unsigned log = ZSTD_WINDOWLOG_MIN;
  while (log < max_window_log && (1ull << log) < kernel_size) ++log;
  return log;
}

unsigned default_thread_count() {
  unsigned count = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
  if (count == 0) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
  if (!ZSTD_isError(bounds.error) && bounds.upperBound > 0 && count > unsigned(bounds.upperBound))
    count = static_cast<unsigned>(bounds.upperBound);
  return count;
}

bool compress_kernel(const bytes &kernel, int level, unsigned threads, int fd, const std::string &path,
                     compression_result &result) {
  result = {};
  result.window_log = window_log_for(kernel.size());
  const unsigned workers = threads ? threads : default_thread_count();
  ZSTD_CCtx *cctx = ZSTD_createCCtx();
  if (!cctx) return fail("out of memory");
  // The boot decodes in one call straight into the kernel's pages, so a window
  // as large as the kernel (up to the decoder's limit) costs it nothing, and
  // long-distance matching finds what a large window makes reachable. zstd's
  // worker mode cuts the input into jobs by size alone, so every count of one
  // worker or more gives the same frame; no worker at all would give another,
  // which is why even one thread runs as one worker.
  bool ok = set(cctx, ZSTD_c_compressionLevel, level, "level") &&
            set(cctx, ZSTD_c_checksumFlag, 1, "the content checksum") &&
            set(cctx, ZSTD_c_contentSizeFlag, 0, "a frame without content size") &&
            set(cctx, ZSTD_c_windowLog, int(result.window_log), "window log") &&
            set(cctx, ZSTD_c_enableLongDistanceMatching, 1, "long-distance matching") &&
            set(cctx, ZSTD_c_nbWorkers, int(workers), "a worker count of");
  if (ok) {
    size_t r = ZSTD_CCtx_setPledgedSrcSize(cctx, kernel.size());
    if (ZSTD_isError(r)) ok = fail("the compressor refuses the kernel size: %s", ZSTD_getErrorName(r));
  }
  bytes out_buffer(ok ? ZSTD_CStreamOutSize() : 0);
  ZSTD_inBuffer in{kernel.data(), kernel.size(), 0};
  {
    progress_line progress;
    while (ok) {
      ZSTD_outBuffer out{out_buffer.data(), out_buffer.size(), 0};
      size_t left = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
      if (ZSTD_isError(left)) {
        ok = fail("compression failed: %s", ZSTD_getErrorName(left));
        break;
      }
      ok = write_all(fd, out_buffer.data(), out.pos, path);
      result.frame_size += out.pos;
      if (left == 0) break;
      progress.update(ZSTD_getFrameProgression(cctx).consumed, kernel.size());
    }
  }
  // What ran, not what was asked for: zstd cuts the input into jobs by size
  // alone (with zstd 1.5 at level 19 a kernel of up to 64 MiB is a single
  // job) and one worker compresses one job. Once the frame is done, the
  // latest job number is the count of jobs; it stays 0 when zstd compressed
  // a small kernel on the calling thread, without workers.
  if (ok) {
    result.jobs = std::max(1u, ZSTD_getFrameProgression(cctx).currentJobID);
    result.threads = std::min(workers, result.jobs);
  }
  ZSTD_freeCCtx(cctx);
  out_buffer = bytes();
  return ok && check_frame(kernel, fd, path, result.frame_size);
}

}  // namespace mkimage
