// Stopping PCI DMA before the kernel takes over: the firmware drivers of
// functions behind bridges are disconnected (they may keep DMA running), and
// bridges stop forwarding bus-master cycles.
#include "boot/boot.h"
#include "efi/pci_io.h"
#include "services/services.h"

namespace zimg {

namespace {

constexpr UINT16 pci_class_none = 0x0000;

EFI_PCI_IO_PROTOCOL *efi_pci_io_of(EFI_HANDLE handle) {
  void *pci = nullptr;
  if (efi_is_error(boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci)))
    return nullptr;
  return static_cast<EFI_PCI_IO_PROTOCOL *>(pci);
}

bool efi_pci_read16(EFI_PCI_IO_PROTOCOL *pci, UINT32 offset, UINT16 *value) {
  return !efi_is_error(pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value));
}

// The console on the boot display must survive until the kernel has its own
// driver, so VGA-compatible controllers keep theirs.
void efi_disconnect_off_root_bus(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci = efi_pci_io_of(handle);
  if (pci == nullptr) return;
  // A call that succeeds without writing its answer must not leave the
  // decision to the stack: an unwritten bus is bus 0 (left alone), an
  // unwritten class is no class.
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  if (efi_is_error(pci->GetLocation(pci, &segment, &bus, &device, &function)) || bus == 0)
    return;
  UINT16 class_code = pci_class_none;
  if (!efi_pci_read16(pci, PCI_CLASS_DEVICE_OFFSET, &class_code) ||
      class_code == PCI_CLASS_DISPLAY_VGA)
    return;
  // A driver that refuses to let go is outside this system's reach; the
  // bridges above it are still stopped in the second pass.
  (void)boot_services()->DisconnectController(handle, nullptr, nullptr);
}

void efi_clear_bridge_bus_master(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci = efi_pci_io_of(handle);
  if (pci == nullptr) return;
  UINT16 class_code = pci_class_none;  // unwritten: no bridge
  if (!efi_pci_read16(pci, PCI_CLASS_DEVICE_OFFSET, &class_code) ||
      class_code != PCI_CLASS_BRIDGE_P2P)
    return;
  UINT16 command = 0;  // unwritten: no bus mastering, nothing to write
  if (!efi_pci_read16(pci, PCI_COMMAND_OFFSET, &command) ||
      (command & PCI_COMMAND_BUS_MASTER) == 0)
    return;
  command &= UINT16(~PCI_COMMAND_BUS_MASTER);
  if (efi_is_error(pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command)))
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to disable PCI busmastering\n");
}

}  // namespace

void efi_stop_pci_bus_masters() {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  const EFI_STATUS status = boot_services()->LocateHandleBuffer(
      ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles);
  if (efi_is_error(status)) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to locate PCI I/O handles\n");
  } else if (handles != nullptr) {  // a count without a buffer lists no handles
    // All drivers go first: a bridge stopped earlier would cut off the
    // functions behind it while their drivers still talk to them.
    for (UINTN i = 0; i < count; ++i) efi_disconnect_off_root_bus(handles[i]);
    for (UINTN i = 0; i < count; ++i) efi_clear_bridge_bus_master(handles[i]);
  }
  // Nothing depends on the buffer's release; the exit from boot services goes on regardless.
  if (handles != nullptr) (void)boot_services()->FreePool(handles);
}

}  // namespace zimg
