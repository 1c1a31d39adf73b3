// The command line from the load options: conversion to UTF-8, the 2047-byte
// limit and its cut points, what ends the text, the measurement of the raw
// options, and the failures of obtaining and applying the line.
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "fixture.h"
#include "tcg2.h"

namespace zimg {
namespace {

using test::with_firmware;

// Splits each unit low byte first, so U+00E9 becomes E9 00. No terminator is added, and NULs
// inside the view are kept because the view carries its own length; a row that needs a final NUL
// has to spell it out.
std::vector<uint8_t> utf16_bytes(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(uint8_t(unit));
    bytes.push_back(uint8_t(unit >> 8));
  }
  return bytes;
}

std::u16string repeat(char16_t unit, size_t n) { return std::u16string(n, unit); }

// `bytes` is the length of the line that remains, without its NUL, so it is one less than the
// block size expected in the same row.
std::string truncated(int bytes) {
  return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(bytes) +
         " bytes\r\n";
}

// The pool block holding the line, as the firmware accounts it.
uint64_t block_size(const simfw::firmware &fw, const char *line) {
  for (const auto &a : fw.outstanding())
    if (a.pool && a.address == reinterpret_cast<uint64_t>(line)) return a.size;
  // Zero can't match any row, since even the empty line occupies one byte.
  return 0;
}

// One input with everything the conversion should produce from it. `options` holds raw bytes
// rather than text so that a row can have an odd size.
struct conversion_row {
  const char *name;
  std::vector<uint8_t> options;
  std::string line;
  uint64_t block;       // count + 1
  std::string console;  // the truncation message, if any
};

// The block follows the UTF-8 bytes counted, not the text written. A surrogate pair between two
// letters gives 1 + 4 + 1 and the NUL, 7. "ab" with a high surrogate before NUL counts 2 + 3 and
// the NUL, 6, though the line reads "ab". Where a literal contains a NUL, its length is passed
// explicitly, because the string constructor would otherwise stop there.
std::vector<conversion_row> conversion_rows() {
  // Leaves 47 bytes below the limit, so a blank and 100 more letters overrun it and the cut falls
  // back to byte 2000.
  const std::u16string a2000 = repeat(u'a', 2000);
  // In the two-byte row, "x " and 2045 letters fill exactly 2047 bytes. The last character would
  // need bytes 2048 and 2049, so the text goes back to its only blank and just "x" is left, in a
  // block of 2.
  return {
      {"line feed ends the text", utf16_bytes(u"nokaslr\nquiet"), "nokaslr", 8, ""},
      {"line feed ends the text inside quotes too", utf16_bytes(u"\"a\nb\""), "\"a", 3, ""},
      {"NUL ends the text", utf16_bytes(std::u16string(u"ab\0cd", 5)), "ab", 3, ""},
      {"no NUL at the end", utf16_bytes(u"quiet"), "quiet", 6, ""},
      {"odd size leaves the last byte out", {'a', 0, 'b', 0, 'c'}, "ab", 3, ""},
      {"blanks only are kept", utf16_bytes(u"   "), "   ", 4, ""},
      {"quotes stay in the text", utf16_bytes(u"a=\"x y\" b"), "a=\"x y\" b", 10, ""},
      {"2047 bytes stay whole", utf16_bytes(repeat(u'a', 2047)), std::string(2047, 'a'), 2048,
       ""},
      {"2048 bytes without a blank", utf16_bytes(repeat(u'a', 2048)), "", 1, truncated(0)},
      {"2048 bytes, then NUL", utf16_bytes(repeat(u'a', 2048) + std::u16string(1, u'\0')), "",
       1, truncated(0)},
      {"cut at the last blank", utf16_bytes(a2000 + u" " + repeat(u'b', 100)),
       std::string(2000, 'a'), 2001, truncated(2000)},
      {"a blank that reaches 2048 is a cut point", utf16_bytes(repeat(u'a', 2047) + u" b"),
       std::string(2047, 'a'), 2048, truncated(2047)},
      {"tab is a blank", utf16_bytes(a2000 + u"\t" + repeat(u'b', 100)), std::string(2000, 'a'),
       2001, truncated(2000)},
      {"two-byte character crosses the limit",
       utf16_bytes(u"x " + repeat(u'a', 2045) + u"\u00e9"), "x", 2, truncated(1)},
      {"quoted blank is no cut point",
       utf16_bytes(u"\"" + repeat(u'a', 1000) + u" " + repeat(u'b', 1100)), "", 1, truncated(0)},
      {"U+00A0 is no cut point",
       utf16_bytes(u"k " + repeat(u'a', 1500) + u"\u00a0" + repeat(u'b', 600)), "k", 2,
       truncated(1)},
      {"surrogate pair", utf16_bytes(u"x\U0001F600y"), "x\xF0\x9F\x98\x80y", 7, ""},
      {"high surrogate before another unit",
       utf16_bytes(std::u16string(u"\xD83D" u"a", 2)), "\xEF\xBF\xBD" "a", 5, ""},
      {"lone low surrogate", utf16_bytes(std::u16string(1, u'\xDC00')), "\xEF\xBF\xBD", 4, ""},
      {"high surrogate as the last unit is dropped",
       utf16_bytes(std::u16string(u"ab\xD83D", 3)), "ab", 3, ""},
      {"high surrogate before NUL is counted, not written",
       utf16_bytes(std::u16string(u"ab\xD83D\0", 4)), "ab", 6, ""},
  };
}

class command_line : public with_firmware {
 protected:
  // The base set-up runs first because the TPM is installed into the firmware it prepares. Tests
  // that must run without a TPM use with_firmware directly.
  void SetUp() override {
    with_firmware::SetUp();
    tpm = simfw::install_tcg2(fw);
  }
  std::shared_ptr<simfw::tcg2_sim> tpm;
};

TEST_F(command_line, converts_and_cuts_the_load_options) {
  // Every row twice: as the firmware places them, and at an odd address.
  std::vector<uint8_t> odd_storage(4096 * 2 + 1);
  for (const conversion_row &row : conversion_rows()) {
    for (bool odd : {false, true}) {
      SCOPED_TRACE(testing::Message() << row.name << (odd ? " (odd address)" : ""));
      // Console and event log are emptied for each pass, since the checks below compare the whole
      // console text and expect exactly one event.
      fw.clear_console();
      tpm->events.clear();
      EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image();
      if (odd) {
        // The copy starts at offset 1, so the options must be smaller than the storage by at least
        // one byte. The longest row takes 4206 bytes of the 8193.
        ASSERT_LT(row.options.size(), odd_storage.size());
        std::memcpy(odd_storage.data() + 1, row.options.data(), row.options.size());
        li->LoadOptions = odd_storage.data() + 1;
        li->LoadOptionsSize = uint32_t(row.options.size());
      } else {
        fw.set_load_options_bytes(row.options);
      }

      char *line = efi_load_options_to_utf8(li);
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(std::string(line), row.line);
      // Has to come before FreePool, as only blocks still allocated can be found.
      EXPECT_EQ(block_size(fw, line), row.block);
      EXPECT_EQ(fw.console_utf8(), row.console);
      // All of the raw options are measured, also what the line leaves out.
      ASSERT_EQ(tpm->events.size(), 1u);
      // For the odd-sized row this means all five bytes, although the line is made from the first
      // four.
      EXPECT_EQ(tpm->events[0].data, row.options);
      // The record has the same size in every row, whether the options are 2 bytes or more than
      // 4000: it does not grow with the measured data.
      EXPECT_EQ(simfw::parse_event_record(tpm->events[0].record).size, 52u);
      EXPECT_EQ(fw.boot_services()->FreePool(line), EFI_SUCCESS);
    }
  }
  EXPECT_TRUE(fw.outstanding().empty());
  EXPECT_TRUE(fw.errors().empty());
}

// Even with nothing to convert the caller gets a block of its own, one byte for the NUL, and has
// to free it like any other line.
TEST_F(command_line, empty_or_missing_options_give_the_empty_line_unmeasured) {
  struct row {
    const char *name;
    bool null_options;
    // Used only with a null pointer; the other row sets an empty byte list.
    uint32_t size;
  };
  // A null pointer with a size describes nothing: it is neither measured nor read.
  for (const row &r : {row{"size 0", false, 0}, row{"null options, size 0", true, 0},
                       row{"null options, size 10", true, 10}}) {
    SCOPED_TRACE(r.name);
    tpm->events.clear();
    if (r.null_options)
      fw.set_load_options_null(r.size);
    else
      fw.set_load_options_bytes({});
    char *line = efi_load_options_to_utf8(fw.loaded_image());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line[0], '\0');
    EXPECT_EQ(block_size(fw, line), 1u);
    EXPECT_TRUE(tpm->events.empty());
    EXPECT_EQ(fw.boot_services()->FreePool(line), EFI_SUCCESS);
  }
  // The console is not cleared between rows, so this one check covers all three.
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(command_line, failed_measurement_only_warns) {
  fw.set_load_options(u"nokaslr");
  // The warning prints this status in full: error code 7 with the top bit of the 64-bit value set.
  fw.fail("Tcg2.HashLogExtendEvent", 1, EFI_DEVICE_ERROR);
  char *line = efi_load_options_to_utf8(fw.loaded_image());
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "nokaslr");
  EXPECT_EQ(fw.console_utf8(),
            "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n");
  EXPECT_EQ(fw.boot_services()->FreePool(line), EFI_SUCCESS);
}

