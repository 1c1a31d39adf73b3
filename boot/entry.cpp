// Placeholder entry until the boot road lands: prove the image starts, then
// hand an error back to the firmware.
#include "boot/boot.h"

namespace zimg {

EFI_SYSTEM_TABLE *stub_system_table;

extern "C" EFI_STATUS EFIAPI efi_image_entry(EFI_HANDLE, EFI_SYSTEM_TABLE *system_table) {
  stub_system_table = system_table;
  (void)system_table->ConOut->OutputString(system_table->ConOut,
                                           u"zimg: entry reached, boot core not built yet\r\n");
  return EFI_UNSUPPORTED;
}

}  // namespace zimg
