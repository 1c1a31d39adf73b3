// The firmware's seed sources as it answers for them: the RNG protocol (its
// lookup and GetRNG's answers), the "RandomSeed" variable (the size probe,
// the read and the deletion, each answered as the input says) and a seed
// table an earlier loader left, gathered into the seed table for the kernel;
// then the random bytes for "kaslr-seed".
//
// Input:
//   u8   set-up: bits 0-1 the RNG: none; there; there without the raw
//        algorithm; found with a null interface; bit 2 an earlier loader's
//        seed table; bit 3 the system table's ConfigurationTable null while
//        its count says otherwise; bit 4 "RandomSeed" is in the variable
//        store (24 bytes); bit 5 AllocatePool fails; bit 6
//        InstallConfigurationTable fails
//   u8   GetRNG: bits 0-1 the first call's status, bits 2-3 the second's
//        (as the protocol answers, EFI_DEVICE_ERROR, EFI_UNSUPPORTED,
//        EFI_NOT_READY)
//   u8   the deletion (SetVariable): bits 0-1 its status (as the store
//        answers, EFI_DEVICE_ERROR, EFI_WRITE_PROTECTED, EFI_NOT_FOUND)
//   then the probe's and the read's answers, each
//     u8   bits 0-2 the status (value 0: the store answers; then
//          EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_NOT_FOUND,
//          EFI_DEVICE_ERROR, EFI_SECURITY_VIOLATION, EFI_INVALID_PARAMETER,
//          EFI_NOT_READY); bits 3-4 the size written back: the caller's, a
//          u8, a u32 or a u64 (it follows)
//     ...  the size
//     A scripted answer writes min(size, room) bytes of the variable when
//     given a buffer, whatever its status.
//   u32  the earlier table's length
//
// Besides the harness's checks: success is returned exactly when a new seed
// table was installed, and it holds, in order, the RNG's bytes, the
// variable's bytes when they were read and the variable deleted, and the
// earlier table's bytes when its length is trusted; the earlier table is
// kept intact unless it was taken over; the variable is deleted only after
// a successful read into room of the system's block; every block handed
// back to the firmware has been wiped.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "efi/rng.h"
#include "efi/variables.h"
#include "harness.h"
#include "rng.h"
#include "services/services.h"
#include "zimg/records.h"

namespace {

constexpr char16_t seed_variable[] = u"RandomSeed";
constexpr uint32_t trusted_previous = 512;
constexpr size_t stored_variable = 24;

constexpr EFI_STATUS rng_statuses[] = {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_UNSUPPORTED,
                                       EFI_NOT_READY};
constexpr EFI_STATUS delete_statuses[] = {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_WRITE_PROTECTED,
                                          EFI_NOT_FOUND};
constexpr EFI_STATUS variable_statuses[] = {
    EFI_SUCCESS,      EFI_BUFFER_TOO_SMALL,   EFI_SUCCESS,           EFI_NOT_FOUND,
    EFI_DEVICE_ERROR, EFI_SECURITY_VIOLATION, EFI_INVALID_PARAMETER, EFI_NOT_READY};

std::vector<uint8_t> pattern(uint8_t first, size_t count) {
  std::vector<uint8_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = uint8_t(first + i);
  return out;
}

struct variable_answer {
  bool scripted = false;  // else the store answers
  EFI_STATUS status = EFI_SUCCESS;
  std::optional<uint64_t> size;  // unset: *DataSize left as the caller gave it
};

struct variable_read {
  EFI_STATUS status;
  uint64_t room;  // *DataSize on entry
  uint64_t size;  // *DataSize on return
  uint64_t data;  // the buffer
  std::vector<uint8_t> written;
};

// The variable services as the input answers them, and what they were asked.
struct observed {
  simfw::firmware *fw = nullptr;
  variable_answer answers[2];
  size_t asked = 0;
  std::vector<variable_read> reads;
  std::vector<std::pair<uint32_t, uint64_t>> deletions;  // attributes, data size
  std::vector<EFI_STATUS> deletion_statuses;
  decltype(EFI_RUNTIME_SERVICES::GetVariable) get_variable = nullptr;
  decltype(EFI_RUNTIME_SERVICES::SetVariable) set_variable = nullptr;
  decltype(EFI_BOOT_SERVICES::FreePool) free_pool = nullptr;
  uint64_t previous = 0;
  std::vector<std::string> wiping;  // what was freed unwiped
  bool previous_freed = false;
} seen;

bool is_seed_variable(const CHAR16 *name, const EFI_GUID *vendor) {
  return name != nullptr && vendor != nullptr &&
         std::u16string_view(reinterpret_cast<const char16_t *>(name)) == seed_variable &&
         *vendor == zimg::SEED_TABLE_GUID;
}

EFI_STATUS EFIAPI answered_get_variable(const CHAR16 *name, const EFI_GUID *vendor,
                                        UINT32 *attributes, UINTN *data_size, void *data) {
  if (!is_seed_variable(name, vendor) || data_size == nullptr)
    return seen.get_variable(name, vendor, attributes, data_size, data);
  const uint64_t room = *data_size;
  const variable_answer answer = seen.asked < 2 ? seen.answers[seen.asked] : variable_answer{};
  ++seen.asked;
  EFI_STATUS status;
  std::vector<uint8_t> written;
  if (!answer.scripted) {
    status = seen.get_variable(name, vendor, attributes, data_size, data);
    if (status == EFI_SUCCESS && data != nullptr)
      written.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + *data_size);
  } else {
    if (auto injected = seen.fw->enter("GetVariable")) return *injected;
    status = answer.status;
    const uint64_t size = answer.size.value_or(room);
    if (data != nullptr) {
      written = pattern(0x40, std::min(size, room));
      if (!written.empty()) std::memcpy(data, written.data(), written.size());
    }
    *data_size = size;
  }
  seen.reads.push_back({status, room, *data_size, reinterpret_cast<uint64_t>(data), written});
  return status;
}

