// Randomised placement of the kernel: every aligned start at which the block
// fits into usable conventional memory is a slot; the random value picks one
// in proportion, and the firmware is asked for exactly that place.
#include "boot/boot.h"

namespace zimg {

namespace {

constexpr UINT64 unit = 0x10000;  // 64 KiB, the granule of every page allocation

// Highest set bit of a nonzero value.
unsigned highest_bit(UINT64 value) { return 63u - static_cast<unsigned>(__builtin_clzll(value)); }

bool eligible(const EFI_MEMORY_DESCRIPTOR &d) {
  if (d.Type != EfiConventionalMemory || (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE)) return false;
  // Soft-reserved memory is left to its owners unless the user asked otherwise.
  if ((d.Attribute & EFI_MEMORY_SP) && soft_reserve_honoured()) return false;
  return true;
}

// Lowest aligned start at or above `address`, or false when there is none.
bool align_up(UINT64 address, UINT64 align, UINT64 *out) {
  if (address > ~0ull - (align - 1)) return false;
  *out = (address + align - 1) & ~(align - 1);
  return true;
}

// Slots of one descriptor. A descriptor of no pages, or one whose end lies
// beyond the top of the address space, yields none.
UINT64 count_slots(const EFI_MEMORY_DESCRIPTOR &d, UINT64 rounded, UINT64 align, unsigned shift,
                   UINT64 floor, UINT64 ceiling) {
  if (!eligible(d) || d.NumberOfPages == 0) return 0;
  if (d.NumberOfPages > (~0ull >> 12)) return 0;
  const UINT64 bytes = d.NumberOfPages << 12;
  if (d.PhysicalStart > ~0ull - (bytes - 1)) return 0;
  UINT64 end = d.PhysicalStart + (bytes - 1);  // last byte of the region
  if (end > ceiling) end = ceiling;
  if (end < rounded) return 0;
  UINT64 first;
  if (!align_up(d.PhysicalStart > floor ? d.PhysicalStart : floor, align, &first)) return 0;
  // Highest start at which the block still ends at or below `end`.
  const UINT64 last = (end - (rounded - 1)) & ~(align - 1);
  if (last < first) return 0;
  return ((last - first) >> shift) + 1;
}

}  // namespace

EFI_STATUS efi_alloc_pages_at_random(UINT64 size, UINT64 alignment, UINT64 *out_address,
                                     UINT32 random, EFI_MEMORY_TYPE memory_type, UINT64 floor,
                                     UINT64 ceiling) {
  // A block of no bytes has no pages to allocate, and one whose rounding to
  // 64 KiB passes 2^64 fits nowhere; both would otherwise wrap the slot
  // arithmetic below.
  if (size == 0) return EFI_INVALID_PARAMETER;
  if (size > ~0ull - (unit - 1)) return EFI_OUT_OF_RESOURCES;

  memory_map_record *map = nullptr;
  EFI_STATUS status = efi_fetch_memory_map(&map, false);
  if (efi_is_error(status)) return status;

  const unsigned shift = highest_bit(alignment > unit ? alignment : unit);
  const UINT64 align = 1ull << shift;
  if (floor == 0) floor = align;
  const UINT64 rounded = ((size - 1) | (unit - 1)) + 1;

  const UINT64 stride = map->descriptor_size;
  const UINT64 map_size = map->map_size;
  // The firmware's stride need not keep descriptors 8-byte aligned: copy
  // them in and out rather than reading through a misaligned pointer.
  auto descriptor = [&](UINT64 offset) {
    EFI_MEMORY_DESCRIPTOR d;
    memmove(&d, map->descriptors + offset, sizeof(d));
    return d;
  };
  auto store_slots = [&](UINT64 offset, UINT64 slots) {
    memmove(map->descriptors + offset + offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart), &slots,
            sizeof(slots));
  };

  status = EFI_OUT_OF_RESOURCES;
  // A stride shorter than a descriptor cannot describe one (and 0 would
  // never end the walk).
  if (map_size != 0 && stride >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
    UINT64 total = 0, mirrored = 0;
    for (UINT64 offset = 0; offset < map_size && map_size - offset >= stride; offset += stride) {
      const EFI_MEMORY_DESCRIPTOR d = descriptor(offset);
      UINT64 slots = count_slots(d, rounded, align, shift, floor, ceiling);
      // Only overlapping descriptors could push the count past 2^64; those
      // are not counted rather than wrapping it.
      if (slots > ~0ull - total) slots = 0;
      store_slots(offset, slots);  // the private copy only: read back below
      total += slots;
      if (d.Attribute & EFI_MEMORY_MORE_RELIABLE) mirrored += slots;
    }

    // Mirrored memory, when it has any slot, is the only memory used.
    const UINT64 pool = mirrored != 0 ? mirrored : total;
    // At most pool - 1, for any pool: the product is taken in 128 bits.
    UINT64 target = static_cast<UINT64>((static_cast<unsigned __int128>(pool) * random) >> 32);

    for (UINT64 offset = 0; pool != 0 && offset < map_size && map_size - offset >= stride;
         offset += stride) {
      const EFI_MEMORY_DESCRIPTOR d = descriptor(offset);
      if (mirrored != 0 && !(d.Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
      const UINT64 slots = d.VirtualStart;
      if (target >= slots) {
        target -= slots;
        continue;
      }
      // Its first slot, as the count found it; target < slots keeps the
      // block at or below the last one.
      UINT64 first = 0;
      (void)align_up(d.PhysicalStart > floor ? d.PhysicalStart : floor, align, &first);
      EFI_PHYSICAL_ADDRESS address = first + target * align;
      status = boot_services()->AllocatePages(AllocateAddress, memory_type, rounded / EFI_PAGE_SIZE,
                                              &address);
      if (!efi_is_error(status)) *out_address = address;
      // A refused slot is not replaced by another: the result stands.
      break;
    }
  }

  // Nothing useful can be done when the release fails: the copy is ours.
  (void)boot_services()->FreePool(map);
  return status;
}

}  // namespace zimg
