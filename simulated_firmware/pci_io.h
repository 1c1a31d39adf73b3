// Simulated PCI functions (EFI_PCI_IO_PROTOCOL) for host unit tests, each on
// a handle of its own with a 256-byte configuration space. The bus also
// records which controllers DisconnectController released.
//
//   auto bus = simfw::install_pci_bus(fw);
//   auto bridge = bus->add(fw, 1, 0x0604, 0x0007);   // bus 1, P2P bridge, BME set
//   fw.fail("PciIo.Pci.Write", 1, EFI_DEVICE_ERROR);
//   ... code under test ...
//   EXPECT_EQ(bridge->command(), 0x0003);
//   EXPECT_TRUE(bus->was_disconnected(bridge->handle));
//   bridge->unwritten_reads = {PCI_COMMAND_OFFSET};  // success, nothing written
//
// Member names for calls() and fail(): "PciIo.Pci.Read", "PciIo.Pci.Write",
// "PciIo.GetLocation"; the other members answer EFI_UNSUPPORTED under
// "PciIo.<Member>" ("PciIo.Mem.Read", "PciIo.Map", ...).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "efi/pci_io.h"
#include "simfw.h"

namespace simfw {

struct pci_config_write {
  uint32_t offset;
  EFI_PCI_IO_PROTOCOL_WIDTH width;
  std::vector<uint8_t> bytes;
};

struct pci_function_sim {
  EFI_PCI_IO_PROTOCOL table;  // first: the interface pointer is the struct's address
  EFI_HANDLE handle = nullptr;
  uint64_t segment = 0, bus = 0, device = 0, function = 0;
  uint8_t config[256] = {};
  std::vector<pci_config_write> writes;
  // Answers that succeed and write nothing: GetLocation, and Pci.Read at
  // these configuration offsets.
  bool location_unwritten = false;
  std::vector<uint32_t> unwritten_reads;

  uint16_t read16(uint32_t offset) const;
  void write16(uint32_t offset, uint16_t value);
  uint16_t command() const { return read16(PCI_COMMAND_OFFSET); }
};

struct pci_bus_sim {
  std::vector<std::shared_ptr<pci_function_sim>> functions;
  std::vector<EFI_HANDLE> disconnected;  // successful DisconnectController calls, in order
  // The firmware's own DisconnectController, which the bus calls first.
  EFI_STATUS(EFIAPI *firmware_disconnect)(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) = nullptr;

  // A function on a new handle: its class word (base class << 8 | sub-class)
  // at 0x0a and command register at 0x04. Device numbers count up.
  std::shared_ptr<pci_function_sim> add(firmware &fw, uint64_t bus, uint16_t class_code,
                                        uint16_t command);
  bool was_disconnected(EFI_HANDLE handle) const;
  ~pci_bus_sim();
};

// One bus per firmware; it hooks DisconnectController and lives as long as the firmware.
std::shared_ptr<pci_bus_sim> install_pci_bus(firmware &fw);

}  // namespace simfw
