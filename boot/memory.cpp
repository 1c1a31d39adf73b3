// The memory layer over the boot services: configuration-table lookup, the
// memory-map snapshot and page allocation in 64 KiB units below a ceiling.
// Nothing here prints; the callers report.
#include "boot/boot.h"

namespace zimg {

namespace {

constexpr UINT64 page_size = 4096;
constexpr UINT64 granule = 0x10000;  // every size and alignment is a multiple of it
constexpr UINT64 address_ceiling = 0xFFFFFFFFFFFFull;  // no allocation reaches above 2^48 - 1
constexpr UINT64 map_slack_descriptors = 32;
constexpr UINT64 record_header = offsetof(memory_map_record, descriptors);

// The size rounded up to the granule, or false when the rounding would pass
// 2^64 or the size is 0: such a request could only "succeed" with no pages.
bool round_to_granule(UINT64 size, UINT64 *rounded) {
  if (size == 0 || size > ~0ull - (granule - 1)) return false;
  *rounded = ((size - 1) | (granule - 1)) + 1;
  return true;
}

}  // namespace

void *efi_find_configuration_table(EFI_GUID guid) {
  const EFI_SYSTEM_TABLE *st = stub_system_table;
  const INT32 n = static_cast<INT32>(static_cast<UINT32>(st->NumberOfTableEntries));
  // A count without an array holds no tables, as a count of 0 does.
  if (n < 1 || st->ConfigurationTable == nullptr) return nullptr;
  // The firmware's array is read by bytes: nothing promises its alignment.
  const UINT8 *entry = reinterpret_cast<const UINT8 *>(st->ConfigurationTable);
  for (INT32 i = 0; i < n; ++i, entry += sizeof(EFI_CONFIGURATION_TABLE)) {
    if (memcmp(entry + offsetof(EFI_CONFIGURATION_TABLE, VendorGuid), &guid, sizeof guid) != 0)
      continue;
    void *table;
    memmove(&table, entry + offsetof(EFI_CONFIGURATION_TABLE, VendorTable), sizeof table);
    return table;
  }
  return nullptr;
}

EFI_STATUS efi_probe_memory_map(UINTN *size, UINTN *descriptor_size, UINT32 *descriptor_version) {
  *size = 0;
  UINTN key = 0;  // a map not read has no key worth keeping
  const EFI_STATUS status =
      boot_services()->GetMemoryMap(size, nullptr, &key, descriptor_size, descriptor_version);
  return status == EFI_BUFFER_TOO_SMALL ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

bool memory_map_fits(const memory_map_record *record) {
  // A map said to be longer than the room it was given was not all written
  // there: every walk of it would read past the record.
  return record->descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR) &&
         record->map_size <= record->buffer_size;
}

void efi_withdraw_table(const EFI_GUID &guid, void *record) {
  // After a first ExitBootServices call InstallConfigurationTable may no
  // longer be called: the record stays installed.
  if (exit_boot_services_called != 0) return;
  if (efi_is_error(boot_services()->InstallConfigurationTable(&guid, nullptr))) return;
  // Only called on failure roads, whose own status is the one to report.
  (void)boot_services()->FreePool(record);
}

EFI_STATUS efi_fetch_memory_map(memory_map_record **out_record, bool publish) {
  EFI_BOOT_SERVICES *bs = boot_services();

  UINTN probe_size = 0;
  UINTN probe_descriptor_size = 0;
  UINT32 probe_version = 0;
  EFI_STATUS status = efi_probe_memory_map(&probe_size, &probe_descriptor_size, &probe_version);
  if (efi_is_error(status)) return status;
  // A stride below the structure would make every walk of the map read
  // overlapping descriptors (or, at 0, divide by zero): not a usable answer.
  if (probe_descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return EFI_LOAD_ERROR;
  const UINT64 limit = ~0ull - record_header;
  if (probe_size > limit || probe_descriptor_size > (limit - probe_size) / map_slack_descriptors)
    return EFI_LOAD_ERROR;
  const UINT64 capacity = probe_size + map_slack_descriptors * probe_descriptor_size;

  void *block = nullptr;
  status = bs->AllocatePool(publish ? EfiACPIReclaimMemory : EfiLoaderData,
                            record_header + capacity, &block);
  if (efi_is_error(status)) return status;
  auto *record = static_cast<memory_map_record *>(block);

  // Installed before the map is read, so that the map and its key already
  // account for the record's pool block and the new table entry.
  if (publish) {
    status = bs->InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, record);
    if (efi_is_error(status)) {
      (void)bs->FreePool(record);  // already failing; the install status is what matters
      return status;
    }
  }

  record->map_size = capacity;
  record->buffer_size = capacity;
  status = bs->GetMemoryMap(&record->map_size,
                            reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(record->descriptors),
                            &record->map_key, &record->descriptor_size,
                            &record->descriptor_version);
  if (!efi_is_error(status) && !memory_map_fits(record)) status = EFI_LOAD_ERROR;
  if (efi_is_error(status)) {
    // Withdrawing an entry we installed moments ago.
    if (publish)
      efi_withdraw_table(MEMORY_MAP_TABLE_GUID, record);
    else
      (void)bs->FreePool(record);  // already failing with the map's status
    return status;
  }

  *out_record = record;
  return EFI_SUCCESS;
}

EFI_STATUS efi_alloc_pages_below(UINT64 size, UINT64 *out_address, UINT64 ceiling) {
  return efi_alloc_aligned_pages_below(size, out_address,
                                       ceiling < address_ceiling ? ceiling : address_ceiling,
                                       granule, EfiLoaderData);
}

void efi_release_pages(UINT64 size, UINT64 address) {
  UINT64 rounded;
  // Size 0 holds no pages; a size that cannot be rounded was never allocated.
  if (!round_to_granule(size, &rounded)) return;
  // A failed release leaves the pages allocated; the caller can do no better.
  (void)boot_services()->FreePages(address, rounded / page_size);
}

// The firmware can only be asked for a highest address, not an alignment, so
// the request is widened by one alignment unit less a page and the unaligned
// head and tail are given back.
EFI_STATUS efi_alloc_aligned_pages_below(UINT64 size, UINT64 *out_address, UINT64 ceiling,
                                         UINT64 alignment, EFI_MEMORY_TYPE memory_type) {
  const UINT64 top = ceiling < address_ceiling ? ceiling : address_ceiling;
  const UINT64 align = alignment > granule ? alignment : granule;

  UINT64 rounded;
  if (!round_to_granule(size, &rounded)) return EFI_OUT_OF_RESOURCES;
  // Below the first alignment boundary no aligned block fits; the boundary
  // arithmetic would otherwise wrap to "no limit".
  const UINT64 boundary = (top + 1) & ~(align - 1);
  if (boundary == 0) return EFI_OUT_OF_RESOURCES;

  const UINT64 pages = rounded / page_size;
  const UINT64 slack = align / page_size - 1;
  EFI_PHYSICAL_ADDRESS base = boundary - 1;

  EFI_BOOT_SERVICES *bs = boot_services();
  const EFI_STATUS status = bs->AllocatePages(AllocateMaxAddress, memory_type, pages + slack, &base);
  if (efi_is_error(status)) return status;

  const UINT64 start = (base + align - 1) & ~(align - 1);
  const UINT64 head = (base & (align - 1)) / page_size;
  // A slack page that cannot be given back stays allocated; the kept block
  // is sound either way.
  if (head == 0) {
    (void)bs->FreePages(start + rounded, slack);
  } else {
    (void)bs->FreePages(base, align / page_size - head);
    if (head > 1) (void)bs->FreePages(start + rounded, head - 1);
  }
  *out_address = start;
  return EFI_SUCCESS;
}

EFI_STATUS efi_alloc_pages_lowest_above(UINT64 size, UINT64 alignment, UINT64 *out_address,
                                        UINT64 floor) {
  UINT64 rounded;
  if (!round_to_granule(size, &rounded)) return EFI_OUT_OF_RESOURCES;
  const UINT64 align = alignment > granule ? alignment : granule;
  const UINT64 pages = rounded / page_size;

  memory_map_record *map = nullptr;
  EFI_STATUS status = efi_fetch_memory_map(&map, false);
  if (efi_is_error(status)) return status;

  status = EFI_NOT_FOUND;
  const UINT64 count = map->map_size / map->descriptor_size;
  for (UINT64 i = 0; i < count; ++i) {
    // The stride is the firmware's, so a descriptor may sit unaligned.
    EFI_MEMORY_DESCRIPTOR d;
    memmove(&d, map->descriptors + i * map->descriptor_size, sizeof d);
    if (d.Type != EfiConventionalMemory || (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE)) continue;
    if ((d.Attribute & EFI_MEMORY_SP) && soft_reserve_honoured()) continue;
    if (d.NumberOfPages < pages || d.NumberOfPages > (~0ull / page_size)) continue;
    const UINT64 bytes = d.NumberOfPages * page_size;
    if (d.PhysicalStart > ~0ull - bytes) continue;
    const UINT64 end = d.PhysicalStart + bytes;  // exclusive

    const UINT64 lowest = d.PhysicalStart > floor ? d.PhysicalStart : floor;
    if (lowest > ~0ull - (align - 1)) continue;
    const UINT64 candidate = (lowest + align - 1) & ~(align - 1);
    if (candidate > end || end - candidate < rounded) continue;

    EFI_PHYSICAL_ADDRESS address = candidate;
    if (!efi_is_error(
            boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &address))) {
      *out_address = candidate;
      status = EFI_SUCCESS;
      break;
    }
  }
  (void)boot_services()->FreePool(map);  // a private copy; nothing depends on its release
  return status;
}

}  // namespace zimg
