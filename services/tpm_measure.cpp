// Measurement of a boot buffer into PCR 9 as a tagged event, through the TCG2
// protocol or, on a confidential-computing guest without one, through the CC
// measurement protocol.
#include "boot/boot.h"
#include "efi/cc_measurement.h"
#include "efi/tcg2.h"
#include "services/services.h"

namespace zimg {

namespace {

constexpr UINT32 measured_pcr = 9;
constexpr UINT32 event_header_size = sizeof(EFI_TCG2_EVENT_HEADER);
constexpr UINT32 event_record_prefix = sizeof(EFI_TCG2_EVENT) + sizeof(TCG_PCClientTaggedEvent);

struct measured_event {
  UINT32 pcr;
  UINT32 event_id;
  UINT32 data_length;
  char data[52];
};

// Indexed by the caller's event index; the data length counts the NUL.
constexpr measured_event measured_event_descriptor[] = {
    {9, 0x8f3b22ec, 13, "Zavro initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};
constexpr UINT32 measured_event_count =
    sizeof(measured_event_descriptor) / sizeof(measured_event_descriptor[0]);

constexpr bool descriptor_lengths_match() {
  for (const measured_event &entry : measured_event_descriptor) {
    UINT32 length = 0;
    while (entry.data[length] != 0) ++length;
    if (entry.data_length != length + 1) return false;
  }
  return true;
}
static_assert(descriptor_lengths_match(), "data length is the text with its NUL");
static_assert(event_record_prefix == 26);

// The CC event is the TCG2 event with another name for the index field, so
// one record serves both protocols.
static_assert(sizeof(EFI_CC_EVENT) == sizeof(EFI_TCG2_EVENT));
static_assert(offsetof(EFI_CC_EVENT, Header.MrIndex) == offsetof(EFI_TCG2_EVENT, Header.PCRIndex));

void warn_measure_failed(UINT32 event_index, EFI_STATUS status) {
  efi_log_printf(ZIMG_LOG_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n",
                 static_cast<int>(event_index), status);
}

}  // namespace

EFI_STATUS efi_tpm_measure_buffer(const void *data, UINT64 size, UINT32 event_index) {
  // Only two callers with fixed indexes; anything else would read past the table.
  if (event_index >= measured_event_count) return EFI_INVALID_PARAMETER;
  const measured_event &entry = measured_event_descriptor[event_index];
  const UINT32 record_size = event_record_prefix + entry.data_length;

  EFI_BOOT_SERVICES *bs = boot_services();
  EFI_TCG2_EVENT_HEADER header = {event_header_size, EFI_TCG2_EVENT_HEADER_VERSION, measured_pcr,
                                  EV_EVENT_TAG};

  // Presence is judged by the interface pointer alone, whatever the status.
  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
  EFI_GUID guid = EFI_TCG2_PROTOCOL_GUID;
  (void)bs->LocateProtocol(&guid, nullptr, reinterpret_cast<void **>(&tcg2));
  if (!tcg2) {
    guid = EFI_CC_MEASUREMENT_PROTOCOL_GUID;
    (void)bs->LocateProtocol(&guid, nullptr, reinterpret_cast<void **>(&cc));
    if (!cc) return EFI_UNSUPPORTED;
    // The header is packed: the index comes back through an aligned local.
    EFI_CC_MR_INDEX mr_index = 0;
    header.PCRIndex = 0;
    EFI_STATUS status = cc->MapPcrToMrIndex(cc, measured_pcr, &mr_index);
    if (status != EFI_SUCCESS) {
      warn_measure_failed(event_index, status);
      return status;
    }
    header.PCRIndex = mr_index;
  }

  void *block = nullptr;
  EFI_STATUS status = bs->AllocatePool(EfiLoaderData, record_size, &block);
  if (status != EFI_SUCCESS) {
    warn_measure_failed(event_index, status);
    return status;
  }

  auto *event = static_cast<EFI_TCG2_EVENT *>(block);
  event->Size = record_size;
  event->Header = header;
  auto *tagged = reinterpret_cast<TCG_PCClientTaggedEvent *>(event->Event);
  tagged->taggedEventID = entry.event_id;
  tagged->taggedEventDataSize = entry.data_length;
  memmove(tagged->taggedEventData, entry.data, entry.data_length);

  const auto address = static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<uintptr_t>(data));
  if (tcg2)
    status = tcg2->HashLogExtendEvent(tcg2, 0, address, size, event);
  else
    status = cc->HashLogExtendEvent(cc, 0, address, size, reinterpret_cast<EFI_CC_EVENT *>(event));
  if (status != EFI_SUCCESS) warn_measure_failed(event_index, status);

  // The record was only lent for the call; a failing FreePool changes nothing for the caller.
  (void)bs->FreePool(block);
  return status;
}

}  // namespace zimg
