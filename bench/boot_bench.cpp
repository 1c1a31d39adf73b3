// The boot road on the host: efi_image_entry against the simulated firmware,
// from the entry to the jump into the kernel, next to a bare
// ZSTD_decompressDCtx of the same frame, in one process, a few times each.
// Firmware memory is there before the image runs: both decode into memory
// that is mapped anew for every run and touched once before the clock starts,
// so neither run pays for the host's page faults.
//
//   zimg-boot-bench IMAGE CODE_SIZE [REPETITIONS]
//
// IMAGE is a zimg image; its header gives the payload's place (offset at
// 0x08, frame size at 0x0C, the 4-byte size trailer right behind the frame).
// Prints key=value lines (milliseconds) for bench/bench.py.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY  // the static context, as the boot uses it
#include <zstd.h>

#include "boot/boot.h"
#include "cpu/host_record.h"
#include "image/payload.h"
#include "services/services.h"
#include "simfw.h"
#include "zimg/globals.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}


struct road_run {
  double ms = 0;
  bool jumped = false;
  bool kernel_matches = false;
  std::string console;
};

// One boot: a fresh firmware whose arena holds the kernel twice over, the
// payload handed in, the clock around efi_image_entry up to the jump.
road_run boot_once(const std::vector<uint8_t> &region, uint32_t code_size,
                   const std::vector<uint8_t> *expected) {
  road_run out;
  const uint64_t kernel = zimg::payload_decompressed_size();
  simfw::config cfg;
  cfg.arena_size = ((2 * kernel + (64ull << 20)) + 0xffff) & ~0xffffull;
  simfw::firmware fw(cfg);
  std::memset(reinterpret_cast<void *>(simfw::arena_base), 0, cfg.arena_size);
  zimg::host_reset_globals();
  zimg::cpu::host::reset();
  zimg::host_set_payload(region.data(), region.size());
  zimg::host_set_kernel_code_size(code_size);
  zimg::stub_system_table = fw.system_table();
  const auto start = clock_type::now();
  try {
    (void)zimg::efi_image_entry(fw.image_handle(), fw.system_table());  // failure: no jump
  } catch (const zimg::cpu::host::kernel_entered &k) {
    out.ms = ms_since(start);
    out.jumped = true;
    if (expected != nullptr)
      out.kernel_matches =
          std::memcmp(reinterpret_cast<const void *>(k.entry), expected->data(), kernel) == 0;
  }
  out.console = fw.console_utf8();
  zimg::host_reset_globals();
  return out;
}

// The bare decode: a static context, the frame, fresh pages.
double bare_once(const std::vector<uint8_t> &region, std::vector<uint8_t> *keep) {
  const uint64_t kernel = zimg::payload_decompressed_size();
  const size_t frame = region.size() - 4;
  std::vector<uint8_t> workspace(ZSTD_estimateDCtxSize());
  void *dest = mmap(nullptr, kernel, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (dest == MAP_FAILED) {
    std::perror("zimg-boot-bench: mmap");
    std::exit(1);
  }
  std::memset(dest, 0, kernel);
  const auto start = clock_type::now();
  ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(workspace.data(), workspace.size());
  const size_t n = ZSTD_decompressDCtx(dctx, dest, kernel, region.data(), frame);
  const double ms = ms_since(start);
  if (ZSTD_isError(n) || n != kernel) {
    std::fprintf(stderr, "zimg-boot-bench: the frame does not decode to %llu bytes: %s\n",
                 static_cast<unsigned long long>(kernel),
                 ZSTD_isError(n) ? ZSTD_getErrorName(n) : "wrong size");
    std::exit(1);
  }
  if (keep != nullptr) keep->assign(static_cast<uint8_t *>(dest), static_cast<uint8_t *>(dest) + kernel);
  munmap(dest, kernel);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: zimg-boot-bench PAYLOAD CODE_SIZE [REPETITIONS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  std::vector<uint8_t> image(in ? static_cast<size_t>(in.tellg()) : 0);
  in.seekg(0);
  if (!in.read(reinterpret_cast<char *>(image.data()), static_cast<std::streamsize>(image.size())) ||
      image.size() < 64 || std::memcmp(image.data(), "MZ", 2) != 0 ||
      std::memcmp(image.data() + 4, "zimg", 4) != 0) {
    std::fprintf(stderr, "zimg-boot-bench: %s is no zimg image\n", argv[1]);
    return 1;
  }
  uint32_t offset, frame;
  std::memcpy(&offset, image.data() + 0x08, 4);
  std::memcpy(&frame, image.data() + 0x0C, 4);
  if (offset > image.size() || image.size() - offset < uint64_t(frame) + 4 || frame == 0) {
    std::fprintf(stderr, "zimg-boot-bench: the payload of %s lies outside the file\n", argv[1]);
    return 1;
  }
  const std::vector<uint8_t> region(image.begin() + offset, image.begin() + offset + frame + 4);
  const uint32_t code_size = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
  const int reps = argc == 4 ? std::max(1, std::atoi(argv[3])) : 5;

  zimg::host_set_payload(region.data(), region.size());
  std::vector<uint8_t> kernel;
  (void)bare_once(region, &kernel);  // warms the frame's pages and checks it decodes

  std::vector<double> road, bare;
  for (int i = 0; i < reps; ++i) {
    zimg::host_set_payload(region.data(), region.size());
    const road_run r = boot_once(region, code_size, i == 0 ? &kernel : nullptr);
    if (!r.jumped) {
      std::fprintf(stderr, "zimg-boot-bench: the boot did not reach the kernel; console:\n%s",
                   r.console.c_str());
      return 1;
    }
    if (i == 0 && !r.kernel_matches) {
      std::fprintf(stderr, "zimg-boot-bench: the kernel at the entry differs from the frame's content\n");
      return 1;
    }
    road.push_back(r.ms);
    zimg::host_set_payload(region.data(), region.size());
    bare.push_back(bare_once(region, nullptr));
  }
  std::printf("kernel_bytes=%zu\nframe_bytes=%zu\nrepetitions=%d\n", kernel.size(),
              region.size() - 4, reps);
  std::printf("road_best_ms=%.3f\nroad_median_ms=%.3f\n", *std::min_element(road.begin(), road.end()),
              median(road));
  std::printf("bare_best_ms=%.3f\nbare_median_ms=%.3f\n", *std::min_element(bare.begin(), bare.end()),
              median(bare));
  return 0;
}
