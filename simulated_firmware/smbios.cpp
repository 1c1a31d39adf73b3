// Simulated SMBIOS protocol: GetNext walks the records in the order added,
// optionally filtered by type, as the Platform Initialization specification
// describes; Add and Remove edit the list; UpdateString is not offered.
#include "smbios.h"

#include <algorithm>

namespace simfw {

namespace {

// The cast holds only while table stays the first member of smbios_sim, so that the protocol
// pointer and the struct share one address.
smbios_sim &sim_of(EFI_SMBIOS_PROTOCOL *self) { return *reinterpret_cast<smbios_sim *>(self); }

uint16_t handle_of(const std::vector<uint8_t> &record) {
  return uint16_t(record[2] | record[3] << 8);
}

// Formatted area plus string set, up to and including the set's closing NUL.
size_t record_size(const uint8_t *record) {
  size_t at = record[1];
  while (!(record[at] == 0 && record[at + 1] == 0)) ++at;
  return at + 2;
}

EFI_STATUS EFIAPI smbios_add(EFI_SMBIOS_PROTOCOL *self, EFI_HANDLE, EFI_SMBIOS_HANDLE *handle,
                             EFI_SMBIOS_TABLE_HEADER *record) {
  // A status from enter goes back before the arguments are checked or the list is touched.
  if (auto s = current().enter("Smbios.Add")) return *s;
  if (self == nullptr || handle == nullptr || record == nullptr) return EFI_INVALID_PARAMETER;
  const auto *bytes = reinterpret_cast<const uint8_t *>(record);
  std::vector<uint8_t> copy(bytes, bytes + record_size(bytes));
  // The reserved value asks for a handle to be chosen; it becomes 0, which smbios_sim::add
  // replaces. The handle bytes in the caller's own record are ignored.
  copy[2] = uint8_t(*handle == SMBIOS_HANDLE_PI_RESERVED ? 0 : *handle);
  copy[3] = uint8_t(*handle == SMBIOS_HANDLE_PI_RESERVED ? 0 : *handle >> 8);
  const uint8_t *stored = sim_of(self).add(std::move(copy));
  *handle = uint16_t(stored[2] | stored[3] << 8);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI smbios_update_string(EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE *, UINTN *,
                                       CHAR8 *) {
  if (auto s = current().enter("Smbios.UpdateString")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI smbios_remove(EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE handle) {
  if (auto s = current().enter("Smbios.Remove")) return *s;
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  auto &records = sim_of(self).records;
  for (auto it = records.begin(); it != records.end(); ++it)
    if (handle_of(*it) == handle) {
      records.erase(it);
      return EFI_SUCCESS;
    }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI smbios_get_next(EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle,
                                  EFI_SMBIOS_TYPE *type, EFI_SMBIOS_TABLE_HEADER **record,
                                  EFI_HANDLE *producer) {
  if (auto s = current().enter("Smbios.GetNext")) return *s;
  if (self == nullptr || handle == nullptr || record == nullptr) return EFI_INVALID_PARAMETER;
  auto &records = sim_of(self).records;
  size_t from = 0;
  // The reserved handle starts the walk at the first record; another handle resumes just after the
  // record that carries it. If that record has been removed, the walk ends here with *handle
  // unchanged.
  if (*handle != SMBIOS_HANDLE_PI_RESERVED) {
    while (from < records.size() && handle_of(records[from]) != *handle) ++from;
    if (from == records.size()) return EFI_NOT_FOUND;
    ++from;
  }
  for (size_t i = from; i < records.size(); ++i) {
    if (type != nullptr && records[i][0] != *type) continue;
    *handle = handle_of(records[i]);
    *record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(records[i].data());
    if (producer != nullptr) *producer = nullptr;
    return EFI_SUCCESS;
  }
  *handle = SMBIOS_HANDLE_PI_RESERVED;
  return EFI_NOT_FOUND;
}

}  // namespace

const uint8_t *smbios_sim::add(std::vector<uint8_t> record) {
  if (handle_of(record) == 0) {
    uint16_t next = 1;
    // One above the highest handle in use, so gaps aren't filled: with 1 and 5 present the new
    // record gets 6.
    for (const auto &r : records) next = std::max<uint16_t>(next, uint16_t(handle_of(r) + 1));
    record[2] = uint8_t(next);
    record[3] = uint8_t(next >> 8);
  }
  records.push_back(std::move(record));
  // The address is that of the record's own heap buffer, which stays put when records grows and
  // moves its elements.
  return records.back().data();
}

std::vector<uint8_t> smbios_record(uint8_t type, const std::vector<uint8_t> &fields,
                                   const std::vector<std::string> &strings) {
  // Sized first and filled: GCC 12 takes an insert behind a four-byte list for
  // a write past its end (-Warray-bounds).
  std::vector<uint8_t> record(4 + fields.size());
  record[0] = type;
  // Length is a single byte, so fields may hold at most 251 bytes. Bytes 2 and 3 stay 0, which
  // lets add assign the handle.
  record[1] = uint8_t(4 + fields.size());
  std::copy(fields.begin(), fields.end(), record.begin() + 4);
  for (const std::string &s : strings) {
    record.insert(record.end(), s.begin(), s.end());
    record.push_back(0);
  }
  if (strings.empty()) record.push_back(0);
  record.push_back(0);
  return record;
}

std::shared_ptr<smbios_sim> install_smbios(firmware &fw) {
  auto sim = std::make_shared<smbios_sim>();
  sim->table = {smbios_add, smbios_update_string, smbios_remove, smbios_get_next, 3, 0};
  EFI_HANDLE handle = fw.new_handle();
  fw.install_protocol(handle, EFI_SMBIOS_PROTOCOL_GUID, &sim->table);
  // The protocol was installed as a raw pointer into sim, so sim must outlive its use even if the
  // caller drops the returned pointer.
  fw.keep(sim);
  return sim;
}

}  // namespace simfw
