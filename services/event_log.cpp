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

// TCG_PCR_EVENT (the TCG 1.2 entry, also the header event of an agile log).
constexpr UINT32 pcr_event_digest = 8;
constexpr UINT32 pcr_event_digest_size = 20;
constexpr UINT32 pcr_event_size_field = 28;
constexpr UINT32 pcr_event_header = 32;
// TCG_EfiSpecIDEventStruct inside the header event.
constexpr UINT32 header_signature = 32;
constexpr UINT32 header_algorithm_count = 56;
constexpr UINT32 header_algorithms = 60;
constexpr UINT32 header_algorithm_entry = 4;  // u16 id, u16 digest size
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

// Neither the log nor the final-events table states its size. Firmware keeps
// each in an area of some tens of KiB: a walk that would reach further than
// this from the area's start has left it.
constexpr UINT64 log_area_limit = 16ull << 20;
// SHA-512's; no TPM bank has a larger digest.
constexpr UINT32 largest_digest_size = 64;
// The TCG registry names about a dozen hash algorithms. A longer table is no
// TPM's, and would make the id lookups of every event quadratic in its size.
constexpr UINT32 most_algorithms = 32;

// Firmware log bytes carry no alignment promise: every field is read by bytes.
UINT16 load16(const UINT8 *p) { return static_cast<UINT16>(p[0] | p[1] << 8); }
UINT32 load32(const UINT8 *p) {
  return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24;
}
UINT64 load64(const UINT8 *p) { return UINT64(load32(p)) | UINT64(load32(p + 4)) << 32; }

// What sizing an entry found: its size, no size by the log's own rules (the
// entry is left out, a walk stops there), or an entry that reaches out of
// the area it must lie in (the log is not handed on).
enum class sizing { sized, unsizeable, out_of_bounds };

struct entry_size {
  sizing result;
  UINT32 bytes;
};

// The algorithm table of the log's header event; no table when the log's
// first entry is not such an event.
struct algorithm_table {
  const UINT8 *table;
  UINT32 algorithms;
};

UINT16 algorithm_id(const algorithm_table &banks, UINT32 a) {
  return load16(banks.table + a * header_algorithm_entry);
}
UINT16 algorithm_digest_size(const algorithm_table &banks, UINT32 a) {
  return load16(banks.table + a * header_algorithm_entry + 2);
}

bool is_header_event(const UINT8 *first) {
  if (load32(first) != 0 || load32(first + 4) != ev_no_action) return false;
  for (UINT32 i = 0; i < pcr_event_digest_size; ++i)
    if (first[pcr_event_digest + i] != 0) return false;
  if (memcmp(first + header_signature, TCG_LOG_HEADER_SIGNATURE,
             sizeof TCG_LOG_HEADER_SIGNATURE) != 0)
    return false;
  return load32(first + header_algorithm_count) != 0;
}

// The log's first entry, which may take up `limit` bytes of the log. Whether
// it is a header event is decided by its fields before its size is used: the
// size field of any other entry means nothing here, and such a log is still
// handed on, without what only a header event could size.
sizing read_header_event(const UINT8 *first, UINT64 limit, algorithm_table *banks) {
  *banks = {nullptr, 0};
  // A crypto-agile log begins with a header event: its fixed part is read
  // where the log begins, whatever follows.
  if (!is_header_event(first)) return sizing::unsizeable;
  const UINT64 extent = UINT64(pcr_event_header) + load32(first + pcr_event_size_field);
  if (extent > limit) return sizing::out_of_bounds;
  // Too short to hold its own algorithm count: no header event.
  if (extent < header_algorithms) return sizing::unsizeable;
  const UINT32 algorithms = load32(first + header_algorithm_count);
  if (algorithms > most_algorithms ||
      header_algorithms + UINT64(algorithms) * header_algorithm_entry > extent)
    return sizing::out_of_bounds;
  *banks = {first + header_algorithms, algorithms};
  for (UINT32 a = 0; a < algorithms; ++a)
    if (algorithm_digest_size(*banks, a) > largest_digest_size) {
      *banks = {nullptr, 0};
      return sizing::out_of_bounds;
    }
  return sizing::sized;
}

