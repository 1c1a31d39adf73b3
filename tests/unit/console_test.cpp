// Console output against the simulated firmware: the UTF-16 units that reach
// OutputString, how they are split into calls, and the level filter and
// prefixes of the levelled print.
#include <string>
#include <vector>

#include "boot/boot.h"
#include "fixture.h"

namespace {

class console : public zimg::test::with_firmware {};

std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }

struct decode_case {
  const char *label;
  std::string bytes;
  std::u16string expected;
};

const decode_case decode_cases[] = {
    {"line feed becomes CR LF", "a\nb", units({0x61, 0x0D, 0x0A, 0x62})},
    {"carriage return kept as is", "\r\n", units({0x0D, 0x0D, 0x0A})},
    {"4 bytes to a surrogate pair", "\xF0\x9F\x98\x80", units({0xD83D, 0xDE00})},
    {"4 bytes, low half zero", "\xF0\x9D\xA0\x80", units({0xD836, 0xDC00})},
    {"3 bytes", "\xE2\x82\xAC", units({0x20AC})},
    {"2 bytes", "\xC3\xA9", units({0xE9})},
    {"overlong slash", "\xC0\xAF", units({0xC0, 0xAF})},
    {"overlong 3-byte form", "\xE0\x81\x81", units({0xE0, 0x81, 0x81})},
    {"encoded surrogate", "\xED\xA0\x80", units({0xED, 0xA0, 0x80})},
    {"above U+10FFFF", "\xF4\x90\x80\x80", units({0xF4, 0x90, 0x80, 0x80})},
    {"cut at the end of the text", "\xE2\x82", units({0xE2, 0x82})},
    {"missing continuation then ASCII", "\xE2" "A\xAC", units({0xE2, 0x41, 0xAC})},
    {"lone continuation", "\x80", units({0x80})},
    {"bytes no sequence starts with", "\xF8\xFF", units({0xF8, 0xFF})},
    {"valid sequence right after a bad byte", "\x80\xC3\xA9", units({0x80, 0xE9})},
};

TEST_F(console, decodes_utf8_to_units) {
  for (const decode_case &c : decode_cases) {
    SCOPED_TRACE(c.label);
    fw.clear_console();
    zimg::efi_console_write_utf8(c.bytes.c_str());
    EXPECT_EQ(fw.console_utf16(), c.expected);
    EXPECT_EQ(fw.output_calls().size(), 1u);
  }
}

TEST_F(console, empty_text_makes_no_call) {
  zimg::efi_console_write_utf8("");
  EXPECT_TRUE(fw.output_calls().empty());
}

// Pieces hold at most 127 units, and the two units of a line feed or of a
// surrogate pair never land in different calls.
TEST_F(console, splits_into_pieces) {
  struct piece_case {
    const char *label;
    std::string text;
    std::vector<size_t> call_sizes;
  };
  const std::string smile = "\xF0\x9F\x98\x80";
  const piece_case cases[] = {
      {"200 ASCII bytes", std::string(200, 'a'), {126, 74}},
      {"line feed at unit 126", std::string(125, 'a') + "\nmore", {127, 4}},
      {"surrogate pair at unit 126", std::string(125, 'a') + smile + "z", {127, 1}},
      {"line feed straddling 126", std::string(124, 'a') + "\n\n", {126, 2}},
      {"exactly 126 units", std::string(126, 'a'), {126}},
  };
  for (const piece_case &c : cases) {
    SCOPED_TRACE(c.label);
    fw.clear_console();
    zimg::efi_console_write_utf8(c.text.c_str());
    std::vector<size_t> sizes;
    for (const std::u16string &call : fw.output_calls()) sizes.push_back(call.size());
    EXPECT_EQ(sizes, c.call_sizes);
  }
  // The pair and the CR LF of the cases above stay within one call.
  fw.clear_console();
  zimg::efi_console_write_utf8((std::string(125, 'a') + smile).c_str());
  ASSERT_EQ(fw.output_calls().size(), 1u);
  EXPECT_EQ(fw.output_calls()[0].substr(125), units({0xD83D, 0xDE00}));
}

TEST_F(console, ignores_failed_output_and_goes_on) {
  fw.fail("OutputString", 1, EFI_DEVICE_ERROR);
  zimg::efi_console_write_utf8(std::string(200, 'b').c_str());
  ASSERT_EQ(fw.output_calls().size(), 1u);
  EXPECT_EQ(fw.output_calls()[0], std::u16string(74, u'b'));
}

