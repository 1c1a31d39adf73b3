// Simulated EFI_SMBIOS_PROTOCOL for host unit tests: records kept in the
// order added, handed out in place by GetNext.
//
//   auto smbios = simfw::install_smbios(fw);
//   smbios->add(simfw::smbios_record(4, fields, {"Maker", "Model X"}));
//   fw.fail("Smbios.GetNext", 1, EFI_DEVICE_ERROR);
//
// Member names for calls() and fail(): "Smbios.Add", "Smbios.UpdateString",
// "Smbios.Remove", "Smbios.GetNext".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "efi/smbios.h"
#include "simfw.h"

namespace simfw {

struct smbios_sim {
  EFI_SMBIOS_PROTOCOL table;  // first: the interface pointer is the struct's address
  std::vector<std::vector<uint8_t>> records;  // formatted area + string set, each

  // Takes the bytes as they stand (the handle in bytes 2 and 3 included); a
  // record whose handle is 0 gets the next free one. Returns where it lives.
  const uint8_t *add(std::vector<uint8_t> record);
};

// A record of `type`: a header with Length = 4 + fields.size(), the fields,
// then the strings (each NUL-terminated) and the closing NUL; no strings give
// the two NUL bytes of an empty set.
std::vector<uint8_t> smbios_record(uint8_t type, const std::vector<uint8_t> &fields,
                                   const std::vector<std::string> &strings);

std::shared_ptr<smbios_sim> install_smbios(firmware &fw);

}  // namespace simfw
