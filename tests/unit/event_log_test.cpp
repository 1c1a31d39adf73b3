// The TPM event-log table: where the log comes from (TCG2 formats, the CC
// protocol), how its end is found from the last entry, the final-events
// count, the record's layout and the failures that publish nothing.
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "services/services.h"
#include "tcg2.h"

namespace zimg {
namespace {

using bytes = std::vector<uint8_t>;

constexpr uint16_t sha1 = 4, sha256 = 11;
const std::vector<std::pair<uint16_t, uint16_t>> two_banks = {{sha1, 20}, {sha256, 32}};

void put32(bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put16(bytes &b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void fill(bytes &b, size_t n, uint8_t first) {
  for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(first + i));
}

// A TCG_PCR_EVENT (TCG 1.2 entry) with `data` event bytes.
void pcr_event(bytes &b, uint32_t pcr, uint32_t type, uint32_t data, uint8_t first) {
  put32(b, pcr);
  put32(b, type);
  fill(b, 20, first);
  put32(b, data);
  fill(b, data, uint8_t(first + 20));
}

// The header event of a crypto-agile log naming `algorithms`; with a wrong
// signature (version 02 in place of 03) it is no header event.
void header_event(bytes &b, const std::vector<std::pair<uint16_t, uint16_t>> &algorithms,
                  bool valid_signature = true) {
  put32(b, 0);
  put32(b, 3);  // EV_NO_ACTION
  b.insert(b.end(), 20, 0);
  put32(b, uint32_t(16 + 8 + 4 + 4 * algorithms.size() + 1));
  const size_t sig = b.size();
  b.insert(b.end(), TCG_LOG_HEADER_SIGNATURE, TCG_LOG_HEADER_SIGNATURE + 16);
  if (!valid_signature) b[sig + 14] = '2';
  put32(b, 0);             // platform class
  put32(b, 0x00020000);    // version minor 0, major 2, errata 0, uintn size 0
  put32(b, uint32_t(algorithms.size()));
  for (auto [id, size] : algorithms) {
    put16(b, id);
    put16(b, size);
  }
  b.push_back(0);  // no vendor info
}

// A TCG_PCR_EVENT2 with one digest per (id, size) and `data` event bytes.
void agile_event(bytes &b, uint32_t type, const std::vector<std::pair<uint16_t, uint16_t>> &digests,
                 uint32_t data, uint8_t first = 0x40) {
  put32(b, 7);
  put32(b, type);
  put32(b, uint32_t(digests.size()));
  for (auto [id, size] : digests) {
    put16(b, id);
    fill(b, size, first);
  }
  put32(b, data);
  fill(b, data, uint8_t(first + 1));
}

uint64_t address(const bytes &b, size_t offset = 0) {
  return reinterpret_cast<uint64_t>(b.data() + offset);
}

// A final-events table: version 1, the count as given, then `events`.
bytes final_table(uint64_t count, const bytes &events) {
  bytes t;
  put32(t, 1);
  put32(t, 0);
  put32(t, uint32_t(count));
  put32(t, uint32_t(count >> 32));
  t.insert(t.end(), events.begin(), events.end());
  return t;
}

struct published {
  uint32_t size = 0, final_size = 0;
  uint8_t version = 0;
  bytes log;
  bytes tail;             // the three bytes behind the log
  uint64_t block_size = 0;  // the pool block's size as the firmware accounts it
};

class event_log : public test::with_firmware {
 protected:
  // The published record, checked for its place and trailing zeros.
  published record() {
    published p;
    const auto *t = static_cast<const uint8_t *>(fw.table(EVENT_LOG_TABLE_GUID));
    EXPECT_NE(t, nullptr);
    if (t == nullptr) return p;
    std::memcpy(&p.size, t, 4);
    std::memcpy(&p.final_size, t + 4, 4);
    p.version = t[8];
    p.log.assign(t + 9, t + 9 + p.size);
    p.tail.assign(t + 9 + p.size, t + 12 + p.size);
    for (const auto &a : fw.outstanding(EfiACPIReclaimMemory))
      if (a.pool && a.address == reinterpret_cast<uint64_t>(t)) p.block_size = a.size;
    EXPECT_EQ(p.block_size, uint64_t(p.size) + 12);
    EXPECT_EQ(p.tail, bytes(3, 0));
    return p;
  }
  void expect_nothing_published() {
    EXPECT_EQ(fw.table(EVENT_LOG_TABLE_GUID), nullptr);
    EXPECT_TRUE(fw.outstanding().empty());
  }
};

// An agile log: the header event, one event, then the last entry.
struct agile_log {
  bytes b;
  size_t last = 0;
  explicit agile_log(const std::vector<std::pair<uint16_t, uint16_t>> &last_digests,
                     uint32_t last_type = 5, uint32_t last_data = 16,
                     bool valid_signature = true) {
    header_event(b, two_banks, valid_signature);
    agile_event(b, 5, two_banks, 10);
    last = b.size();
    agile_event(b, last_type, last_digests, last_data);
  }
};

TEST_F(event_log, no_measurement_protocol_publishes_nothing) {
  efi_publish_tpm_event_log();
  expect_nothing_published();
  EXPECT_EQ(fw.console_utf8(), "");
}

// A TCG2 firmware whose agile answer has no log is asked for the 1.2 log; the
// end of a 1.2 log is the last entry's header and data.
TEST_F(event_log, tcg_1_2_log_after_an_empty_agile_answer) {
  bytes log;
  pcr_event(log, 0, 8, 0, 0x10);
  log.resize(1000, 0x5a);
  pcr_event(log, 4, 13, 40, 0x80);
  ASSERT_EQ(log.size(), 1072u);
  log.resize(1200, 0xee);  // whatever follows the log is not copied
  auto tpm = simfw::install_tcg2(fw);
  tpm->log_location = 0;  // format 2: success, but no log
  tpm->other_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2] = {address(log), address(log, 1000)};
  // A final-events table does not count for a 1.2 log.
  bytes events;
  agile_event(events, 5, two_banks, 4);
  bytes finals = final_table(1, events);
  fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());

