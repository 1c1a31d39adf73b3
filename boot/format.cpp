// The system's own vsnprintf and snprintf. Output is UTF-8: "%ls" and "%lc"
// take UTF-16 (the firmware's characters) and convert as they write, with the
// precision counting output bytes. No state, no allocation, no firmware call.
//
// The image carries no relocations, so every constant here is plain read-only
// data reached PC-relative (no tables of pointers), and decimal digits come
// from multiply-and-shift: the code never needs a division instruction.
#include <stdint.h>

#include "efi/types.h"
#include "zimg/libc.h"

namespace zimg {
namespace {

constexpr char digit_table[] = "0123456789ABCDEF";
constexpr char null_text[] = "(null)";
constexpr char empty_text[] = "";

constexpr int32_t no_precision = -1;
constexpr uint64_t unlimited = 2147483647;
constexpr size_t digit_buffer_size = 22;  // octal digits of the largest 64-bit value

// The caller's buffer and the length of the whole output so far, which keeps
// growing past the buffer's end so the result can tell a cut.
struct output {
  char *buffer;
  uint64_t size;
  uint64_t count;
};

void put(output &out, char byte) {
  if (out.count < out.size) out.buffer[out.count] = byte;
  ++out.count;
}

void put_repeated(output &out, char byte, int64_t times) {
  for (int64_t i = 0; i < times; ++i) put(out, byte);
}

// A multi-byte character goes in whole or not at all, and only with a byte to
// spare behind it for the terminating NUL; a NUL marks where it would begin.
void put_sequence(output &out, uint32_t code_point, unsigned length) {
  if (out.count < out.size) out.buffer[out.count] = '\0';
  if (out.count + length < out.size) {
    static constexpr uint8_t lead_marks[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    char *to = out.buffer + out.count;
    unsigned shift = 6 * (length - 1);
    to[0] = static_cast<char>(lead_marks[length] | (code_point >> shift));
    for (unsigned i = 1; i < length; ++i) {
      shift -= 6;
      to[i] = static_cast<char>(0x80 | ((code_point >> shift) & 0x3F));
    }
  }
  out.count += length;
}

enum class length_modifier : uint8_t { none, hh, h, l, ll };

struct specification {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  int32_t width = 0;
  int32_t precision = no_precision;
  length_modifier length = length_modifier::none;
};

// Width or precision: digits (accumulated modulo 2^32, no format of the
// system comes near), '*' for the next int argument, or 0 leaving the cursor.
int32_t format_read_count(const char **cursor, va_list *args) {
  const char *p = *cursor;
  if (*p == '*') {
    *cursor = p + 1;
    return va_arg(*args, int);
  }
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  *cursor = p;
  return static_cast<int32_t>(value);
}

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Quotient by 10000, exact for every value the group sums below can take.
uint32_t div10000(uint32_t s) {
  return static_cast<uint32_t>((static_cast<uint64_t>(s) * 879609303u) >> 43);
}

// Writes the 20 decimal digits of a nonzero value backwards from `end` and
// returns the first significant one. Base-10000 groups from the 16-bit parts
// of the value (2^16 = 6'5536, 2^32 = 42'9496'7296, 2^48 = 281'4749'7671'0656),
// each sum staying within 32 bits.
char *decimal_digits(uint64_t value, char *end) {
  const uint32_t d1 = static_cast<uint32_t>(value >> 16) & 0xFFFF;
  const uint32_t d2 = static_cast<uint32_t>(value >> 32) & 0xFFFF;
  const uint32_t d3 = static_cast<uint32_t>(value >> 48);
  uint32_t groups[5];

  uint32_t s = static_cast<uint32_t>(value) - 60000 * d1 + 7296 * d2 + 656 * d3;
  uint32_t q = div10000(s);
  groups[0] = s - 10000 * q;
  s = q + 6 * d1 + 9496 * d2 + 7671 * d3;
  q = div10000(s);
  groups[1] = s - 10000 * q;
  s = q + 42 * d2 + 4749 * d3;
  q = div10000(s);
  groups[2] = s - 10000 * q;
  s = q + 281 * d3;
  q = div10000(s);
  groups[3] = s - 10000 * q;
  groups[4] = q;

  char *p = end;
  for (uint32_t g : groups) {
    for (int i = 0; i < 3; ++i) {
      const uint32_t tenth = (g * 3277) >> 15;  // g / 10 for every g below 16389
      *--p = static_cast<char>('0' + (g - 10 * tenth));
      g = tenth;
    }
    *--p = static_cast<char>('0' + g);
  }
  for (int skipped = 0; skipped < 20 && *p == '0'; ++skipped) ++p;
  return p;
}

// Sign, prefix, zeros and body around a field of `length` bytes, padded with
// spaces to the width on the side the justification asks for.
struct field {
  char sign = 0;
  char prefix = 0;       // 'x' or 'X' after a '0'
  int64_t zeros = 0;
  int64_t length = 0;    // the whole field: zeros and body, not sign or prefix
};

void open_field(output &out, const specification &spec, const field &f) {
  const int64_t fill = static_cast<int64_t>(spec.width) - f.length;
  if (!spec.left) put_repeated(out, ' ', fill);
  if (f.sign) put(out, f.sign);
  if (f.prefix) {
    put(out, '0');
    put(out, f.prefix);
  }
  put_repeated(out, '0', f.zeros);
}

void close_field(output &out, const specification &spec, const field &f) {
  const int64_t fill = static_cast<int64_t>(spec.width) - f.length;
  if (spec.left) put_repeated(out, ' ', fill);
}

void format_number(output &out, specification spec, char conversion, va_list *args,
                   char *digit_end) {
  uint64_t value;
  field f;
  const bool is_signed = conversion == 'd' || conversion == 'i';
  if (conversion == 'p') {
    value = reinterpret_cast<uintptr_t>(va_arg(*args, void *));
  } else if (is_signed) {
    int64_t v;
    switch (spec.length) {
      case length_modifier::hh: v = static_cast<int8_t>(va_arg(*args, int)); break;
      case length_modifier::h: v = static_cast<int16_t>(va_arg(*args, int)); break;
      case length_modifier::l:
      case length_modifier::ll: v = va_arg(*args, int64_t); break;
      default: v = va_arg(*args, int); break;
    }
    if (v < 0) {
      f.sign = '-';
      value = 0 - static_cast<uint64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
      if (spec.plus) f.sign = '+';
      else if (spec.space) f.sign = ' ';
    }
  } else {
    switch (spec.length) {
      case length_modifier::hh: value = static_cast<uint8_t>(va_arg(*args, int)); break;
      case length_modifier::h: value = static_cast<uint16_t>(va_arg(*args, int)); break;
      case length_modifier::l:
      case length_modifier::ll: value = va_arg(*args, uint64_t); break;
      default: value = va_arg(*args, unsigned); break;
    }
  }
  int64_t width = spec.width;
  if (f.sign) width -= 1;

  char *first = digit_end;
  if (value != 0) {
    if (conversion == 'o') {
      for (uint64_t v = value; v != 0; v >>= 3) *--first = static_cast<char>('0' + (v & 7));
    } else if (conversion == 'x' || conversion == 'X' || conversion == 'p') {
      const char lower = conversion == 'X' ? 0 : 0x20;
      for (uint64_t v = value; v != 0; v >>= 4)
        *--first = static_cast<char>(digit_table[v & 15] | lower);
    } else {
      first = decimal_digits(value, digit_end);
    }
  }
  const int64_t n = digit_end - first;
  const int64_t p = spec.precision >= 0 ? spec.precision : (conversion == 'p' ? 16 : 1);
  int64_t m = n > p ? n : p;

  if (spec.alternate) {
    if (conversion == 'o') {
      if (n == m) m += 1;
    } else if (conversion == 'x' || conversion == 'X' || conversion == 'p') {
      if (m >= 1) {
        f.prefix = conversion == 'X' ? 'X' : 'x';
        width -= 2;
      }
    }
  }
  f.length = spec.zero && width > m ? width : m;
  f.zeros = f.length - n;

  // The fill counts from the width as written, less sign and prefix.
  specification written = spec;
  written.width = static_cast<int32_t>(width);
  open_field(out, written, f);
  for (const char *d = first; d < digit_end; ++d) put(out, *d);
  close_field(out, written, f);
}

void format_narrow_text(output &out, const specification &spec, const char *text) {
  if (text == nullptr)
    text = static_cast<uint32_t>(spec.precision) >= 6 ? null_text : empty_text;
  const uint64_t limit = spec.precision >= 0 ? static_cast<uint64_t>(spec.precision) : unlimited;
  field f;
  f.length = static_cast<int64_t>(strnlen(text, limit));
  open_field(out, spec, f);
  for (int64_t i = 0; i < f.length; ++i) put(out, text[i]);
  close_field(out, spec, f);
}

// UTF-16 text as UTF-8, at most `limit` bytes and never a character cut: a
// counting pass sizes the field, then a writing pass emits exactly that much.
void format_wide_text(output &out, const specification &spec, const CHAR16 *text,
                      uint64_t limit) {
  uint64_t bytes = 0;
  if (limit > 0) {
    for (const CHAR16 *u = text; *u != 0;) {
      const uint32_t unit = *u;
      const uint64_t n = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
      if (bytes + n > limit) break;
      if (is_high_surrogate(unit)) {
        // Its partner is looked at only when a 4-byte character would fit.
        if (bytes + 3 == limit) break;
        if (is_low_surrogate(u[1])) {
          bytes += 4;
          u += 2;
        } else {
          bytes += 3;
          u += 1;
        }
      } else {
        bytes += n;
        u += 1;
      }
      if (bytes >= limit) break;
    }
  }

  field f;
  f.length = static_cast<int64_t>(bytes);
  open_field(out, spec, f);
  const CHAR16 *u = text;
  for (uint64_t budget = bytes; budget > 0;) {
    const uint32_t unit = *u++;
    if (unit < 0x80) {
      put(out, static_cast<char>(unit));
      budget -= 1;
      continue;
    }
    uint32_t code_point = 0xFFFD;
    unsigned length = 3;
    if (unit < 0x800) {
      code_point = unit;
      length = 2;
    } else if ((unit & 0xF800) != 0xD800) {
      code_point = unit;
    } else if (is_high_surrogate(unit) && is_low_surrogate(*u)) {
      code_point = 0x10000 + ((unit - 0xD800) << 10) + (*u - 0xDC00u);
      length = 4;
      ++u;
    }
    put_sequence(out, code_point, length);
    budget -= length;
  }
  close_field(out, spec, f);
}

// Parses one specification after its '%' and writes its field. False when
// the conversion character is not one of the formatter's: output ends there.
bool format_conversion(output &out, const char **cursor, va_list *args, char *digit_end) {
  specification spec;
  const char *p = *cursor;
  for (;; ++p) {
    if (*p == '-') spec.left = true;
    else if (*p == '+') spec.plus = true;
    else if (*p == ' ') spec.space = true;
    else if (*p == '#') spec.alternate = true;
    else if (*p == '0') spec.zero = true;
    else break;
  }
  spec.width = format_read_count(&p, args);
  if (spec.width < 0) {
    spec.left = true;
    // The most negative int has no magnitude in 32 bits: take the largest.
    spec.width = spec.width == INT32_MIN ? INT32_MAX : -spec.width;
  }
  if (spec.left) spec.zero = false;
  if (*p == '.') {
    ++p;
    spec.precision = format_read_count(&p, args);
    if (spec.precision >= 0) spec.zero = false;
    else spec.precision = no_precision;
  }
  if (*p == 'h' || *p == 'l') {
    const char letter = *p++;
    const bool doubled = *p == letter;
    if (doubled) ++p;
    if (letter == 'h') spec.length = doubled ? length_modifier::hh : length_modifier::h;
    else spec.length = doubled ? length_modifier::ll : length_modifier::l;
  }
  const char conversion = *p;
  switch (conversion) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p':
      format_number(out, spec, conversion, args, digit_end);
      break;
    case 'c':
      if (spec.length == length_modifier::l) {
        const CHAR16 unit_text[2] = {static_cast<CHAR16>(va_arg(*args, int)), 0};
        format_wide_text(out, spec, unit_text, unlimited);
      } else {
        const char byte = static_cast<char>(va_arg(*args, int));
        field f;
        f.length = 1;
        open_field(out, spec, f);
        put(out, byte);
        close_field(out, spec, f);
      }
      break;
    case 's':
      if (spec.length == length_modifier::l) {
        const CHAR16 *text = va_arg(*args, const CHAR16 *);
        if (text == nullptr) {
          format_narrow_text(out, spec, nullptr);
        } else {
          const uint64_t limit =
              spec.precision >= 0 ? static_cast<uint64_t>(spec.precision) : unlimited;
          format_wide_text(out, spec, text, limit);
        }
      } else {
        format_narrow_text(out, spec, va_arg(*args, const char *));
      }
      break;
    default:
      return false;
  }
  *cursor = p + 1;
  return true;
}

}  // namespace

int vsnprintf(char *buffer, size_t size, const char *format, va_list args) {
  output out{buffer, size, 0};
  char digits[digit_buffer_size] = {};
  va_list list;
  va_copy(list, args);

  const char *cursor = format;
  while (*cursor != '\0') {
    if (*cursor != '%') {
      put(out, *cursor++);
    } else if (cursor[1] == '%') {
      put(out, '%');
      cursor += 2;
    } else {
      ++cursor;
      if (!format_conversion(out, &cursor, &list, digits + digit_buffer_size)) break;
    }
  }
  va_end(list);

  if (size != 0) buffer[out.count < size ? out.count : size - 1] = '\0';
  return static_cast<int>(static_cast<uint32_t>(out.count));
}

int snprintf(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int result = vsnprintf(buffer, size, format, args);
  va_end(args);
  return result;
}

}  // namespace zimg
