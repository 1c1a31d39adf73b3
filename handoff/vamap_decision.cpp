// Stand-in until the processor-based decision is built: it takes the road of
// a machine it does not recognise, which turns SetVirtualAddressMap off.
#include "handoff/handoff.h"

namespace zimg {

// Comes later: the SMBIOS processor test; until then every machine counts as unrecognised.
EFI_STATUS efi_decide_vamap_use() {
  virtual_map_disabled = 1;
  return EFI_SUCCESS;
}

}  // namespace zimg