  efi_publish_tpm_event_log();
  EXPECT_EQ(fw.call_count("Tcg2.GetEventLog"), 2u);
  const published p = record();
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.size, 1072u);
  EXPECT_EQ(p.block_size, 1084u);
  EXPECT_EQ(p.final_size, 0u);
  EXPECT_EQ(p.log, bytes(log.begin(), log.begin() + 1072));
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(event_log, agile_log_with_final_events) {
  agile_log log(two_banks);
  ASSERT_EQ(log.b.size() - log.last, 88u);  // 12 + (2 + 20) + (2 + 32) + 4 + 16
  log.b.resize(log.b.size() + 40, 0xee);
  auto tpm = simfw::install_tcg2(fw);
  tpm->log_location = address(log.b);
  tpm->log_last_entry = address(log.b, log.last);
  // Three events announced; the second is all zeros, which ends the count.
  bytes events;
  agile_event(events, 5, two_banks, 3);
  const size_t first_size = events.size();
  events.insert(events.end(), 12 + 22 + 34 + 4, 0);
  agile_event(events, 5, two_banks, 9);
  bytes finals = final_table(3, events);
  fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());

  efi_publish_tpm_event_log();
  EXPECT_EQ(fw.call_count("Tcg2.GetEventLog"), 1u);
  const published p = record();
  EXPECT_EQ(p.version, 2);
  EXPECT_EQ(p.size, log.last + 88);
  EXPECT_EQ(p.log, bytes(log.b.begin(), log.b.begin() + log.last + 88));
  EXPECT_EQ(p.final_size, first_size);
}

