// The formatter: one table of edge cases (format, arguments, buffer size ->
// bytes stored, result), checked byte for byte including what must stay
// untouched, and a sweep of the division-free decimal conversion.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "zimg/libc.h"

// The cases deliberately use formats a C library would reject ("%Ld", "%n")
// and pass UTF-16 text where the checker expects wchar_t.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {

using namespace std::string_literals;

// The value 0xAA occurs in no text the rows expect, so a stray write of a character, a pad or a
// NUL shows up as a changed byte. Only the row "a%ls size 4" names it, to mark a gap inside the
// stored bytes.
constexpr char untouched = '\xAA';
// Larger than the 64 that the rows pass at most as the size, so a write past the stated size still
// lands inside the array, where the test can see it.
constexpr size_t buffer_capacity = 80;

// One row of the table. The size is what the formatter is told, not the real length of the array
// behind the pointer.
struct format_case {
  const char *label;
  size_t size;
  // Hides the differing argument lists behind one signature, so that one loop can run every row.
  std::function<int(char *, size_t)> call;
  // The leading bytes of the buffer afterwards, terminating NUL included;
  // every byte behind them must still hold `untouched`.
  std::string stored;
  // The length of the whole text without its NUL, even when the buffer cuts it: "hello" with size
  // 4 stores "hel" and still returns 5.
  int result;
};

// The lambda captures nothing and evaluates its arguments at each call, so a row may use only
// constants and objects at namespace scope.
#define FMT(...) [](char *b, size_t n) { return zimg::snprintf(b, n, __VA_ARGS__); }

const char16_t lone_high_then_a[] = {0xD800, 0x0041, 0};
const char16_t lone_low[] = {0xDC00, 0};
// The replacement for the last unit takes three bytes, so the text is six bytes long. The rows
// still expect it to be dropped at precision 6 and kept at 7.
const char16_t abc_high_end[] = {0x0061, 0x0062, 0x0063, 0xD800, 0};
// A valid pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in UTF-8. A
// precision of 3 must therefore drop it whole.
const char16_t smile[] = {0xD83D, 0xDE00, 0};

// Adds the terminator that a row expects in the buffer. It stops at the first NUL of its argument,
// so rows with a NUL inside the text use an s literal and spell out the last one.
std::string str(const char *s) { return std::string(s) + '\0'; }

