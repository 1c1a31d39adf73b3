// Simulated TCG2 and CC measurement protocols: they check an event record the
// way the firmware does, keep it and the bytes it covers, and extend nothing.
#include "tcg2.h"

#include <cstring>

namespace simfw {

namespace {

// Stands in for two firmware measurement interfaces by filling a table of function pointers inside
// a simulation object and installing that table on a new handle. A call comes in through the
// table, first asks the current firmware object for a planned failure (enter), then checks its
// pointers and casts the interface pointer back to the simulation whose state it reads or extends.
// Both event calls meet in take_event, which appends copies to the simulation's events;
// parse_event_record decodes such a copy for a test. Nothing is hashed, so logs and bank masks are
// answered from fields that hold defaults until the test sets them.
constexpr uint32_t last_pcr = 23;

// Built from single bytes because the fields at offsets 10 and 14 of a record are not 4-byte
// aligned. Widening before the shift keeps p[3] << 24 out of signed overflow. Bytes 34 12 00 00
// give 0x1234.
uint32_t load32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Needs an exact match of start address and size: a record inside a larger block, or in a block
// with spare bytes, gives false. The answer is only stored with the event; take_event accepts the
// record either way.
bool in_loader_pool(firmware &fw, const void *record, uint32_t size) {
  for (const allocation &a : fw.outstanding(EfiLoaderData))
    if (a.pool && a.address == reinterpret_cast<uint64_t>(record) && a.size == size) return true;
  return false;
}

// Common checks of HashLogExtendEvent; `index_limit` bounds the PCR or MR index.
EFI_STATUS take_event(std::vector<measured_event> &events, uint64_t flags,
                      EFI_PHYSICAL_ADDRESS data, uint64_t data_size, const void *event,
                      uint64_t known_flags, uint32_t index_limit) {
  // A zero data address is accepted when the length is zero too, so an event may cover no bytes.
  if (event == nullptr || (data == 0 && data_size != 0)) return EFI_INVALID_PARAMETER;
  if (flags & ~known_flags) return EFI_INVALID_PARAMETER;
  const auto *bytes = static_cast<const uint8_t *>(event);
  // Counts the whole record: this field, the header and the event data behind it.
  const uint32_t size = load32(bytes);
  const uint32_t header_size = load32(bytes + 4);
  const uint16_t version = uint16_t(bytes[8] | bytes[9] << 8);
  const uint32_t index = load32(bytes + 10);
  // The lower bound on size keeps the fixed 18-byte prefix inside the copy made below: 17 is
  // refused, 18 is a record with no event data. The index limit is inclusive, so with last_pcr 23
  // passes and 24 does not.
  if (header_size != sizeof(EFI_TCG2_EVENT_HEADER) || version != EFI_TCG2_EVENT_HEADER_VERSION ||
      size < sizeof(EFI_TCG2_EVENT) || index > index_limit)
    return EFI_INVALID_PARAMETER;
  measured_event taken;
  taken.flags = flags;
  const auto *source = reinterpret_cast<const uint8_t *>(data);
  // Copied, because the caller may free or reuse its buffers once the call returns.
  if (data_size != 0) taken.data.assign(source, source + data_size);
  taken.record.assign(bytes, bytes + size);
  // Must be asked during the call: once the caller frees the record, it is no longer an
  // outstanding allocation.
  taken.record_in_loader_pool = in_loader_pool(current(), event, size);
  // Reached only after every check, so a refused call leaves no trace in events.
  events.push_back(std::move(taken));
  return EFI_SUCCESS;
}

// Works because `table` is the first member of both simulation structs; a field placed before it
// would make the handlers read wrong memory. The caller names Sim and nothing checks that it fits
// the table, and null has to be ruled out first.
template <typename Sim, typename Table>
Sim &sim_of(Table *self) {
  return *reinterpret_cast<Sim *>(self);
}

// ---- TCG2 ----

EFI_STATUS EFIAPI tcg2_get_capability(EFI_TCG2_PROTOCOL *self,
                                      EFI_TCG2_BOOT_SERVICE_CAPABILITY *capability) {
  // Runs before the argument checks, here and in the other handlers, so a planned failure wins
  // over EFI_INVALID_PARAMETER.
  if (auto s = current().enter("Tcg2.GetCapability")) return *s;
  if (self == nullptr || capability == nullptr) return EFI_INVALID_PARAMETER;
  const auto &sim = sim_of<tcg2_sim>(self);
  // Read before the copies below, which overwrite the caller's Size.
  const size_t size = capability->Size;
  // A caller structure smaller than the current one gets only the fields it has room for.
  if (size < sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY)) {
    std::memcpy(capability, &sim.capability, size);
    // The copy has just put the full structure's size here; this restores the number of bytes
    // really filled. A caller passing 12 gets 12 bytes back and Size 12.
    capability->Size = uint8_t(size);
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(capability, &sim.capability, sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                     EFI_PHYSICAL_ADDRESS *location,
                                     EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated) {
  if (auto s = current().enter("Tcg2.GetEventLog")) return *s;
  if (self == nullptr || location == nullptr || last_entry == nullptr || truncated == nullptr)
    return EFI_INVALID_PARAMETER;
  const auto &sim = sim_of<tcg2_sim>(self);
  // The map is consulted for another format, and also for log_format itself while log_location is
  // unset. When it has no entry either, the three outputs stay untouched.
  if (format != sim.log_format || !sim.log_location) {
    auto other = sim.other_logs.find(format);
    if (other == sim.other_logs.end()) return EFI_INVALID_PARAMETER;
    *location = other->second.location;
    *last_entry = other->second.last_entry;
    *truncated = other->second.truncated;
    return EFI_SUCCESS;
  }
  *location = *sim.log_location;
  *last_entry = sim.log_last_entry;
  *truncated = sim.log_truncated;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL *self, UINT64 flags,
                                             EFI_PHYSICAL_ADDRESS data, UINT64 data_size,
                                             EFI_TCG2_EVENT *event) {
  if (auto s = current().enter("Tcg2.HashLogExtendEvent")) return *s;
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return take_event(sim_of<tcg2_sim>(self).events, flags, data, data_size, event,
                    EFI_TCG2_EXTEND_ONLY | EFI_TCG2_PE_COFF_IMAGE, last_pcr);
}

EFI_STATUS EFIAPI tcg2_submit_command(EFI_TCG2_PROTOCOL *, UINT32, UINT8 *, UINT32, UINT8 *) {
  if (auto s = current().enter("Tcg2.SubmitCommand")) return *s;
  return EFI_UNSUPPORTED;  // no TPM command set is simulated
}

EFI_STATUS EFIAPI tcg2_get_active_pcr_banks(EFI_TCG2_PROTOCOL *self, UINT32 *banks) {
  if (auto s = current().enter("Tcg2.GetActivePcrBanks")) return *s;
  if (self == nullptr || banks == nullptr) return EFI_INVALID_PARAMETER;
  *banks = sim_of<tcg2_sim>(self).active_pcr_banks;
  return EFI_SUCCESS;
}

// Refuses the change and leaves active_pcr_banks alone, so later queries still give the value the
// test set.
EFI_STATUS EFIAPI tcg2_set_active_pcr_banks(EFI_TCG2_PROTOCOL *, UINT32) {
  if (auto s = current().enter("Tcg2.SetActivePcrBanks")) return *s;
  return EFI_UNSUPPORTED;
}

// Zeros say that no bank change was requested before, in line with tcg2_set_active_pcr_banks
// accepting none.
EFI_STATUS EFIAPI tcg2_get_result_of_set_active_pcr_banks(EFI_TCG2_PROTOCOL *, UINT32 *present,
                                                          UINT32 *response) {
  if (auto s = current().enter("Tcg2.GetResultOfSetActivePcrBanks")) return *s;
  if (present == nullptr || response == nullptr) return EFI_INVALID_PARAMETER;
  *present = 0;
  *response = 0;
  return EFI_SUCCESS;
}

// ---- CC measurement ----

EFI_STATUS EFIAPI cc_get_capability(EFI_CC_MEASUREMENT_PROTOCOL *self,
                                    EFI_CC_BOOT_SERVICE_CAPABILITY *capability) {
  if (auto s = current().enter("CcMeasurement.GetCapability")) return *s;
  if (self == nullptr || capability == nullptr) return EFI_INVALID_PARAMETER;
  const size_t size = capability->Size;
  // Unlike the TCG2 call, this one fills no fields for a short structure. It only reports the size
  // needed, with which the caller can try again.
  if (size < sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY)) {
    capability->Size = uint8_t(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY));
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(capability, &sim_of<cc_measurement_sim>(self).capability,
              sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *self,
                                   EFI_CC_EVENT_LOG_FORMAT format, EFI_PHYSICAL_ADDRESS *location,
                                   EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated) {
  if (auto s = current().enter("CcMeasurement.GetEventLog")) return *s;
  if (self == nullptr || location == nullptr || last_entry == nullptr || truncated == nullptr)
    return EFI_INVALID_PARAMETER;
  const auto &sim = sim_of<cc_measurement_sim>(self);
  if (format != sim.log_format || !sim.log_location) return EFI_INVALID_PARAMETER;
  *location = *sim.log_location;
  *last_entry = sim.log_last_entry;
  *truncated = sim.log_truncated;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT64 flags,
                                           EFI_PHYSICAL_ADDRESS data, UINT64 data_size,
                                           EFI_CC_EVENT *event) {
  if (auto s = current().enter("CcMeasurement.HashLogExtendEvent")) return *s;
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // take_event reads size, header and index at the same offsets for both record types, so one
  // routine serves them. The limit 3 is the highest index cc_mr_index_for_pcr gives.
  return take_event(sim_of<cc_measurement_sim>(self).events, flags, data, data_size, event,
                    EFI_CC_FLAG_EXTEND_ONLY | EFI_CC_FLAG_PE_COFF_IMAGE, 3);
}

EFI_STATUS EFIAPI cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT32 pcr,
                                         EFI_CC_MR_INDEX *mr_index) {
  if (auto s = current().enter("CcMeasurement.MapPcrToMrIndex")) return *s;
  if (self == nullptr || mr_index == nullptr) return EFI_INVALID_PARAMETER;
  // The caller's pointer is written as a whole UINT32: it must be aligned.
  if (reinterpret_cast<uintptr_t>(mr_index) % alignof(EFI_CC_MR_INDEX) != 0)
    return EFI_INVALID_PARAMETER;
  auto index = cc_mr_index_for_pcr(pcr);
  if (!index) return EFI_INVALID_PARAMETER;
  *mr_index = *index;
  return EFI_SUCCESS;
}

}  // namespace

// PCR 16 and above have no register. Since 0 is a valid index, "none" has to be an empty optional,
// which cc_map_pcr_to_mr_index turns into an error.
std::optional<uint32_t> cc_mr_index_for_pcr(uint32_t pcr) {
  if (pcr == 0) return 0;
  if (pcr == 1 || pcr == 7) return 1;
  if (pcr >= 2 && pcr <= 6) return 2;
  if (pcr >= 8 && pcr <= 15) return 3;
  return std::nullopt;
}

std::shared_ptr<tcg2_sim> install_tcg2(firmware &fw) {
  auto sim = std::make_shared<tcg2_sim>();
  // Filled by position: the order must follow the members of EFI_TCG2_PROTOCOL.
  sim->table = {tcg2_get_capability,       tcg2_get_event_log,        tcg2_hash_log_extend_event,
                tcg2_submit_command,       tcg2_get_active_pcr_banks, tcg2_set_active_pcr_banks,
                tcg2_get_result_of_set_active_pcr_banks};
  sim->capability = {};
  sim->capability.Size = sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY);
  sim->capability.StructureVersion = {1, 1};
  sim->capability.ProtocolVersion = {1, 1};
  sim->capability.HashAlgorithmBitmap = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  sim->capability.SupportedEventLogs =
      EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  sim->capability.TPMPresentFlag = 1;
  sim->capability.NumberOfPcrBanks = 1;
  // GetCapability answers from this field, GetActivePcrBanks from active_pcr_banks. A test that
  // changes one must change the other for the two calls to agree.
  sim->capability.ActivePcrBanks = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  EFI_HANDLE handle = fw.new_handle();
  fw.install_protocol(handle, EFI_TCG2_PROTOCOL_GUID, &sim->table);
  // The installed interface is a bare pointer into the simulation, so the object has to survive
  // even when the test drops the returned pointer.
  fw.keep(sim);
  return sim;
}

