// The firmware's memory map as GetMemoryMap answers it: strides, counts,
// ranges, versions and sizes from the input, also a stride that changes
// between calls. It reaches the randomised placement, the lowest-above
// allocation, the map fetch, and the hand-off's runtime map, exit (with stale
// keys) and SetVirtualAddressMap. The pages themselves are still the
// simulated firmware's: an allocation at an address the script names
// succeeds only where the firmware has free pages.
//
// Input:
//   u8   set-up: bit 0 "efi=novamap", bits 1-2 stale keys at exit (0 to 3),
//        bit 3 soft-reserved memory usable
//   u32  the random value of the placement
//   u32  the block size to place (bytes, 0 included)
//   u8   alignment: 64 KiB shifted left by (value % 6)
//   u8   answers (1 to 8; 0 counts as 1); call k of a step gets answer k % n
//   each answer:
//     u8 stride, u8 descriptor version, u8 the reported map_size's excess
//     over what was written (in 64-byte units), u8 descriptors, and per descriptor: u8 type (% 16), u8
//     attribute bits (0 runtime, 1 more reliable, 2 specific purpose, 3 hot
//     pluggable, 4 write-back, 7 the start is taken inside the arena), u64
//     start, u64 pages
#include <cstring>

#include "boot/boot.h"
#include "harness.h"

namespace {

struct descriptor_spec {
  uint8_t type, attributes;
  uint64_t start, pages;
};
struct answer {
  uint8_t stride, version, over_report;
  std::vector<descriptor_spec> descriptors;
};

struct script {
  std::vector<answer> answers;
  size_t next = 0;
  simfw::firmware *fw = nullptr;
} active;

uint64_t attribute_of(uint8_t bits) {
  uint64_t a = 0;
  if (bits & 1) a |= EFI_MEMORY_RUNTIME;
  if (bits & 2) a |= EFI_MEMORY_MORE_RELIABLE;
  if (bits & 4) a |= EFI_MEMORY_SP;
  if (bits & 8) a |= EFI_MEMORY_HOT_PLUGGABLE;
  if (bits & 16) a |= EFI_MEMORY_WB;
  return a;
}

EFI_STATUS EFIAPI scripted_get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map,
                                          UINTN *map_key, UINTN *descriptor_size,
                                          UINT32 *descriptor_version) {
  if (auto s = active.fw->enter("GetMemoryMap")) return *s;
  if (map_size == nullptr) return EFI_INVALID_PARAMETER;
  const answer &a = active.answers[active.next++ % active.answers.size()];
  const uint64_t stride = a.stride;
  if (descriptor_size != nullptr) *descriptor_size = stride;
  if (descriptor_version != nullptr) *descriptor_version = a.version;
  const uint64_t needed = a.descriptors.size() * stride;
  if (*map_size < needed) {
    *map_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  auto *out = reinterpret_cast<uint8_t *>(map);
  for (const descriptor_spec &spec : a.descriptors) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = spec.type;
    d.PhysicalStart = spec.start;
    d.NumberOfPages = spec.pages;
    d.Attribute = attribute_of(spec.attributes);
    uint8_t bytes[256];
    std::memset(bytes, 0xA5, sizeof bytes);
    std::memcpy(bytes, &d, sizeof d);
    std::memcpy(out, bytes, stride);  // a stride below 40 cuts the descriptor
    out += stride;
  }
  *map_size = needed + 64 * static_cast<uint64_t>(a.over_report);
  if (map_key != nullptr) *map_key = active.fw->map_key();
  return EFI_SUCCESS;
}

void step() { active.next = 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in(data, size);
  const uint8_t setup = in.u8();
  const uint32_t random = in.u32();
  const uint32_t block_size = in.u32();
  const uint64_t alignment = 0x10000ull << (in.u8() % 6);
  size_t answers = in.u8() % 9;
  if (answers == 0) answers = 1;

  script plan;
  for (size_t i = 0; i < answers; ++i) {
    answer a;
    a.stride = in.u8();
    a.version = in.u8();
    a.over_report = in.u8();
    const uint8_t count = in.u8();
    for (uint8_t k = 0; k < count; ++k) {
      descriptor_spec d;
      d.type = in.u8() % 16;
      d.attributes = in.u8();
      d.start = in.u64();
      d.pages = in.u64();
      if (d.attributes & 0x80)
        d.start = simfw::arena_base + (d.start % fuzz::session::small_config().arena_size) / EFI_PAGE_SIZE * EFI_PAGE_SIZE;
      a.descriptors.push_back(d);
    }
    plan.answers.push_back(std::move(a));
  }

  fuzz::session s;
  zimg::virtual_map_disabled = setup & 1;
  zimg::soft_reserve_ignored = (setup >> 3) & 1;
  s.fw.stale_key_on_exit((setup >> 1) & 3);
  active = std::move(plan);
  active.fw = &s.fw;
  s.fw.boot_services()->GetMemoryMap = scripted_get_memory_map;

  step();
  UINT64 address = 0;
  if (zimg::efi_alloc_pages_at_random(block_size, alignment, &address, random, EfiLoaderData, 0,
                                      ~0ull) == EFI_SUCCESS) {
    if (address % alignment != 0) fuzz::fail("the placement is not aligned");
    zimg::efi_release_pages(block_size, address);
  }
  fuzz::expect_held_only(s.fw, {});

  step();
  if (zimg::efi_alloc_pages_lowest_above(block_size, alignment, &address, 0) == EFI_SUCCESS)
    zimg::efi_release_pages(block_size, address);
  fuzz::expect_held_only(s.fw, {});

  step();
  zimg::memory_map_record *record = nullptr;
  if (zimg::efi_fetch_memory_map(&record, false) == EFI_SUCCESS) {
    if (record->map_size > record->buffer_size) fuzz::fail("a fetched map is larger than its buffer");
    if (record->descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR))
      fuzz::fail("a fetched map's stride is below 40");
    (void)s.fw.boot_services()->FreePool(record);
  }
  fuzz::expect_held_only(s.fw, {});

  step();
  const fuzz::handoff_outcome outcome = fuzz::run_handoff(s, "");
  if (outcome.entered && s.fw.virtual_map()) {
    // The runtime regions the kernel will map: none may wrap or overlap.
    const auto &call = *s.fw.virtual_map();
    std::vector<std::pair<unsigned __int128, unsigned __int128>> ranges;
    for (uint64_t at = 0; call.map_size - at >= call.descriptor_size; at += call.descriptor_size) {
      EFI_MEMORY_DESCRIPTOR d;
      std::memcpy(&d, call.map.data() + at, sizeof d);
      const unsigned __int128 begin = d.VirtualStart & ~0xFFFull;
      const unsigned __int128 end = begin + static_cast<unsigned __int128>(d.NumberOfPages) * 4096;
      if (end > (static_cast<unsigned __int128>(1) << 64))
        fuzz::fail("a runtime region's virtual range wraps");
      for (const auto &[b, e] : ranges)
        if (begin < e && b < end && begin != end && b != e)
          fuzz::fail("runtime regions overlap in the virtual map");
      ranges.emplace_back(begin, end);
    }
  }
  return 0;
}