TEST_F(command_line, obtains_and_applies_only_the_first_line) {
  fw.set_load_options(u"nokaslr\nquiet");
  char *line = nullptr;
  ASSERT_EQ(efi_obtain_command_line(fw.loaded_image(), &line), EFI_SUCCESS);
  EXPECT_STREQ(line, "nokaslr");
  EXPECT_EQ(kaslr_disabled, 1);
  EXPECT_EQ(stub_log_level, 5);  // "quiet" sits behind the line feed
  // Line and one scanner copy; the built-in line is not applied to a non-empty one.
  EXPECT_EQ(fw.call_count("AllocatePool"), 1u + 1u + 1u);  // + the TPM event record
  EXPECT_EQ(fw.boot_services()->FreePool(line), EFI_SUCCESS);
  EXPECT_TRUE(fw.outstanding().empty());
}

TEST_F(command_line, an_empty_line_falls_back_to_the_builtin_one) {
  struct row {
    const char *name;
    std::u16string options;
    size_t length;
    // Scanner passes, each making one pool copy: one for the line itself, and a second for the
    // built-in line when the first is empty. Two blanks have length 2 and so do not trigger the
    // second pass.
    size_t scanner_runs;
  };
  for (const row &r : {row{"empty", u"", 0, 2}, row{"cut to nothing", repeat(u'a', 3000), 0, 2},
                       row{"blanks only", u"  ", 2, 1}}) {
    SCOPED_TRACE(r.name);
    fw.set_load_options(r.options);
    // The allocation count below is per row, so calls from earlier rows must not be included.
    fw.clear_calls();
    char *line = nullptr;
    ASSERT_EQ(efi_obtain_command_line(fw.loaded_image(), &line), EFI_SUCCESS);
    EXPECT_EQ(std::strlen(line), r.length);
    // Measuring depends on the raw options, not on the resulting line. The 3000 letters are cut to
    // nothing but still measured, giving 1 + 1 + 2 = 4 allocations; empty options give 0 + 1 + 2 =
    // 3.
    const size_t measured = r.options.empty() ? 0 : 1;
    EXPECT_EQ(fw.call_count("AllocatePool"), measured + 1 + r.scanner_runs);
    EXPECT_EQ(fw.boot_services()->FreePool(line), EFI_SUCCESS);
  }
  EXPECT_STREQ(builtin_command_line, "");
  EXPECT_TRUE(fw.outstanding().empty());
}

