// Stand-ins until the "video=efifb:" option and the key wait are built.
#include "services/services.h"

namespace zimg {

// Comes later: the graphics request is not recorded yet.
void parse_efifb_video_option(const char *) {}

// Comes later.
EFI_STATUS efi_read_key_with_timeout(UINT64, EFI_INPUT_KEY *) { return EFI_UNSUPPORTED; }

}  // namespace zimg
