// The memory layer: configuration-table lookup, the memory-map snapshot and
// the page allocators, against the simulated firmware.
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "fixture.h"

namespace zimg {
namespace {

// The allocation granule of 16 pages of 4 KiB. Sizes are rounded up to it, and smaller alignments
// are raised to it.
constexpr UINT64 k64 = 0x10000;
// One past the last byte of the arena. Expected addresses are written as distances below it
// because the simulated firmware allocates from the top down.
constexpr UINT64 arena_end = simfw::arena_base + (512ull << 20);  // the default map's top

// ---- spies on a few boot services: they record the arguments and forward ----

struct page_call {
  UINT64 pages, address;  // AllocatePages: the maximum address given; FreePages: the start
  // Memberwise equality lets whole vectors of calls be compared at once, covering count, order and
  // arguments together.
  bool operator==(const page_call &) const = default;
};
// Lets the test framework print readable calls on a mismatch. Switching back to decimal keeps the
// hex mode from leaking into later output on the same stream.
std::ostream &operator<<(std::ostream &os, const page_call &c) {
  return os << "{pages " << c.pages << ", address 0x" << std::hex << c.address << std::dec << "}";
}

// Global because the boot services table holds plain function pointers, which cannot carry a
// reference to the fixture.
struct spy_state {
  decltype(EFI_BOOT_SERVICES::AllocatePages) real_allocate_pages;
  decltype(EFI_BOOT_SERVICES::FreePages) real_free_pages;
  decltype(EFI_BOOT_SERVICES::GetMemoryMap) real_get_memory_map;
  std::vector<page_call> allocations, frees;
  int map_calls = 0;
  // Calls are counted from 1, so the value 0 matches none and leaves every descriptor size alone.
  int force_on_call = 0;          // GetMemoryMap call whose descriptor size is overridden
  UINTN forced_descriptor_size = 0;
} spy;

EFI_STATUS EFIAPI spy_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                     UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  // Only for AllocateMaxAddress does the incoming value mean a maximum. It has to be saved before
  // forwarding, since the real call overwrites it with the address it chose.
  if (type == AllocateMaxAddress) spy.allocations.push_back({pages, *memory});
  return spy.real_allocate_pages(type, memory_type, pages, memory);
}

EFI_STATUS EFIAPI spy_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  spy.frees.push_back({pages, memory});
  return spy.real_free_pages(memory, pages);
}

EFI_STATUS EFIAPI spy_get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                     UINTN *descriptor_size, UINT32 *version) {
  const EFI_STATUS status = spy.real_get_memory_map(map_size, map, key, descriptor_size, version);
  // The override follows the real call, which would otherwise write its own descriptor size over
  // the forced one. Status, map size and key stay as the firmware gave them, so a test sees the
  // effect of the stride alone.
  if (++spy.map_calls == spy.force_on_call) *descriptor_size = spy.forced_descriptor_size;
  return status;
}

class memory_layer : public test::with_firmware {
 protected:
  void SetUp() override {
    with_firmware::SetUp();
    EFI_BOOT_SERVICES *bs = fw.boot_services();
    // The real pointers must be saved before the table is patched, or the spies would forward to
    // themselves. The values follow the member order of spy_state: three functions, two empty
    // lists, three zeros.
    spy = spy_state{bs->AllocatePages, bs->FreePages, bs->GetMemoryMap, {}, {}, 0, 0, 0};
    bs->AllocatePages = spy_allocate_pages;
    bs->FreePages = spy_free_pages;
    bs->GetMemoryMap = spy_get_memory_map;
  }
  // The real services go back before the base dismantles the firmware. Checking errors() here
  // means every test on this fixture also fails if the firmware recorded a misuse.
  void TearDown() override {
    EFI_BOOT_SERVICES *bs = fw.boot_services();
    bs->AllocatePages = spy.real_allocate_pages;
    bs->FreePages = spy.real_free_pages;
    bs->GetMemoryMap = spy.real_get_memory_map;
    EXPECT_TRUE(fw.errors().empty());
    with_firmware::TearDown();
  }
  // Resets what a table row measures but keeps the saved service pointers. The forced descriptor
  // size may stay, as it has no effect while force_on_call is 0.
  void clear_spy() {
    spy.allocations.clear();
    spy.frees.clear();
    spy.map_calls = 0;
    spy.force_on_call = 0;
  }
};

