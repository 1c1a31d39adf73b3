// The copy, fill and string routines: byte loops once BootServices is gone,
// the firmware's CopyMem/SetMem while it is there, and the standard string
// routines with strcmp/strncmp answering exactly -1, 0 or 1.
#include <cstring>
#include <vector>

#include "fixture.h"
#include "zimg/libc.h"

namespace zimg {
namespace {

// A system table whose BootServices pointer is null, as after a successful
// ExitBootServices.
class copy_primitives_without_boot_services : public ::testing::Test {
 protected:
  // The zeroed table leaves BootServices null along with the other pointers, so a routine that
  // still tried to call the firmware would have nothing to call. The pointer is set after the
  // reset, so that the reset cannot undo it.
  void SetUp() override {
    host_reset_globals();
    std::memset(&table_, 0, sizeof table_);
    stub_system_table = &table_;
  }
  void TearDown() override { host_reset_globals(); }
  // A member rather than a local of SetUp, because stub_system_table keeps pointing at it while
  // the test body runs.
  EFI_SYSTEM_TABLE table_;
};

struct move_case {
  const char *what;
  // Both positions are offsets into the same 5-byte buffer. Offset plus count must stay within 5,
  // since the loop below does not check it.
  int destination, source, count;
  std::vector<uint8_t> expected;  // the 5-byte buffer 1 2 3 4 5 afterwards
};

TEST_F(copy_primitives_without_boot_services, memmove_handles_overlap_both_ways) {
  // The overlapping rows catch a copy made in the wrong direction. With destination 1 and source
  // 0, copying upward would smear the first byte into 1 1 1 1 1; with them swapped, copying
  // downward would give 5 5 5 5 5. In the last row, copying upward would read back a byte it had
  // just written and end in 1 instead of 3.
  const move_case cases[] = {
      {"destination one above source", 1, 0, 4, {1, 1, 2, 3, 4}},
      {"destination one below source", 0, 1, 4, {2, 3, 4, 5, 5}},
      {"equal pointers", 0, 0, 5, {1, 2, 3, 4, 5}},
      {"disjoint", 3, 0, 2, {1, 2, 3, 1, 2}},
      {"count 0", 0, 2, 0, {1, 2, 3, 4, 5}},
      {"far overlap upward", 2, 0, 3, {1, 2, 1, 2, 3}},
  };
  for (const auto &c : cases) {
    uint8_t buffer[5] = {1, 2, 3, 4, 5};
    void *result = zimg::memmove(buffer + c.destination, buffer + c.source, c.count);
    EXPECT_EQ(result, buffer + c.destination) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), c.expected) << c.what;
  }
}

TEST_F(copy_primitives_without_boot_services, memset_stores_the_low_byte_only) {
  // The first and last bytes are guards: four bytes are filled from offset 1, so both 9s must
  // survive. 0x1FF is stored as 0xFF.
  uint8_t buffer[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(zimg::memset(buffer + 1, 0x1FF, 4), buffer + 1);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6),
            (std::vector<uint8_t>{9, 0xFF, 0xFF, 0xFF, 0xFF, 9}));
  zimg::memset(buffer, 0, 0);
  EXPECT_EQ(buffer[0], 9);
}

using copy_primitives = test::with_firmware;

TEST_F(copy_primitives, copy_and_fill_go_to_the_firmware_while_it_is_there) {
  uint8_t buffer[5] = {1, 2, 3, 4, 5};
  zimg::memmove(buffer + 1, buffer, 4);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{1, 1, 2, 3, 4}));
  zimg::memset(buffer, 0x1AB, 2);
  EXPECT_EQ(buffer[0], 0xAB);
  EXPECT_EQ(buffer[1], 0xAB);
  EXPECT_EQ(fw.call_count("CopyMem"), 1u);
  EXPECT_EQ(fw.call_count("SetMem"), 1u);

  // The pointer is read on every call: once it is gone, no firmware call.
  stub_system_table->BootServices = nullptr;
  // The buffer holds AB AB 2 3 4 here. The move makes it 2 3 2 3 4 and the fill then clears the
  // first byte, which gives the contents checked below, while the call counts stay at one.
  zimg::memmove(buffer, buffer + 2, 2);
  zimg::memset(buffer, 0, 1);
  stub_system_table->BootServices = fw.boot_services();
  EXPECT_EQ(fw.call_count("CopyMem"), 1u);
  EXPECT_EQ(fw.call_count("SetMem"), 1u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{0, 3, 2, 3, 4}));
  EXPECT_TRUE(fw.outstanding().empty());
}

// The standard promises just the sign of strcmp's result, so the host's answer is reduced to -1, 0
// or 1 before it is compared with ours.
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

