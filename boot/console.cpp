// Everything the system shows goes through here: UTF-8 text to the firmware
// console as UTF-16, and the levelled print that filters and prefixes the
// system's messages. The console protocol is looked up in the system table on
// every write, never kept.
#include <stdarg.h>
#include <stdint.h>

#include "boot/boot.h"
#include "efi/console.h"

namespace zimg {
namespace {

constexpr size_t console_buffer_units = 128;
// A step stores at most two units (CR LF, or a surrogate pair), so flushing
// once 126 are collected keeps both halves in one call and room for the NUL.
constexpr size_t console_flush_units = console_buffer_units - 2;
constexpr size_t message_buffer_size = 256;

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console_out() { return stub_system_table->ConOut; }

// Length of the sequence a lead byte starts: 2, 3 or 4, else 0 (a stray
// continuation byte or a byte no UTF-8 sequence begins with).
unsigned utf8_sequence_length(uint8_t lead) {
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 0;
}

// Decodes the sequence at `text` of `length` bytes; false when a continuation
// byte is missing or the result is overlong, a surrogate or beyond U+10FFFF.
// Stops reading at the first byte that is not a continuation, so never
// looks past a NUL.
bool utf8_decode(const uint8_t *text, unsigned length, uint32_t *out_code_point) {
  uint32_t code_point = text[0] & (0x7Fu >> length);
  for (unsigned i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80) return false;
    code_point = (code_point << 6) | (text[i] & 0x3Fu);
  }
  static constexpr uint32_t shortest_from[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < shortest_from[length]) return false;
  if (code_point > 0x10FFFF) return false;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
  *out_code_point = code_point;
  return true;
}

}  // namespace

EFI_STATUS efi_console_write_utf16(const CHAR16 *text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = console_out();
  return out->OutputString(out, text);
}

void efi_console_write_utf8(const char *text) {
  CHAR16 buffer[console_buffer_units];
  size_t n = 0;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
  while (*p != 0) {
    const uint8_t byte = *p;
    uint32_t code_point;
    unsigned length;
    if (byte == '\n') {
      buffer[n++] = u'\r';
      buffer[n++] = u'\n';
      ++p;
    } else if (byte < 0x80) {
      buffer[n++] = byte;
      ++p;
    } else if ((length = utf8_sequence_length(byte)) != 0 &&
               utf8_decode(p, length, &code_point)) {
      p += length;
      if (code_point < 0x10000) {
        buffer[n++] = static_cast<CHAR16>(code_point);
      } else {
        buffer[n++] = static_cast<CHAR16>(0xD7C0 + (code_point >> 10));
        buffer[n++] = static_cast<CHAR16>(0xDC00 | (code_point & 0x3FF));
      }
    } else {
      // Malformed input never stops the output: the byte shows as the
      // character of the same value and the next byte is read afresh.
      buffer[n++] = byte;
      ++p;
    }
    if (*p == 0 || n >= console_flush_units) {
      buffer[n] = 0;
      EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = console_out();
      // Nowhere to report a console failure: the console is the report.
      (void)out->OutputString(out, buffer);
      n = 0;
    }
  }
}

int efi_log_printf(const char *format, ...) {
  // 0x01 and a digit 0-7 gives a level; 0x01 'c' marks unlevelled text whose
  // marker is dropped; anything else, 0x01 '8' and '9' included, is plain text.
  int level = -1;
  const char *body = format;
  if (static_cast<uint8_t>(format[0]) == 0x01) {
    if (format[1] >= '0' && format[1] <= '7') {
      level = format[1] - '0';
      body = format + 2;
    } else if (format[1] == 'c') {
      body = format + 2;
    }
  }
  if (level >= stub_log_level) return 0;
  if (level >= 0) efi_console_write_utf8("EFI stub: ");

  char message[message_buffer_size];
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(message, sizeof message, body, args);
  va_end(args);
  efi_console_write_utf8(message);

  if (static_cast<uint32_t>(length) < message_buffer_size) return length;
  efi_console_write_utf8("[Message truncated]\n");
  return -1;
}

}  // namespace zimg
