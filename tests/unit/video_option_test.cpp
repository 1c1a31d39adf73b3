// The "video=efifb:" items and the keyboard wait with a time limit.
#include <ostream>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "fixture.h"
#include "services/services.h"

namespace zimg {

// For the comparisons below; the record itself needs no operators.
inline bool operator==(const video_mode_request &a, const video_mode_request &b) {
  // EXPECT_EQ compares whole records through this, so a row fails when an item sets the wrong
  // value and also when it disturbs a field it should have kept.
  return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height == b.height &&
         a.pixel_format == b.pixel_format && a.depth == b.depth;
}

// EXPECT_EQ prints both records through this on a mismatch. The kind is a scoped enum, which has
// no stream output of its own, and the depth is widened so that it prints as a number even if its
// type is a character type.
inline std::ostream &operator<<(std::ostream &os, const video_mode_request &r) {
  return os << "{kind " << UINT32(r.kind) << ", " << r.mode_or_width << ", " << r.height << ", "
            << r.pixel_format << ", " << unsigned(r.depth) << "}";
}

namespace {

using kind = video_request_kind;

// Every case starts from this record, so a skipped item shows as "unchanged"
// and an item's untouched fields show as kept.
constexpr video_mode_request start = {kind::none, 11, 22, 33, 44};

// Each text goes to the parser alone, as the value after "video=efifb:", and the whole global
// record is compared afterwards.
TEST(video_option, items) {
  struct row {
    const char *text;
    video_mode_request expected;
  };
  // Numbers follow the C prefixes: "0x10" is 16, "010" is 8, and "08" is refused because 8 is no
  // octal digit. Oversized values wrap: 4294967299 is 2^32 + 3 and leaves 3, depth 288 is 256 + 32
  // and leaves 32. A resolution sets every field, with -1 and 0 where no format or depth is given,
  // while a mode number sets only the kind and the first number. That is why "1024x768-32,mode=2"
  // still shows 768 and 32 from the item before it.
  const std::vector<row> rows = {
      {"", start},
      {"list", {kind::list, 11, 22, 33, 44}},
      {"auto", {kind::largest, 11, 22, 33, 44}},
      {"LIST", start},
      {"AUTO", start},
      {" auto", start},
      {"autox", start},
      {"mode=3", {kind::mode_number, 3, 22, 33, 44}},
      {"mode=0x10", {kind::mode_number, 16, 22, 33, 44}},
      {"mode=0X10", {kind::mode_number, 16, 22, 33, 44}},
      {"mode=010", {kind::mode_number, 8, 22, 33, 44}},
      {"mode=08", start},
      {"mode=0x", start},
      {"mode=3x", start},
      {"Mode=3", start},
      {"mode=", {kind::mode_number, 0, 22, 33, 44}},
      {"mode=,", {kind::mode_number, 0, 22, 33, 44}},
      {"mode=4294967299", {kind::mode_number, 3, 22, 33, 44}},  // low 32 bits
      {"1024x768", {kind::resolution, 1024, 768, -1, 0}},
      {"1024x768-rgb", {kind::resolution, 1024, 768, 0, 0}},
      {"1024x768-bgr", {kind::resolution, 1024, 768, 1, 0}},
      {"1024x768-24", {kind::resolution, 1024, 768, -1, 24}},
      {"1024x768-0", {kind::resolution, 1024, 768, -1, 0}},
      {"1024x768-288", {kind::resolution, 1024, 768, -1, 32}},  // low 8 bits
      {"1024x768-rgb32", start},
      {"1024x768-", start},
      {"1024x768-RGB", start},
      {"1024X768", start},
      {"1024x", start},
      {"x768", start},
      {"1024x768-32x", start},
      {"800", start},
      {"mode=2,1024x768", {kind::resolution, 1024, 768, -1, 0}},
      {"1024x768-32,mode=2", {kind::mode_number, 2, 768, -1, 32}},
      {"list,bogus", {kind::list, 11, 22, 33, 44}},
      {"bogus,list", {kind::list, 11, 22, 33, 44}},
      {",,auto", {kind::largest, 11, 22, 33, 44}},
      {"auto,", {kind::largest, 11, 22, 33, 44}},
      {"auto,1024x768-rgb32", {kind::largest, 11, 22, 33, 44}},
      {"list,auto", {kind::largest, 11, 22, 33, 44}},
  };
  for (const row &r : rows) {
    // The parser writes into this global, so without the reset a skipped item would show the
    // previous row's result.
    video_request = start;
    parse_efifb_video_option(r.text);
    // The quotes keep the empty text and the leading blank of " auto" visible in a failure
    // message.
    EXPECT_EQ(video_request, r.expected) << "'" << r.text << "'";
  }
  // The global outlives the test, so it is emptied for whatever runs next in the same process.
  video_request = {};
}

// The option scanner hands every "video=efifb:" value over in order: the last
// valid item of the whole command line wins.
class video_option_scan : public test::with_firmware {};

// Goes through the full command line scanner, starting from an empty record, so fields that no
// item sets are expected as 0.
TEST_F(video_option_scan, last_valid_item_wins) {
  // The second row shows that a bad later value does not undo mode 2, the third that a value for
  // another driver is passed over.
  const std::vector<std::pair<const char *, video_mode_request>> rows = {
      {"video=efifb:auto video=efifb:list", {kind::list, 0, 0, 0, 0}},
      {"video=efifb:mode=2 video=efifb:bogus", {kind::mode_number, 2, 0, 0, 0}},
      {"video=efifb:list video=vesafb:mode=1", {kind::list, 0, 0, 0, 0}},
  };
  for (const auto &[text, expected] : rows) {
    video_request = {};
    // Bad items are no error: the row with "bogus" must return success as well.
    EXPECT_EQ(efi_apply_command_line_options(text), EFI_SUCCESS);
    EXPECT_EQ(video_request, expected) << text;
    EXPECT_EQ(fw.console_utf8(), "") << "the parser prints nothing";
  }
  video_request = {};
}

constexpr EFI_INPUT_KEY key_a = {0, u'a'};
// Differs from key_a in both fields, so a write to either one shows when no key should have been
// delivered.
constexpr EFI_INPUT_KEY untouched = {0x7777, u'?'};
// In microseconds, the unit of the fixture's clock, so it serves both as the limit passed in and
// as the expected waiting time.
constexpr UINT64 ten_seconds = 10'000'000;

class key_wait : public test::with_firmware {
 protected:
  // Keys a row left behind must not reach the next one.
  void drain_keys() {
    EFI_INPUT_KEY k;
    // Reads until the firmware reports anything but success, so ConIn must be valid here.
    while (fw.system_table()->ConIn->ReadKeyStroke(fw.system_table()->ConIn, &k) == EFI_SUCCESS) {
    }
    // The reads above count as calls too; clearing last lets each row count from zero.
    fw.clear_calls();
  }
};

TEST_F(key_wait, key_timeout_and_no_console) {
  struct row {
    const char *name;
    int key_after_us;  // -1: no key; 0: waiting already
    bool no_console;
    EFI_STATUS status;
    uint64_t waited_us;
  };
  const std::vector<row> rows = {
      {"key waiting", 0, false, EFI_SUCCESS, 0},
      {"key after 3 s", 3'000'000, false, EFI_SUCCESS, 3'000'000},
      {"no key", -1, false, EFI_TIMEOUT, ten_seconds},
      {"no console input", 0, true, EFI_UNSUPPORTED, 0},
  };
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = fw.system_table()->ConIn;
  for (const row &r : rows) {
    drain_keys();
    // Zero puts the key in the queue before the wait starts, a positive value makes it arrive
    // during the wait, and -1 does neither.
    if (r.key_after_us == 0) fw.push_key(key_a);
    if (r.key_after_us > 0) fw.push_key_after(key_a, uint64_t(r.key_after_us));
    if (r.no_console) fw.system_table()->ConIn = nullptr;
    const uint64_t before = fw.elapsed_microseconds();
    EFI_INPUT_KEY key = untouched;
    EXPECT_EQ(efi_read_key_with_timeout(ten_seconds, &key), r.status) << r.name;
    // Put back at once, because drain_keys reads through ConIn at the start of the next row.
    fw.system_table()->ConIn = con_in;
    const bool got_key = r.status == EFI_SUCCESS;
    EXPECT_EQ(key.UnicodeChar, got_key ? key_a.UnicodeChar : untouched.UnicodeChar) << r.name;
    EXPECT_EQ(key.ScanCode, got_key ? key_a.ScanCode : untouched.ScanCode) << r.name;
    EXPECT_EQ(fw.elapsed_microseconds() - before, r.waited_us) << r.name;
    EXPECT_EQ(fw.open_events(), 0u) << r.name;
    // One event per wait, closed again whether a key or the time limit ended it. Without a console
    // the function must return before it creates one.
    EXPECT_EQ(fw.call_count("CreateEvent"), r.no_console ? 0u : 1u) << r.name;
    EXPECT_EQ(fw.call_count("CloseEvent"), r.no_console ? 0u : 1u) << r.name;
  }
  EXPECT_TRUE(fw.errors().empty());
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(key_wait, firmware_failures_are_returned_and_the_timer_closed) {
  struct row {
    const char *service;
    EFI_STATUS status;
    // Zero only where CreateEvent itself fails, since there is no event to close then.
    size_t closes;
  };
  const std::vector<row> rows = {
      {"CreateEvent", EFI_OUT_OF_RESOURCES, 0},
      {"SetTimer", EFI_INVALID_PARAMETER, 1},
      {"WaitForEvent", EFI_DEVICE_ERROR, 1},
      {"ReadKeyStroke", EFI_NOT_READY, 1},
  };
  for (const row &r : rows) {
    drain_keys();
    // With a key already waiting, the injected failure is the only thing that can keep the call
    // from succeeding.
    fw.push_key(key_a);
    // Set after drain_keys, whose own ReadKeyStroke call could otherwise run into the fault.
    fw.fail(r.service, 1, r.status);
    EFI_INPUT_KEY key = untouched;
    EXPECT_EQ(efi_read_key_with_timeout(ten_seconds, &key), r.status) << r.service;
    EXPECT_EQ(key.UnicodeChar, untouched.UnicodeChar) << r.service;
    EXPECT_EQ(fw.call_count("CloseEvent"), r.closes) << r.service;
    EXPECT_EQ(fw.open_events(), 0u) << r.service;
    fw.clear_faults();
  }
  EXPECT_TRUE(fw.errors().empty());
}

}  // namespace
}  // namespace zimg
