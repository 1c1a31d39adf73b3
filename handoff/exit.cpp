// Leaving the boot services: the final memory map published for the kernel,
// the caller's last look at it, ExitBootServices with its one retry; and the
// runtime map that SetVirtualAddressMap is given afterwards. Nothing here
// prints: from the final map on, the console would change the map.
#include "boot/boot.h"
#include "handoff/handoff.h"
#include "services/services.h"

namespace zimg {

namespace {

constexpr UINT64 first_virtual_address = 0x20000000;
constexpr UINT64 large_alignment = 0x200000;  // 2 MiB
constexpr UINT64 small_alignment = 0x10000;   // 64 KiB
constexpr UINT64 frame_offset_mask = 0xFFFF;  // carried from physical into virtual start
constexpr UINT64 page_size = 4096;

}  // namespace

EFI_STATUS efi_leave_boot_services(EFI_HANDLE image, void *context, exit_callback callback) {
  if (pci_dma_disable_requested == 1) efi_stop_pci_bus_masters();

  memory_map_record *record = nullptr;
  EFI_STATUS status = efi_fetch_memory_map(&record, true);
  if (efi_is_error(status)) return status;

  EFI_BOOT_SERVICES *bs = boot_services();
  status = callback(record, context);
  if (efi_is_error(status)) {
    efi_withdraw_table(MEMORY_MAP_TABLE_GUID, record);  // failing with the callback's status
    return status;
  }

  // From the first call on the firmware may have shut down everything but the
  // map and the allocator, whatever it answers.
  exit_boot_services_called = 1;
  status = bs->ExitBootServices(image, record->map_key);
  if (status != EFI_INVALID_PARAMETER) return status;

  // The key is stale: the map changed after the fetch. Read it again into the
  // room the record already has, so that nothing new is allocated.
  const UINT64 first_stride = record->descriptor_size;
  record->map_size = record->buffer_size;
  status = bs->GetMemoryMap(&record->map_size,
                            reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(record->descriptors),
                            &record->map_key, &record->descriptor_size,
                            &record->descriptor_version);
  if (efi_is_error(status)) return status;
  // The runtime map and the tree were laid out for the first stride, and a
  // map said to be longer than its room was not all written there.
  if (!memory_map_fits(record) || record->descriptor_size != first_stride) return EFI_LOAD_ERROR;

  status = callback(record, context);
  if (efi_is_error(status)) return status;

  return bs->ExitBootServices(image, record->map_key);
}

EFI_STATUS efi_alloc_runtime_map_buffer(EFI_MEMORY_DESCRIPTOR **buffer, UINT64 *descriptor_size,
                                        UINT32 *descriptor_version, UINT64 *buffer_size) {
  UINTN size = 0;
  UINTN stride = 0;
  UINT32 version = 0;
  EFI_STATUS status = efi_probe_memory_map(&size, &stride, &version);
  if (efi_is_error(status)) return status;
  *descriptor_size = stride;
  *descriptor_version = version;

  void *block = nullptr;
  status = boot_services()->AllocatePool(EfiLoaderData, size, &block);
  if (efi_is_error(status)) return status;
  *buffer = static_cast<EFI_MEMORY_DESCRIPTOR *>(block);
  *buffer_size = size;
  return EFI_SUCCESS;
}

EFI_STATUS efi_assign_runtime_virtual_addresses(UINT8 *descriptors, UINT64 map_size,
                                                UINT64 descriptor_size, EFI_MEMORY_DESCRIPTOR *out,
                                                UINT64 out_size, INT32 *count) {
  *count = 0;
  if (map_size == 0) return EFI_SUCCESS;
  // A stride below the structure cannot hold a descriptor (at 0 the walk
  // would never end).
  if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return EFI_SUCCESS;

  UINT64 next = first_virtual_address;
  auto *target = reinterpret_cast<UINT8 *>(out);
  UINT64 used = 0;
  // Only whole descriptors: a tail shorter than the stride is not one.
  for (UINT64 offset = 0; map_size - offset >= descriptor_size; offset += descriptor_size) {
    UINT8 *entry = descriptors + offset;
    // The stride is the firmware's: a descriptor need not be aligned.
    EFI_MEMORY_DESCRIPTOR d;
    memmove(&d, entry, sizeof d);
    // A region whose length or end passes 2^64 describes no memory; the
    // kernel would map it over others.
    if (d.NumberOfPages > ~0ull / page_size) return EFI_LOAD_ERROR;
    const UINT64 bytes = d.NumberOfPages * page_size;
    if (bytes != 0 && d.PhysicalStart > ~0ull - (bytes - 1)) return EFI_LOAD_ERROR;
    if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;

    d.VirtualStart = d.PhysicalStart;
    if (virtual_map_disabled & 1) {
      // Mapped one to one; SetVirtualAddressMap will not be called.
      memmove(entry + offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart), &d.VirtualStart,
              sizeof d.VirtualStart);
      continue;
    }

    // Nothing is written past the buffer; the caller fails the exit.
    if (out_size - used < descriptor_size) return EFI_BUFFER_TOO_SMALL;

    const UINT64 offset_in_frame = d.PhysicalStart & frame_offset_mask;
    if (bytes > ~0ull - offset_in_frame) return EFI_LOAD_ERROR;
    const UINT64 size = bytes + offset_in_frame;
    const UINT64 align = size >= large_alignment && (d.PhysicalStart & (large_alignment - 1)) == 0
                             ? large_alignment
                             : small_alignment;
    // Virtual ranges that wrapped would overlap the first ones.
    if (next > ~0ull - (align - 1)) return EFI_LOAD_ERROR;
    const UINT64 va = (next + align - 1) & ~(align - 1);
    if (size > ~0ull - va) return EFI_LOAD_ERROR;
    d.VirtualStart = va | offset_in_frame;
    next = va + size;

    memmove(entry + offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart), &d.VirtualStart,
            sizeof d.VirtualStart);
    memmove(target + used, entry, descriptor_size);
    used += descriptor_size;
    ++*count;
  }
  return EFI_SUCCESS;
}

}  // namespace zimg
