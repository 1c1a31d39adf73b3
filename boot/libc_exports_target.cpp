// The C-library names that libfdt and the zstd decoder link against, served
// by the system's own routines. The compiler also emits calls to memcpy,
// memmove and memset for plain copies, so system code lands here too.
#include <stdint.h>

#include "zimg/libc.h"

extern "C" {

void *memcpy(void *destination, const void *source, size_t count) {
  return zimg::memcpy(destination, source, count);
}
void *memmove(void *destination, const void *source, size_t count) {
  return zimg::memmove(destination, source, count);
}
void *memset(void *destination, int value, size_t count) {
  return zimg::memset(destination, value, count);
}
int memcmp(const void *a, const void *b, size_t count) { return zimg::memcmp(a, b, count); }
void *memchr(const void *s, int c, size_t count) { return zimg::memchr(s, c, count); }
size_t strlen(const char *s) { return zimg::strlen(s); }
size_t strnlen(const char *s, size_t limit) { return zimg::strnlen(s, limit); }
char *strrchr(const char *s, int c) { return zimg::strrchr(s, c); }

// The decoder runs on a static context built in caller memory and never
// allocates; the allocation path of the library only has to link.
void *malloc(size_t) { return nullptr; }
void *calloc(size_t, size_t) { return nullptr; }
void free(void *) {}

// The libraries were built with stack protection and read the guard
// through their GOT slots (relaxed to PC-relative loads by the linker). No
// random source exists before the firmware is asked, so the value is fixed:
// it still catches linear overruns.
uintptr_t __stack_chk_guard = 0x5a1e9d4c3b2f0817ull;

// A smashed stack means the return address cannot be trusted, so there is no
// safe way back to the firmware; printing would go through the same broken
// frames. Park the processor instead.
[[noreturn]] void __stack_chk_fail() {
  for (;;) __asm__ volatile("wfi");
}

}  // extern "C"
