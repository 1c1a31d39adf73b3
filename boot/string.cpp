// The standard string and memory routines the system and its libraries use.
// strcmp and strncmp answer exactly -1, 0 or 1.
#include "zimg/libc.h"

namespace zimg {

void *memcpy(void *destination, const void *source, size_t count) {
  return memmove(destination, source, count);
}

// Bytes compare as unsigned: 0x80 ranks above 0x7f. A count of 0 gives 0.
int memcmp(const void *a, const void *b, size_t count) {
  const unsigned char *x = static_cast<const unsigned char *>(a);
  const unsigned char *y = static_cast<const unsigned char *>(b);
  for (size_t i = 0; i < count; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

void *memchr(const void *s, int c, size_t count) {
  const unsigned char *p = static_cast<const unsigned char *>(s);
  for (size_t i = 0; i < count; ++i)
    if (p[i] == static_cast<unsigned char>(c)) return const_cast<unsigned char *>(p + i);
  return nullptr;
}

size_t strlen(const char *s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// The limit is tested before the byte, so s[limit] is never read and the text need not be
// terminated.
size_t strnlen(const char *s, size_t limit) {
  size_t n = 0;
  while (n < limit && s[n] != '\0') ++n;
  return n;
}

int strncmp(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
    // Both bytes are equal here, so a zero ends both strings; going on would read past their ends.
    if (x == '\0') return 0;
  }
  return 0;
}

int strcmp(const char *a, const char *b) { return strncmp(a, b, static_cast<size_t>(-1)); }

char *strstr(const char *haystack, const char *needle) {
  size_t n = strlen(needle);
  for (const char *p = haystack;; ++p) {
    // Near the end the haystack's terminator differs from a needle byte, which stops the
    // comparison there; an empty needle matches at once.
    if (strncmp(p, needle, n) == 0) return const_cast<char *>(p);
    if (*p == '\0') return nullptr;
  }
}

char *strrchr(const char *s, int c) {
  const char *last = nullptr;
  for (;; ++s) {
    // Tested before the end check, so a `c` of 0 finds the terminator.
    if (*s == static_cast<char>(c)) last = s;
    if (*s == '\0') return const_cast<char *>(last);
  }
}

}  // namespace zimg
