/*
 * Ties a simulated firmware to the system's globals for one fuzz input and turns wrong end states
 * into aborts. A session must exist before the code under test runs, since its constructor resets
 * the globals and then points the system table at its own firmware. The checks read that
 * firmware's error list and outstanding allocations afterwards; they return nothing, because a
 * finding ends the process in fail().
 */
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libfdt.h>

#include "boot/boot.h"
#include "handoff/handoff.h"
#include "cpu/host_record.h"
#include "image/payload.h"
#include "services/services.h"

namespace fuzz {

uint8_t input::u8() { return at_ < size_ ? data_[at_++] : 0; }
uint16_t input::u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
uint32_t input::u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
uint64_t input::u64() { return u32() | static_cast<uint64_t>(u32()) << 32; }

// The count is cut to what is left, so at_ never passes size_: asking for 600 bytes with 10 left
// gives 10.
std::vector<uint8_t> input::bytes(size_t count) {
  const size_t n = count < left() ? count : left();
  std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
  at_ += n;
  return out;
}

std::vector<uint8_t> input::rest() { return bytes(left()); }

namespace {

void reset_globals() {
  zimg::host_reset_globals();
  zimg::stub_log_level = 10;  // every level printed: the formatter sees every message
}

}  // namespace

simfw::config session::small_config() {
  simfw::config cfg;
  cfg.arena_size = 16ull << 20;  // room for the 2 MiB working tree and a few files
  return cfg;
}

// The comma expression resets the globals before the firmware is constructed; the system table can
// be set only afterwards, in the body.
session::session(const simfw::config &cfg) : fw((reset_globals(), cfg)) {
  zimg::cpu::host::reset();
  zimg::stub_system_table = fw.system_table();
}

// The body runs before `fw` is destroyed, so the globals are reset while the firmware still
// exists.
session::~session() {
  reset_globals();
  zimg::cpu::host::reset();
}

void fail(const std::string &what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

void expect_no_misuse(const simfw::firmware &fw) {
  if (fw.errors().empty()) return;
  std::string all;
  for (const auto &e : fw.errors()) all += "\n  " + e;
  fail("the firmware saw misuse:" + all);
}

void expect_held_only(const simfw::firmware &fw, const std::vector<uint64_t> &kept) {
  std::string left;
  for (const auto &a : fw.outstanding()) {
    bool allowed = false;
    // Matched by start address alone; size and type play no part.
    for (uint64_t k : kept) allowed = allowed || a.address == k;
    if (allowed) continue;
    char line[96];
    std::snprintf(line, sizeof line, "\n  %s at 0x%llx, %llu bytes, type %u", a.pool ? "pool" : "pages",
                  static_cast<unsigned long long>(a.address),
                  static_cast<unsigned long long>(a.size), static_cast<unsigned>(a.type));
    left += line;
  }
  if (!left.empty()) fail("allocations left behind:" + left);
}

handoff_outcome run_handoff(session &s, const char *command_line) {
  handoff_outcome out;
  EFI_PHYSICAL_ADDRESS kernel = 0;
  if (s.fw.boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 16, &kernel) !=
      EFI_SUCCESS)
    fail("no room for the kernel pages");
  try {
    out.status = zimg::efi_handoff_to_kernel(s.fw.image_handle(), s.fw.loaded_image(), kernel,
                                             command_line);
  } catch (const zimg::cpu::host::kernel_entered &jump) {
    // On the host the jump arrives as an exception, and x0 carries the tree's address.
    out.entered = true;
    out.tree = jump.x[0];
  }
  expect_no_misuse(s.fw);
  if (out.entered) {
    const void *tree = reinterpret_cast<const void *>(out.tree);
    if (fdt_check_full(tree, fdt_totalsize(tree)) != 0)
      fail("the kernel is handed a tree that fails libfdt's full check");
    if (fdt_path_offset(tree, "/chosen") < 0) fail("the kernel's tree has no /chosen");
    // After a jump, allocations are not checked: what the road still holds, such as the tree, goes
    // to the kernel.
    return out;
  }
  if (out.status == EFI_SUCCESS) fail("the hand-off returned success without a jump");
  std::vector<uint64_t> kept = {kernel};
  if (void *map = s.fw.table(zimg::MEMORY_MAP_TABLE_GUID)) kept.push_back(reinterpret_cast<uint64_t>(map));
  expect_held_only(s.fw, kept);
  return out;
}

std::vector<uint8_t> utf16_bytes(std::u16string_view text) {
  std::vector<uint8_t> out;
  // Low byte first whatever the host's byte order: 0x0141 becomes 0x41, 0x01. No terminator is
  // added.
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

}  // namespace fuzz
