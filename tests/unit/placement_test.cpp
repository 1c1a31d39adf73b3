// Randomised placement over memory maps built for each case. The regions lie
// outside the simulated firmware's arena: the placement reads the map and
// asks for pages, and must never touch the memory itself.
#include <optional>
#include <vector>

#include "boot/boot.h"
#include "fixture.h"

namespace zimg {
namespace {

// The unit of placement: sizes are rounded up to it, and smaller alignments are raised to it.
constexpr UINT64 KiB64 = 0x10000;
constexpr UINT64 MiB = 0x100000;
constexpr UINT64 MiB2 = 0x200000;
// The last address below 2^48. Ceilings here are inclusive, naming the last byte a block may
// occupy.
constexpr UINT64 ceiling48 = 0xFFFFFFFFFFFFull;
constexpr UINT64 R = 0x80000000;  // a region start, 2 MiB aligned
constexpr UINT64 WB = EFI_MEMORY_WB;

// The byte count must be a multiple of the 4 KiB page, as the division drops a remainder.
simfw::region conventional(UINT64 start, UINT64 bytes, UINT64 attribute = WB) {
  return {EfiConventionalMemory, start, bytes / EFI_PAGE_SIZE, attribute};
}

// Descriptors the simulated firmware refuses to hold are written over a
// placeholder region (EfiUnusableMemory) as GetMemoryMap hands out the map.
std::optional<EFI_MEMORY_DESCRIPTOR> rogue;
// Keeps the firmware's own function while the table entry points to the replacement below, which
// calls it for the real map.
decltype(EFI_BOOT_SERVICES::GetMemoryMap) real_get_memory_map;
// Stands in for a boot service, so it needs the same signature and the EFIAPI calling convention.
EFI_STATUS EFIAPI get_map_with_rogue(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                     UINTN *stride, UINT32 *version) {
  const EFI_STATUS status = real_get_memory_map(size, map, key, stride, version);
  // When the buffer is too small, the size holds what would be needed and the map was not filled
  // in, so walking it would run beyond the buffer.
  if (status != EFI_SUCCESS) return status;
  // Steps by the stride the firmware reports, which may be larger than the descriptor structure.
  for (UINTN offset = 0; offset < *size; offset += *stride) {
    auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(map) + offset);
    if (d->Type == EfiUnusableMemory) *d = *rogue;
  }
  return status;
}

// The defaults ask for 1 MiB at 64 KiB alignment with the largest random value, which picks the
// last slot when the count is small. A row names only the fields it changes.
struct request {
  UINT64 size = MiB;
  UINT64 alignment = KiB64;
  UINT32 random = 0xFFFFFFFF;
  UINT64 floor = 0;
  UINT64 ceiling = ceiling48;
};

// Holds copies of what the tests check, because the simulated firmware is gone once place()
// returns.
struct outcome {
  EFI_STATUS status;
  std::optional<UINT64> address;  // only when the out address was written
  std::vector<simfw::allocation> held;
  size_t allocate_calls;
};

// Runs one placement on a firmware of its own. bad replaces the placeholder region in the map, and
// refuse makes the first AllocatePages call fail with that status.
outcome place(const std::vector<simfw::region> &regions, const request &q,
              std::optional<EFI_MEMORY_DESCRIPTOR> bad = std::nullopt,
              std::optional<EFI_STATUS> refuse = std::nullopt) {
  simfw::config cfg;
  cfg.regions = regions;
  cfg.arena_size = 1 << 20;
  simfw::firmware fw(cfg);
  stub_system_table = fw.system_table();
  rogue = bad;
  if (bad) {
    // The original has to be saved before the entry is replaced; the other way round the
    // replacement would call itself without end.
    real_get_memory_map = fw.boot_services()->GetMemoryMap;
    fw.boot_services()->GetMemoryMap = get_map_with_rogue;
  }
  if (refuse) fw.fail("AllocatePages", 1, *refuse);
  // Can't be mistaken for a result: blocks start on 64 KiB boundaries, and the low 16 bits of this
  // value are not zero.
  constexpr UINT64 untouched = 0x5A5A5A5A5A5A5A5Aull;
  UINT64 address = untouched;
  outcome o;
  o.status = efi_alloc_pages_at_random(q.size, q.alignment, &address, q.random, EfiLoaderCode,
                                       q.floor, q.ceiling);
  if (address != untouched) o.address = address;
  o.held = fw.outstanding();
  o.allocate_calls = fw.call_count("AllocatePages");
  EXPECT_TRUE(fw.errors().empty());
  // The firmware object dies with this function, so a pointer left here would dangle.
  stub_system_table = nullptr;
  return o;
}

class placement : public ::testing::Test {
 protected:
  // Reset before and after each test, so that a flag such as soft_reserve_ignored neither arrives
  // from another test nor leaks into one.
  void SetUp() override { host_reset_globals(); }
  void TearDown() override { host_reset_globals(); }
};

// Where the block lands, for the cases that decide a slot.
TEST_F(placement, slot_choice) {
  struct row {
    const char *name;
    std::vector<simfw::region> regions;
    request q;
    UINT64 want;
  };
  // A 1 MiB block fits at offsets 0, 64, 128 and 192 KiB.
  const UINT64 four = MiB + 3 * KiB64;  // 4 slots of 64 KiB
  // The random value acts as a fraction of 2^32: half of 4 slots gives slot 2, the maximum slot 3.
  // With 2 MiB alignment the region from R + 64 KiB has starts at R + 2, 4 and 6 MiB; R + 8 MiB
  // would leave only 64 KiB. Half of 3 rounds down to slot 1, R + 4 MiB. Once a mirrored region
  // offers a slot, only mirrored memory counts, so a single slot there wins for any random value.
  const row rows[] = {
      {"one slot, random 0", {conventional(R, MiB)}, {.random = 0}, R},
      {"one slot, random ~0", {conventional(R, MiB)}, {}, R},
      {"size rounded up to 64 KiB", {conventional(R, MiB)}, {.size = MiB - 4095}, R},
      {"4 slots, random 0", {conventional(R, four)}, {.random = 0}, R},
      {"4 slots, random ~0", {conventional(R, four)}, {}, R + 3 * KiB64},
      {"4 slots, random half", {conventional(R, four)}, {.random = 0x80000000}, R + 2 * KiB64},
      {"floor 0 skips address 0", {conventional(0, MiB + 2 * KiB64)}, {.random = 0}, KiB64},
      {"floor", {conventional(R, 4 * MiB)}, {.random = 0, .floor = R + 0x12345}, R + 2 * KiB64},
      {"ceiling inside a region",
       {conventional(R, 16 * MiB), conventional(0x100000000, 16 * MiB)},
       {.ceiling = R + MiB2 - 1},
       R + MiB},
      {"last region in map order",
       {conventional(R, 4 * MiB), conventional(R + 16 * MiB, 2 * MiB)},
       {},
       R + 17 * MiB},
      {"only conventional without hot-plug",
       {conventional(R, 2 * MiB),
        {EfiBootServicesData, R + 4 * MiB, 256 * MiB / EFI_PAGE_SIZE, WB},
        conventional(R + 512 * MiB, 256 * MiB, WB | EFI_MEMORY_HOT_PLUGGABLE)},
       {},
       R + MiB},
      {"soft-reserved honoured",
       {conventional(R, 2 * MiB), conventional(R + 4 * MiB, 64 * MiB, WB | EFI_MEMORY_SP)},
       {},
       R + MiB},
      {"mirrored single slot wins",
       {conventional(R, 256 * MiB), conventional(R + 512 * MiB, MiB, WB | EFI_MEMORY_MORE_RELIABLE),
        conventional(R + 1024 * MiB, 256 * MiB)},
       {.random = 0},
       R + 512 * MiB},
      {"mirrored single slot wins, random ~0",
       {conventional(R, 256 * MiB), conventional(R + 512 * MiB, MiB, WB | EFI_MEMORY_MORE_RELIABLE),
        conventional(R + 1024 * MiB, 256 * MiB)},
       {},
       R + 512 * MiB},
      {"mirrored too small: all memory counts",
       {conventional(R, 256 * MiB),
        conventional(R + 512 * MiB, MiB / 2, WB | EFI_MEMORY_MORE_RELIABLE)},
       {.random = 0},
       R},
      {"2 MiB alignment, random ~0",
       {conventional(R + KiB64, 8 * MiB)},
       {.alignment = MiB2},
       R + 6 * MiB},
      {"2 MiB alignment, random half",
       {conventional(R + KiB64, 8 * MiB)},
       {.alignment = MiB2, .random = 0x80000000},
       R + 4 * MiB},
      {"alignment below 64 KiB counts as 64 KiB", {conventional(R, four)}, {.alignment = 4096},
       R + 3 * KiB64},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const outcome o = place(r.regions, r.q);
    // Stops at a failure, because the address is dereferenced further down.
    ASSERT_EQ(o.status, EFI_SUCCESS);
    ASSERT_TRUE(o.address);
    EXPECT_EQ(*o.address, r.want);
    // Exactly the block, as loader code; the map copy is gone.
    ASSERT_EQ(o.held.size(), 1u);
    EXPECT_EQ(o.held[0].address, r.want);
    // The held size is the rounded one: 1 MiB less 4095 bytes still takes the full 1 MiB.
    EXPECT_EQ(o.held[0].size, ((r.q.size + KiB64 - 1) & ~(KiB64 - 1)));
    EXPECT_EQ(o.held[0].type, EfiLoaderCode);
    EXPECT_FALSE(o.held[0].pool);
    // A slot is chosen from the map alone and asked for once; AllocatePages is not used to probe.
    EXPECT_EQ(o.allocate_calls, 1u);
  }
}

TEST_F(placement, soft_reserved_used_with_nosoftreserve) {
  soft_reserve_ignored = 1;
  const outcome o =
      place({conventional(R, 2 * MiB), conventional(R + 4 * MiB, 64 * MiB, WB | EFI_MEMORY_SP)},
            {});
  ASSERT_EQ(o.status, EFI_SUCCESS);
  // The soft-reserved region now counts and comes last. It ends at R + 68 MiB, so its last 1 MiB
  // slot starts at R + 67 MiB.
  EXPECT_EQ(*o.address, R + 67 * MiB);
}

// No slot: nothing asked of AllocatePages, nothing held, out address untouched.
TEST_F(placement, no_slot) {
  struct row {
    const char *name;
    std::vector<simfw::region> regions;
    request q;
    std::optional<EFI_MEMORY_DESCRIPTOR> bad;
  };
  // With no pages, the last address computed as start plus size minus 1 would wrap from 0 to 2^64
  // - 1 and make the empty region look like the whole address space.
  const EFI_MEMORY_DESCRIPTOR zero_pages_at_0 = {EfiConventionalMemory, 0, 0, 0, 0, WB};
  // 2^52 + 256 pages: the byte count wraps to 1 MiB beyond the start.
  const EFI_MEMORY_DESCRIPTOR page_count_wraps = {EfiConventionalMemory, 0, R, 0,
                                                  (1ull << 52) + 256, WB};
  // One page of the type that get_map_with_rogue overwrites with the row's bad descriptor.
  const simfw::region placeholder = {EfiUnusableMemory, 0x10000000, 1, 0};
  // Aligned to 2 MiB, the region from R + 64 KiB has its only start at R + 2 MiB, with 64 KiB left
  // behind it. Rounding ~0 up to 64 KiB wraps to 0, a size that would seem to fit anywhere; it has
  // to end as no slot found.
  const row rows[] = {
      {"too small", {conventional(R, MiB - KiB64)}, {}, {}},
      {"above the ceiling", {conventional(0x2000000000000, 64 * MiB)}, {}, {}},
      {"not conventional", {{EfiLoaderData, R, 64 * MiB / EFI_PAGE_SIZE, WB}}, {}, {}},
      {"hot-pluggable", {conventional(R, 64 * MiB, WB | EFI_MEMORY_HOT_PLUGGABLE)}, {}, {}},
      {"soft-reserved", {conventional(R, 64 * MiB, WB | EFI_MEMORY_SP)}, {}, {}},
      {"2 MiB alignment in a 2 MiB region off alignment", {conventional(R + KiB64, MiB2)},
       {.alignment = MiB2}, {}},
      {"size rounds past 2^64", {conventional(R, 64 * MiB)}, {.size = ~0ull}, {}},
      {"zero-page descriptor", {placeholder}, {}, zero_pages_at_0},
      {"page count overflows", {placeholder}, {}, page_count_wraps},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const outcome o = place(r.regions, r.q, r.bad);
    EXPECT_EQ(o.status, EFI_OUT_OF_RESOURCES);
    EXPECT_FALSE(o.address);
    EXPECT_TRUE(o.held.empty());
    EXPECT_EQ(o.allocate_calls, 0u);
  }
}

// The malformed descriptors yield nothing, but leave the good ones alone.
TEST_F(placement, rogue_descriptor_beside_a_good_region) {
  const EFI_MEMORY_DESCRIPTOR zero_pages_at_0 = {EfiConventionalMemory, 0, 0, 0, 0, WB};
  const outcome o = place({{EfiUnusableMemory, 0x10000000, 1, 0}, conventional(R, 4 * MiB)}, {},
                          zero_pages_at_0);
  ASSERT_EQ(o.status, EFI_SUCCESS);
  // The last slot of the good 4 MiB region, just as if the bad descriptor were absent.
  EXPECT_EQ(*o.address, R + 3 * MiB);
}

// More than 2^32 slots: the random value still scales the whole count.
TEST_F(placement, slot_count_beyond_32_bits) {
  const UINT64 start = 1ull << 48, bytes = 1ull << 50;  // 2^34 slots of 64 KiB
  // The region starts at 2^48, above the default ceiling, so the ceiling is lifted.
  const outcome o = place({conventional(start, bytes)}, {.ceiling = ~0ull});
  ASSERT_EQ(o.status, EFI_SUCCESS);
  // The result must lie in the last 1/1024 of the region. A slot count cut to 32 bits would reach
  // only the first quarter, and a 64-bit product of count and random value would overflow, as it
  // needs up to 66 bits. An exact slot is not expected, since one step of the random value spans
  // about four slots.
  EXPECT_GT(*o.address, start + bytes - bytes / 1024);
  EXPECT_LE(*o.address + MiB, start + bytes);
}

// A stride that is not a multiple of 8 leaves every other descriptor
// misaligned: the walks must still read and mark them (UBSan checks).
TEST_F(placement, odd_descriptor_stride) {
  simfw::config cfg;
  cfg.regions = {conventional(R, MiB), conventional(R + 2 * MiB, MiB + KiB64)};
  cfg.arena_size = 1 << 20;
  // Four bytes more than the 40-byte descriptor, so the second one begins at offset 44.
  cfg.descriptor_size = 44;
  simfw::firmware fw(cfg);
  stub_system_table = fw.system_table();
  UINT64 address = 0;
  EXPECT_EQ(efi_alloc_pages_at_random(MiB, KiB64, &address, 0xFFFFFFFF, EfiLoaderCode, 0,
                                      ceiling48),
            EFI_SUCCESS);
  // The first region has one slot and the second two, so the largest random value takes the third,
  // 64 KiB into the second region.
  EXPECT_EQ(address, R + 2 * MiB + KiB64);
  EXPECT_EQ(fw.outstanding().size(), 1u);
  stub_system_table = nullptr;
}

TEST_F(placement, size_zero_is_refused) {
  const outcome o = place({conventional(R, 64 * MiB)}, {.size = 0});
  // A size of 0 is an invalid argument, unlike a size that is merely too large, which reports out
  // of resources.
  EXPECT_EQ(o.status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(o.allocate_calls, 0u);
}

TEST_F(placement, refused_slot_is_not_replaced) {
  // Many other slots are free in both regions, yet the refusal is returned after a single
  // AllocatePages call instead of a second choice being tried.
  const outcome o = place({conventional(R, 4 * MiB), conventional(R + 8 * MiB, 4 * MiB)}, {},
                          std::nullopt, EFI_NOT_FOUND);
  EXPECT_EQ(o.status, EFI_NOT_FOUND);
  EXPECT_FALSE(o.address);
  EXPECT_TRUE(o.held.empty());
  EXPECT_EQ(o.allocate_calls, 1u);
}

TEST_F(placement, map_fetch_failure_is_passed_up) {
  simfw::config cfg;
  cfg.regions = {conventional(R, 64 * MiB)};
  cfg.arena_size = 1 << 20;
  simfw::firmware fw(cfg);
  stub_system_table = fw.system_table();
  // Fails each call, so that neither a size query nor a retry can obtain a map.
  fw.fail_always("GetMemoryMap", EFI_DEVICE_ERROR);
  UINT64 address = 7;
  EXPECT_TRUE(efi_is_error(efi_alloc_pages_at_random(MiB, KiB64, &address, 0, EfiLoaderCode, 0,
                                                     ceiling48)));
  EXPECT_EQ(address, 7u);
  // Whatever the map fetch allocated before failing must have been given back.
  EXPECT_TRUE(fw.outstanding().empty());
  EXPECT_EQ(fw.call_count("AllocatePages"), 0u);
}

}  // namespace
}  // namespace zimg