// An unsupported conversion ends the output but keeps the text before it, so "ab%qcd" gives "ab"
// and 2. A character that does not fit is never split: in "a%ls size 4" the three-byte sign would
// start at byte 1 and leave no room for the NUL, so byte 1 becomes NUL, byte 2 stays untouched and
// the last byte is NUL.
const format_case format_cases[] = {
    {"size 0, null buffer", 0, FMT("hello %d", 5), "", 7},
    {"cut to size 4", 4, FMT("hello"), str("hel"), 5},
    {"percent pair", 64, FMT("100%%"), str("100%"), 4},
    {"percent after width ends output", 64, FMT("ab%5%cd"), str("ab"), 2},
    {"format ends after percent", 64, FMT("ab%"), str("ab"), 2},
    {"unknown length q ends output", 64, FMT("ab%qcd"), str("ab"), 2},
    {"%Ld", 64, FMT("%Ld", 1), str(""), 0},
    {"%zu", 64, FMT("%zu", size_t{1}), str(""), 0},
    {"%n", 64, FMT("%n", nullptr), str(""), 0},
    {"int min", 64, FMT("%d", std::numeric_limits<int>::min()), str("-2147483648"), 11},
    {"int64 min", 64, FMT("%ld", std::numeric_limits<int64_t>::min()),
     str("-9223372036854775808"), 20},
    {"uint64 max", 64, FMT("%llu", std::numeric_limits<unsigned long long>::max()),
     str("18446744073709551615"), 20},
    {"uint64 max octal", 64, FMT("%lo", std::numeric_limits<uint64_t>::max()),
     str(("1" + std::string(21, '7')).c_str()), 22},
    {"%05d", 64, FMT("%05d", -42), str("-0042"), 5},
    {"%-05d", 64, FMT("%-05d", 42), str("42   "), 5},
    {"%+d 0", 64, FMT("%+d", 0), str("+0"), 2},
    {"% d", 64, FMT("% d", 42), str(" 42"), 3},
    {"%+ d", 64, FMT("%+ d", 42), str("+42"), 3},
    {"negative * width", 64, FMT("%*d", -5, 42), str("42   "), 5},
    {"negative * precision", 64, FMT("%.*d", -1, 0), str("0"), 1},
    {"zero pad kept by negative precision", 64, FMT("%0*.*d", 5, -1, 42), str("00042"), 5},
    {"%5.3d", 64, FMT("%5.3d", 7), str("  007"), 5},
    {"%05.3d", 64, FMT("%05.3d", 7), str("  007"), 5},
    {"%5.0d of 0", 64, FMT("%5.0d", 0), str("     "), 5},
    {"%+.0d of 0", 64, FMT("%+.0d", 0), str("+"), 1},
    {"%#x of 0", 64, FMT("%#x", 0), str("0x0"), 3},
    {"%#.0x of 0", 64, FMT("%#.0x", 0), str(""), 0},
    {"%#X", 64, FMT("%#X", 255), str("0XFF"), 4},
    {"%#06x", 64, FMT("%#06x", 255), str("0x00ff"), 6},
    {"%-#6x", 64, FMT("%-#6x", 255), str("0xff  "), 6},
    {"% 05d", 64, FMT("% 05d", 42), str(" 0042"), 5},
    {"%+05d", 64, FMT("%+05d", 42), str("+0042"), 5},
    {"%#o", 64, FMT("%#o", 8), str("010"), 3},
    {"%#.0o of 0", 64, FMT("%#.0o", 0), str("0"), 1},
    {"%#5o", 64, FMT("%#5o", 8), str("  010"), 5},
    {"%p null", 64, FMT("%p", nullptr), str("0000000000000000"), 16},
    {"%#p", 64, FMT("%#p", reinterpret_cast<void *>(0x12)), str("0x0000000000000012"), 18},
    {"%.4p", 64, FMT("%.4p", reinterpret_cast<void *>(0x12)), str("0012"), 4},
    {"%.0hhu of 0", 64, FMT("%.0hhu", 0), str(""), 0},
    {"%.0hhu of 24", 64, FMT("%.0hhu", 24), str("24"), 2},
    {"%hhu", 64, FMT("%hhu", 256), str("0"), 1},
    {"%hhd", 64, FMT("%hhd", 200), str("-56"), 3},
    {"%hd", 64, FMT("%hd", 32768), str("-32768"), 6},
    {"%hu", 64, FMT("%hu", 32768), str("32768"), 5},
    {"%5s", 64, FMT("%5s", "ab"), str("   ab"), 5},
    {"%-5s", 64, FMT("%-5s", "ab"), str("ab   "), 5},
    {"%05s pads with spaces", 64, FMT("%05s", "ab"), str("   ab"), 5},
    {"%.1s", 64, FMT("%.1s", "ab"), str("a"), 1},
    {"%s null", 64, FMT("%s", static_cast<const char *>(nullptr)), str("(null)"), 6},
    {"%.5s null", 64, FMT("%.5s", static_cast<const char *>(nullptr)), str(""), 0},
    {"%.6s null", 64, FMT("%.6s", static_cast<const char *>(nullptr)), str("(null)"), 6},
    {"%ls null", 64, FMT("%.3ls", static_cast<const char16_t *>(nullptr)), str(""), 0},
    {"%c of NUL", 64, FMT("%c%s", 0, "x"), "\0x\0"s, 2},
    {"%lc of 0", 64, FMT("%lc", 0), str(""), 0},
    {"%lc lone high", 64, FMT("%lc", 0xD800), str("\xEF\xBF\xBD"), 3},
    {"%ls 2 bytes", 64, FMT("%ls", u"\u00e9"), str("\xC3\xA9"), 2},
    {"%ls 3 bytes", 64, FMT("%ls", u"\u20ac"), str("\xE2\x82\xAC"), 3},
    {"%ls pair", 64, FMT("%ls", smile), str("\xF0\x9F\x98\x80"), 4},
    {"%ls lone high", 64, FMT("%ls", lone_high_then_a), str("\xEF\xBF\xBD" "A"), 4},
    {"%ls lone low", 64, FMT("%ls", lone_low), str("\xEF\xBF\xBD"), 3},
    {"%.2ls", 64, FMT("%.2ls", u"a\u00e9"), str("a"), 1},
    {"%.*ls 6", 64, FMT("%.*ls", 6, abc_high_end), str("abc"), 3},
    {"%.*ls 7", 64, FMT("%.*ls", 7, abc_high_end), str("abc\xEF\xBF\xBD"), 6},
    {"%3lc", 64, FMT("%3lc", 0xE9), str(" \xC3\xA9"), 3},
    {"%-3lc", 64, FMT("%-3lc", 0xE9), str("\xC3\xA9 "), 3},
    {"%.3ls pair", 64, FMT("%.3ls", smile), str(""), 0},
    {"%.4ls pair", 64, FMT("%.4ls", smile), str("\xF0\x9F\x98\x80"), 4},
    {"%ls size 3", 3, FMT("%ls", u"\u00e9"), "\xC3\xA9\0"s, 2},
    {"%ls size 2", 2, FMT("%ls", u"\u00e9"), "\0\0"s, 2},
    {"a%ls size 4", 4, FMT("a%ls", u"\u20ac"), "a\0"s + untouched + '\0', 4},
    {"a%ls size 5", 5, FMT("a%ls", u"\u20ac"), str("a\xE2\x82\xAC"), 4},
    {"%.*ls", 64, FMT("%.*ls", 3, u"abcd"), str("abc"), 3},
    // Specification arguments come first, then the value, in format order.
    {"* width and precision in order", 64, FMT("%*.*s|%s", 4, 2, "xyz", "w"), str("  xy|w"), 6},
    // The cut also applies to plain text past a conversion.
    {"cut inside a number", 4, FMT("%d", 123456), "123\0"s, 6},
};

