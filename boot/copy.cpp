// Copy and fill: the firmware's CopyMem and SetMem while boot services exist,
// byte loops from the first ExitBootServices call on. Decided on every call,
// because the same routines serve before and after the exit.
#include "zimg/globals.h"
#include "zimg/libc.h"

namespace zimg {

uint8_t exit_boot_services_called;

namespace {

// A firmware may shut down part of its services on an ExitBootServices call
// that it then refuses; from that call on, only GetMemoryMap, ExitBootServices
// and the allocation services may be used, so CopyMem and SetMem are out even
// while the pointer is still set.
EFI_BOOT_SERVICES *copy_services() {
  if (exit_boot_services_called != 0 || stub_system_table == nullptr) return nullptr;
  return stub_system_table->BootServices;
}

}  // namespace

void *memmove(void *destination, const void *source, size_t count) {
  EFI_BOOT_SERVICES *bs = copy_services();
  if (bs) {
    bs->CopyMem(destination, source, count);
    return destination;
  }
  unsigned char *d = static_cast<unsigned char *>(destination);
  const unsigned char *s = static_cast<const unsigned char *>(source);
  uintptr_t da = reinterpret_cast<uintptr_t>(d), sa = reinterpret_cast<uintptr_t>(s);
  if (sa > da || da >= sa + count) {
    for (size_t i = 0; i < count; ++i) d[i] = s[i];
  } else {
    for (size_t i = count; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return destination;
}

void *memset(void *destination, int value, size_t count) {
  EFI_BOOT_SERVICES *bs = copy_services();
  if (bs) {
    bs->SetMem(destination, count, static_cast<UINT8>(value));
    return destination;
  }
  unsigned char *d = static_cast<unsigned char *>(destination);
  for (size_t i = 0; i < count; ++i) d[i] = static_cast<unsigned char>(value);
  return destination;
}

}  // namespace zimg