// A last entry that cannot be sized is left out: the log ends where it begins.
// A first entry that is no header event sizes nothing, whatever its size
// field says: the log is still copied, without its last entry, and no final
// event is counted.
TEST(event_log_rows, unsizeable_last_entry_is_left_out) {
  struct row {
    const char *name;
    std::vector<std::pair<uint16_t, uint16_t>> digests;
    uint32_t type, data;
    bool valid_signature;
    bool counted;
    std::optional<uint32_t> first_size_field;  // written over the first entry's
    bool last_entry = true;                    // false: the last-entry location is 0
    std::optional<size_t> last_at;             // the last entry's offset, if not the built one's
  };
  const row rows[] = {
      {"both digests", two_banks, 5, 16, true, true},
      {"type 0 with data", two_banks, 0, 1, true, true},
      {"unknown algorithm", {{sha1, 20}, {12, 48}}, 5, 16, true, false},
      {"digest count differs", {{sha1, 20}}, 5, 16, true, false},
      {"type 0, size 0", two_banks, 0, 0, true, false},
      {"not a header event", two_banks, 5, 16, false, false},
      {"not a header event, its size field past the last entry", two_banks, 5, 16, false, false,
       0xffffffffu},
      {"not a header event, no last entry", two_banks, 5, 16, false, false, {}, false},
      {"not a header event, its size field past the log area, no last entry", two_banks, 5, 16,
       false, false, 0xffffffffu, false},
      {"not a header event, the last entry 16 bytes in", two_banks, 5, 16, false, false, {}, true,
       16},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    host_reset_globals();
    simfw::firmware fw;
    stub_system_table = fw.system_table();
    agile_log log(r.digests, r.type, r.data, r.valid_signature);
    if (r.first_size_field)
      for (int i = 0; i < 4; ++i) log.b[28 + i] = uint8_t(*r.first_size_field >> (8 * i));
    auto tpm = simfw::install_tcg2(fw);
    tpm->log_location = address(log.b);
    const size_t last = r.last_at.value_or(log.last);
    tpm->log_last_entry = r.last_entry ? address(log.b, last) : 0;
    bytes events;
    agile_event(events, 5, two_banks, 2);
    bytes finals = final_table(1, events);
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());

    efi_publish_tpm_event_log();
    const auto *t = static_cast<const uint8_t *>(fw.table(EVENT_LOG_TABLE_GUID));
    EXPECT_EQ(fw.console_utf8(), "");
    EXPECT_NE(t, nullptr);
    if (t == nullptr) continue;
    uint32_t size, final_size;
    std::memcpy(&size, t, 4);
    std::memcpy(&final_size, t + 4, 4);
    const size_t expected = !r.last_entry ? 0 : r.counted ? log.b.size() : last;
    EXPECT_EQ(size, expected);
    EXPECT_EQ(t[8], 2);
    EXPECT_EQ(std::memcmp(t + 9, log.b.data(), expected), 0);
    const auto held = fw.outstanding(EfiACPIReclaimMemory);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].size, expected + 12);
    // Without a valid header event no final event can be sized either.
    EXPECT_EQ(final_size, r.valid_signature ? events.size() : 0u);
  }
  host_reset_globals();
}

TEST(event_log_rows, final_event_counts) {
  bytes two;
  agile_event(two, 5, two_banks, 3);
  const uint32_t one_size = uint32_t(two.size());
  agile_event(two, 6, two_banks, 5);
  const uint32_t both = uint32_t(two.size());
  struct row {
    uint64_t count;
    uint32_t expected;
  };
  const row rows[] = {
      {0, 0}, {1, one_size}, {2, both}, {1ull << 32, 0}, {0x80000000u, 0}, {(1ull << 32) + 1, one_size},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "NumberOfEvents " << r.count);
    host_reset_globals();
    simfw::firmware fw;
    stub_system_table = fw.system_table();
    // Last entry 0: the record carries no log, only the final-events size.
    agile_log log(two_banks);
    auto tpm = simfw::install_tcg2(fw);
    tpm->log_location = address(log.b);
    bytes finals = final_table(r.count, two);
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());

    efi_publish_tpm_event_log();
    const auto *t = static_cast<const uint8_t *>(fw.table(EVENT_LOG_TABLE_GUID));
    ASSERT_NE(t, nullptr);
    uint32_t size, final_size;
    std::memcpy(&size, t, 4);
    std::memcpy(&final_size, t + 4, 4);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(t[8], 2);
    EXPECT_EQ(final_size, r.expected);
    ASSERT_EQ(fw.outstanding(EfiACPIReclaimMemory).size(), 1u);
    EXPECT_EQ(fw.outstanding(EfiACPIReclaimMemory)[0].size, 12u);
  }
  host_reset_globals();
}