TEST(format, edge_cases) {
  for (const format_case &c : format_cases) {
    SCOPED_TRACE(c.label);
    char buffer[buffer_capacity];
    // Filled again for each row, so output left by an earlier row cannot pass for a correct
    // result.
    std::memset(buffer, untouched, sizeof buffer);
    // With size 0 the pointer is null as well, so the formatter must not store even a terminator.
    const int result = c.call(c.size == 0 ? nullptr : buffer, c.size);
    EXPECT_EQ(result, c.result);
    // Must come before the comparison, which reads that many bytes from the array.
    ASSERT_LE(c.stored.size(), sizeof buffer);
    // The explicit length lets the comparison run past a NUL inside the output, as in the "%c of
    // NUL" row.
    EXPECT_EQ(std::string(buffer, c.stored.size()), c.stored);
    for (size_t i = c.stored.size(); i < sizeof buffer; ++i)
      ASSERT_EQ(buffer[i], untouched) << "byte " << i << " written";
  }
}

// The base-10000 groups and the multiply-shift quotients must give exact
// digits over the whole 64-bit range; the values near carries between groups
// and powers of ten are where an off-by-one quotient shows.
TEST(format, decimal_matches_reference) {
  std::vector<uint64_t> values;
  // Bit 0 also supplies the value 0, as p - 1.
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t p = uint64_t{1} << bit;
    for (uint64_t v : {p - 1, p, p + 1}) values.push_back(v);
  }
  uint64_t ten = 1;
  // The last power used is 10^19, the largest that fits in 64 bits; the multiplication after it
  // wraps and its result is not used. The fourth value puts a full group above an empty one: 10^8
  // gives 99990000.
  for (int k = 0; k < 20; ++k, ten *= 10)
    for (uint64_t v : {ten - 1, ten, ten + 1, ten * 9999 / 10000}) values.push_back(v);
  // Sets 16-bit pieces of the value to extremes, for example 0x9999FFFF for a shift of 16.
  for (uint64_t d : {0xFFFFull, 0x10000ull, 0x9999ull})
    for (int shift : {0, 16, 32, 48}) values.push_back((d << shift) | 0xFFFF);
  // The fixed seed makes a failing value come back on every run.
  std::mt19937_64 random(42);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t v = random();
    // The random shift spreads the values over all lengths; without it about 95 in 100 would have
    // 19 or 20 digits.
    values.push_back(v >> (random() % 64));
  }
  for (uint64_t v : values) {
    char buffer[32];
    // The cast matches the argument to %llu, as uint64_t may be a different type of the same
    // width.
    const int n = zimg::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(v));
    const std::string expected = std::to_string(v);
    ASSERT_EQ(std::string(buffer), expected) << v;
    ASSERT_EQ(n, static_cast<int>(expected.size()));
  }
}

}  // namespace
