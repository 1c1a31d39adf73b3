// Preparing the decompressed kernel: the cache maintenance as the processor
// sees it, the page protection through the Memory Attribute protocol, and the
// jump into the kernel.
#include <string>
#include <vector>

#include "cpu/host_record.h"
#include "fixture.h"
#include "handoff/handoff.h"
#include "image/payload.h"
#include "memory_attribute.h"

namespace zimg {
namespace {

using cpu::host::op;
using simfw::memory_attribute_request;

constexpr UINT64 base = 0x40000000;       // never touched: the host records cache operations
constexpr UINT64 code_size = 0x40000;     // 256 KiB
constexpr UINT64 image_size = 0x100000;   // 1 MiB

class prepare : public test::with_firmware {
 protected:
  void SetUp() override {
    with_firmware::SetUp();
    host_set_kernel_code_size(code_size);
  }
  void TearDown() override {
    host_set_kernel_code_size(0);
    with_firmware::TearDown();
  }
  std::vector<op> ops() const {
    std::vector<op> out;
    for (const auto &e : cpu::host::recorder().log) out.push_back(e.what);
    return out;
  }
};

// The cache sequence for each way the processor can describe its caches.
TEST_F(prepare, cache_maintenance_sequence) {
  struct row {
    const char *name;
    uint64_t ctr, clidr;
    bool reads_clidr;
    uint64_t line;  // 0: no data-cache loop
  };
  const row rows[] = {
      {"IDC set", 0x94448004, 0x0a200023, false, 0},
      {"LoC 0", 0x84448004, 0x38e00023, true, 0},
      {"LoUIS and LoUU 0", 0x84448004, 0x07000023, true, 0},
      {"64-byte lines", 0x84448004, 0x0a200023, true, 64},
      {"LoUU only", 0x84448004, 0x09000023, true, 64},
      {"16-byte lines", 0x84428004, 0x0a200023, true, 16},
      {"2 KiB lines", 0x84498004, 0x0a200023, true, 2048},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    cpu::host::reset();
    cpu::host::recorder().ctr_el0 = r.ctr;
    cpu::host::recorder().clidr_el1 = r.clidr;
    flush_kernel_image_caches(base, image_size);

    std::vector<op> want = {op::read_ctr};
    if (r.reads_clidr) want.push_back(op::read_clidr);
    const auto &log = cpu::host::recorder().log;
    const size_t lines = r.line ? code_size / r.line : 0;
    for (size_t i = 0; i < lines; ++i) want.push_back(op::dc_civac);
    want.insert(want.end(), {op::dsb_ish, op::ic_ialluis, op::dsb_ish, op::isb});
    ASSERT_EQ(ops(), want);
    const size_t first = r.reads_clidr ? 2 : 1;
    for (size_t i = 0; i < lines; ++i) ASSERT_EQ(log[first + i].a, base + i * r.line) << i;
  }
}

// The code part never reaches past the image, and an empty one cleans nothing.
TEST_F(prepare, code_size_bounds_the_clean) {
  struct row {
    uint32_t code;
    uint64_t image;
    size_t lines;
  };
  const row rows[] = {{0, image_size, 0},
                      {0x200000, 0x100000, 0x100000 / 64},  // larger than the image: clamped
                      {100, image_size, 2}};                // a partial last line is cleaned too
  auto attr = simfw::install_memory_attribute(fw);
  for (const row &r : rows) {
    SCOPED_TRACE(r.code);
    cpu::host::reset();
    attr->requests.clear();
    host_set_kernel_code_size(r.code);
    flush_kernel_image_caches(base, r.image);
    size_t cleaned = 0;
    for (const auto &e : cpu::host::recorder().log) {
      if (e.what != op::dc_civac) continue;
      ++cleaned;
      ASSERT_LT(e.a, base + r.image);
    }
    EXPECT_EQ(cleaned, r.lines);
    for (const auto &q : attr->requests) EXPECT_LE(q.base + q.length, base + r.image);
  }
}

TEST_F(prepare, no_protocol_changes_nothing) {
  flush_kernel_image_caches(base, image_size);
  EXPECT_EQ(fw.call_count("LocateProtocol"), 1u);
  EXPECT_TRUE(fw.calls_of("MemoryAttribute.").empty());
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(prepare, protection_paths) {
  using k = memory_attribute_request;
  const std::string no_warning;
  struct row {
    const char *name;
    uint64_t get_answer;
    const char *fail;  // member that fails once, or null
    std::vector<memory_attribute_request> want;
    std::string warning;
  };
  const k get_plain{k::get, base, image_size, 0, EFI_SUCCESS};
  const k get_xp{k::get, base, image_size, EFI_MEMORY_XP, EFI_SUCCESS};
  const k code_ro{k::set, base, code_size, EFI_MEMORY_RO, EFI_SUCCESS};
  const k code_x{k::clear, base, code_size, EFI_MEMORY_XP, EFI_SUCCESS};
  const k data_nx{k::set, base + code_size, image_size - code_size, EFI_MEMORY_XP, EFI_SUCCESS};
  const row rows[] = {
      {"XP clear", 0, nullptr, {get_plain, code_ro, data_nx}, no_warning},
      {"XP set", EFI_MEMORY_XP | EFI_MEMORY_WB, nullptr,
       {{k::get, base, image_size, EFI_MEMORY_XP | EFI_MEMORY_WB, EFI_SUCCESS}, code_ro, code_x},
       no_warning},
      {"Get fails", 0, "MemoryAttribute.GetMemoryAttributes", {},
       "WARNING: Failed to retrieve memory attributes for image region: 0x8000000000000003\r\n"},
      {"read-only fails", 0, "MemoryAttribute.SetMemoryAttributes", {get_plain},
       "WARNING: Failed to remap code region read-only\r\n"},
      {"clear XP fails", EFI_MEMORY_XP, "MemoryAttribute.ClearMemoryAttributes",
       {get_xp, code_ro}, "WARNING: Failed to remap code region executable\r\n"},
  };
  auto attr = simfw::install_memory_attribute(fw);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fw.clear_faults();
    fw.clear_console();
    attr->requests.clear();
    attr->get_answer = r.get_answer;
    if (r.fail) fw.fail(r.fail, 1, EFI_UNSUPPORTED);
    efi_protect_kernel_image(base, image_size, code_size);
    EXPECT_EQ(attr->requests, r.want);
    EXPECT_EQ(fw.console_utf8(), r.warning.empty() ? "" : "EFI stub: " + r.warning);
  }
}

// The data part's XP request is the second Set; its failure has its own warning.
TEST_F(prepare, data_non_executable_failure_warns) {
  auto attr = simfw::install_memory_attribute(fw);
  fw.fail("MemoryAttribute.SetMemoryAttributes", 2, EFI_UNSUPPORTED);
  efi_protect_kernel_image(base, image_size, code_size);
  EXPECT_EQ(fw.call_count("MemoryAttribute.SetMemoryAttributes"), 2u);
  EXPECT_EQ(fw.console_utf8(), "EFI stub: WARNING: Failed to remap data region non-executable\r\n");
}

// The firmware takes whole pages: an image ending inside one is covered to the
// page's end (the allocation is 64 KiB-rounded, so that page is the image's),
// and an image of code alone asks for no zero-length data change.
TEST_F(prepare, protection_covers_whole_pages) {
  using k = memory_attribute_request;
  struct row {
    const char *name;
    UINT32 image;
    UINT64 code;
    std::vector<memory_attribute_request> want;
  };
  const row rows[] = {
      {"image ends inside a page", 0xFFEDD, code_size,
       {{k::get, base, 0x100000, 0, EFI_SUCCESS},
        {k::set, base, code_size, EFI_MEMORY_RO, EFI_SUCCESS},
        {k::set, base + code_size, 0x100000 - code_size, EFI_MEMORY_XP, EFI_SUCCESS}}},
      {"code only", UINT32(code_size), code_size,
       {{k::get, base, code_size, 0, EFI_SUCCESS},
        {k::set, base, code_size, EFI_MEMORY_RO, EFI_SUCCESS}}},
      {"code only, ending inside a page", 0x3F001, 0x3F001,
       {{k::get, base, 0x40000, 0, EFI_SUCCESS},
        {k::set, base, 0x40000, EFI_MEMORY_RO, EFI_SUCCESS}}},
  };
  auto attr = simfw::install_memory_attribute(fw);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fw.clear_console();
    attr->requests.clear();
    efi_protect_kernel_image(base, r.image, r.code);
    EXPECT_EQ(attr->requests, r.want);
    EXPECT_EQ(fw.console_utf8(), "");
  }
}

TEST_F(prepare, null_interface_is_no_protocol) {
  fw.install_protocol(fw.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr);
  efi_protect_kernel_image(base, image_size, code_size);
  EXPECT_TRUE(efi_unprotect_kernel_image());
  EXPECT_EQ(fw.console_utf8(), "");
}

// A failed boot undoes exactly what the protection changed, once, giving the
// pages back with the attributes they were lent with; what could not be
// undone keeps the pages from going back.
TEST_F(prepare, unprotect_lifts_what_was_applied) {
  using k = memory_attribute_request;
  const k lift_ro{k::clear, base, code_size, EFI_MEMORY_RO, EFI_SUCCESS};
  const k lift_xp{k::clear, base + code_size, image_size - code_size, EFI_MEMORY_XP, EFI_SUCCESS};
  const k code_nx_again{k::set, base, code_size, EFI_MEMORY_XP, EFI_SUCCESS};
  struct row {
    const char *name;
    uint64_t get_answer;
    const char *fail;  // member whose nth call fails while protecting, or null
    int nth;
    const char *fail_lift;  // member whose first call fails while undoing, or null
    std::vector<memory_attribute_request> lifted;
    bool released;
    bool after_exit = false;  // ExitBootServices was called before the undo
  };
  const row rows[] = {
      {"code read-only, data non-executable", 0, nullptr, 0, nullptr, {lift_ro, lift_xp}, true},
      {"region was non-executable", EFI_MEMORY_XP, nullptr, 0, nullptr,
       {code_nx_again, lift_ro}, true},
      {"region was non-executable, code stayed so", EFI_MEMORY_XP,
       "MemoryAttribute.ClearMemoryAttributes", 1, nullptr, {lift_ro}, true},
      {"read-only refused", 0, "MemoryAttribute.SetMemoryAttributes", 1, nullptr, {}, true},
      {"data non-executable refused", 0, "MemoryAttribute.SetMemoryAttributes", 2, nullptr,
       {lift_ro}, true},
      {"lift refused", 0, nullptr, 0, "MemoryAttribute.ClearMemoryAttributes", {lift_xp}, false},
      {"region was non-executable, lift refused", EFI_MEMORY_XP, nullptr, 0,
       "MemoryAttribute.ClearMemoryAttributes", {code_nx_again}, false},
      {"region was non-executable, code non-executable again refused", EFI_MEMORY_XP, nullptr, 0,
       "MemoryAttribute.SetMemoryAttributes", {lift_ro}, false},
      {"after an exit call", 0, nullptr, 0, nullptr, {}, false, true},
      {"region was non-executable, after an exit call", EFI_MEMORY_XP, nullptr, 0, nullptr, {},
       false, true},
  };
  auto attr = simfw::install_memory_attribute(fw);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fw.clear_faults();
    attr->get_answer = r.get_answer;
    if (r.fail) fw.fail(r.fail, r.nth, EFI_UNSUPPORTED);
    efi_protect_kernel_image(base, image_size, code_size);
    fw.clear_faults();
    attr->requests.clear();
    if (r.fail_lift) fw.fail(r.fail_lift, 1, EFI_DEVICE_ERROR);
    exit_boot_services_called = r.after_exit;
    EXPECT_EQ(efi_unprotect_kernel_image(), r.released);
    exit_boot_services_called = 0;
    EXPECT_EQ(attr->requests, r.lifted);
    // Lifted once: a second call has nothing left to do.
    fw.clear_faults();
    attr->requests.clear();
    EXPECT_TRUE(efi_unprotect_kernel_image());
    EXPECT_TRUE(attr->requests.empty());
  }
}

TEST_F(prepare, jump_passes_tree_and_zeros) {
  try {
    jump_to_kernel(base, 0x48000000, 0x12345);
    FAIL() << "jump_to_kernel returned";
  } catch (const cpu::host::kernel_entered &entered) {
    EXPECT_EQ(entered.entry, base + kernel_entry_offset());
    EXPECT_EQ(kernel_entry_offset(), 0u);
    EXPECT_EQ(entered.x[0], 0x48000000u);
    EXPECT_EQ(entered.x[1], 0u);
    EXPECT_EQ(entered.x[2], 0u);
    EXPECT_EQ(entered.x[3], 0u);
  }
}

}  // namespace
}  // namespace zimg
