// The system's own copy, fill and string routines. They live in namespace zimg
// so that a host test process keeps its C library; the target build exports
// them under their C names as well, for libfdt and zstd.
#pragma once

#include <stddef.h>
#include <stdarg.h>

namespace zimg {

void *memmove(void *destination, const void *source, size_t count);
void *memset(void *destination, int value, size_t count);
void *memcpy(void *destination, const void *source, size_t count);  // = memmove
int memcmp(const void *a, const void *b, size_t count);
void *memchr(const void *s, int c, size_t count);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t limit);
int strcmp(const char *a, const char *b);              // exactly -1, 0 or 1
int strncmp(const char *a, const char *b, size_t n);   // exactly -1, 0 or 1
char *strstr(const char *haystack, const char *needle);
char *strrchr(const char *s, int c);

int vsnprintf(char *buffer, size_t size, const char *format, va_list args);
int snprintf(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace zimg
