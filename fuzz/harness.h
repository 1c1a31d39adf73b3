// What every fuzz target shares: a reader over the input, a fresh simulated
// firmware per input with the system's globals at their load values, and
// the checks that turn a quiet misbehaviour (a leak, a misuse the firmware
// saw) into a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "simfw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fuzz {

// Reads the input front to back; past its end every read gives zeros, so any
// input is a whole description.
class input {
 public:
  input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  // Up to `count` bytes, fewer when the input ends.
  std::vector<uint8_t> bytes(size_t count);
  std::vector<uint8_t> rest();
  size_t left() const { return size_ - at_; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

// One input's world: the system's globals as after loading, an empty
// processor log, and a simulated firmware (only one may exist at a time).
struct session {
  explicit session(const simfw::config &cfg = small_config());
  ~session();
  static simfw::config small_config();
  simfw::firmware fw;
};

// A finding: prints what went wrong and aborts, so that libFuzzer (or the
// replay) reports the input.
[[noreturn]] void fail(const std::string &what);

// The firmware saw no misuse (a bad FreePool, a call after ExitBootServices...).
void expect_no_misuse(const simfw::firmware &fw);
// Nothing is held by the code under test but the allocations at `kept`
// (addresses of pool blocks or page ranges the caller still owns).
void expect_held_only(const simfw::firmware &fw, const std::vector<uint64_t> &kept);

// The hand-off road from the device tree to the kernel's entry, over 64 KiB
// of kernel pages allocated for it. On a jump the tree handed over must be a
// sound one; on a failure the firmware must hold nothing of the road's but
// the published memory map (and the kernel pages, which are the caller's).
struct handoff_outcome {
  bool entered = false;
  EFI_STATUS status = EFI_SUCCESS;  // when not entered
  uint64_t tree = 0;                // when entered
};
handoff_outcome run_handoff(session &s, const char *command_line);

// UTF-16 text as raw little-endian bytes.
std::vector<uint8_t> utf16_bytes(std::u16string_view text);

}  // namespace fuzz
