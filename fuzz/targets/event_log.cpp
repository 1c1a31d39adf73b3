// The TPM event log and the final-events table as the firmware keeps them:
// found through TCG2 (crypto-agile or TCG 1.2 format) or the CC measurement
// protocol, sized from the first and last entries, walked for the
// final-events size and copied into the table for the kernel.
//
// Input:
//   u8   set-up: bits 0-1 the protocol: TCG2 agile, TCG2 with only the TCG 1.2
//        format, TCG2 answering the agile format with log location 0, CC;
//        bit 2 no final-events table; bit 3 the last entry is 0
//   u32  offset of the last entry in the log (modulo the log's size)
//   u16  bytes of the final-events table (its 16-byte header included)
//   ...  the final-events table, then the log (the rest)
// The log and the table are blocks of their bytes, extended with zeros to
// cover what their entries claim (the header event's size, the last entry,
// the events the count names): the firmware's area holds what it describes.
// An agile log's area holds at least a header event's fixed fields.
// Claims of more than 32 MiB are not extended: no firmware keeps a log area
// that large, and the system must refuse them without reading them.
#include <cstring>

#include "boot/boot.h"
#include "efi/cc_measurement.h"
#include "efi/tcg2.h"
#include "harness.h"
#include "services/services.h"
#include "tcg2.h"

namespace {

constexpr uint64_t largest_area = 32ull << 20;

// A block read as the firmware's area: bytes past its end read as zeros, and
// the furthest byte read is kept.
struct area {
  const std::vector<uint8_t> &bytes;
  uint64_t reach = 0;
  uint8_t at(uint64_t i) {
    if (i + 1 > reach) reach = i + 1;
    return i < bytes.size() ? bytes[i] : 0;
  }
  uint16_t u16(uint64_t i) { return static_cast<uint16_t>(at(i) | at(i + 1) << 8); }
  uint32_t u32(uint64_t i) { return u16(i) | static_cast<uint32_t>(u16(i + 2)) << 16; }
  void claim(uint64_t end) {
    if (end > reach) reach = end;
  }
};

// The header event's algorithm table, when it holds one: ids and digest sizes.
struct header_table {
  std::vector<std::pair<uint16_t, uint16_t>> algorithms;
  bool usable = false;
};

header_table read_header(area &log) {
  header_table banks;
  const uint64_t end = 32 + static_cast<uint64_t>(log.u32(28));
  log.claim(end);
  const uint32_t count = log.u32(56);
  if (count == 0 || count > 64 || 60 + 4ull * count > end) return banks;
  for (uint32_t a = 0; a < count; ++a)
    banks.algorithms.emplace_back(log.u16(60 + 4 * a), log.u16(62 + 4 * a));
  banks.usable = true;
  return banks;
}

// What sizing the agile event at `at` claims of its area; its size, 0 when
// it cannot be sized.
uint64_t claim_event(area &events, uint64_t at, const header_table &banks) {
  const uint32_t digests = events.u32(at + 8);
  if (!banks.usable || digests != banks.algorithms.size()) return 0;
  uint64_t offset = at + 12;
  for (uint32_t d = 0; d < digests; ++d) {
    const uint16_t id = events.u16(offset);
    uint64_t size = ~0ull;
    for (const auto &[known, digest] : banks.algorithms)
      if (known == id) {
        size = digest;
        break;
      }
    if (size == ~0ull) return 0;
    offset += 2 + size;
  }
  const uint64_t end = offset + 4 + events.u32(offset);
  if (events.u32(at + 4) == 0 && end == offset + 4) return 0;
  events.claim(end);
  return end - at;
}

// Extends the block to its claim, unless the claim is beyond any firmware's.
void cover_claim(std::vector<uint8_t> &block, uint64_t reach) {
  if (reach > block.size() && reach <= largest_area) block.resize(reach, 0);
}

void cover_claims(std::vector<uint8_t> &log, std::vector<uint8_t> &final_events, bool agile,
                  bool with_final, bool last_zero, uint64_t last) {
  // Whatever its first entry claims, an agile log's area holds the fixed
  // fields of a header event: they are what tells whether it is one.
  if (agile && log.size() < 60) log.resize(60, 0);
  area l{log};
  if (!agile) {
    if (!last_zero) l.claim(last + 32 + static_cast<uint64_t>(l.u32(last + 28)));
    cover_claim(log, l.reach);
    return;
  }
  const header_table banks = read_header(l);
  if (!last_zero) (void)claim_event(l, last, banks);
  if (with_final) {
    area f{final_events};
    const uint32_t count = f.u32(8);
    uint64_t at = 16;
    for (uint32_t i = 0; i < count && i < 4096 && at <= largest_area; ++i) {
      const uint64_t size = claim_event(f, at, banks);
      if (size == 0) break;
      at += size;
    }
    cover_claim(final_events, f.reach);
  }
  cover_claim(log, l.reach);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in(data, size);
  const uint8_t setup = in.u8();
  const uint32_t last_offset = in.u32();
  const uint16_t final_size = in.u16();
  // A firmware's table holds at least its header (version and count).
  std::vector<uint8_t> final_events = in.bytes(final_size);
  if (final_events.size() < 16) final_events.resize(16, 0);
  std::vector<uint8_t> log = in.rest();
  if (log.empty()) return 0;  // a log of no bytes has no address

  const int road = setup & 3;
  const bool agile = road != 1 && road != 2;
  const bool with_final = (setup & 4) == 0 && agile;
  const bool last_zero = (setup & 8) != 0;
  const uint64_t last = last_offset % log.size();
  cover_claims(log, final_events, agile, with_final, last_zero, last);

  const uint64_t first = reinterpret_cast<uint64_t>(log.data());
  const uint64_t last_entry = last_zero ? 0 : first + last;

  fuzz::session s;
  if (road == 3) {
    auto cc = simfw::install_cc_measurement(s.fw);
    cc->log_location = first;
    cc->log_last_entry = last_entry;
    if (with_final) s.fw.install_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, final_events.data());
  } else {
    auto tpm = simfw::install_tcg2(s.fw);
    if (road == 0) {
      tpm->log_location = first;
      tpm->log_last_entry = last_entry;
    } else {
      tpm->log_format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
      tpm->log_location = first;
      tpm->log_last_entry = last_entry;
      if (road == 2) tpm->other_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {0, 0, false};
    }
    if (with_final) s.fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_events.data());
  }

  zimg::efi_publish_tpm_event_log();

  std::vector<uint64_t> kept;
  if (void *table = s.fw.table(zimg::EVENT_LOG_TABLE_GUID)) {
    kept.push_back(reinterpret_cast<uint64_t>(table));
    const auto *record = static_cast<const zimg::event_log_table *>(table);
    if (record->size > log.size()) fuzz::fail("the published log is longer than the firmware's");
    if (std::memcmp(record->log, log.data(), record->size) != 0)
      fuzz::fail("the published log differs from the firmware's");
  }
  fuzz::expect_held_only(s.fw, kept);
  fuzz::expect_no_misuse(s.fw);
  return 0;
}
