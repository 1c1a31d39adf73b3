// Stand-in until the TPM event-log table is built.
#include "services/services.h"

namespace zimg {

// Comes later: no event-log table is published yet.
void efi_publish_tpm_event_log() {}

}  // namespace zimg