// Without TCG2 the CC protocol gives the log, with its own final-events table.
TEST_F(event_log, confidential_computing_log) {
  agile_log log(two_banks);
  bytes events;
  agile_event(events, 5, two_banks, 3);
  bytes cc_finals = final_table(1, events);
  bytes tcg2_finals = final_table(2, events);  // not this protocol's: ignored
  fw.install_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, cc_finals.data());
  fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, tcg2_finals.data());
  auto cc = simfw::install_cc_measurement(fw);
  cc->log_location = address(log.b);
  cc->log_last_entry = address(log.b, log.last);

  fw.fail("CcMeasurement.GetEventLog", 1, EFI_DEVICE_ERROR);
  efi_publish_tpm_event_log();
  expect_nothing_published();

  efi_publish_tpm_event_log();
  const published p = record();
  EXPECT_EQ(p.version, 2);
  EXPECT_EQ(p.size, log.b.size());
  EXPECT_EQ(p.final_size, events.size());
  EXPECT_EQ(fw.console_utf8(), "");
}

// A TCG2 protocol handed out as null is none: the CC protocol gives the
// log; a null CC protocol gives nothing.
TEST(event_log_rows, null_interfaces_count_as_missing) {
  {
    test::row_firmware rf;
    rf.fw.install_protocol(rf.fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, nullptr);
    rf.fw.install_protocol(rf.fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr);
    efi_publish_tpm_event_log();
    EXPECT_EQ(rf.fw.table(EVENT_LOG_TABLE_GUID), nullptr);
    EXPECT_TRUE(rf.fw.outstanding().empty());
  }
  test::row_firmware rf;
  agile_log log(two_banks);
  rf.fw.install_protocol(rf.fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, nullptr);
  auto cc = simfw::install_cc_measurement(rf.fw);
  cc->log_location = address(log.b);
  cc->log_last_entry = address(log.b, log.last);
  efi_publish_tpm_event_log();
  const auto *t = static_cast<const uint8_t *>(rf.fw.table(EVENT_LOG_TABLE_GUID));
  ASSERT_NE(t, nullptr);
  uint32_t size;
  std::memcpy(&size, t, 4);
  EXPECT_EQ(size, log.b.size());
  EXPECT_EQ(rf.fw.call_count("CcMeasurement.GetEventLog"), 1u);
}

TEST_F(event_log, failures_publish_nothing) {
  agile_log log(two_banks);
  auto tpm = simfw::install_tcg2(fw);

  // Neither format answers.
  efi_publish_tpm_event_log();
  expect_nothing_published();
  EXPECT_EQ(fw.call_count("Tcg2.GetEventLog"), 2u);

  tpm->log_location = address(log.b);
  tpm->log_last_entry = address(log.b, log.last);
  fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  efi_publish_tpm_event_log();
  expect_nothing_published();  // the record went back to the pool
  EXPECT_EQ(fw.console_utf8(), "");

  fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  efi_publish_tpm_event_log();
  expect_nothing_published();
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
  EXPECT_TRUE(fw.errors().empty());
}

const std::string malformed_warning =
    "EFI stub: WARNING: Malformed TPM event log, not installing it\r\n";

