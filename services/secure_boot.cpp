// The Secure Boot state, from the UEFI variables of the firmware and of a
// first-stage loader that may have started this image.
#include "boot/boot.h"
#include "efi/variables.h"
#include "services/services.h"

namespace zimg {

namespace {

EFI_STATUS efi_read_flag(const CHAR16 *name, const EFI_GUID &vendor, UINT32 *attributes,
                         UINT8 *value) {
  UINTN size = sizeof(*value);
  *value = 0;
  return runtime_services()->GetVariable(name, &vendor, attributes, &size, value);
}

}  // namespace

secure_boot_mode efi_query_secure_boot_mode() {
  UINT8 secure_boot;
  EFI_STATUS status = efi_read_flag(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND) return SECURE_BOOT_DISABLED;
  if (efi_is_error(status)) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return SECURE_BOOT_UNDETERMINED;
  }

  // An unreadable "SetupMode" leaves 0: not in setup mode.
  UINT8 setup_mode;
  (void)efi_read_flag(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return SECURE_BOOT_DISABLED;

  // The first-stage loader may have had Secure Boot verification switched off
  // by its owner; only a volatile variable (set for this boot by the loader
  // itself, not planted in NVRAM) is believed.
  UINT32 attributes = 0;
  UINT8 loader_state;
  status = efi_read_flag(u"MokSBStateRT", FIRST_STAGE_LOADER_GUID, &attributes, &loader_state);
  if (!efi_is_error(status) && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && loader_state == 1)
    return SECURE_BOOT_DISABLED;

  efi_log_printf(ZIMG_LOG_INFO "UEFI Secure Boot is enabled.\n");
  return SECURE_BOOT_ENABLED;
}

}  // namespace zimg
