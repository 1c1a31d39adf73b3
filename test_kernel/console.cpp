// PL011 output and small text helpers.
#include "test_kernel.h"

namespace zimg::test_kernel {
namespace {

// Sends text to a serial port by polling and builds number, GUID and key=value output on top of
// that, next to string, byte and checksum helpers. All output ends in put_char, which finds the
// registers through uart_base; console_set_base has to run before the first character if the port
// is not at the default address.
constexpr uint64_t qemu_virt_uart = 0x09000000;
constexpr uint32_t pl011_dr = 0x00, pl011_fr = 0x18, pl011_fr_txff = 1u << 5;

uint64_t uart_base = qemu_virt_uart;

inline volatile uint32_t *reg(uint32_t offset) {
  return reinterpret_cast<volatile uint32_t *>(uart_base + offset);
}

}  // namespace

void console_set_base(uint64_t base) { uart_base = base; }

void put_char(char c) {
  // Sends CR before LF. The recursion is one level deep, as '\r' fails this test.
  if (c == '\n') put_char('\r');
  // Waits, without a timeout, until the transmit FIFO has room.
  while (*reg(pl011_fr) & pl011_fr_txff) {
  }
  *reg(pl011_dr) = static_cast<uint8_t>(c);
}

void put_str(const char *s) {
  while (*s) put_char(*s++);
}

void put_hex_fixed(uint64_t value, int digits) {
  // Prints the lowest `digits` nibbles, highest first: 0x1234 with 2 digits gives "34".
  for (int i = digits - 1; i >= 0; --i) {
    unsigned nibble = (value >> (i * 4)) & 0xf;
    put_char(static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10));
  }
}

void put_hex(uint64_t value) {
  // Starting at one digit makes zero print as 0x0. The digits < 16 test must come first, since a
  // shift by 64 is undefined.
  int digits = 1;
  while (digits < 16 && (value >> (digits * 4)) != 0) ++digits;
  put_str("0x");
  put_hex_fixed(value, digits);
}

void put_dec(uint64_t value) {
  char buffer[21];
  int n = 0;
  // Digits come out lowest first and are printed backwards; do-while gives zero its one digit.
  do {
    buffer[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) put_char(buffer[--n]);
}

void put_bytes_hex(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i) put_hex_fixed(p[i], 2);
}

// The first three fields are stored little-endian, the last eight bytes print in memory order.
void put_guid(const uint8_t *g) {
  put_hex_fixed(le32(g), 8);
  put_char('-');
  put_hex_fixed(le16(g + 4), 4);
  put_char('-');
  put_hex_fixed(le16(g + 6), 4);
  put_char('-');
  put_bytes_hex(g + 8, 2);
  put_char('-');
  put_bytes_hex(g + 10, 6);
}

void line_hex(const char *key, uint64_t value) {
  put_str(key);
  put_char('=');
  put_hex(value);
  put_char('\n');
}

void line_dec(const char *key, uint64_t value) {
  put_str(key);
  put_char('=');
  put_dec(value);
  put_char('\n');
}

void line_str(const char *key, const char *value) {
  put_str(key);
  put_char('=');
  put_str(value);
  put_char('\n');
}

bool str_eq(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

size_t str_len(const char *s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

bool bytes_eq(const uint8_t *a, const uint8_t *b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Bitwise, reflected CRC-32. The mask is all ones when the low bit is set, else zero; empty input
// gives 0.
uint32_t crc32(const uint8_t *p, uint64_t n) {
  uint32_t crc = 0xffffffffu;
  for (uint64_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace zimg::test_kernel

// The compiler may emit calls to these for block copies and fills.
extern "C" void *memset(void *d, int c, size_t n) {
  auto *p = static_cast<uint8_t *>(d);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(c);
  return d;
}

extern "C" void *memcpy(void *d, const void *s, size_t n) {
  auto *p = static_cast<uint8_t *>(d);
  auto *q = static_cast<const uint8_t *>(s);
  for (size_t i = 0; i < n; ++i) p[i] = q[i];
  return d;
}
