// Stand-in until the initial RAM disk is built.
#include "services/services.h"

namespace zimg {

// Comes later.
EFI_STATUS efi_acquire_initrd(EFI_LOADED_IMAGE_PROTOCOL *, UINT64, UINT64, void *) {
  return EFI_UNSUPPORTED;
}

}  // namespace zimg
