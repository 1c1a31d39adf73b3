// Simulated PCI I/O functions: configuration reads and writes on a plain
// byte array, and a DisconnectController hook that remembers its targets.
#include "pci_io.h"

#include <algorithm>
#include <cstring>

namespace simfw {

namespace {

// Backs each simulated PCI function with its own configuration array: reads and writes copy from
// and to it after a shared range check, and successful writes are logged too. A bus creates the
// functions with add(), which fills the protocol table and installs it on a new handle. Protocol
// members recover their function from the interface pointer, but DisconnectController is passed no
// such pointer, so its hook finds the bus through live_bus. install_pci_bus() sets that pointer
// and the bus destructor clears it.
pci_bus_sim *live_bus = nullptr;

// The cast holds only while the table is the first member of pci_function_sim.
pci_function_sim &sim_of(EFI_PCI_IO_PROTOCOL *self) {
  return *reinterpret_cast<pci_function_sim *>(self);
}

// Bytes per element of a configuration access, or 0 for widths the
// configuration space does not take (FIFO and fill forms included).
uint32_t element_size(EFI_PCI_IO_PROTOCOL_WIDTH width) {
  switch (width) {
    case EfiPciIoWidthUint8: return 1;
    case EfiPciIoWidthUint16: return 2;
    case EfiPciIoWidthUint32: return 4;
    case EfiPciIoWidthUint64: return 8;
    default: return 0;
  }
}

// Shared by reads and writes; sets *bytes only on success. An access must be aligned to its
// element size and end within the 256 bytes: one 4-byte element at 0xfc ends at exactly 256 and
// passes, two would end at 260 and are refused.
EFI_STATUS check_access(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                        UINT32 offset, UINTN count, void *buffer, uint32_t *bytes) {
  const uint32_t size = element_size(width);
  if (self == nullptr || buffer == nullptr || size == 0) return EFI_INVALID_PARAMETER;
  // The test of count comes before the product, so a huge count cannot wrap size * count into a
  // small number.
  if (offset % size != 0 || count > 256 || uint64_t(offset) + size * count > 256)
    return EFI_UNSUPPORTED;
  *bytes = uint32_t(size * count);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                           UINT32 offset, UINTN count, void *buffer) {
  if (auto s = current().enter("PciIo.Pci.Read")) return *s;
  uint32_t bytes = 0;
  if (EFI_STATUS s = check_access(self, width, offset, count, buffer, &bytes)) return s;
  const pci_function_sim &sim = sim_of(self);
  // Only the starting offset is compared. With 0x04 listed, a read of two 32-bit elements from
  // 0x00 still delivers the bytes at 0x04.
  if (std::find(sim.unwritten_reads.begin(), sim.unwritten_reads.end(), offset) !=
      sim.unwritten_reads.end())
    return EFI_SUCCESS;
  std::memcpy(buffer, sim.config + offset, bytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                            UINT32 offset, UINTN count, void *buffer) {
  if (auto s = current().enter("PciIo.Pci.Write")) return *s;
  uint32_t bytes = 0;
  if (EFI_STATUS s = check_access(self, width, offset, count, buffer, &bytes)) return s;
  pci_function_sim &sim = sim_of(self);
  const auto *p = static_cast<const uint8_t *>(buffer);
  // A plain copy: no bit is read-only or write-one-to-clear, so a later read returns exactly what
  // was written.
  std::memcpy(sim.config + offset, p, bytes);
  // One record per call, whatever the count: two 16-bit elements at 0x04 make a single entry with
  // 4 bytes.
  sim.writes.push_back({offset, width, {p, p + bytes}});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus,
                               UINTN *device, UINTN *function) {
  if (auto s = current().enter("PciIo.GetLocation")) return *s;
  if (self == nullptr || segment == nullptr || bus == nullptr || device == nullptr ||
      function == nullptr)
    return EFI_INVALID_PARAMETER;
  const pci_function_sim &sim = sim_of(self);
  // Success with the four outputs untouched, so the caller reads back its own initial values.
  if (sim.location_unwritten) return EFI_SUCCESS;
  *segment = sim.segment;
  *bus = sim.bus;
  *device = sim.device;
  *function = sim.function;
  return EFI_SUCCESS;
}

// The members nothing here needs: logged, and refused.
#define SIMFW_PCI_UNSUPPORTED(name, ...)                          \
  EFI_STATUS EFIAPI unsupported_##name(__VA_ARGS__) {             \
    if (auto s = current().enter("PciIo." #name)) return *s;      \
    return EFI_UNSUPPORTED;                                       \
  }
SIMFW_PCI_UNSUPPORTED(PollMem, EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64,
                      UINT64, UINT64, UINT64, UINT64 *)
SIMFW_PCI_UNSUPPORTED(PollIo, EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64,
                      UINT64, UINT64, UINT64, UINT64 *)
SIMFW_PCI_UNSUPPORTED(MemRead, EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64,
                      UINTN, void *)
SIMFW_PCI_UNSUPPORTED(MemWrite, EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64,
                      UINTN, void *)
SIMFW_PCI_UNSUPPORTED(IoRead, EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64,
                      UINTN, void *)
SIMFW_PCI_UNSUPPORTED(IoWrite, EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64,
                      UINTN, void *)
SIMFW_PCI_UNSUPPORTED(CopyMem, EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64,
                      UINT8, UINT64, UINTN)
SIMFW_PCI_UNSUPPORTED(Map, EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_OPERATION, void *, UINTN *,
                      EFI_PHYSICAL_ADDRESS *, void **)
SIMFW_PCI_UNSUPPORTED(Unmap, EFI_PCI_IO_PROTOCOL *, void *)
SIMFW_PCI_UNSUPPORTED(AllocateBuffer, EFI_PCI_IO_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE,
                      UINTN, void **, UINT64)
SIMFW_PCI_UNSUPPORTED(FreeBuffer, EFI_PCI_IO_PROTOCOL *, UINTN, void *)
SIMFW_PCI_UNSUPPORTED(Flush, EFI_PCI_IO_PROTOCOL *)
SIMFW_PCI_UNSUPPORTED(Attributes, EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION,
                      UINT64, UINT64 *)
SIMFW_PCI_UNSUPPORTED(GetBarAttributes, EFI_PCI_IO_PROTOCOL *, UINT8, UINT64 *, void **)
SIMFW_PCI_UNSUPPORTED(SetBarAttributes, EFI_PCI_IO_PROTOCOL *, UINT64, UINT8, UINT64 *, UINT64 *)
#undef SIMFW_PCI_UNSUPPORTED

EFI_STATUS EFIAPI recording_disconnect(EFI_HANDLE controller, EFI_HANDLE driver,
                                       EFI_HANDLE child) {
  pci_bus_sim *bus = live_bus;
  EFI_STATUS status = bus->firmware_disconnect(controller, driver, child);
  // Recorded after the firmware has answered, so a refused or fault-injected disconnect does not
  // count as a release. Driver and child are not kept.
  if (status == EFI_SUCCESS) bus->disconnected.push_back(controller);
  return status;
}

}  // namespace

// Little-endian, as configuration space is: bytes 0x04, 0x06 read as 0x0604. There is no bounds
// check, so offset may be at most 254.
uint16_t pci_function_sim::read16(uint32_t offset) const {
  return uint16_t(config[offset] | config[offset + 1] << 8);
}

// Stores straight into the array without an entry in `writes`, so a test's own setup does not look
// like a write by the code under test.
void pci_function_sim::write16(uint32_t offset, uint16_t value) {
  config[offset] = uint8_t(value);
  config[offset + 1] = uint8_t(value >> 8);
}

std::shared_ptr<pci_function_sim> pci_bus_sim::add(firmware &fw, uint64_t bus,
                                                   uint16_t class_code, uint16_t command) {
  auto sim = std::make_shared<pci_function_sim>();
  sim->table = {unsupported_PollMem,
                unsupported_PollIo,
                {unsupported_MemRead, unsupported_MemWrite},
                {unsupported_IoRead, unsupported_IoWrite},
                {pci_read, pci_write},
                unsupported_CopyMem,
                unsupported_Map,
                unsupported_Unmap,
                unsupported_AllocateBuffer,
                unsupported_FreeBuffer,
                unsupported_Flush,
                get_location,
                unsupported_Attributes,
                unsupported_GetBarAttributes,
                unsupported_SetBarAttributes,
                0,
                nullptr};
  sim->bus = bus;
  // Taken before the push_back below, so the first function is device 0. The count runs over the
  // whole bus object, not per bus number.
  sim->device = functions.size();
  sim->write16(0x00, 0x1af4);  // vendor
  sim->write16(PCI_COMMAND_OFFSET, command);
  sim->write16(PCI_CLASS_DEVICE_OFFSET, class_code);
  sim->handle = fw.new_handle();
  fw.install_protocol(sim->handle, EFI_PCI_IO_PROTOCOL_GUID, &sim->table);
  functions.push_back(sim);
  return sim;
}

bool pci_bus_sim::was_disconnected(EFI_HANDLE handle) const {
  return std::find(disconnected.begin(), disconnected.end(), handle) != disconnected.end();
}

pci_bus_sim::~pci_bus_sim() {
  // A bus installed later may own the pointer by now; only its current owner may clear it.
  if (live_bus == this) live_bus = nullptr;
}

std::shared_ptr<pci_bus_sim> install_pci_bus(firmware &fw) {
  auto bus = std::make_shared<pci_bus_sim>();
  EFI_BOOT_SERVICES *bs = fw.boot_services();
  // The original pointer has to be saved before the hook replaces it; the other way round the hook
  // would call itself without end.
  bus->firmware_disconnect = bs->DisconnectController;
  bs->DisconnectController = recording_disconnect;
  live_bus = bus.get();
  // The firmware holds the bus and the bus holds its functions, so installed interface pointers
  // stay valid even if the test drops its own references.
  fw.keep(bus);
  return bus;
}

}  // namespace simfw