// A last entry below the first would make the span wrap: no log is read
// from below its start.
TEST_F(event_log, last_entry_below_the_first_is_refused) {
  bytes buffer(128, 0);
  const size_t first = 64, last = first - 40;
  buffer[last + 28] = 4;  // span -40, + 32 + 4: a log "size" of 2^64 - 4
  auto tpm = simfw::install_tcg2(fw);
  tpm->log_format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
  tpm->log_location = address(buffer, first);
  tpm->log_last_entry = address(buffer, last);
  efi_publish_tpm_event_log();
  expect_nothing_published();
  EXPECT_EQ(fw.console_utf8(), malformed_warning);
}

// Offsets inside an agile_log.
constexpr size_t header_event_size_at = 28, header_count_at = 56, header_table_at = 60;
// Where the EventSize of the TCG_PCR_EVENT2 at `event` lies.
size_t event_size_field(size_t event, size_t digest_bytes) { return event + 12 + digest_bytes; }
void set32(bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// The walks stay inside the log and the final-events table: a log with an
// entry that reaches out of them is not handed on at all, with a warning.
TEST(event_log_rows, entries_out_of_bounds_refuse_the_log) {
  // Digest bytes of an event with both banks: (2 + 20) + (2 + 32).
  constexpr size_t both = 56;
  struct row {
    const char *name;
    // Changes the log (whose last entry is at `last`) and the final events.
    void (*mutate)(bytes &log, size_t last, bytes &finals);
    bool published;
  };
  const row rows[] = {
      {"an intact log", [](bytes &, size_t, bytes &) {}, true},
      {"more algorithms than the header event holds",
       [](bytes &log, size_t last, bytes &) {
         set32(log, header_count_at, 200);
         set32(log, last + 8, 200);  // the last entry claims as many digests
       },
       false},
      {"the algorithm table one entry past the header event",
       [](bytes &log, size_t, bytes &) {
         // Its 16 + 8 + 4 + 2 * 4 + 1 bytes hold two entries and one byte of a third.
         set32(log, header_count_at, 3);
       },
       false},
      {"a digest larger than SHA-512's",
       [](bytes &log, size_t, bytes &) { log[header_table_at + 6] = 65; },
       false},
      {"the header event reaching into the last entry",
       [](bytes &log, size_t last, bytes &) { set32(log, header_event_size_at, uint32_t(last)); },
       false},
      {"the last entry's data wrapping the 32-bit size",
       [](bytes &log, size_t last, bytes &) {
         set32(log, event_size_field(last, both), 0xfffffff0u);
       },
       false},
      {"the last entry's data beyond the log area",
       [](bytes &log, size_t last, bytes &) {
         set32(log, event_size_field(last, both), 16u << 20);
       },
       false},
      {"a final event whose data lies gigabytes away",
       [](bytes &, size_t, bytes &finals) {
         set32(finals, event_size_field(16, both), 0x40000000u);
       },
       false},
      {"the second final event beyond the table's area",
       [](bytes &, size_t, bytes &finals) {
         const size_t second = 16 + 12 + both + 4 + 3;
         set32(finals, event_size_field(second, both), (16u << 20) - 100);
       },
       false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    test::row_firmware rf;
    simfw::firmware &fw = rf.fw;
    agile_log log(two_banks);
    bytes events;
    agile_event(events, 5, two_banks, 3);
    agile_event(events, 5, two_banks, 7);
    bytes finals = final_table(2, events);
    r.mutate(log.b, log.last, finals);
    auto tpm = simfw::install_tcg2(fw);
    tpm->log_location = address(log.b);
    tpm->log_last_entry = address(log.b, log.last);
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());

    efi_publish_tpm_event_log();
    if (r.published) {
      ASSERT_NE(fw.table(EVENT_LOG_TABLE_GUID), nullptr);
      EXPECT_EQ(fw.console_utf8(), "");
    } else {
      EXPECT_EQ(fw.table(EVENT_LOG_TABLE_GUID), nullptr);
      EXPECT_EQ(fw.call_count("AllocatePool"), 0u);
      EXPECT_EQ(fw.console_utf8(), malformed_warning);
    }
  }
}

// The largest bounds still pass: SHA-512 digests, a log and a final event
// that end exactly at their area's limit are all copied and counted.
TEST(event_log_rows, entries_at_the_bounds_are_kept) {
  const std::vector<std::pair<uint16_t, uint16_t>> sha512 = {{13, 64}};
  constexpr size_t area = 16u << 20;
  // Each event, with one 64-byte digest, is 12 + 66 + 4 bytes and its data.
  bytes log;
  header_event(log, sha512);
  const size_t last = log.size();
  agile_event(log, 5, sha512, 0);
  set32(log, event_size_field(last, 66), uint32_t(area - last - 82));
  log.resize(area, 0x77);
  bytes events;
  agile_event(events, 5, sha512, 0);
  bytes finals = final_table(1, events);
  set32(finals, event_size_field(16, 66), uint32_t(area - 16 - 82));
  finals.resize(area, 0x77);

  test::row_firmware rf;
  auto tpm = simfw::install_tcg2(rf.fw);
  tpm->log_location = address(log);
  tpm->log_last_entry = address(log, last);
  rf.fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());
  efi_publish_tpm_event_log();
  const auto *t = static_cast<const uint8_t *>(rf.fw.table(EVENT_LOG_TABLE_GUID));
  ASSERT_NE(t, nullptr);
  uint32_t size, final_size;
  std::memcpy(&size, t, 4);
  std::memcpy(&final_size, t + 4, 4);
  EXPECT_EQ(size, area);
  EXPECT_EQ(final_size, area - 16);
  EXPECT_EQ(std::memcmp(t + 9, log.data(), area), 0);
  EXPECT_EQ(rf.fw.console_utf8(), "");
}

