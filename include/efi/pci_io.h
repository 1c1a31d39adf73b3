// EFI_PCI_IO_PROTOCOL, as the UEFI specification lays it out: every member in
// its place, though only configuration access and GetLocation are called.
#pragma once

#include "efi/types.h"

// Lays out the firmware's access table for one PCI device: memory and I/O through its BARs,
// configuration space, DMA mapping and its bus location. A caller finds it on the device's handle
// and passes the table back as self in each call. Transfers name a width, an offset and a count of
// elements rather than bytes. The asserts guard the offsets of the members that are called and of
// the groups before them.
inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

// The low two bits give the element size as 1 << (value & 3) bytes, and the rest choose how
// addresses advance. Value 9, for instance, has low bits 1 and so moves 2-byte elements. In this
// first group both the device offset and the buffer advance.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
  // Fifo widths hold the device address still while the buffer advances, as for a data port.
  EfiPciIoWidthFifoUint8 = 4,
  EfiPciIoWidthFifoUint16 = 5,
  EfiPciIoWidthFifoUint32 = 6,
  EfiPciIoWidthFifoUint64 = 7,
  // Fill widths do the reverse: one buffer element is written to successive device addresses.
  EfiPciIoWidthFillUint8 = 8,
  EfiPciIoWidthFillUint16 = 9,
  EfiPciIoWidthFillUint32 = 10,
  EfiPciIoWidthFillUint64 = 11,
  EfiPciIoWidthMaximum = 12,
};

// Directions are seen from the device: a bus master read fetches from system memory, a write
// stores into it.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciIoOperationBusMasterRead = 0,
  EfiPciIoOperationBusMasterWrite = 1,
  EfiPciIoOperationBusMasterCommonBuffer = 2,
  EfiPciIoOperationMaximum = 3,
};

enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet = 0,
  EfiPciIoAttributeOperationSet = 1,
  EfiPciIoAttributeOperationEnable = 2,
  EfiPciIoAttributeOperationDisable = 3,
  EfiPciIoAttributeOperationSupported = 4,
  EfiPciIoAttributeOperationMaximum = 5,
};

struct EFI_PCI_IO_PROTOCOL;

using EFI_PCI_IO_PROTOCOL_POLL_IO_MEM = EFI_STATUS(EFIAPI *)(
    EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar_index, UINT64 offset,
    UINT64 mask, UINT64 value, UINT64 delay, UINT64 *result);
using EFI_PCI_IO_PROTOCOL_IO_MEM = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *self,
                                                        EFI_PCI_IO_PROTOCOL_WIDTH width,
                                                        UINT8 bar_index, UINT64 offset,
                                                        UINTN count, void *buffer);
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *self,
                                                        EFI_PCI_IO_PROTOCOL_WIDTH width,
                                                        UINT32 offset, UINTN count,
                                                        void *buffer);

// Reaches device registers, with the offset relative to the BAR chosen by bar_index.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_ACCESS) == 16);

// Configuration space has no BAR, hence the separate function type with just a 32-bit offset. The
// two groups are not interchangeable although their sizes match.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS) == 16);

struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  // At offset 48: two poll pointers take 16 bytes, Mem and Io 16 each.
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS(EFIAPI *CopyMem)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                              UINT8 dest_bar_index, UINT64 dest_offset, UINT8 src_bar_index,
                              UINT64 src_offset, UINTN count);
  // *number_of_bytes may come back smaller than requested, in which case the rest needs another
  // mapping. Give the device *device_address, not the host address, and keep *mapping for Unmap.
  EFI_STATUS(EFIAPI *Map)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_OPERATION operation,
                          void *host_address, UINTN *number_of_bytes,
                          EFI_PHYSICAL_ADDRESS *device_address, void **mapping);
  // Completes the transfer, so data written by the device may be read from host memory after this
  // returns.
  EFI_STATUS(EFIAPI *Unmap)(EFI_PCI_IO_PROTOCOL *self, void *mapping);
  EFI_STATUS(EFIAPI *AllocateBuffer)(EFI_PCI_IO_PROTOCOL *self, EFI_ALLOCATE_TYPE type,
                                     EFI_MEMORY_TYPE memory_type, UINTN pages,
                                     void **host_address, UINT64 attributes);
  // Takes the same page count that AllocateBuffer was given.
  EFI_STATUS(EFIAPI *FreeBuffer)(EFI_PCI_IO_PROTOCOL *self, UINTN pages, void *host_address);
  EFI_STATUS(EFIAPI *Flush)(EFI_PCI_IO_PROTOCOL *self);
  // Returns the four parts of the address through separate pointers, each a full UINTN.
  EFI_STATUS(EFIAPI *GetLocation)(EFI_PCI_IO_PROTOCOL *self, UINTN *segment_number,
                                  UINTN *bus_number, UINTN *device_number,
                                  UINTN *function_number);
  EFI_STATUS(EFIAPI *Attributes)(EFI_PCI_IO_PROTOCOL *self,
                                 EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation,
                                 UINT64 attributes, UINT64 *result);
  EFI_STATUS(EFIAPI *GetBarAttributes)(EFI_PCI_IO_PROTOCOL *self, UINT8 bar_index,
                                       UINT64 *supports, void **resources);
  EFI_STATUS(EFIAPI *SetBarAttributes)(EFI_PCI_IO_PROTOCOL *self, UINT64 attributes,
                                       UINT8 bar_index, UINT64 *offset, UINT64 *length);
  UINT64 RomSize;
  void *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 16);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Io) == 32);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 64);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Flush) == 104);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 144);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);

// Configuration-header registers.
inline constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;
// Read as one EfiPciIoWidthUint16 element, the sub-class at 0x0a lands in the low byte and the
// base class at 0x0b in the high byte. A bridge with base class 0x06 and sub-class 0x04 reads as
// 0x0604, ready to compare with the class constants below.
inline constexpr UINT32 PCI_CLASS_DEVICE_OFFSET = 0x0a;  // sub-class, then base class
// A bit within the command register; change it by read, modify and write so that the other enable
// bits survive.
inline constexpr UINT16 PCI_COMMAND_BUS_MASTER = 0x0004;
inline constexpr UINT16 PCI_CLASS_DISPLAY_VGA = 0x0300;
inline constexpr UINT16 PCI_CLASS_BRIDGE_P2P = 0x0604;
