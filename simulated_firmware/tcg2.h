// Simulated TCG2 and CC measurement protocols for host unit tests. Each keeps
// the events it was asked to measure: the flags, the bytes hashed and the
// event record exactly as handed over.
//
//   auto tpm = simfw::install_tcg2(fw);
//   ... code under test measures something ...
//   ASSERT_EQ(tpm->events.size(), 1u);
//   EXPECT_EQ(tpm->events[0].record.size(), 52u);
//   fw.fail("Tcg2.HashLogExtendEvent", 1, EFI_DEVICE_ERROR);
//   tpm->log_location = first; tpm->log_last_entry = last;    // GetEventLog(log_format)
//   tpm->other_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2] = {first, last};
//
// Member names for calls() and fail(): "Tcg2.GetCapability", "Tcg2.GetEventLog",
// "Tcg2.HashLogExtendEvent", "Tcg2.SubmitCommand", "Tcg2.GetActivePcrBanks",
// "Tcg2.SetActivePcrBanks", "Tcg2.GetResultOfSetActivePcrBanks";
// "CcMeasurement.GetCapability", "CcMeasurement.GetEventLog",
// "CcMeasurement.HashLogExtendEvent", "CcMeasurement.MapPcrToMrIndex".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "efi/cc_measurement.h"
#include "efi/tcg2.h"
#include "simfw.h"

namespace simfw {

struct measured_event {
  uint64_t flags;
  std::vector<uint8_t> data;    // the bytes hashed (DataToHash, DataToHashLen)
  std::vector<uint8_t> record;  // the event record, Size bytes
  // Whether the record was, at the call, an EfiLoaderData pool block of
  // exactly Size bytes held by the caller.
  bool record_in_loader_pool;
};

// One GetEventLog answer.
struct event_log_answer {
  EFI_PHYSICAL_ADDRESS location = 0;
  EFI_PHYSICAL_ADDRESS last_entry = 0;
  bool truncated = false;
};

struct tcg2_sim {
  EFI_TCG2_PROTOCOL table;  // first: the interface pointer is the struct's address
  std::vector<measured_event> events;
  EFI_TCG2_BOOT_SERVICE_CAPABILITY capability;  // GetCapability copies min(Size, 36) bytes
  // GetEventLog answers for this format with these values; other formats and
  // an unset location give EFI_INVALID_PARAMETER.
  EFI_TCG2_EVENT_LOG_FORMAT log_format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  std::optional<EFI_PHYSICAL_ADDRESS> log_location;
  EFI_PHYSICAL_ADDRESS log_last_entry = 0;
  bool log_truncated = false;
  // Answers for further formats (besides log_format), e.g. a TCG 1.2 log
  // next to an agile one.
  std::map<EFI_TCG2_EVENT_LOG_FORMAT, event_log_answer> other_logs;
  uint32_t active_pcr_banks = EFI_TCG2_BOOT_HASH_ALG_SHA256;
};

struct cc_measurement_sim {
  EFI_CC_MEASUREMENT_PROTOCOL table;  // first
  std::vector<measured_event> events;
  EFI_CC_BOOT_SERVICE_CAPABILITY capability;
  EFI_CC_EVENT_LOG_FORMAT log_format = EFI_CC_EVENT_LOG_FORMAT_TCG_2;
  std::optional<EFI_PHYSICAL_ADDRESS> log_location;
  EFI_PHYSICAL_ADDRESS log_last_entry = 0;
  bool log_truncated = false;
};

// The measurement-register index MapPcrToMrIndex gives for a PCR, as on a
// TDX guest (PCR 0 -> 0, 1 and 7 -> 1, 2 to 6 -> 2, 8 to 15 -> 3), or none.
std::optional<uint32_t> cc_mr_index_for_pcr(uint32_t pcr);

// Install the protocol on a new handle; the firmware keeps the simulation alive.
std::shared_ptr<tcg2_sim> install_tcg2(firmware &fw);
std::shared_ptr<cc_measurement_sim> install_cc_measurement(firmware &fw);

// The fields of a recorded TCG2/CC event record (little-endian, packed).
struct event_record_fields {
  uint32_t size, header_size;
  uint16_t header_version;
  uint32_t index, event_type;
  std::vector<uint8_t> event_data;  // everything after the 18-byte prefix
};
event_record_fields parse_event_record(const std::vector<uint8_t> &record);

}  // namespace simfw
