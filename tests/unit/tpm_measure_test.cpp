// Measurement of a buffer into PCR 9 through the TCG2 protocol or the CC
// measurement protocol: the event record handed over, the choice between the
// protocols and the failures that only warn.
#include <string>
#include <vector>

#include "fixture.h"
#include "services/services.h"
#include "tcg2.h"

namespace zimg {
namespace {

using test::with_firmware;

// Each test builds a simulated firmware, offers it one, both or neither of the measurement
// protocols, calls efi_tpm_measure_buffer and then checks the status, the logged events, the
// console text and the pool use. Tests that loop over rows or need several set-ups create a
// row_firmware for each, while the others share the fixture's fw. The expected record contents
// come from the two event constants through tagged_data, so the success test compares against
// bytes built independently of the code under test.
enum class tpm_kind { tcg2, cc };

// The index is what the caller passes to efi_tpm_measure_buffer and what a warning prints;
// event_id is what goes into the record.
struct expected_event {
  UINT32 index;
  UINT32 event_id;
  std::string text;  // data with its NUL
};

// The explicit length keeps the terminating NUL: 12 characters plus 1 make 13 here, and 25 plus 1
// make 26 below. Without it the string would stop before the NUL and the record sizes would not
// match.
const expected_event initrd_event{0, 0x8f3b22ec, std::string("Zavro initrd", 13)};
const expected_event options_event{1, 0x8f3b22ed, std::string("LOADED_IMAGE::LoadOptions", 26)};

// Lays out the event data as id, text length and text, both numbers with the low byte first. For
// initrd_event that is ec 22 3b 8f, 0d 00 00 00 and 13 text bytes, 21 in all.
std::vector<uint8_t> tagged_data(const expected_event &e) {
  std::vector<uint8_t> bytes;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
  };
  put32(e.event_id);
  put32(uint32_t(e.text.size()));
  bytes.insert(bytes.end(), e.text.begin(), e.text.end());
  return bytes;
}

// GoogleTest does not allow TEST and TEST_F in one suite, so the tests with their own firmware use
// the name tpm_measure_rows.
class tpm_measure : public with_firmware {};

using test::row_firmware;

TEST(tpm_measure_rows, logs_a_tagged_event_through_either_protocol) {
  struct row {
    tpm_kind kind;
    const expected_event *event;
    // A 4-byte size field, a 14-byte header, 8 bytes of id and length, then the text: 4 + 14 + 8 +
    // 13 = 39, or 52 with 26 bytes of text.
    uint32_t record_size;
    uint32_t index_field;  // PCR 9, or the register the CC protocol maps it to
  };
  const row rows[] = {
      {tpm_kind::tcg2, &initrd_event, 39, 9},
      {tpm_kind::tcg2, &options_event, 52, 9},
      {tpm_kind::cc, &initrd_event, 39, 3},
      {tpm_kind::cc, &options_event, 52, 3},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "cc=" << (r.kind == tpm_kind::cc) << " event "
                                    << r.event->index);
    row_firmware row_fw;
    simfw::firmware &local = row_fw.fw;
    std::vector<simfw::measured_event> *events;
    // Holds the simulated protocol past the branch that creates it, since events points into that
    // object.
    std::shared_ptr<void> keep;
    if (r.kind == tpm_kind::tcg2) {
      auto sim = simfw::install_tcg2(local);
      events = &sim->events;
      keep = sim;
    } else {
      auto sim = simfw::install_cc_measurement(local);
      events = &sim->events;
      keep = sim;
    }
    // Odd length and content: what is hashed is the buffer itself.
    const std::vector<uint8_t> buffer = {'a', 0, 'b', 0, 0xff};
    EXPECT_EQ(efi_tpm_measure_buffer(buffer.data(), buffer.size(), r.event->index), EFI_SUCCESS);

    ASSERT_EQ(events->size(), 1u);
    const simfw::measured_event &e = events->front();
    EXPECT_EQ(e.flags, 0u);
    // A measurement that stopped at the first zero byte would log only 'a' instead of all five
    // bytes.
    EXPECT_EQ(e.data, buffer);
    EXPECT_TRUE(e.record_in_loader_pool);
    const auto f = simfw::parse_event_record(e.record);
    EXPECT_EQ(f.size, r.record_size);
    EXPECT_EQ(e.record.size(), r.record_size);
    EXPECT_EQ(f.header_size, 14u);
    EXPECT_EQ(f.header_version, 1u);
    EXPECT_EQ(f.index, r.index_field);
    EXPECT_EQ(f.event_type, 6u);
    EXPECT_EQ(f.event_data, tagged_data(*r.event));
    EXPECT_EQ(local.console_utf8(), "");
    // The record was in pool memory during the call, so an empty list here shows it was released
    // after a success too.
    EXPECT_TRUE(local.outstanding().empty());
    EXPECT_TRUE(local.errors().empty());
  }
}