// ---- page allocation ----

TEST_F(memory_layer, slack_is_given_back_around_the_firmware_block) {
  struct slack_case {
    const char *what;
    UINT64 reserve_below_end, reserve_pages;  // pages made busy, cumulative over the cases
    UINT64 kept;                              // expected start, as arena_end - kept
    std::vector<page_call> frees;
  };
  // The firmware hands out 31 pages ending at the highest free byte.
  const slack_case cases[] = {
      {"block 4 KiB past a boundary: 15 in front", 0, 0, 0x10000, {{15, arena_end - 0x1F000}}},
      {"block 8 KiB past a boundary: 14 in front, 1 behind", 0xF000, 15, 0x20000,
       {{14, arena_end - 0x2E000}, {1, arena_end - 0x10000}}},
      {"block on a boundary: 15 behind", 0x11000, 2, 0x30000, {{15, arena_end - 0x20000}}},
  };
  for (const auto &c : cases) {
    // A zero count marks the row that runs on untouched memory. Reservations are never undone, so
    // the third row's two pages sit directly below the second row's fifteen.
    if (c.reserve_pages)
      fw.reserve(arena_end - c.reserve_below_end, c.reserve_pages, EfiBootServicesData);
    clear_spy();
    UINT64 address = 0;
    ASSERT_EQ(efi_alloc_pages_below(1, &address, ~0ull), EFI_SUCCESS) << c.what;
    EXPECT_EQ(spy.allocations, (std::vector<page_call>{{31, 0xFFFFFFFFFFFF}})) << c.what;
    EXPECT_EQ(address, arena_end - c.kept) << c.what;
    EXPECT_EQ(spy.frees, c.frees) << c.what;
    const auto held = fw.outstanding();
    ASSERT_EQ(held.size(), 1u) << c.what;
    EXPECT_EQ(held[0].address, address);
    EXPECT_EQ(held[0].size, k64);
    EXPECT_EQ(held[0].type, EfiLoaderData);
    // Released with the requested size of 1, which has to round up to the same 16 pages that were
    // kept.
    efi_release_pages(1, address);
    EXPECT_TRUE(fw.outstanding().empty()) << c.what;
  }
}

