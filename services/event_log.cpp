// The firmware's TPM event log, copied into one record for the kernel: found
// through TCG2 (crypto-agile, else TCG 1.2 format) or the CC measurement
// protocol, sized from its first and last entries, together with the byte
// count of the firmware's final-events table at the time of the copy.
#include "boot/boot.h"
#include "efi/cc_measurement.h"
#include "efi/tcg2.h"
#include "services/services.h"

namespace zimg {

namespace {

// TCG_PCR_EVENT (the TCG 1.2 entry, also the TCG Spec ID event of an agile log).
constexpr UINT32 pcr_event_digest = 8;
constexpr UINT32 pcr_event_digest_size = 20;
constexpr UINT32 pcr_event_size_field = 28;
constexpr UINT32 pcr_event_header = 32;
// TCG_EfiSpecIDEventStruct inside the TCG Spec ID event.
constexpr UINT32 spec_id_signature = 32;
constexpr UINT32 spec_id_algorithm_count = 56;
constexpr UINT32 spec_id_algorithms = 60;
constexpr UINT32 spec_id_algorithm_entry = 4;  // u16 id, u16 digest size
constexpr UINT8 spec_id_signature_text[16] = "Spec ID Event03";
constexpr UINT32 ev_no_action = 3;
// TCG_PCR_EVENT2.
constexpr UINT32 event2_type = 4;
constexpr UINT32 event2_digest_count = 8;
constexpr UINT32 event2_digests = 12;
// Final-events table.
constexpr UINT32 final_events_count = offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents);
constexpr UINT32 final_events_first = sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);

constexpr UINT8 format_version_tcg_1_2 = 1;
constexpr UINT8 format_version_agile = 2;

// Firmware log bytes carry no alignment promise: every field is read by bytes.
UINT16 load16(const UINT8 *p) { return static_cast<UINT16>(p[0] | p[1] << 8); }
UINT32 load32(const UINT8 *p) {
  return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24;
}
UINT64 load64(const UINT8 *p) { return UINT64(load32(p)) | UINT64(load32(p + 4)) << 32; }

bool valid_spec_id_event(const UINT8 *spec) {
  if (load32(spec) != 0 || load32(spec + 4) != ev_no_action) return false;
  for (UINT32 i = 0; i < pcr_event_digest_size; ++i)
    if (spec[pcr_event_digest + i] != 0) return false;
  if (memcmp(spec + spec_id_signature, spec_id_signature_text, sizeof spec_id_signature_text) != 0)
    return false;
  return load32(spec + spec_id_algorithm_count) != 0;
}

// The size of one TCG_PCR_EVENT2 entry, its digest sizes taken from the TCG Spec
// ID event `spec`; 0 when the entry cannot be sized or is an empty type-0 one.
UINT32 agile_event_size(const UINT8 *event, const UINT8 *spec) {
  if (!valid_spec_id_event(spec)) return 0;
  const UINT32 algorithms = load32(spec + spec_id_algorithm_count);
  const UINT32 digests = load32(event + event2_digest_count);
  if (digests != algorithms) return 0;

  UINT32 offset = event2_digests;
  for (UINT32 d = 0; d < digests; ++d) {
    const UINT16 id = load16(event + offset);
    UINT32 a = 0;
    while (a < algorithms && load16(spec + spec_id_algorithms + a * spec_id_algorithm_entry) != id)
      ++a;
    if (a == algorithms) return 0;
    offset += 2 + load16(spec + spec_id_algorithms + a * spec_id_algorithm_entry + 2);
  }
  const UINT32 data_size = load32(event + offset);
  if (load32(event + event2_type) == 0 && data_size == 0) return 0;
  return offset + 4 + data_size;
}