std::shared_ptr<cc_measurement_sim> install_cc_measurement(firmware &fw) {
  auto sim = std::make_shared<cc_measurement_sim>();
  sim->table = {cc_get_capability, cc_get_event_log, cc_hash_log_extend_event,
                cc_map_pcr_to_mr_index};
  sim->capability = {};
  sim->capability.Size = sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY);
  sim->capability.StructureVersion = {1, 0};
  sim->capability.ProtocolVersion = {1, 0};
  sim->capability.HashAlgorithmBitmap = EFI_TCG2_BOOT_HASH_ALG_SHA384;
  sim->capability.SupportedEventLogs = EFI_CC_EVENT_LOG_FORMAT_TCG_2;
  sim->capability.CcType = {EFI_CC_TYPE_TDX, 0};
  EFI_HANDLE handle = fw.new_handle();
  fw.install_protocol(handle, EFI_CC_MEASUREMENT_PROTOCOL_GUID, &sim->table);
  fw.keep(sim);
  return sim;
}

// A record shorter than the prefix gives all zeros and no data. event_data runs to the end of the
// vector, whatever the size field says: 52 bytes leave 34 after the prefix.
event_record_fields parse_event_record(const std::vector<uint8_t> &record) {
  event_record_fields f{};
  if (record.size() < sizeof(EFI_TCG2_EVENT)) return f;
  const uint8_t *p = record.data();
  f.size = load32(p);
  f.header_size = load32(p + 4);
  f.header_version = uint16_t(p[8] | p[9] << 8);
  f.index = load32(p + 10);
  f.event_type = load32(p + 14);
  f.event_data.assign(record.begin() + sizeof(EFI_TCG2_EVENT), record.end());
  return f;
}

}  // namespace simfw