// The size of one TCG_PCR_EVENT2 entry that may take up `limit` bytes, its
// digest sizes taken from the header's algorithm table. Unsizeable without a table, for
// an algorithm the table lacks and for an empty type-0 entry.
entry_size agile_event_size(const UINT8 *event, UINT64 limit, const algorithm_table &banks) {
  if (banks.table == nullptr) return {sizing::unsizeable, 0};
  if (limit < event2_digests) return {sizing::out_of_bounds, 0};
  const UINT32 digests = load32(event + event2_digest_count);
  if (digests != banks.algorithms) return {sizing::unsizeable, 0};

  // Each step adds at most 2 + 64 to an offset within the limit: no wrap.
  UINT64 offset = event2_digests;
  for (UINT32 d = 0; d < digests; ++d) {
    if (offset + 2 > limit) return {sizing::out_of_bounds, 0};
    const UINT16 id = load16(event + offset);
    UINT32 a = 0;
    while (a < banks.algorithms && algorithm_id(banks, a) != id) ++a;
    if (a == banks.algorithms) return {sizing::unsizeable, 0};
    offset += 2 + UINT64(algorithm_digest_size(banks, a));
  }
  if (offset + 4 > limit) return {sizing::out_of_bounds, 0};
  const UINT32 data_size = load32(event + offset);
  if (load32(event + event2_type) == 0 && data_size == 0) return {sizing::unsizeable, 0};
  const UINT64 end = offset + 4 + data_size;
  if (end > limit) return {sizing::out_of_bounds, 0};
  return {sizing::sized, UINT32(end)};
}

// Bytes of the events the final-events table holds, walked up to the first
// one that cannot be sized; false when an event reaches out of the table's
// area.
bool final_events_bytes(const UINT8 *table, const algorithm_table &banks, UINT32 *total) {
  *total = 0;
  if (table == nullptr) return true;
  const UINT64 count = load64(table + final_events_count);
  if (count == 0 || static_cast<INT32>(static_cast<UINT32>(count)) < 1) return true;
  UINT32 remaining = static_cast<UINT32>(count);
  UINT64 offset = final_events_first;  // never beyond the area limit
  do {
    const entry_size event = agile_event_size(table + offset, log_area_limit - offset, banks);
    if (event.result == sizing::out_of_bounds) return false;
    if (event.result == sizing::unsizeable) break;
    offset += event.bytes;
  } while (--remaining > 0);
  *total = UINT32(offset - final_events_first);
  return true;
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

// The bytes to copy, from the first entry to the end of the last one, and
// the final-events count; false when an entry reaches out of its area. An
// agile last entry that cannot be sized is left out.
struct log_extent {
  UINT64 size;
  UINT32 final_size;
};

bool measure_log(const firmware_log &log, log_extent *extent) {
  *extent = {0, 0};
  const auto *first = reinterpret_cast<const UINT8 *>(log.first);
  const auto *last = reinterpret_cast<const UINT8 *>(log.last);
  // Without a last entry nothing bounds the log but its area.
  if (log.last != 0 && (log.last < log.first || log.last - log.first > log_area_limit))
    return false;
  const UINT64 span = log.last == 0 ? 0 : log.last - log.first;

  if (log.version == format_version_tcg_1_2) {
    if (log.last == 0) return true;
    if (log_area_limit - span < pcr_event_header) return false;
    const UINT64 size = span + pcr_event_header + load32(last + pcr_event_size_field);
    if (size > log_area_limit) return false;
    extent->size = size;
    return true;
  }

  // The header event comes before the last entry, unless it is the last one.
  algorithm_table banks;
  const UINT64 header_limit = span != 0 ? span : log_area_limit;
  if (read_header_event(first, header_limit, &banks) == sizing::out_of_bounds) return false;
  if (log.last != 0) {
    const entry_size tail = agile_event_size(last, log_area_limit - span, banks);
    if (tail.result == sizing::out_of_bounds) return false;
    extent->size = span + (tail.result == sizing::sized ? tail.bytes : 0);
  }
  return final_events_bytes(log.final_events, banks, &extent->final_size);
}

}  // namespace

void efi_publish_tpm_event_log() {
  firmware_log log;
  if (!efi_find_firmware_log(&log)) return;

  // Every bound is checked before anything is allocated or copied: the
  // kernel is better off without a log than with one read from elsewhere.
  log_extent extent;
  if (!measure_log(log, &extent)) {
    efi_log_printf(ZIMG_LOG_WARN "WARNING: Malformed TPM event log, not installing it\n");
    return;
  }
  EFI_BOOT_SERVICES *bs = boot_services();
  void *block = nullptr;
  if (efi_is_error(bs->AllocatePool(EfiACPIReclaimMemory, extent.size + event_log_table_overhead,
                                    &block))) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Unable to allocate memory for event log\n");
    return;
  }

  memset(block, 0, extent.size + event_log_table_overhead);
  auto *record = static_cast<event_log_table *>(block);
  record->size = static_cast<UINT32>(extent.size);  // within the area limit
  record->final_events_size = extent.final_size;
  record->version = log.version;
  memmove(record->log, reinterpret_cast<const UINT8 *>(log.first), extent.size);

  // The log is optional for the kernel: without the table it simply has none.
  if (efi_is_error(bs->InstallConfigurationTable(&EVENT_LOG_TABLE_GUID, record)))
    (void)bs->FreePool(record);  // nothing to report; freeing is all that is left
}

}  // namespace zimg