// Bytes of the events the final-events table holds, walked up to the first
// one that cannot be sized.
UINT32 final_events_bytes(const UINT8 *table, const UINT8 *spec) {
  if (table == nullptr) return 0;
  const UINT64 count = load64(table + final_events_count);
  if (count == 0 || static_cast<INT32>(static_cast<UINT32>(count)) < 1) return 0;
  UINT32 remaining = static_cast<UINT32>(count);
  UINT32 total = 0;
  const UINT8 *event = table + final_events_first;
  do {
    const UINT32 size = agile_event_size(event, spec);
    if (size == 0) break;
    total += size;
    event += size;
  } while (--remaining > 0);
  return total;
}

struct firmware_log {
  EFI_PHYSICAL_ADDRESS first;
  EFI_PHYSICAL_ADDRESS last;
  UINT8 version;
  const UINT8 *final_events;
};

// Whether a protocol is there: a usable interface pointer, not just a status.
void *locate(const EFI_GUID &guid) {
  void *interface = nullptr;
  if (efi_is_error(boot_services()->LocateProtocol(&guid, nullptr, &interface))) return nullptr;
  return interface;
}

bool efi_find_firmware_log(firmware_log *log) {
  BOOLEAN truncated = 0;  // a truncated log is still handed on as it stands
  *log = {};
  if (auto *tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(locate(EFI_TCG2_PROTOCOL_GUID))) {
    EFI_STATUS status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &log->first,
                                          &log->last, &truncated);
    if (status == EFI_SUCCESS && log->first != 0) {
      log->version = format_version_agile;
      log->final_events =
          static_cast<const UINT8 *>(efi_find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    } else {
      status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &log->first, &log->last,
                                 &truncated);
      if (efi_is_error(status)) return false;
      log->version = format_version_tcg_1_2;
    }
  } else {
    auto *cc = static_cast<EFI_CC_MEASUREMENT_PROTOCOL *>(locate(EFI_CC_MEASUREMENT_PROTOCOL_GUID));
    if (cc == nullptr) return false;
    const EFI_STATUS status =
        cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &log->first, &log->last, &truncated);
    log->final_events =
        static_cast<const UINT8 *>(efi_find_configuration_table(EFI_CC_FINAL_EVENTS_TABLE_GUID));
    if (efi_is_error(status)) return false;
    log->version = format_version_agile;
  }
  return log->first != 0;
}

// Bytes from the first entry to the end of the last one. An agile last entry
// that cannot be sized is left out.
UINT64 log_size(const firmware_log &log) {
  if (log.last == 0) return 0;
  const auto *first = reinterpret_cast<const UINT8 *>(log.first);
  const auto *last = reinterpret_cast<const UINT8 *>(log.last);
  const UINT64 span = log.last - log.first;
  if (log.version == format_version_tcg_1_2)
    return span + pcr_event_header + load32(last + pcr_event_size_field);
  return span + agile_event_size(last, first);
}

}  // namespace

void efi_publish_tpm_event_log() {
  firmware_log log;
  if (!efi_find_firmware_log(&log)) return;

  const UINT64 size = log_size(log);
  EFI_BOOT_SERVICES *bs = boot_services();
  void *block = nullptr;
  // Last-entry addresses below the first one make the span wrap: a block
  // size that wraps too would be smaller than the copy.
  if (size > ~0ull - event_log_table_overhead ||
      efi_is_error(bs->AllocatePool(EfiACPIReclaimMemory, size + event_log_table_overhead, &block))) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  const auto *first = reinterpret_cast<const UINT8 *>(log.first);
  const UINT32 final_size =
      log.version == format_version_agile ? final_events_bytes(log.final_events, first) : 0;

  memset(block, 0, size + event_log_table_overhead);
  auto *record = static_cast<event_log_table *>(block);
  record->size = static_cast<UINT32>(size);
  record->final_events_size = final_size;
  record->version = log.version;
  memmove(record->log, first, size);

  // The log is optional for the kernel: without the table it simply has none.
  if (efi_is_error(bs->InstallConfigurationTable(&EVENT_LOG_TABLE_GUID, record)))
    (void)bs->FreePool(record);  // nothing to report; freeing is all that is left
}

}  // namespace zimg
