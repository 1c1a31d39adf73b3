// Stand-ins until the display-information table and the graphics setup are
// built: no record is made and no mode is set.
#include "services/services.h"

namespace zimg {

// Comes later: the record is not built yet, so there is none.
display_info *display_info_table_create() { return nullptr; }

// Comes later.
display_info *efi_create_display_info_table() { return nullptr; }

// Comes later; nothing was created that needs withdrawing.
void efi_destroy_display_info_table(display_info *) {}

// Comes later.
EFI_STATUS efi_configure_graphics(display_info *, UINT8 *) { return EFI_UNSUPPORTED; }

}  // namespace zimg