TEST_F(memory_layer, ceilings_and_alignments_shape_the_request) {
  struct ceiling_case {
    const char *what;
    UINT64 size, ceiling, alignment;
    UINT64 max_address, pages;  // what AllocatePages is given
    EFI_STATUS status;
  };
  // The ceiling is inclusive and is lowered to the last byte before a 64 KiB boundary, so 0x80000
  // becomes 0x7FFFF while 0x7FFFF stays. Anything above 48 bits is cut to 0xFFFFFFFFFFFF. The page
  // count is the rounded size plus one page less than the alignment: 0x10001 bytes take 32 + 15 =
  // 47 pages, and a 2 MiB alignment adds 511. The low ceilings are valid requests that the
  // firmware then refuses for lack of memory.
  const ceiling_case cases[] = {
      {"no ceiling", 1, ~0ull, k64, 0xFFFFFFFFFFFF, 31, EFI_SUCCESS},
      {"ceiling above 2^48", 0x10001, (1ull << 48) + 5, k64, 0xFFFFFFFFFFFF, 47, EFI_SUCCESS},
      {"ceiling 0x7FFFF", 1, 0x7FFFF, k64, 0x7FFFF, 31, EFI_OUT_OF_RESOURCES},
      {"ceiling 0x80000", 1, 0x80000, k64, 0x7FFFF, 31, EFI_OUT_OF_RESOURCES},
      {"ceiling at the first boundary", 1, 0xFFFF, k64, 0xFFFF, 31, EFI_OUT_OF_RESOURCES},
      {"alignment below 64 KiB", 1, ~0ull, 4096, 0xFFFFFFFFFFFF, 31, EFI_SUCCESS},
      {"2 MiB alignment", 1, ~0ull, 2ull << 20, 0xFFFFFFFFFFFF, 16 + 511, EFI_SUCCESS},
      {"ceiling inside memory", 0x10000, simfw::arena_base + 0x101234, k64,
       simfw::arena_base + 0xFFFFF, 31, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    clear_spy();
    // A recognisable value that no successful call could return, since it is not aligned. It shows
    // that a failure leaves the caller's variable untouched.
    UINT64 address = 0x5A5A;
    EXPECT_EQ(efi_alloc_aligned_pages_below(c.size, &address, c.ceiling, c.alignment,
                                            EfiLoaderCode),
              c.status)
        << c.what;
    EXPECT_EQ(spy.allocations, (std::vector<page_call>{{c.pages, c.max_address}})) << c.what;
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(address, 0x5A5Au) << c.what;
      EXPECT_TRUE(fw.outstanding().empty()) << c.what;
      continue;
    }
    const UINT64 align = c.alignment > k64 ? c.alignment : k64;
    // Subtracting 1 first keeps exact multiples unchanged: 0x10000 stays 0x10000, while 0x10001
    // becomes 0x20000.
    const UINT64 rounded = ((c.size - 1) | 0xFFFF) + 1;
    EXPECT_EQ(address % align, 0u) << c.what;
    EXPECT_LE(address + rounded - 1, c.max_address) << c.what;
    const auto held = fw.outstanding();
    ASSERT_EQ(held.size(), 1u) << c.what;
    EXPECT_EQ(held[0].address, address);
    EXPECT_EQ(held[0].size, rounded);
    // EfiLoaderCode differs from the type efi_alloc_pages_below uses, so this shows that the
    // requested memory type is passed through.
    EXPECT_EQ(held[0].type, EfiLoaderCode);
    efi_release_pages(c.size, address);
    EXPECT_TRUE(fw.outstanding().empty()) << c.what;
  }
}

TEST_F(memory_layer, impossible_requests_fail_without_asking_the_firmware) {
  struct refusal {
    const char *what;
    UINT64 size, ceiling, alignment;
  };
  // These requests have no possible answer. The third size is 2^64 - 0xFFFF, the smallest whose
  // rounding up wraps to 0. A ceiling of 0xFFFE is one byte short of holding a full granule from
  // address 0, whereas 0xFFFF in the previous test still reaches the firmware. An alignment of
  // 2^63 lies above the 48-bit limit, so no aligned address exists below it.
  const refusal cases[] = {
      {"size 0", 0, ~0ull, k64},
      {"size 2^64 - 1", ~0ull, ~0ull, k64},
      {"size rounding to 2^64", ~0ull - 0xFFFE, ~0ull, k64},
      {"ceiling below the first boundary", 1, 0xFFFE, k64},
      {"ceiling below a 2 MiB boundary", 1, 0x1FFFFE, 2ull << 20},
      {"alignment beyond every ceiling", 1, ~0ull, 1ull << 63},
  };
  for (const auto &c : cases) {
    clear_spy();
    UINT64 address = 0x5A5A;
    EXPECT_EQ(efi_alloc_aligned_pages_below(c.size, &address, c.ceiling, c.alignment,
                                            EfiLoaderData),
              EFI_OUT_OF_RESOURCES)
        << c.what;
    // efi_alloc_pages_below has no alignment parameter, so only rows using the 64 KiB default can
    // be repeated through it.
    if (c.alignment == k64)
      EXPECT_EQ(efi_alloc_pages_below(c.size, &address, c.ceiling), EFI_OUT_OF_RESOURCES)
          << c.what;
    EXPECT_EQ(address, 0x5A5Au) << c.what;
    EXPECT_EQ(fw.call_count("AllocatePages"), 0u) << c.what;
  }
  EXPECT_TRUE(fw.outstanding().empty());
}

