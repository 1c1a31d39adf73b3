// The option scanner and the text parsers it rests on.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "fixture.h"

namespace zimg {
namespace {

// ---- character classes ----

TEST(character_class_table, matches_the_latin1_classes) {
  // Both ends are inclusive, so a single byte such as 0x20 has from equal to to.
  struct range {
    int from, to;
    UINT8 entry;
  };
  const range ranges[] = {
      {0x00, 0x08, 0x08}, {0x09, 0x0D, 0x28}, {0x0E, 0x1F, 0x08}, {0x20, 0x20, 0xA0},
      {0x21, 0x2F, 0x10}, {0x30, 0x39, 0x04}, {0x3A, 0x40, 0x10}, {0x41, 0x46, 0x41},
      {0x47, 0x5A, 0x01}, {0x5B, 0x60, 0x10}, {0x61, 0x66, 0x42}, {0x67, 0x7A, 0x02},
      {0x7B, 0x7E, 0x10}, {0x7F, 0x7F, 0x08}, {0x80, 0x9F, 0x00}, {0xA0, 0xA0, 0xA0},
      {0xA1, 0xBF, 0x10}, {0xC0, 0xD6, 0x01}, {0xD7, 0xD7, 0x10}, {0xD8, 0xDE, 0x01},
      {0xDF, 0xDF, 0x02}, {0xE0, 0xF6, 0x02}, {0xF7, 0xF7, 0x10}, {0xF8, 0xFF, 0x02},
  };
  // Holds the first byte value no row has covered yet; after {0x00, 0x08} it is 9, which is where
  // the next row has to begin.
  int next = 0;
  for (const auto &r : ranges) {
    // A gap or overlap between rows would leave bytes untested or tested twice, so the test stops
    // here instead of going on with a wrong list.
    ASSERT_EQ(r.from, next);
    // The counter is an int because the last row ends at 0xFF: an 8-bit counter would wrap to 0
    // and never leave the loop.
    for (int c = r.from; c <= r.to; ++c) EXPECT_EQ(character_class_table[c], r.entry) << c;
    next = r.to + 1;
  }
  EXPECT_EQ(next, 256);
}

// ---- word splitting ----

TEST(cmdline_split_param, splits_names_values_and_quotes) {
  struct split_case {
    const char *text;
    const char *name;
    // No value and an empty value are different results: "a" must give a null pointer, "a=" a
    // pointer to an empty string.
    std::optional<std::string> value;
    const char *rest;  // the text at the returned position
  };
  // In the wholly quoted word "a=b c" the quotes are dropped, the blank inside does not end the
  // word, and the '=' still splits it into a and b c. The literal with \xC3\xA0 is written in two
  // pieces because the c and d of "cd" would otherwise be read as further digits of the
  // hexadecimal escape.
  const split_case cases[] = {
      {"a=b c", "a", "b", "c"},
      {"a=b   \t c", "a", "b", "c"},
      {"a", "a", std::nullopt, ""},
      {"a=", "a", "", ""},
      {"a=b=c d", "a", "b=c", "d"},              // splits at the first '='
      {"=a b", "=a", std::nullopt, "b"},         // a leading '=' never splits
      {"==a", "=", "a", ""},
      {"a=\"b c\" d", "a", "b c", "d"},          // quoted value
      {"\"a=b c\" d", "a", "b c", "d"},          // wholly quoted word
      {"\"a b\"", "a b", std::nullopt, ""},
      {"a\"b c\"d e", "a\"b c\"d", std::nullopt, "e"},  // inner quotes stay
      {"a=\"b c", "a", "b c", ""},               // unclosed quote runs to the end
      {"\"", "", std::nullopt, ""},
      {"\"\" x", "", std::nullopt, "x"},
      {"\" a\" b", " a", std::nullopt, "b"},     // a quoted word may begin with a blank
      {"ab\xC3\xA0" "cd", "ab\xC3", std::nullopt, "cd"},  // 0xA0 is a blank, even mid-character
      {"ab\xC2\xA0\xA0 cd", "ab\xC2", std::nullopt, "cd"},
      {" x", "", std::nullopt, "x"},             // at a blank: an empty word
  };
  for (const auto &c : cases) {
    // The splitter takes a char pointer and returns terminated pieces of the text, so it gets a
    // writable copy, terminator included, and not the string literal.
    std::vector<char> buffer(c.text, c.text + std::strlen(c.text) + 1);
    char *name = nullptr;
    // Starts as a non-null junk pointer, so the rows without a value pass only if the splitter
    // itself stores null.
    char *value = reinterpret_cast<char *>(1);
    char *rest = cmdline_split_param(buffer.data(), &name, &value);
    ASSERT_NE(name, nullptr) << c.text;
    EXPECT_STREQ(name, c.name) << c.text;
    if (c.value) {
      // Has to stop the test on null, because building a std::string from a null pointer is
      // undefined.
      ASSERT_NE(value, nullptr) << c.text;
      EXPECT_EQ(std::string(value), *c.value) << c.text;
    } else {
      EXPECT_EQ(value, nullptr) << c.text;
    }
    // The returned position lies behind the blanks that follow a word, so "a=b   \t c" yields "c"
    // and the next call can start there directly.
    EXPECT_STREQ(rest, c.rest) << c.text;
  }
}

TEST(cmdline_skip_blanks, stops_at_the_first_non_blank_or_the_end) {
  char text[] = " \t\n\v\f\r\xA0x";
  // Seven bytes are passed over, the no-break space 0xA0 among them, which puts the result on the
  // x.
  EXPECT_EQ(cmdline_skip_blanks(text), text + 7);
  char blanks[] = "  ";
  // With nothing but blanks the result points at the terminator, so a caller sees an empty string
  // and not a position beyond the text.
  EXPECT_EQ(cmdline_skip_blanks(blanks), blanks + 2);
  char other[] = "\x01 x";  // a control byte that is no blank
  EXPECT_EQ(cmdline_skip_blanks(other), other);
}

TEST(option_list_has, matches_whole_items_byte_for_byte) {
  struct list_case {
    const char *list, *item;
    int expected;
  };
  // Commas alone separate items, and an item must match in full. The two disable_early_pci_dma
  // rows show why a substring search will not do: it would find the option inside
  // no_disable_early_pci_dma and turn the request into its opposite.
  const list_case cases[] = {
      {"novamap", "novamap", 1},
      {"debug,novamap", "novamap", 1},
      {"novamap,debug", "novamap", 1},
      {"debug, novamap", "novamap", 0},  // the blank belongs to the item
      {"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
      {"disable_early_pci_dma_x", "disable_early_pci_dma", 0},
      {"nova", "novamap", 0},
      {"", "on", 0},
      {"a,,b", "b", 1},
      {",on", "on", 1},
      {"on,", "on", 1},
      {"x,", "", 0},  // nothing after the last comma
  };
  for (const auto &c : cases)
    EXPECT_EQ(option_list_has(c.list, c.item), c.expected) << c.list << " / " << c.item;
}

// ---- numbers ----

TEST(parse_number, reads_bases_prefixes_and_stops_at_the_first_unused_byte) {
  struct number_case {
    const char *text;
    unsigned base;
    UINT64 value;
    size_t used;
  };
  // Base 0 chooses by prefix: 0x with a hexadecimal digit behind it means 16, another leading 0
  // means 8, anything else 10. That is why "0xg" uses one byte in base 0 but two in base 16.
  // Overflow is not reported: 2^64 comes back as 0 with its 20 digits used.
  const number_case cases[] = {
      {"0x1F", 0, 31, 4},
      {"0X1f,", 0, 31, 4},
      {"0xg", 0, 0, 1},   // no hexadecimal digit: octal 0, end at the x
      {"017", 0, 15, 3},
      {"019", 0, 1, 2},   // 9 is no octal digit
      {"0", 0, 0, 1},
      {"123abc", 0, 123, 3},
      {"18446744073709551616", 10, 0, 20},  // 2^64 wraps
      {"18446744073709551615", 10, ~0ull, 20},
      {"0xg", 16, 0, 2},  // base 16 passes over 0x whatever follows
      {"0x1f", 16, 31, 4},
      {"ff", 16, 255, 2},
      {"0x10", 10, 0, 1},
      {"777", 8, 511, 3},
      {"zz", 36, 0, 0},   // letters beyond f are never digits
      {"az", 36, 10, 1},
      {"-1", 0, 0, 0},    // no sign accepted
      {" 1", 0, 0, 0},    // no blanks accepted
      {"", 0, 0, 0},
  };
  for (const auto &c : cases) {
    // The parser has to set this even when it reads no digit, since a used count of 0 means that
    // end equals the start of the text.
    const char *end = nullptr;
    EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text << " base " << c.base;
    // The end pointer is optional; passing null must not change the value.
    EXPECT_EQ(parse_unsigned_number(c.text, nullptr, c.base), c.value);
  }
}

TEST(parse_number, signed_negates_after_a_minus) {
  struct signed_case {
    const char *text;
    INT64 value;
    size_t used;
  };
  // The used count includes the minus, so "-0x10" takes 5 bytes. A minus with no digits behind it
  // is still consumed, and a second one is not accepted, so both "-" and "--1" give 0 after one
  // byte. INT64_MIN must survive although its magnitude, 2^63, does not fit in an INT64.
  const signed_case cases[] = {
      {"-", 0, 1},
      {"-5", -5, 2},
      {"-0x10", -16, 5},
      {"7", 7, 1},
      {"-9223372036854775808", INT64_MIN, 20},
      {"--1", 0, 1},
  };
  for (const auto &c : cases) {
    const char *end = nullptr;
    EXPECT_EQ(parse_signed_number(c.text, &end, 0), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
  }
}

TEST(cmdline_take_int, reads_one_item_and_reports_what_follows) {
  struct take_case {
    const char *text;
    // The result tells what follows the number: 0 means no number was read, 1 that it ends the
    // item, 2 that a comma followed and was passed over, 3 that a '-' follows and was left in
    // place, as in "3-5" with the cursor at 1.
    int result, value;
    size_t cursor;  // offset of the cursor afterwards
  };
  const take_case cases[] = {
      {"", 0, 99, 0},     // nothing read, value untouched
      {"12", 1, 12, 2},
      {"12,3", 2, 12, 3},
      {"3-5", 3, 3, 1},
      {"-7", 1, -7, 2},
      {"-", 0, 0, 1},     // the '-' stays passed over
      {"x", 0, 0, 0},
      {"0x10;", 1, 16, 4},
      {"4294967297", 1, 1, 10},  // low 32 bits
  };
  for (const auto &c : cases) {
    const char *cursor = c.text;
    // The filler tells an untouched value from a stored 0: the empty text leaves 99, while "x" and
    // a lone "-" fail too but store 0.
    int value = 99;
    EXPECT_EQ(cmdline_take_int(&cursor, &value), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(cursor - c.text), c.cursor) << c.text;
  }
  const char *null_cursor = nullptr;
  EXPECT_EQ(cmdline_take_int(&null_cursor, nullptr), 0);
  const char *cursor = "5,";
  // A null value pointer only discards the number; the comma is still passed over and reported.
  EXPECT_EQ(cmdline_take_int(&cursor, nullptr), 2);
}

TEST(cmdline_take_int_list, stores_values_and_counts_ranges_whole) {
  struct list_case {
    const char *text;
    // Counts the whole array, element 0 included, so capacity 3 leaves room for two values.
    // Capacity 0 means count only: "1-3,7" reports 4 and stores no elements.
    int capacity;
    int count;
    std::vector<int> values;  // elements 1 onward that must hold these
    size_t rest;              // offset of the returned position
  };
  // A range is counted whole even where it does not fit. "1-10" with capacity 4 stores 1, 2, 3 and
  // counts 9, for 1 to 9; the array is then full, so the upper end 10 stays unread at offset 2.
  // Separate items beyond the capacity are not counted: "1,2,3,4" with capacity 3 stops at 2.
  const list_case cases[] = {
      {"1,3-5,9", 10, 5, {1, 3, 4, 5, 9}, 7},
      {"1-10", 4, 9, {1, 2, 3}, 2},
      {"1-3,7", 0, 4, {}, 5},
      {"5-3", 10, 0, {}, 2},
      {"1,2,3,4", 3, 2, {1, 2}, 4},
      {"3-3,4", 10, 2, {3, 4}, 5},
      {"-2--1", 10, 2, {-2, -1}, 5},
      {"7", 1, 0, {}, 0},   // capacity 1: no room, text returned
      {"7", -1, 0, {}, 0},
      {"", 5, 0, {}, 0},
      {"1,x", 5, 1, {1}, 2},
      {"-2147483648-2147483647", 0, 0x7FFFFFFF, {}, 22},  // the count saturates
  };
  for (const auto &c : cases) {
    // At least one element is needed even for capacity 0 or -1, because the count is written to
    // element 0 in those cases too.
    std::vector<int> array(c.capacity > 0 ? c.capacity : 1, -99);
    const char *rest = cmdline_take_int_list(c.text, c.capacity, array.data());
    EXPECT_EQ(array[0], c.count) << c.text << " capacity " << c.capacity;
    for (size_t i = 0; i < c.values.size(); ++i)
      EXPECT_EQ(array[i + 1], c.values[i]) << c.text << " element " << i + 1;
    EXPECT_EQ(static_cast<size_t>(rest - c.text), c.rest) << c.text;
  }
}

TEST(parse_size_suffix, shifts_by_the_suffix_and_saturates) {
  struct size_case {
    const char *text;
    UINT64 value;
    size_t used;
  };
  // Each suffix step is worth ten more bits, from 10 for K to 60 for E. 15E still fits in 64 bits,
  // whereas 16E would be 2^4 times 2^60, which is 2^64, and gives the largest value instead of
  // wrapping to 0. An unknown letter such as X is left for the caller.
  const size_case cases[] = {
      {"4K", 4096, 2},
      {"4k", 4096, 2},
      {"3M", 3ull << 20, 2},
      {"2g", 2ull << 30, 2},
      {"1T", 1ull << 40, 2},
      {"1p", 1ull << 50, 2},
      {"1e", 1ull << 60, 2},        // decimal: the e is the suffix
      {"0x1e", 0x1e, 4},            // hexadecimal: the e is a digit
      {"16E", ~0ull, 3},            // would lose bits
      {"15E", 15ull << 60, 3},
      {"12", 12, 2},
      {"12X", 12, 2},
      {"K", 0, 0},                  // no number, suffix not passed over
      {"0K", 0, 2},
  };
  for (const auto &c : cases) {
    const char *end = nullptr;
    EXPECT_EQ(parse_size_suffix(c.text, &end), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
  }
  EXPECT_EQ(parse_size_suffix("2K", nullptr), 2048u);
}

// ---- the scanner ----

struct option_state {
  // These initial values are what the tests expect of freshly reset globals, so {} in a row means
  // that nothing changed. mem_encrypt has three states: 0 for no choice, 1 for on and -1 for off.
  int kaslr = 0, vamap_off = 0, soft_reserve_ignored = 0, initrd_off = 0, pci_dma = 0,
      no_chunk = 0, mem_encrypt = 0, log_level = 5;
  // Comparing the whole state catches an option that also changes a global it has no business
  // with.
  bool operator==(const option_state &) const = default;
};

// Lets a failed comparison print the named fields; the test library would otherwise show only raw
// bytes.
std::ostream &operator<<(std::ostream &os, const option_state &s) {
  return os << "{kaslr " << s.kaslr << ", novamap " << s.vamap_off << ", nosoftreserve "
            << s.soft_reserve_ignored << ", noinitrd " << s.initrd_off << ", pci_dma " << s.pci_dma
            << ", nochunk " << s.no_chunk << ", mem_encrypt " << s.mem_encrypt << ", level "
            << s.log_level << "}";
}

option_state current_options() {
  // The order must follow the field declarations: the fields are all int, so two swapped entries
  // would compile and compare the wrong globals.
  return {kaslr_disabled, virtual_map_disabled, soft_reserve_ignored, initrd_disabled,
          pci_dma_disable_requested, no_chunk_requested, mem_encrypt_choice, stub_log_level};
}

// Starts from the defaults so that a row names only what differs. The plain function pointer
// accepts only lambdas without captures.
option_state with(void (*change)(option_state &)) {
  option_state s;
  change(s);
  return s;
}

using options_scan = test::with_firmware;

TEST_F(options_scan, command_lines_set_the_option_globals) {
  struct scan_case {
    // A std::string because the last two rows are built at run time. 2042 blanks plus "quiet" make
    // 2047 bytes, so the cut drops the X and leaves a valid option; with 2041 blanks the X still
    // fits and the word stays unknown.
    std::string text;
    option_state expected;
  };
  // Names are case-sensitive, and a bare "--" ends the scan, but "--=1" has a value and does not.
  // A later efi= with a value, even an empty one, resets nochunk and nosoftreserve, while novamap
  // and disable_early_pci_dma persist; efi without a value changes nothing. Of quiet and debug the
  // later one sets the level.
  const scan_case cases[] = {
      {"", {}},
      {" \t  ", {}},
      {"nokaslr quiet noinitrd",
       with([](option_state &s) { s.kaslr = 1, s.log_level = 3, s.initrd_off = 1; })},
      {"nokaslr=0", with([](option_state &s) { s.kaslr = 1; })},
      {"NOKASLR Quiet NoInitrd", {}},
      {"nokaslr -- quiet", with([](option_state &s) { s.kaslr = 1; })},
      {"--=1 quiet", with([](option_state &s) { s.log_level = 3; })},
      {"efi=novamap,nosoftreserve",
       with([](option_state &s) { s.vamap_off = 1, s.soft_reserve_ignored = 1; })},
      {"efi=nosoftreserve efi=debug", with([](option_state &s) { s.log_level = 10; })},
      {"efi=novamap efi=debug", with([](option_state &s) { s.vamap_off = 1, s.log_level = 10; })},
      {"efi=nochunk,nosoftreserve efi=", {}},
      {"efi=nochunk,nosoftreserve efi",
       with([](option_state &s) { s.no_chunk = 1, s.soft_reserve_ignored = 1; })},
      {"efi=disable_early_pci_dma", with([](option_state &s) { s.pci_dma = 1; })},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
      {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}},
      {"efi=disable_early_pci_dma efi=nochunk",
       with([](option_state &s) { s.pci_dma = 1, s.no_chunk = 1; })},
      {"mem_encrypt=off,on", with([](option_state &s) { s.mem_encrypt = 1; })},
      {"mem_encrypt=off", with([](option_state &s) { s.mem_encrypt = -1; })},
      {"mem_encrypt=maybe mem_encrypt", {}},
      {"efi=\"debug\"", with([](option_state &s) { s.log_level = 10; })},
      {"\"efi=debug\"", with([](option_state &s) { s.log_level = 10; })},
      {"efi=\"debug, novamap\"", with([](option_state &s) { s.log_level = 10; })},
      {"quiet efi=debug", with([](option_state &s) { s.log_level = 10; })},
      {"efi=debug quiet", with([](option_state &s) { s.log_level = 3; })},
      {"nokaslr\xC2\xA0quiet", with([](option_state &s) { s.log_level = 3; })},
      {"\tnoinitrd\r\n", with([](option_state &s) { s.initrd_off = 1; })},
      {"video=efifb:mode=1 video=EFIFB:list video nokaslr",
       with([](option_state &s) { s.kaslr = 1; })},
      {"root=/dev/x console=ttyAMA0 efi", {}},
      // Only the first 2047 bytes are scanned, a word cut there included.
      {std::string(2042, ' ') + "quietX nokaslr", with([](option_state &s) { s.log_level = 3; })},
      {std::string(2041, ' ') + "quietX", {}},
  };
  for (const auto &c : cases) {
    // Options only add to or overwrite globals, so without the reset a row would inherit what the
    // previous one set.
    host_reset_globals();
    stub_system_table = fw.system_table();
    // Makes the AllocatePool count below belong to this row alone.
    fw.clear_calls();
    const std::string before = c.text;
    EXPECT_EQ(efi_apply_command_line_options(c.text.c_str()), EFI_SUCCESS) << c.text;
    EXPECT_EQ(current_options(), c.expected) << "'" << c.text << "'";
    EXPECT_EQ(c.text, before) << "the caller's text is not cut";
    // One allocation is expected even for the empty text; only a null text does without.
    EXPECT_EQ(fw.call_count("AllocatePool"), 1u);
    EXPECT_TRUE(fw.outstanding().empty()) << c.text;
  }
  EXPECT_TRUE(fw.errors().empty());
}

TEST_F(options_scan, null_text_needs_no_memory) {
  EXPECT_EQ(efi_apply_command_line_options(nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.call_count("AllocatePool"), 0u);
  EXPECT_EQ(current_options(), option_state{});
}

TEST_F(options_scan, failed_copy_returns_its_status_and_applies_nothing) {
  // The scan makes a single AllocatePool call, the one for its copy of the text, so failing the
  // first call fails the copy.
  fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(efi_apply_command_line_options("nokaslr quiet efi=novamap"), EFI_OUT_OF_RESOURCES);
  // Each of the three words would have changed a global, so an unchanged state shows that the copy
  // comes before the first option is applied.
  EXPECT_EQ(current_options(), option_state{});
  EXPECT_TRUE(fw.outstanding().empty());
}

TEST(soft_reserve_honoured, reads_bit_zero) {
  // The answer is the inverse of bit 0 alone: 2 still counts as honoured, 3 does not.
  const std::pair<uint8_t, int> cases[] = {{0, 1}, {1, 0}, {2, 1}, {3, 0}};
  for (auto [flag, expected] : cases) {
    soft_reserve_ignored = flag;
    EXPECT_EQ(soft_reserve_honoured(), expected) << int(flag);
  }
  // This test has no fixture to reset the globals, so it puts the flag back itself for the tests
  // that follow.
  soft_reserve_ignored = 0;
}

}  // namespace
}  // namespace zimg
