// Whether SetVirtualAddressMap is used is decided per machine: it stays in
// use only on the processors known to need the virtual map, recognised from
// the SMBIOS Processor Information record, and is switched off everywhere else.
#include "boot/boot.h"
#include "handoff/handoff.h"
#include "services/services.h"

namespace zimg {

namespace {

constexpr UINT8 smbios_processor_information = 4;
constexpr UINT32 processor_id_offset = 8;
constexpr UINT32 processor_version_offset = 0x10;

// Bits 15 to 4 of the first Processor ID word vary between steppings of the
// same part and are ignored.
constexpr UINT32 processor_id_mask = 0xFFFF000F;
constexpr UINT32 processor_id_first = 0x0A160001;  // and the one after it

constexpr char altra_name[] = "Ampere(TM) Altra(TM) Processor";
constexpr char emag_name[] = "eMAG";
static_assert(sizeof(altra_name) - 1 == 30 && sizeof(emag_name) - 1 == 4);

void warn_keeping_virtual_map() {
  efi_log_printf(ZIMG_LOG_WARN "WARNING: Working around broken SetVirtualAddressMap()\n");
}

}  // namespace

EFI_STATUS efi_decide_vamap_use() {
  const UINT8 *record = efi_find_smbios_record(smbios_processor_information);
  if (record == nullptr) {
    virtual_map_disabled = 1;
    return EFI_SUCCESS;
  }

  // A record too short to hold the ID word has no ID: the version string decides.
  const UINT8 formatted_length = record[1];
  const UINT8 *id = record + processor_id_offset;
  const bool has_id = formatted_length >= processor_id_offset + 4;
  const UINT32 word =
      has_id ? UINT32(id[0]) | UINT32(id[1]) << 8 | UINT32(id[2]) << 16 | UINT32(id[3]) << 24
             : 0;
  if (has_id && (word & processor_id_mask) - processor_id_first < 2) {
    warn_keeping_virtual_map();
    return EFI_SUCCESS;
  }

  const char *version = smbios_record_string(record, record + processor_version_offset);
  if (version != nullptr && (strncmp(version, altra_name, sizeof(altra_name) - 1) == 0 ||
                             strncmp(version, emag_name, sizeof(emag_name) - 1) == 0)) {
    warn_keeping_virtual_map();
    return EFI_SUCCESS;
  }
  virtual_map_disabled = 1;
  return EFI_SUCCESS;
}

}  // namespace zimg