TEST_F(memory_layer, firmware_refusal_is_passed_up) {
  // The status has to arrive unchanged because callers tell the two failures apart: the initial
  // RAM disk loader turns to the files on EFI_NOT_FOUND but gives up on EFI_OUT_OF_RESOURCES.
  fw.fail("AllocatePages", 1, EFI_NOT_FOUND);
  UINT64 address = 0x5A5A;
  EXPECT_EQ(efi_alloc_pages_below(0x30000, &address, ~0ull), EFI_NOT_FOUND);
  EXPECT_EQ(address, 0x5A5Au);
  EXPECT_EQ(fw.call_count("FreePages"), 0u);
  EXPECT_TRUE(fw.outstanding().empty());
}

TEST_F(memory_layer, release_rounds_to_whole_granules) {
  struct release_case {
    UINT64 allocated, released;
    std::vector<UINT64> freed_pages;  // FreePages page counts
  };
  // A release may name any size that rounds to the allocated one: 0x10001 and 0x1FFFF both free
  // all 32 pages of a 0x20000-byte block. The largest size would wrap to 0 when rounded, so it
  // must be ignored instead of freeing something else.
  const release_case cases[] = {
      {1, 1, {16}},
      {0x10000, 0x10000, {16}},
      {0x20000, 0x10001, {32}},
      {0x20000, 0x1FFFF, {32}},
      {1, 0, {}},       // size 0 makes no call
      {1, ~0ull, {}},   // no block of that size exists
  };
  for (const auto &c : cases) {
    UINT64 address = 0;
    ASSERT_EQ(efi_alloc_pages_below(c.allocated, &address, ~0ull), EFI_SUCCESS);
    // Cleared after the allocation, because giving back its alignment slack also goes through
    // FreePages and would be counted as part of the release.
    clear_spy();
    efi_release_pages(c.released, address);
    std::vector<UINT64> pages;
    for (auto &f : spy.frees) {
      pages.push_back(f.pages);
      EXPECT_EQ(f.address, address);
    }
    EXPECT_EQ(pages, c.freed_pages) << "released " << c.released;
    if (!c.freed_pages.empty()) {
      EXPECT_TRUE(fw.outstanding().empty()) << "released " << c.released;
    } else {
      // Where the tested release did nothing, the block is still held and has to be freed with its
      // true size before the next row.
      efi_release_pages(c.allocated, address);
    }
  }
  EXPECT_TRUE(fw.outstanding().empty());
}

// ---- the memory-map snapshot ----

TEST_F(memory_layer, private_copy_holds_the_firmware_map) {
  const auto map = fw.memory_map();
  memory_map_record *record = nullptr;
  ASSERT_EQ(efi_fetch_memory_map(&record, false), EFI_SUCCESS);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->descriptor_size, 48u);
  EXPECT_EQ(record->descriptor_version, EFI_MEMORY_DESCRIPTOR_VERSION);
  EXPECT_EQ(record->map_size, map.size() * 48);
  // The buffer has room for 32 descriptors beyond the probed map, since allocating the record can
  // itself split regions and lengthen the map.
  EXPECT_EQ(record->buffer_size, map.size() * 48 + 32 * 48);
  EXPECT_EQ(record->map_key, fw.map_key());
  for (size_t i = 0; i < map.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d;
    // Entries are 48 bytes apart although the structure is only 40, so the walk has to use the
    // reported stride. Indexing an array of EFI_MEMORY_DESCRIPTOR would drift by 8 bytes per
    // entry.
    std::memcpy(&d, record->descriptors + i * 48, sizeof d);
    EXPECT_EQ(d.Type, map[i].Type);
    EXPECT_EQ(d.PhysicalStart, map[i].PhysicalStart);
    EXPECT_EQ(d.NumberOfPages, map[i].NumberOfPages);
  }
  EXPECT_EQ(fw.table(MEMORY_MAP_TABLE_GUID), nullptr);
  const auto held = fw.outstanding();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].pool);
  EXPECT_EQ(held[0].type, EfiLoaderData);
  // One pool block contains a 40-byte header followed by the descriptor buffer, so the single
  // FreePool below releases both.
  EXPECT_EQ(held[0].size, 40 + record->buffer_size);
  ASSERT_EQ(fw.boot_services()->FreePool(record), EFI_SUCCESS);
  EXPECT_TRUE(fw.outstanding().empty());
}