TEST(string_routines, compare_answers_exactly_minus_one_zero_or_one) {
  struct compare_case {
    const char *a, *b;
    size_t n;
    // The two answers are kept apart because strcmp ignores n: "abc" against "abd" is -1, but 0
    // for strncmp with n 2.
    int strcmp_result, strncmp_result;
  };
  const compare_case cases[] = {
      {"abc", "abc", 3, 0, 0},
      {"abc", "abd", 3, -1, -1},
      {"abd", "abc", 3, 1, 1},
      {"abc", "abd", 2, -1, 0},       // differs only past n
      {"ab", "abc", 5, -1, -1},       // prefix is smaller
      {"abc", "ab", 5, 1, 1},
      {"", "", 0, 0, 0},
      {"a", "z", 0, -1, 0},           // n 0 compares nothing
      {"\x80", "\x01", 1, 1, 1},      // bytes compare unsigned
      {"zz", "a", 1, 1, 1},           // far apart: still 1, not the difference
      {"abc\0x", "abc\0y", 5, 0, 0},  // nothing after the NUL counts
  };
  for (const auto &c : cases) {
    EXPECT_EQ(zimg::strcmp(c.a, c.b), c.strcmp_result) << c.a << " vs " << c.b;
    EXPECT_EQ(zimg::strncmp(c.a, c.b, c.n), c.strncmp_result) << c.a << " vs " << c.b << " n=" << c.n;
    EXPECT_EQ(zimg::strcmp(c.a, c.b), sign(std::strcmp(c.a, c.b)));
  }
}

TEST(string_routines, memcmp_compares_unsigned_bytes_exactly) {
  // Read as signed, 0x80 would be -128 and sort below 1, so a against b must give 1. Against c the
  // second byte decides, 2 below 3, whatever follows it.
  const uint8_t a[] = {1, 2, 0x80}, b[] = {1, 2, 0x01}, c[] = {1, 3, 0};
  EXPECT_EQ(zimg::memcmp(a, b, 3), 1);
  EXPECT_EQ(zimg::memcmp(b, a, 3), -1);
  EXPECT_EQ(zimg::memcmp(a, b, 2), 0);
  EXPECT_EQ(zimg::memcmp(a, c, 3), -1);
  EXPECT_EQ(zimg::memcmp(a, c, 0), 0);
}

TEST(string_routines, lengths_and_searches) {
  // The offsets expected below count from here: '=' is at 1 and 5, 'c' at 4, 'd' at 6 and the NUL
  // at 7.
  const char text[] = "a=b,c=d";
  EXPECT_EQ(zimg::strlen(""), 0u);
  EXPECT_EQ(zimg::strlen(text), 7u);
  EXPECT_EQ(zimg::strnlen(text, 3), 3u);
  EXPECT_EQ(zimg::strnlen(text, 100), 7u);
  EXPECT_EQ(zimg::strnlen(text, 0), 0u);

  struct find_case {
    const char *needle;
    const char *expected;  // null: not found
  };
  // An empty needle is found at the start. "c=dd" matches up to the end of the text and must then
  // fail at the NUL instead of reading on.
  const find_case finds[] = {
      {"", text}, {"a", text}, {"c=d", text + 4}, {"d", text + 6}, {"=b,", text + 1},
      {"c=dd", nullptr}, {"x", nullptr},
  };
  for (const auto &f : finds) EXPECT_EQ(zimg::strstr(text, f.needle), f.expected) << f.needle;
  EXPECT_EQ(zimg::strstr("", ""), std::strstr("", ""));

  EXPECT_EQ(zimg::strrchr(text, '='), text + 5);
  EXPECT_EQ(zimg::strrchr(text, 'a'), text);
  EXPECT_EQ(zimg::strrchr(text, 'x'), nullptr);
  EXPECT_EQ(zimg::strrchr(text, '\0'), text + 7);
  // The literal is in two parts because a hex escape takes in all hex digits after it, and 'b' is
  // one. The search value 0xA0 is positive as an int, so it has to be narrowed before it can equal
  // a char that may be negative.
  const char high[] = "a\xA0" "b\xA0";
  EXPECT_EQ(zimg::strrchr(high, 0xA0), high + 3);

  EXPECT_EQ(zimg::memchr(text, '=', 7), text + 1);
  EXPECT_EQ(zimg::memchr(text, 'd', 6), nullptr);      // only within the count
  EXPECT_EQ(zimg::memchr(text, '\0', 8), text + 7);
  EXPECT_EQ(zimg::memchr(high, 0x1A0, 4), high + 1);   // searches for the low byte
}

}  // namespace
}  // namespace zimg
