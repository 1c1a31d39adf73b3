// SMBIOS records through the firmware's SMBIOS protocol, read in place.
#include "boot/boot.h"
#include "efi/smbios.h"
#include "services/services.h"

namespace zimg {

const UINT8 *efi_find_smbios_record(UINT8 type) {
  void *interface = nullptr;
  const EFI_STATUS status =
      boot_services()->LocateProtocol(&EFI_SMBIOS_PROTOCOL_GUID, nullptr, &interface);
  if (efi_is_error(status) || interface == nullptr) return nullptr;
  auto *smbios = static_cast<EFI_SMBIOS_PROTOCOL *>(interface);
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TYPE wanted = type;
  EFI_SMBIOS_TABLE_HEADER *record = nullptr;
  if (efi_is_error(smbios->GetNext(smbios, &handle, &wanted, &record, nullptr))) return nullptr;
  return reinterpret_cast<const UINT8 *>(record);
}

const char *smbios_record_string(const UINT8 *record, const UINT8 *number_field) {
  if (record == nullptr) return nullptr;
  // A field beyond the formatted area (an older, shorter revision of the
  // structure) is not there: its byte belongs to the string set.
  const UINT8 length = record[offsetof(EFI_SMBIOS_TABLE_HEADER, Length)];
  const auto field = reinterpret_cast<uintptr_t>(number_field);
  const auto start = reinterpret_cast<uintptr_t>(record);
  if (field < start || field - start >= length) return nullptr;

  const UINT8 number = *number_field;
  if (number == 0) return nullptr;
  const char *s = reinterpret_cast<const char *>(record + length);
  for (UINT8 i = 1; i < number; ++i) {
    if (*s == '\0') return nullptr;  // the set ended before string `number`
    s += strlen(s) + 1;
  }
  return s;
}

}  // namespace zimg
