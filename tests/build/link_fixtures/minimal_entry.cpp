// The smallest system the link checks need: an entry point that prints one
// line and returns, and the global the copy routines read. Linked with the
// image's own support files, so the checks do not depend on the rest of the
// system being complete.
#include "efi/system_table.h"
#include "image/payload.h"
#include "zimg/globals.h"

namespace zimg {

EFI_SYSTEM_TABLE *stub_system_table;

extern "C" EFI_STATUS EFIAPI efi_image_entry(EFI_HANDLE, EFI_SYSTEM_TABLE *system_table) {
  stub_system_table = system_table;
  (void)system_table->ConOut->OutputString(system_table->ConOut, u"zimg: minimal image\r\n");
  // Keeps the payload accessors and kernel_code_size in the link.
  return payload_decompressed_size() + payload_frame_size() + kernel_code_size != 0
             ? EFI_UNSUPPORTED
             : EFI_LOAD_ERROR;
}

}  // namespace zimg