EFI_STATUS EFIAPI watched_set_variable(const CHAR16 *name, const EFI_GUID *vendor,
                                       UINT32 attributes, UINTN data_size, const void *data) {
  const EFI_STATUS status = seen.set_variable(name, vendor, attributes, data_size, data);
  if (is_seed_variable(name, vendor)) {
    seen.deletions.emplace_back(attributes, data_size);
    seen.deletion_statuses.push_back(status);
  }
  return status;
}

// Seed material handed back to the firmware must be gone first.
EFI_STATUS EFIAPI watched_free_pool(void *buffer) {
  const auto address = reinterpret_cast<uint64_t>(buffer);
  for (const auto &a : seen.fw->outstanding()) {
    if (!a.pool || a.address != address) continue;
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    // The earlier table keeps its length field.
    const size_t from = address == seen.previous ? 4 : 0;
    if (!std::all_of(bytes + from, bytes + a.size, [](uint8_t b) { return b == 0; }))
      seen.wiping.push_back(address == seen.previous ? "the earlier seed table"
                                                     : "a block of the system's");
  }
  if (address == seen.previous) seen.previous_freed = true;
  return seen.free_pool(buffer);
}

variable_answer read_answer(fuzz::input &in) {
  const uint8_t form = in.u8();
  variable_answer a;
  a.scripted = (form & 7) != 0;
  a.status = variable_statuses[form & 7];
  switch ((form >> 3) & 3) {
    case 1: a.size = in.u8(); break;
    case 2: a.size = in.u32(); break;
    case 3: a.size = in.u64(); break;
    default: break;
  }
  return a;
}