TEST_F(memory_layer, published_record_is_installed_before_the_map_is_read) {
  memory_map_record *record = nullptr;
  ASSERT_EQ(efi_fetch_memory_map(&record, true), EFI_SUCCESS);
  EXPECT_EQ(fw.table(MEMORY_MAP_TABLE_GUID), record);
  // Installing a table may change the memory map and so outdate an earlier key. ExitBootServices
  // accepts only the current key, hence the install has to come before the final read.
  EXPECT_EQ(record->map_key, fw.map_key()) << "key taken after the install";
  std::vector<std::string> order;
  for (auto &call : fw.calls())
    if (call == "GetMemoryMap" || call == "AllocatePool" || call == "InstallConfigurationTable")
      order.push_back(call);
  // The first GetMemoryMap is the size probe and the last one fills the record. Other services may
  // appear in between and are filtered out.
  EXPECT_EQ(order, (std::vector<std::string>{"GetMemoryMap", "AllocatePool",
                                             "InstallConfigurationTable", "GetMemoryMap"}));
  const auto held = fw.outstanding();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].type, EfiACPIReclaimMemory);
  // Installing a null pointer removes the entry. This comes before the free so that the table
  // never points at released memory.
  ASSERT_EQ(fw.boot_services()->InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(fw.boot_services()->FreePool(record), EFI_SUCCESS);
  EXPECT_TRUE(fw.outstanding().empty());
}

TEST_F(memory_layer, failed_snapshot_leaves_nothing_behind) {
  struct failure_case {
    const char *what;
    bool publish;
    const char *service;  // fault injected into its nth call, or null
    int nth;
    EFI_STATUS injected;
    int forced_call;      // GetMemoryMap call whose descriptor size is overridden
    UINTN forced_size;
    EFI_STATUS expected;
  };
  // A probe counts as good only if it reports a buffer that is too small, so success is as wrong
  // as any other error. The stride must cover the 40-byte descriptor, which makes 39 the nearest
  // refusal. With a stride of 2^62 the 32 spare entries alone need 2^67 bytes, which does not fit
  // in 64 bits. A bad stride on the second read arrives after the allocation and the install, so
  // both have to be undone.
  const failure_case cases[] = {
      {"probe answers success", true, "GetMemoryMap", 1, EFI_SUCCESS, 0, 0, EFI_LOAD_ERROR},
      {"probe answers another error", false, "GetMemoryMap", 1, EFI_INVALID_PARAMETER, 0, 0,
       EFI_LOAD_ERROR},
      {"pool allocation fails", true, "AllocatePool", 1, EFI_OUT_OF_RESOURCES, 0, 0,
       EFI_OUT_OF_RESOURCES},
      {"install fails", true, "InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES, 0, 0,
       EFI_OUT_OF_RESOURCES},
      {"published read fails", true, "GetMemoryMap", 2, EFI_DEVICE_ERROR, 0, 0, EFI_DEVICE_ERROR},
      {"private read fails", false, "GetMemoryMap", 2, EFI_DEVICE_ERROR, 0, 0, EFI_DEVICE_ERROR},
      {"probe stride 0", false, nullptr, 0, 0, 1, 0, EFI_LOAD_ERROR},
      {"probe stride 24", true, nullptr, 0, 0, 1, 24, EFI_LOAD_ERROR},
      {"probe stride 39", false, nullptr, 0, 0, 1, 39, EFI_LOAD_ERROR},
      {"probe stride overflowing the capacity", false, nullptr, 0, 0, 1, 1ull << 62,
       EFI_LOAD_ERROR},
      {"published read stride 32", true, nullptr, 0, 0, 2, 32, EFI_LOAD_ERROR},
  };
  for (const auto &c : cases) {
    clear_spy();
    fw.clear_calls();
    // Faults left unused by an earlier row must not strike in this one.
    fw.clear_faults();
    if (c.service) fw.fail(c.service, c.nth, c.injected);
    spy.force_on_call = c.forced_call;
    spy.forced_descriptor_size = c.forced_size;
    // A non-null marker, so that writing null on failure would be noticed as well as writing a
    // freed record.
    auto *sentinel = reinterpret_cast<memory_map_record *>(0x5A5A);
    memory_map_record *record = sentinel;
    EXPECT_EQ(efi_fetch_memory_map(&record, c.publish), c.expected) << c.what;
    EXPECT_EQ(record, sentinel) << c.what;
    EXPECT_EQ(fw.table(MEMORY_MAP_TABLE_GUID), nullptr) << c.what;
    EXPECT_TRUE(fw.outstanding().empty()) << c.what;
    // A failed or implausible probe has to be rejected before any memory is requested. Forcing the
    // second read is excluded, since the record must exist by then.
    if (c.expected == EFI_LOAD_ERROR && c.forced_call != 2)
      EXPECT_EQ(fw.call_count("AllocatePool"), 0u) << c.what;
  }
}