// No TPM has more than a few banks: a header algorithm table of more than 32
// algorithms is refused even when the event holds it.
TEST(event_log_rows, header_algorithm_table_length) {
  for (const uint32_t count : {32u, 33u}) {
    SCOPED_TRACE(count);
    std::vector<std::pair<uint16_t, uint16_t>> banks;
    for (uint32_t i = 0; i < count; ++i) banks.push_back({uint16_t(0x100 + i), 1});
    bytes log;
    header_event(log, banks);
    const size_t last = log.size();
    agile_event(log, 5, banks, 4);
    test::row_firmware rf;
    auto tpm = simfw::install_tcg2(rf.fw);
    tpm->log_location = address(log);
    tpm->log_last_entry = address(log, last);
    efi_publish_tpm_event_log();
    const auto *t = static_cast<const uint8_t *>(rf.fw.table(EVENT_LOG_TABLE_GUID));
    if (count == 32) {
      ASSERT_NE(t, nullptr);
      uint32_t size;
      std::memcpy(&size, t, 4);
      EXPECT_EQ(size, log.size());
    } else {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(rf.fw.console_utf8(), malformed_warning);
    }
  }
}

// A TCG 1.2 log has one bound: its last entry's data inside the area.
TEST_F(event_log, tcg_1_2_last_entry_beyond_the_area_is_refused) {
  bytes log;
  pcr_event(log, 0, 8, 0, 0x10);
  const size_t last = log.size();
  pcr_event(log, 4, 13, 8, 0x80);
  set32(log, last + 28, 0xffffffffu);
  auto tpm = simfw::install_tcg2(fw);
  tpm->log_format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
  tpm->log_location = address(log);
  tpm->log_last_entry = address(log, last);
  efi_publish_tpm_event_log();
  expect_nothing_published();
  EXPECT_EQ(fw.call_count("AllocatePool"), 0u);
  EXPECT_EQ(fw.console_utf8(), malformed_warning);
}

}  // namespace
}  // namespace zimg
