// Simulated Memory Attribute protocol for host unit tests. It keeps every
// Get/Set/Clear request in order and answers Get with a scripted value.
//
//   auto attr = simfw::install_memory_attribute(fw);
//   attr->get_answer = EFI_MEMORY_XP;
//   fw.fail("MemoryAttribute.SetMemoryAttributes", 1, EFI_UNSUPPORTED);
//   ... code under test ...
//   ASSERT_EQ(attr->requests.size(), 2u);
//
// Member names for calls() and fail(): "MemoryAttribute.GetMemoryAttributes",
// "MemoryAttribute.SetMemoryAttributes", "MemoryAttribute.ClearMemoryAttributes".
// As firmware does, a request of length 0, a base or length that is not a
// multiple of 4 KiB, or a Set/Clear mask of other bits than RP, RO and XP is
// refused with EFI_INVALID_PARAMETER (and kept, with that status). An
// injected failure is recorded by calls() only, not in requests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "efi/memory_attribute.h"
#include "simfw.h"

namespace simfw {

struct memory_attribute_request {
  enum kind { get, set, clear } what;
  uint64_t base;
  uint64_t length;
  uint64_t attributes;  // the mask of Set/Clear; what Get answered
  EFI_STATUS status;

  bool operator==(const memory_attribute_request &) const = default;
};

struct memory_attribute_sim {
  EFI_MEMORY_ATTRIBUTE_PROTOCOL table;  // first: the interface pointer is the struct's address
  uint64_t get_answer = 0;              // what GetMemoryAttributes reports
  std::vector<memory_attribute_request> requests;
};

// Install the protocol on a new handle; the firmware keeps the simulation alive.
std::shared_ptr<memory_attribute_sim> install_memory_attribute(firmware &fw);

}  // namespace simfw
