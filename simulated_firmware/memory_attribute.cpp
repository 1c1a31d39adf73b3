// Simulated Memory Attribute protocol: checks requests as firmware does and
// keeps them; it changes no real page attributes.
#include "memory_attribute.h"

namespace simfw {

namespace {

// Checks and records requests to read or change page protection. Get, Set and Clear first pass
// fault injection, then validate their arguments, and append the request with its resulting status
// to one list, so a test sees their order across all three. Set and Clear share one helper and
// have no effect on what Get answers, which is a fixed value chosen by the test.
constexpr uint64_t protection_bits = EFI_MEMORY_RP | EFI_MEMORY_RO | EFI_MEMORY_XP;

memory_attribute_sim &sim_of(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self) {
  return *reinterpret_cast<memory_attribute_sim *>(self);
}

// Length 0 needs its own test, since 0 is a multiple of the page size. With 4 KiB pages, base
// 0x1000 and length 0x2000 pass, while length 0x1800 leaves a remainder of 0x800 and fails.
bool range_valid(uint64_t base, uint64_t length) {
  return length != 0 && base % EFI_PAGE_SIZE == 0 && length % EFI_PAGE_SIZE == 0;
}

EFI_STATUS EFIAPI get_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                 UINT64 length, UINT64 *attributes) {
  if (auto s = current().enter("MemoryAttribute.GetMemoryAttributes")) return *s;
  auto &sim = sim_of(self);
  EFI_STATUS status = EFI_SUCCESS;
  if (attributes == nullptr || !range_valid(base, length)) status = EFI_INVALID_PARAMETER;
  else *attributes = sim.get_answer;
  // A refused Get is kept with attributes 0, and the caller's output is not written.
  sim.requests.push_back({memory_attribute_request::get, base, length,
                          status == EFI_SUCCESS ? sim.get_answer : 0, status});
  return status;
}

EFI_STATUS change(memory_attribute_request::kind what, EFI_MEMORY_ATTRIBUTE_PROTOCOL *self,
                  uint64_t base, uint64_t length, uint64_t mask) {
  auto &sim = sim_of(self);
  EFI_STATUS status = EFI_SUCCESS;
  // One foreign bit refuses the whole mask, even when valid bits are set beside it. An empty mask
  // is refused too.
  if (!range_valid(base, length) || mask == 0 || (mask & ~protection_bits) != 0)
    status = EFI_INVALID_PARAMETER;
  sim.requests.push_back({what, base, length, mask, status});
  return status;
}

EFI_STATUS EFIAPI set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                 UINT64 length, UINT64 attributes) {
  if (auto s = current().enter("MemoryAttribute.SetMemoryAttributes")) return *s;
  return change(memory_attribute_request::set, self, base, length, attributes);
}

EFI_STATUS EFIAPI clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                   UINT64 length, UINT64 attributes) {
  if (auto s = current().enter("MemoryAttribute.ClearMemoryAttributes")) return *s;
  return change(memory_attribute_request::clear, self, base, length, attributes);
}

}  // namespace

std::shared_ptr<memory_attribute_sim> install_memory_attribute(firmware &fw) {
  auto sim = std::make_shared<memory_attribute_sim>();
  sim->table = {get_attributes, set_attributes, clear_attributes};
  // The handle is not returned, so code under test has to find the protocol by its GUID.
  fw.install_protocol(fw.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &sim->table);
  fw.keep(sim);
  return sim;
}

}  // namespace simfw
