// Text parsing for the command line: the Latin-1 character classes, blank
// skipping, word splitting with double quotes, comma lists and the number
// readers that the options are built from.
#include "boot/boot.h"

namespace zimg {

namespace {

constexpr UINT8 class_digit = 0x04;
constexpr UINT8 class_blank = 0x20;
constexpr UINT8 class_hex_letter = 0x40;

UINT8 char_class(char c) { return character_class_table[static_cast<unsigned char>(c)]; }
bool is_blank(char c) { return (char_class(c) & class_blank) != 0; }
bool is_hex_digit(char c) { return (char_class(c) & (class_digit | class_hex_letter)) != 0; }

}  // namespace

// Bits: 0x01 upper, 0x02 lower, 0x04 digit, 0x08 control, 0x10 punctuation,
// 0x20 blank, 0x40 hexadecimal letter, 0x80 hard space.
const UINT8 character_class_table[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08,  // 0x00
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,  // 0x10
    0xA0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x20
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x30
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0x40
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x50
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0x60
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08,  // 0x70
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x90
    0xA0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xA0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xB0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0xC0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02,  // 0xD0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xE0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xF0
};

char *cmdline_skip_blanks(char *position) {
  while (is_blank(*position)) ++position;
  return position;
}

// Cuts the word at `position` in place. Quotes only decide which blanks end
// the word; they are removed only around a whole word or around a value.
char *cmdline_split_param(char *position, char **name, char **value) {
  bool quoted = false;
  char *s = position;
  if (*s == '"') {
    ++s;
    quoted = true;
  }
  const bool started_quoted = quoted;

  if (*s == '\0') {
    *name = s;
    *value = nullptr;
    return s;
  }
  if (is_blank(*s) && !started_quoted) {
    *name = s;
    *value = nullptr;
    *s = '\0';
    return cmdline_skip_blanks(s + 1);
  }

  size_t length = 0;
  size_t split = 0;
  bool has_split = false;
  for (size_t i = 0;; ++i) {
    // A leading '=' never splits: the name would be empty.
    if (s[i] == '=' && i > 0 && !has_split) {
      split = i;
      has_split = true;
    }
    if (s[i + 1] == '\0') {
      length = i + 1;
      break;
    }
    if (s[i] == '"') quoted = !quoted;
    if (is_blank(s[i + 1]) && !quoted) {
      length = i + 1;
      break;
    }
  }

  *name = s;
  if (has_split) {
    s[split] = '\0';
    *value = s + split + 1;
    if (s[split + 1] == '"') {
      *value = s + split + 2;
      if (s[length - 1] == '"') s[length - 1] = '\0';
    }
  } else {
    *value = nullptr;
  }
  if (started_quoted && s[length - 1] == '"') s[length - 1] = '\0';

  char *next = s + length;
  if (*next != '\0') {
    *next = '\0';
    ++next;
  }
  return cmdline_skip_blanks(next);
}

int option_list_has(const char *list, const char *item) {
  if (*list == '\0') return 0;
  const size_t n = strlen(item);
  const char *p = list;
  for (;;) {
    if (strncmp(p, item, n) == 0 && (p[n] == '\0' || p[n] == ',')) return 1;
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
    if (*p == '\0') return 0;
  }
}

UINT64 parse_unsigned_number(const char *text, const char **end, unsigned base) {
  const char *p = text;
  const bool x_after_zero = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
  if (base == 16) {
    if (x_after_zero) p += 2;
  } else if (base == 0) {
    if (x_after_zero && is_hex_digit(p[2])) {
      p += 2;
      base = 16;
    } else if (p[0] == '0') {
      base = 8;
    } else {
      base = 10;
    }
  }

  UINT64 value = 0;
  while (is_hex_digit(*p)) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const unsigned digit = c <= '9' ? c - '0' : (c | 0x20u) - 'a' + 10;
    if (digit >= base) break;
    value = value * base + digit;  // wraps modulo 2^64 by design
    ++p;
  }
  if (end) *end = p;
  return value;
}

INT64 parse_signed_number(const char *text, const char **end, unsigned base) {
  if (*text == '-')
    return static_cast<INT64>(0 - parse_unsigned_number(text + 1, end, base));
  return static_cast<INT64>(parse_unsigned_number(text, end, base));
}

int cmdline_take_int(const char **cursor, int *value) {
  const char *p = *cursor;
  if (p == nullptr || *p == '\0') return 0;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  const char *end;
  UINT32 number = static_cast<UINT32>(parse_unsigned_number(p, &end, 0));
  if (negative) number = 0u - number;
  *cursor = end;
  if (value) *value = static_cast<int>(number);
  if (end == p) return 0;
  if (*end == '-') return 3;
  if (*end == ',') {
    *cursor = end + 1;
    return 2;
  }
  return 1;
}

// Element 0 receives the count; with capacity 0 the list is only counted. A
// range that does not fit is still counted whole. The count is kept in 64
// bits so that wide ranges cannot overflow it, and saturates when stored.
const char *cmdline_take_int_list(const char *text, int capacity, int *array) {
  if (capacity == 1 || capacity < 0) {
    array[0] = 0;
    return text;
  }
  const char *cursor = text;
  INT64 i = 1;
  for (;;) {
    int *slot = capacity == 0 ? &array[0] : &array[i];
    const int result = cmdline_take_int(&cursor, slot);
    if (result == 0) break;
    if (result == 1) {
      ++i;
      break;
    }
    if (result == 2) {
      ++i;
      if (capacity != 0 && i >= capacity) break;
      continue;
    }
    // A range a-b: a was read; b is read again by the next round.
    const INT64 a = *slot;
    ++cursor;
    const INT64 b = static_cast<INT32>(parse_signed_number(cursor, nullptr, 0));
    if (b < a) break;
    if (capacity != 0) {
      for (INT64 v = a, at = i; v < b && at < capacity; ++v, ++at) array[at] = static_cast<int>(v);
    }
    i += b - a;
    if (capacity != 0 && i >= capacity) break;
  }
  const INT64 count = i - 1;
  array[0] = count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(count);
  return cursor;
}

UINT64 parse_size_suffix(const char *text, const char **end) {
  const char *p;
  UINT64 value = parse_unsigned_number(text, &p, 0);
  if (p != text) {
    unsigned shift = 0;
    switch (*p) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      case 'T': case 't': shift = 40; break;
      case 'P': case 'p': shift = 50; break;
      case 'E': case 'e': shift = 60; break;
      default: break;
    }
    if (shift != 0) {
      value = value > (~0ull >> shift) ? ~0ull : value << shift;
      ++p;
    }
  }
  if (end) *end = p;
  return value;
}

}  // namespace zimg