// A map said to be longer than the room it was read into: its tail was never
// written there, so the snapshot is refused like any failed read.
TEST_F(memory_layer, map_size_beyond_the_room_is_refused) {
  for (bool publish : {false, true}) {
    SCOPED_TRACE(publish);
    // The overstatement is 1 MiB while the spare room is 32 * 48 = 1536 bytes. A reader trusting
    // such a map_size would walk far past the end of the buffer.
    fw.overstate_map_size(1u << 20);  // past the 32 descriptors of slack
    memory_map_record *record = nullptr;
    EXPECT_EQ(efi_fetch_memory_map(&record, publish), EFI_LOAD_ERROR);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(fw.table(MEMORY_MAP_TABLE_GUID), nullptr);
    EXPECT_TRUE(fw.outstanding().empty());
  }
}

// The read fails and the firmware refuses to withdraw the entry installed for
// it: the table still points at the record, so the record is kept.
TEST_F(memory_layer, record_stays_when_its_table_cannot_be_withdrawn) {
  fw.fail("GetMemoryMap", 2, EFI_DEVICE_ERROR);
  // The first install publishes the record and the second is the attempt to withdraw it after the
  // failed read. Freeing the record anyway would leave the table pointing at released memory. The
  // caller still receives the read's status, not that of the withdrawal.
  fw.fail("InstallConfigurationTable", 2, EFI_OUT_OF_RESOURCES);
  memory_map_record *record = nullptr;
  EXPECT_EQ(efi_fetch_memory_map(&record, true), EFI_DEVICE_ERROR);
  EXPECT_EQ(record, nullptr);
  test::expect_published_map_only(fw, true);
}

// ---- first fit above a floor ----

TEST_F(memory_layer, lowest_above_takes_the_first_aligned_fit) {
  UINT64 address = 0;
  // The floor lies inside a granule, so the search begins at the next 64 KiB boundary: 0x123456
  // rounds up to 0x130000.
  ASSERT_EQ(efi_alloc_pages_lowest_above(1, k64, &address, simfw::arena_base + 0x123456),
            EFI_SUCCESS);
  EXPECT_EQ(address, simfw::arena_base + 0x130000);
  auto held = fw.outstanding();
  ASSERT_EQ(held.size(), 1u);  // the map copy is gone
  EXPECT_EQ(held[0].size, k64);
  efi_release_pages(1, address);

  // A floor at the top of the arena leaves no region to search, which is EFI_NOT_FOUND. Size 0 is
  // refused as EFI_OUT_OF_RESOURCES, like in the other allocators.
  EXPECT_EQ(efi_alloc_pages_lowest_above(1, k64, &address, arena_end), EFI_NOT_FOUND);
  EXPECT_EQ(efi_alloc_pages_lowest_above(0, k64, &address, 0), EFI_OUT_OF_RESOURCES);
  // Call numbers count from the moment the fault is set, so earlier reads in this test do not
  // matter. It hits the snapshot's size probe, and the resulting EFI_LOAD_ERROR is passed up.
  fw.fail("GetMemoryMap", 1, EFI_SUCCESS);
  EXPECT_EQ(efi_alloc_pages_lowest_above(1, k64, &address, 0), EFI_LOAD_ERROR);
  EXPECT_TRUE(fw.outstanding().empty());
}

