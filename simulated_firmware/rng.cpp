// Simulated RNG protocol: a default algorithm and, unless switched off, the
// RAW one; every delivered byte is one more than the last.
#include "rng.h"

namespace simfw {

namespace {

// Serves the two RNG protocol members from an rng_sim whose first member is the protocol table, so
// the `self` pointer converts straight back to the simulation. Each member passes through enter()
// before it looks at its arguments, so even a malformed call reaches the log and can be given an
// injected status. install_rng builds the simulation and ties its lifetime to the firmware;
// rng_bytes produces the sequence a test compares against.
rng_sim &sim_of(EFI_RNG_PROTOCOL *self) { return *reinterpret_cast<rng_sim *>(self); }

EFI_STATUS EFIAPI rng_get_info(EFI_RNG_PROTOCOL *self, UINTN *list_size, EFI_RNG_ALGORITHM *list) {
  if (auto s = current().enter("Rng.GetInfo")) return *s;
  if (self == nullptr || list_size == nullptr) return EFI_INVALID_PARAMETER;
  const rng_sim &sim = sim_of(self);
  std::vector<EFI_RNG_ALGORITHM> algorithms = {EFI_RNG_ALGORITHM_SP800_90_CTR_256_GUID};
  if (sim.raw_supported) algorithms.push_back(EFI_RNG_ALGORITHM_RAW);
  const uint64_t needed = algorithms.size() * sizeof(EFI_RNG_ALGORITHM);
  // The size is checked before the `list` pointer, so a probe with size 0 and a null list learns
  // the size: 32 bytes for two 16-byte GUIDs, 16 with RAW off.
  if (*list_size < needed) {
    *list_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < algorithms.size(); ++i) list[i] = algorithms[i];
  *list_size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI rng_get_rng(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm,
                              UINTN length, UINT8 *value) {
  if (auto s = current().enter("Rng.GetRNG")) return *s;
  if (self == nullptr || value == nullptr || length == 0) return EFI_INVALID_PARAMETER;
  rng_sim &sim = sim_of(self);
  // A null algorithm and an explicit CTR-256 GUID are both recorded as firmware_default.
  rng_algorithm kind = rng_algorithm::firmware_default;
  if (algorithm != nullptr) {
    if (*algorithm == EFI_RNG_ALGORITHM_RAW)
      kind = rng_algorithm::raw;
    else if (!(*algorithm == EFI_RNG_ALGORITHM_SP800_90_CTR_256_GUID))
      kind = rng_algorithm::other;
  }
  // Recorded before the support check, so a refused RAW request still shows in `calls`; one with
  // invalid arguments does not.
  sim.calls.push_back({kind, length});
  if (kind == rng_algorithm::other || (kind == rng_algorithm::raw && !sim.raw_supported))
    return EFI_UNSUPPORTED;
  for (UINTN i = 0; i < length; ++i) {
    // `next` carries over between calls and wraps at 8 bits: from 0xa0, the 97th byte is 0x00.
    value[i] = sim.next++;
    sim.handed_out.push_back(value[i]);
  }
  return EFI_SUCCESS;
}

}  // namespace

std::vector<uint8_t> rng_bytes(uint8_t first, size_t count) {
  std::vector<uint8_t> bytes(count);
  // The cast wraps past 0xff just as `next` does.
  for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(first + i);
  return bytes;
}

std::shared_ptr<rng_sim> install_rng(firmware &fw) {
  auto sim = std::make_shared<rng_sim>();
  sim->table = {rng_get_info, rng_get_rng};
  EFI_HANDLE handle = fw.new_handle();
  fw.install_protocol(handle, EFI_RNG_PROTOCOL_GUID, &sim->table);
  fw.keep(sim);
  return sim;
}

}  // namespace simfw