TEST_F(tpm_measure, prefers_tcg2_when_both_protocols_exist) {
  auto cc = simfw::install_cc_measurement(fw);
  // Installed second, so taking whichever protocol came first would fail this test.
  auto tcg2 = simfw::install_tcg2(fw);
  const char data[] = "x";
  EXPECT_EQ(efi_tpm_measure_buffer(data, 1, 1), EFI_SUCCESS);
  EXPECT_EQ(tcg2->events.size(), 1u);
  EXPECT_TRUE(cc->events.empty());
  EXPECT_TRUE(fw.calls_of("CcMeasurement.").empty());
}

TEST_F(tpm_measure, without_a_protocol_does_nothing_silently) {
  const char data[] = "x";
  EXPECT_EQ(efi_tpm_measure_buffer(data, 1, 0), EFI_UNSUPPORTED);
  // The protocol lookup has to come before the record is allocated.
  EXPECT_EQ(fw.call_count("AllocatePool"), 0u);
  EXPECT_EQ(fw.console_utf8(), "");
}

// A protocol handed out with success but a null interface is not there.
TEST(tpm_measure_rows, null_interfaces_count_as_missing) {
  const char data[] = "x";
  {
    row_firmware rf;
    rf.fw.install_protocol(rf.fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, nullptr);
    EXPECT_EQ(efi_tpm_measure_buffer(data, 1, 1), EFI_UNSUPPORTED);
    // Added to the same firmware, so now both lookups succeed and both give null.
    rf.fw.install_protocol(rf.fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr);
    EXPECT_EQ(efi_tpm_measure_buffer(data, 1, 1), EFI_UNSUPPORTED);
    EXPECT_EQ(rf.fw.call_count("AllocatePool"), 0u);
  }
  // The CC protocol is asked when the TCG2 interface is null.
  row_firmware rf;
  rf.fw.install_protocol(rf.fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, nullptr);
  auto cc = simfw::install_cc_measurement(rf.fw);
  EXPECT_EQ(efi_tpm_measure_buffer(data, 1, 1), EFI_SUCCESS);
  EXPECT_EQ(cc->events.size(), 1u);
  EXPECT_EQ(rf.fw.console_utf8(), "");
}

TEST(tpm_measure_rows, failures_warn_with_the_event_index_and_release_the_record) {
  struct row {
    tpm_kind kind;
    const char *service;
    UINT32 event_index;
    EFI_STATUS status;
    bool protocol_called;  // HashLogExtendEvent reached
  };
  const row rows[] = {
      {tpm_kind::tcg2, "Tcg2.HashLogExtendEvent", 1, EFI_DEVICE_ERROR, true},
      {tpm_kind::tcg2, "Tcg2.HashLogExtendEvent", 0, EFI_VOLUME_FULL, true},
      {tpm_kind::tcg2, "AllocatePool", 1, EFI_OUT_OF_RESOURCES, false},
      {tpm_kind::cc, "CcMeasurement.MapPcrToMrIndex", 0, EFI_INVALID_PARAMETER, false},
      {tpm_kind::cc, "AllocatePool", 0, EFI_OUT_OF_RESOURCES, false},
      {tpm_kind::cc, "CcMeasurement.HashLogExtendEvent", 1, EFI_DEVICE_ERROR, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.service);
    row_firmware row_fw;
    simfw::firmware &local = row_fw.fw;
    std::shared_ptr<void> keep;
    if (r.kind == tpm_kind::tcg2)
      keep = simfw::install_tcg2(local);
    else
      keep = simfw::install_cc_measurement(local);
    // Fails just the first call of the named service, which is enough because one measurement is
    // made per row.
    local.fail(r.service, 1, r.status);
    const char data[] = "abc";
    EXPECT_EQ(efi_tpm_measure_buffer(data, 3, r.event_index), r.status);
    char hex[32];
    // The cast makes the argument fit %llx whatever the width of EFI_STATUS; 16 digits and the NUL
    // fit easily in the buffer.
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(r.status));
    EXPECT_EQ(local.console_utf8(), "EFI stub: WARNING: Failed to measure data for event " +
                                        std::to_string(r.event_index) + ": 0x" + hex + "\r\n");
    const char *hash = r.kind == tpm_kind::tcg2 ? "Tcg2.HashLogExtendEvent"
                                                : "CcMeasurement.HashLogExtendEvent";
    // When the mapping or the allocation fails, the measurement must stop before the protocol is
    // handed a record.
    EXPECT_EQ(local.call_count(hash), r.protocol_called ? 1u : 0u);
    // Matters most in the rows where HashLogExtendEvent fails, as the record already exists by
    // then.
    EXPECT_TRUE(local.outstanding().empty());
  }
}

TEST_F(tpm_measure, rejects_an_event_index_it_has_no_description_for) {
  auto tcg2 = simfw::install_tcg2(fw);
  const char data[] = "x";
  // Index 2 is the first past the known 0 and 1. With TCG2 present, the error cannot come from a
  // missing protocol.
  EXPECT_EQ(efi_tpm_measure_buffer(data, 1, 2), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(tcg2->events.empty());
  EXPECT_EQ(fw.call_count("AllocatePool"), 0u);
}

}  // namespace
}  // namespace zimg