bool inside_block(const simfw::firmware &fw, uint64_t address, uint64_t size) {
  for (const auto &a : fw.outstanding())
    if (a.pool && address >= a.address && size <= a.size && address - a.address <= a.size - size)
      return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in(data, size);
  const uint8_t setup = in.u8();
  const uint8_t rng_faults = in.u8();
  const uint8_t deletion = in.u8();
  seen = {};
  seen.answers[0] = read_answer(in);
  seen.answers[1] = read_answer(in);
  const uint32_t previous_length = in.u32();

  fuzz::session s;
  seen.fw = &s.fw;
  std::shared_ptr<simfw::rng_sim> rng;
  switch (setup & 3) {
    case 1: rng = simfw::install_rng(s.fw); break;
    case 2:
      rng = simfw::install_rng(s.fw);
      rng->raw_supported = false;
      break;
    case 3: s.fw.install_protocol(s.fw.new_handle(), EFI_RNG_PROTOCOL_GUID, nullptr); break;
    default: break;
  }
  if (rng_faults & 3) s.fw.fail("Rng.GetRNG", 1, rng_statuses[rng_faults & 3]);
  if ((rng_faults >> 2) & 3) s.fw.fail("Rng.GetRNG", 2, rng_statuses[(rng_faults >> 2) & 3]);
  if (deletion & 3) s.fw.fail("SetVariable", 1, delete_statuses[deletion & 3]);
  if (setup & 16)
    s.fw.set_variable(
        seed_variable, zimg::SEED_TABLE_GUID,
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
        pattern(0x60, stored_variable));

  // An earlier loader's table: a pool block holding what its length claims,
  // when that is a length the system may trust.
  zimg::seed_table *previous = nullptr;
  std::vector<uint8_t> previous_bytes;
  if (setup & 4) {
    const uint32_t stored = previous_length <= trusted_previous ? previous_length : 16;
    void *block = nullptr;
    if (s.fw.allocate_pool(EfiACPIReclaimMemory, 4 + stored, &block) != EFI_SUCCESS)
      fuzz::fail("no room for the earlier seed table");
    previous = static_cast<zimg::seed_table *>(block);
    previous->length = previous_length;
    const std::vector<uint8_t> bits = pattern(0x10, stored);
    if (stored != 0) std::memcpy(previous->bits, bits.data(), stored);
    previous_bytes.assign(static_cast<uint8_t *>(block),
                          static_cast<uint8_t *>(block) + 4 + stored);
    s.fw.install_table(zimg::SEED_TABLE_GUID, previous);
    seen.previous = reinterpret_cast<uint64_t>(previous);
  }
  if (setup & 32) s.fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  if (setup & 64) s.fw.fail("InstallConfigurationTable", 1, EFI_DEVICE_ERROR);

  EFI_RUNTIME_SERVICES *rs = s.fw.runtime_services();
  EFI_BOOT_SERVICES *bs = s.fw.boot_services();
  seen.get_variable = rs->GetVariable;
  seen.set_variable = rs->SetVariable;
  seen.free_pool = bs->FreePool;
  rs->GetVariable = answered_get_variable;
  rs->SetVariable = watched_set_variable;
  bs->FreePool = watched_free_pool;
  if (setup & 8)
    s.fw.null_configuration_table(std::max<uint64_t>(1, s.fw.system_table()->NumberOfTableEntries));

  const EFI_STATUS status = zimg::efi_publish_random_seed();
  fuzz::expect_no_misuse(s.fw);
  for (const std::string &what : seen.wiping) fuzz::fail(what + " was freed with seed bytes in it");

  // What the record must hold: every source that delivered, in order.
  std::vector<uint8_t> expected;
  if (rng) expected = rng->handed_out;
  if (expected.size() != 0 && expected.size() != 32)
    fuzz::fail("the RNG was asked for other than 32 bytes");
  if (seen.deletions.size() > 1) fuzz::fail("the variable was deleted twice");
  if (!seen.deletions.empty()) {
    // The probe, then the read it follows.
    if (seen.reads.size() < 2 || seen.reads[1].status != EFI_SUCCESS)
      fuzz::fail("the variable was deleted without a successful read");
    if (seen.deletions[0] != std::pair<uint32_t, uint64_t>{0, 0})
      fuzz::fail("the deletion was not a deletion");
  }
  for (size_t i = 1; i < seen.reads.size(); ++i)
    if (seen.reads[i].data == 0 || seen.reads[i].room == 0)
      fuzz::fail("the variable was read into no room");
  if (!seen.deletions.empty() && seen.deletion_statuses[0] == EFI_SUCCESS) {
    const variable_read &read = seen.reads[1];
    if (read.size <= read.room)
      expected.insert(expected.end(), read.written.begin(), read.written.end());
  }
  // A table array the system cannot read hides the earlier table.
  const bool previous_seen = previous != nullptr && (setup & 8) == 0;
  const uint32_t trusted =
      previous_seen && previous_length <= trusted_previous ? previous_length : 0;

  void *table = s.fw.table(zimg::SEED_TABLE_GUID);
  const bool installed = table != nullptr && table != previous;
  if ((status == EFI_SUCCESS) != installed)
    fuzz::fail(installed ? "a new seed table was installed, yet the result is a failure"
                         : "success was returned without a new seed table");
  std::vector<uint64_t> kept;
  if (installed) {
    kept.push_back(reinterpret_cast<uint64_t>(table));
    if (expected.empty()) fuzz::fail("a seed table was installed with no seed obtained");
    if (trusted != 0) {
      const std::vector<uint8_t> bits = pattern(0x10, trusted);
      expected.insert(expected.end(), bits.begin(), bits.end());
    }
    const auto *record = static_cast<const zimg::seed_table *>(table);
    if (!inside_block(s.fw, reinterpret_cast<uint64_t>(table), 4 + uint64_t(record->length)))
      fuzz::fail("the seed table claims more bytes than its block holds");
    if (std::vector<uint8_t>(record->bits, record->bits + record->length) != expected)
      fuzz::fail("the seed table does not hold the seed obtained, in order");
    if (trusted != 0 && !seen.previous_freed)
      fuzz::fail("the earlier seed table was taken over but not released");
  }
  if (previous != nullptr && !(installed && trusted != 0)) {
    if (seen.previous_freed)
      fuzz::fail("the earlier seed table was released without being taken over");
    if (!installed && table != previous) fuzz::fail("the earlier seed table was withdrawn");
    if (std::memcmp(previous, previous_bytes.data(), previous_bytes.size()) != 0)
      fuzz::fail("the earlier seed table was changed");
    kept.push_back(reinterpret_cast<uint64_t>(previous));
  }
  fuzz::expect_held_only(s.fw, kept);

  // The random bytes of "kaslr-seed", from what is left of the RNG's answers.
  const size_t before = rng ? rng->handed_out.size() : 0;
  uint8_t bytes[8] = {};
  if (zimg::efi_get_random_bytes(sizeof bytes, bytes) == EFI_SUCCESS) {
    if (!rng || rng->handed_out.size() != before + sizeof bytes ||
        !std::equal(bytes, bytes + sizeof bytes, rng->handed_out.begin() + before))
      fuzz::fail("random bytes of success are not the RNG's");
  }
  fuzz::expect_held_only(s.fw, kept);
  fuzz::expect_no_misuse(s.fw);
  return 0;
}