// Without a TPM the line's block is the first allocation.
TEST_F(with_firmware, command_line_allocation_failures_report_and_release) {
  struct row {
    const char *name;
    std::u16string options;
    // Counted from 1 in the order line, scanner copy, built-in scanner copy. The third is reached
    // only with an empty line, hence the empty options in that row.
    int failing_allocation;
    std::string message;
  };
  const row rows[] = {
      {"line", u"quiet", 1, "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n"},
      {"scanner copy", u"quiet", 2, "EFI stub: ERROR: Failed to parse EFI load options\r\n"},
      {"built-in scanner copy", u"", 3,
       "EFI stub: ERROR: Failed to parse built-in command line\r\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    host_reset_globals();
    // Set after the reset, so that whatever the reset leaves in this global is replaced by the
    // table of this test's firmware.
    stub_system_table = fw.system_table();
    fw.set_load_options(r.options);
    fw.clear_console();
    fw.fail("AllocatePool", r.failing_allocation, EFI_OUT_OF_RESOURCES);
    // A marker distinct from null, so that a callee clearing the pointer on failure would be
    // noticed as well.
    char *line = reinterpret_cast<char *>(1);
    EXPECT_EQ(efi_obtain_command_line(fw.loaded_image(), &line), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(line, reinterpret_cast<char *>(1));  // not written on failure
    EXPECT_EQ(fw.console_utf8(), r.message);
    EXPECT_EQ(stub_log_level, 5);  // the failing scanner applied nothing
    // In the second and third rows the line was already allocated when the failure struck, so it
    // must have been released on the way out.
    EXPECT_TRUE(fw.outstanding().empty());
    // Keeps one row's fault from reaching the next.
    fw.clear_faults();
  }
}

TEST(load_options_adjust, leaves_both_values_alone) {
  const char16_t text[] = u"initrd=a";
  const void *options = text;
  // In bytes, terminator included: nine units of two bytes, 18.
  UINT32 size = sizeof(text);
  load_options_adjust_noop(&options, &size);
  EXPECT_EQ(options, text);
  EXPECT_EQ(size, sizeof(text));
}

}  // namespace
}  // namespace zimg