TEST_F(console, utf16_passes_text_and_status) {
  EXPECT_EQ(zimg::efi_console_write_utf16(u"x\ny"), EFI_SUCCESS);
  EXPECT_EQ(fw.console_utf16(), u"x\ny");
  fw.fail("OutputString", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(zimg::efi_console_write_utf16(u"z"), EFI_DEVICE_ERROR);
}

// The level filter at the three thresholds the system uses, for every kind of
// prefix. Shown text is what reaches the console after UTF-8 conversion.
TEST_F(console, log_filters_and_prefixes_by_level) {
  struct message {
    const char *label;
    const char *format;
    const char *shown;  // when not dropped
    int level;          // -1: no level
  };
  const message messages[] = {
      {"error", ZIMG_LOG_ERR "ERROR: bad\n", "EFI stub: ERROR: bad\r\n", 3},
      {"warning", ZIMG_LOG_WARN "WARNING: odd\n", "EFI stub: WARNING: odd\r\n", 4},
      {"information", ZIMG_LOG_INFO "note\n", "EFI stub: note\r\n", 6},
      {"level 0", "\x01" "0zero", "EFI stub: zero", 0},
      {"level 7", "\x01" "7seven", "EFI stub: seven", 7},
      {"unlevelled", "plain\n", "plain\r\n", -1},
      {"0x01 '9' is plain text", "\x01" "9nine", "\x01" "9nine", -1},
      {"0x01 '8' is plain text", "\x01" "8eight", "\x01" "8eight", -1},
      {"0x01 'c' loses its marker", "\x01" "cline", "line", -1},
  };
  for (int threshold : {5, 3, 10}) {
    for (const message &m : messages) {
      SCOPED_TRACE(std::string(m.label) + " at threshold " + std::to_string(threshold));
      zimg::stub_log_level = threshold;
      fw.clear_console();
      const int result = zimg::efi_log_printf(m.format);
      const bool shown = m.level < threshold;
      EXPECT_EQ(fw.console_utf8(), shown ? m.shown : "");
      if (!shown) {
        EXPECT_EQ(result, 0);
        continue;
      }
      // Neither the prefix bytes nor "EFI stub: " count, and the prefix is a
      // call of its own.
      const bool marker_removed = m.level >= 0 || (m.format[0] == 1 && m.format[1] == 'c');
      EXPECT_EQ(result, static_cast<int>(std::string(m.format).size() - (marker_removed ? 2 : 0)));
      if (m.level >= 0) {
        ASSERT_EQ(fw.output_calls().size(), 2u);
        EXPECT_EQ(fw.output_calls()[0], u"EFI stub: ");
      } else {
        EXPECT_EQ(fw.output_calls().size(), 1u);
      }
    }
  }
}

TEST_F(console, log_formats_arguments) {
  const int result = zimg::efi_log_printf(ZIMG_LOG_ERR "ERROR: status 0x%lx, %d%ls\n",
                                          static_cast<unsigned long>(EFI_OUT_OF_RESOURCES), -3,
                                          reinterpret_cast<const wchar_t *>(u"\u00e9"));
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: status 0x8000000000000009, -3\u00e9\r\n");
  EXPECT_EQ(result, static_cast<int>(std::string("ERROR: status 0x8000000000000009, -3\u00e9\n").size()));
}

// 255 bytes fit the message buffer with its NUL; 256 are cut to 255 and
// flagged. The cut also splits a multi-byte character into its own bytes.
TEST_F(console, log_truncates_at_256_bytes) {
  const std::string fits(255, 'm');
  EXPECT_EQ(zimg::efi_log_printf(ZIMG_LOG_ERR "%s", fits.c_str()), 255);
  EXPECT_EQ(fw.console_utf8(), "EFI stub: " + fits);

  fw.clear_console();
  const std::string too_long(256, 'm');
  EXPECT_EQ(zimg::efi_log_printf(ZIMG_LOG_ERR "%s", too_long.c_str()), -1);
  EXPECT_EQ(fw.console_utf8(), "EFI stub: " + fits + "[Message truncated]\r\n");
  ASSERT_GE(fw.output_calls().size(), 3u);
  EXPECT_EQ(fw.output_calls().back(), u"[Message truncated]\r\n");

  fw.clear_console();
  const std::string cut_character = std::string(254, 'm') + "\xC3\xA9";
  EXPECT_EQ(zimg::efi_log_printf("%s", cut_character.c_str()), -1);
  EXPECT_EQ(fw.console_utf16(), std::u16string(254, u'm') + u"\u00c3[Message truncated]\r\n");
}

}  // namespace
