// EFI_CC_MEASUREMENT_PROTOCOL (confidential-computing measurement, UEFI 2.10)
// and its records. The event record has the layout of EFI_TCG2_EVENT with a
// measurement-register index in place of the PCR index.
#pragma once

#include "efi/types.h"

// Mirrors the firmware's confidential-computing measurement interface byte for byte, so that
// records can pass between loader and firmware by pointer. A caller can find the protocol by its
// GUID, ask GetCapability what is supported, turn a PCR number into a register index with
// MapPcrToMrIndex, and place that index in the header of the event it hands to HashLogExtendEvent.
// Nothing here runs or keeps state; the assertions stop the build when a checked field leaves its
// expected offset.
inline constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
inline constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};

using EFI_CC_MR_INDEX = UINT32;
using EFI_CC_EVENT_LOG_BITMAP = UINT32;
using EFI_CC_EVENT_LOG_FORMAT = UINT32;
using EFI_CC_EVENT_ALGORITHM_BITMAP = UINT32;

// A bit value rather than an ordinal: 0x2 is bit 1, so it can be tested directly against the
// SupportedEventLogs bitmap.
inline constexpr EFI_CC_EVENT_LOG_FORMAT EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x2;
inline constexpr UINT16 EFI_CC_EVENT_HEADER_VERSION = 1;
// The flags are separate bits and combine by OR: both together give 0x11.
inline constexpr UINT64 EFI_CC_FLAG_EXTEND_ONLY = 0x1;
inline constexpr UINT64 EFI_CC_FLAG_PE_COFF_IMAGE = 0x10;

inline constexpr UINT8 EFI_CC_TYPE_NONE = 0;
inline constexpr UINT8 EFI_CC_TYPE_SEV = 1;
inline constexpr UINT8 EFI_CC_TYPE_TDX = 2;

struct EFI_CC_VERSION {
  UINT8 Major;
  UINT8 Minor;
};
static_assert(sizeof(EFI_CC_VERSION) == 2);

struct EFI_CC_TYPE {
  UINT8 Type;
  UINT8 SubType;
};
static_assert(sizeof(EFI_CC_TYPE) == 2);

// Must keep natural alignment: Size and the two versions take 1 + 2 + 2 = 5 bytes, and three bytes
// of padding bring HashAlgorithmBitmap to offset 8.
struct EFI_CC_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_CC_VERSION StructureVersion;
  EFI_CC_VERSION ProtocolVersion;
  EFI_CC_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
  EFI_CC_EVENT_LOG_BITMAP SupportedEventLogs;
  EFI_CC_TYPE CcType;
};
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, ProtocolVersion) == 3);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, CcType) == 16);
static_assert(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY) == 20);

// Packing is essential: without it MrIndex would move from offset 6 to 8 and the header would grow
// from 14 to 16 bytes.
struct __attribute__((packed)) EFI_CC_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  EFI_CC_MR_INDEX MrIndex;
  UINT32 EventType;
};
static_assert(offsetof(EFI_CC_EVENT_HEADER, HeaderVersion) == 4);
static_assert(offsetof(EFI_CC_EVENT_HEADER, MrIndex) == 6);
static_assert(offsetof(EFI_CC_EVENT_HEADER, EventType) == 10);
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14);

struct __attribute__((packed)) EFI_CC_EVENT {
  // Counts the whole record, this field and the header included: 10 bytes of event data give 18 +
  // 10 = 28.
  UINT32 Size;
  EFI_CC_EVENT_HEADER Header;
  UINT8 Event[];
};
static_assert(offsetof(EFI_CC_EVENT, Header) == 4);
static_assert(offsetof(EFI_CC_EVENT, Event) == 18);
static_assert(sizeof(EFI_CC_EVENT) == 18);

struct __attribute__((packed)) EFI_CC_FINAL_EVENTS_TABLE {
  UINT64 Version;
  UINT64 NumberOfEvents;
  UINT8 Event[];
};
static_assert(sizeof(EFI_CC_FINAL_EVENTS_TABLE) == 16);

// Member order is the binary contract: with 8-byte pointers the third entry sits at offset 16 and
// the fourth at 24, so reordering would call the wrong firmware function.
struct EFI_CC_MEASUREMENT_PROTOCOL {
  EFI_STATUS(EFIAPI *GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL *self,
                                    EFI_CC_BOOT_SERVICE_CAPABILITY *capability);
  EFI_STATUS(EFIAPI *GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL *self,
                                  EFI_CC_EVENT_LOG_FORMAT format,
                                  EFI_PHYSICAL_ADDRESS *location,
                                  EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated);
  EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT64 flags,
                                         EFI_PHYSICAL_ADDRESS data, UINT64 data_size,
                                         EFI_CC_EVENT *event);
  EFI_STATUS(EFIAPI *MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT32 pcr_index,
                                      EFI_CC_MR_INDEX *mr_index);
};
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent) == 16);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 24);
static_assert(sizeof(EFI_CC_MEASUREMENT_PROTOCOL) == 32);