TEST(memory_lowest_above, skips_soft_reserved_and_hot_pluggable_memory) {
  host_reset_globals();
  simfw::config cfg;
  const UINT64 mib = 1ull << 20;
  cfg.arena_size = 4 * mib;
  // Four regions of 1 MiB, 256 pages each, and only the last is ordinary free memory. The first
  // two are conventional by type but carry attributes that exclude them, and the third is in use
  // by boot services.
  cfg.regions = {
      {EfiConventionalMemory, simfw::arena_base, mib / 4096, EFI_MEMORY_WB | EFI_MEMORY_SP},
      {EfiConventionalMemory, simfw::arena_base + mib, mib / 4096,
       EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE},
      {EfiBootServicesData, simfw::arena_base + 2 * mib, mib / 4096, EFI_MEMORY_WB},
      {EfiConventionalMemory, simfw::arena_base + 3 * mib, mib / 4096, EFI_MEMORY_WB},
  };
  simfw::firmware fw(cfg);
  stub_system_table = fw.system_table();
  struct fit_case {
    uint8_t soft_reserve_ignored;
    UINT64 expected;
  };
  // With the setting off, the first fit is the fourth region at 3 MiB. With it on, soft-reserved
  // memory counts as ordinary and the search stops at the very start of the arena.
  for (auto c : {fit_case{0, simfw::arena_base + 3 * mib}, fit_case{1, simfw::arena_base}}) {
    soft_reserve_ignored = c.soft_reserve_ignored;
    UINT64 address = 0;
    ASSERT_EQ(efi_alloc_pages_lowest_above(0x20000, 2 * k64, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, c.expected);
    efi_release_pages(0x20000, address);
    EXPECT_TRUE(fw.outstanding().empty());
  }
  host_reset_globals();
}

// ---- configuration tables ----

TEST(configuration_table, lookup_takes_the_first_match_of_the_low_count) {
  host_reset_globals();
  const EFI_GUID a = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  const EFI_GUID b = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 12}};
  const EFI_GUID missing = {9, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  int x, y, z;
  EFI_CONFIGURATION_TABLE entries[3] = {{a, &x}, {b, &y}, {a, &z}};

  EFI_SYSTEM_TABLE table;
  std::memset(&table, 0, sizeof table);  // no BootServices: copies take the byte loops
  stub_system_table = &table;
  struct lookup_case {
    UINT64 count;
    bool with_entries;
    EFI_GUID guid;
    void *expected;
  };
  const lookup_case cases[] = {
      {3, true, a, &x},                   // duplicates: the first
      {3, true, b, &y},
      {3, true, missing, nullptr},
      {1, true, b, nullptr},              // only the counted entries
      {0, false, a, nullptr},             // count 0: the array is not touched
      {3, false, a, nullptr},             // a count without an array: no tables
      {0xFFFFFFFF, false, a, nullptr},    // negative as 32 bits
      {0x80000000, false, a, nullptr},
      {0x100000002, true, b, &y},         // only the low 32 bits count
  };
  for (const auto &c : cases) {
    table.NumberOfTableEntries = c.count;
    table.ConfigurationTable = c.with_entries ? entries : nullptr;
    EXPECT_EQ(efi_find_configuration_table(c.guid), c.expected) << "count " << c.count;
  }
  host_reset_globals();
}

TEST_F(memory_layer, lookup_finds_a_table_the_firmware_holds) {
  int table = 0;
  const EFI_GUID guid = {0xabcdef01, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // The lookup before the install shows that the GUID is unknown at first, so the later match can
  // only come from the entry just added.
  EXPECT_EQ(efi_find_configuration_table(guid), nullptr);
  fw.install_table(guid, &table);
  EXPECT_EQ(efi_find_configuration_table(guid), &table);
}

}  // namespace
}  // namespace zimg
