// Tests of the simulated firmware itself: the other unit tests trust its
// memory map, accounting, fault injection and exit protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "simulated_firmware/simfw.h"

namespace {

// The tests drive a simulated firmware through the same UEFI service tables a loader would call,
// then compare what the call returned with the simulator's own view: its memory map, held
// allocations, call log and list of recorded misuse. Each test builds its own firmware object, so
// no state passes between tests, while the steps inside a test mostly build on one another and
// cannot be reordered freely. Two helpers read the memory map and its key; the exit tests need
// them because ExitBootServices accepts just the key of the current map.
constexpr uint64_t P = EFI_PAGE_SIZE;
constexpr uint64_t A = simfw::arena_base;
// The two GUIDs differ in their last byte alone, so a lookup that compared fewer than all 16 bytes
// would mix them up.
constexpr EFI_GUID guid_a = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID guid_b = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// Two conventional regions with a reserved hole between them, and a
// conventional region below the arena (allocatable, never touched).
simfw::config small_map() {
  simfw::config c;
  c.arena_size = 4 << 20;
  // The offsets fix the numbers the tests expect: the first arena region ends at A + 0x200000,
  // where the hole begins, and the hole's 16 pages end at A + 0x210000, where the last region
  // begins. That region ends at A + 0x310000, which leaves the rest of the 4 MiB arena without a
  // descriptor. Four regions give four descriptors.
  c.regions = {
      {EfiConventionalMemory, 0x10000000, 16, EFI_MEMORY_WB},
      {EfiConventionalMemory, A + 0x100000, 256, EFI_MEMORY_WB},
      {EfiReservedMemoryType, A + 0x200000, 16, 0},
      {EfiConventionalMemory, A + 0x210000, 256, EFI_MEMORY_WB | EFI_MEMORY_XP},
  };
  return c;
}

// The answer to one GetMemoryMap call. `size` is what the firmware reported, while `bytes` keeps
// the full capacity offered, so a test can also look at what lies past the reported size.
struct raw_map {
  EFI_STATUS status;
  UINTN size, key, stride;
  UINT32 version;
  std::vector<uint8_t> bytes;
};

// Makes one GetMemoryMap call with a buffer of `capacity` bytes. Capacity 0 passes a null buffer
// and serves as the size probe. The buffer is zeroed first, so bytes the firmware did not write
// stay 0, and it comes from the host's heap, so that providing it does not change the simulated
// map or its key.
raw_map get_map(simfw::firmware &fw, UINTN capacity) {
  raw_map m{};
  m.bytes.assign(capacity, 0);
  m.size = capacity;
  m.status = fw.boot_services()->GetMemoryMap(
      &m.size, capacity ? reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(m.bytes.data()) : nullptr,
      &m.key, &m.stride, &m.version);
  return m;
}

// Probes for the size, then reads the map and returns that second call's key. Nothing is allocated
// from the firmware in between, so the probed size still fits. The check is an EXPECT because
// gtest's ASSERT macros need a function that returns void.
uint64_t fresh_map_key(simfw::firmware &fw) {
  raw_map probe = get_map(fw, 0);
  raw_map m = get_map(fw, probe.size);
  EXPECT_EQ(m.status, EFI_SUCCESS);
  return m.key;
}

TEST(SimfwMemory, AllocatePagesKinds) {
  // One AllocatePages call with the address passed in, the maximum or the wanted address depending
  // on `how`, and the result expected. `address_out` is compared on success alone; on failure the
  // address must still be `address_in`.
  struct row {
    const char *name;
    EFI_ALLOCATE_TYPE how;
    uint32_t type;
    uint64_t pages;
    uint64_t address_in;
    EFI_STATUS status;
    uint64_t address_out;
  };
  // The end of the highest conventional region, A + 0x310000. Allocation goes from the top down,
  // so 4 pages anywhere land at A + 0x30c000.
  const uint64_t top_end = A + 0x210000 + 256 * P;
  // A maximum address names the last byte the block may use. With A + 0x100fff the page at A +
  // 0x100000 just fits; with one less it does not, and the search drops to the last page of the
  // low region, 0x1000f000. The two-page request at A + 0x1ff000 fails because its second page is
  // the first page of the hole.
  const row rows[] = {
      {"any: highest fit", AllocateAnyPages, EfiLoaderData, 4, 0, EFI_SUCCESS, top_end - 4 * P},
      {"any: whole top region", AllocateAnyPages, EfiLoaderCode, 256, 0, EFI_SUCCESS,
       A + 0x210000},
      {"any: larger than every region", AllocateAnyPages, EfiLoaderData, 257, 0,
       EFI_OUT_OF_RESOURCES, 0},
      {"max: below the hole", AllocateMaxAddress, EfiLoaderData, 2, A + 0x20ffff, EFI_SUCCESS,
       A + 0x200000 - 2 * P},
      {"max: inclusive last byte", AllocateMaxAddress, EfiLoaderData, 1, A + 0x100fff, EFI_SUCCESS,
       A + 0x100000},
      {"max: one byte short falls to the low region", AllocateMaxAddress, EfiLoaderData, 1,
       A + 0x100ffe, EFI_SUCCESS, 0x10000000 + 15 * P},
      {"max: below all memory", AllocateMaxAddress, EfiLoaderData, 1, 0xfff, EFI_OUT_OF_RESOURCES,
       0},
      {"address: free pages", AllocateAddress, EfiBootServicesData, 3, A + 0x101000, EFI_SUCCESS,
       A + 0x101000},
      {"address: outside the arena", AllocateAddress, EfiLoaderData, 16, 0x10000000, EFI_SUCCESS,
       0x10000000},
      {"address: reserved pages", AllocateAddress, EfiLoaderData, 1, A + 0x200000, EFI_NOT_FOUND,
       0},
      {"address: runs into the hole", AllocateAddress, EfiLoaderData, 2, A + 0x1ff000,
       EFI_NOT_FOUND, 0},
      {"address: not page aligned", AllocateAddress, EfiLoaderData, 1, A + 0x100800,
       EFI_NOT_FOUND, 0},
      {"address: unmapped", AllocateAddress, EfiLoaderData, 1, A + 0x380000, EFI_NOT_FOUND, 0},
      {"type: conventional", AllocateAnyPages, EfiConventionalMemory, 1, 0,
       EFI_INVALID_PARAMETER, 0},
      {"type: reserved range", AllocateAnyPages, 0x6fffffff, 1, 0, EFI_INVALID_PARAMETER, 0},
      {"type: OS range", AllocateAnyPages, 0x80000001, 1, 0, EFI_SUCCESS, top_end - P},
      {"kind out of range", MaxAllocateType, EfiLoaderData, 1, 0, EFI_INVALID_PARAMETER, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A new firmware per row, since a block left by an earlier row would move the highest free
    // address.
    simfw::firmware fw(small_map());
    EFI_PHYSICAL_ADDRESS address = r.address_in;
    // The type is held as a plain number and cast here, because some rows use values outside the
    // named memory types.
    EFI_STATUS s = fw.boot_services()->AllocatePages(r.how, static_cast<EFI_MEMORY_TYPE>(r.type),
                                                     r.pages, &address);
    ASSERT_EQ(s, r.status);
    auto held = fw.outstanding();
    if (s == EFI_SUCCESS) {
      EXPECT_EQ(address, r.address_out);
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(held[0].address, r.address_out);
      EXPECT_EQ(held[0].size, r.pages * P);
      EXPECT_EQ(static_cast<uint32_t>(held[0].type), r.type);
      EXPECT_FALSE(held[0].pool);
    } else {
      EXPECT_EQ(address, r.address_in) << "a failed allocation must leave the address alone";
      EXPECT_TRUE(held.empty());
    }
  }
  simfw::firmware fw(small_map());
  EXPECT_EQ(fw.boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, nullptr),
            EFI_INVALID_PARAMETER);
}

// The system allocates aligned blocks with slack and gives the slack back in
// pieces; the firmware must track pages, not allocations.
TEST(SimfwMemory, PartialFreesAndAccounting) {
  simfw::firmware fw(small_map());
  auto *bs = fw.boot_services();
  // The highest byte below the hole. 31 pages are 16 wanted plus 15 of slack, and they land at A +
  // 0x1e1000.
  EFI_PHYSICAL_ADDRESS base = A + 0x1fffff;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 31, &base), EFI_SUCCESS);
  ASSERT_EQ(base, A + 0x200000 - 31 * P);
  // Offset 0x1f0000, a multiple of 64 KiB. The 15 slack pages all lie below it here, so there is a
  // head to free and no tail.
  const uint64_t kept = base + 15 * P;

  EXPECT_EQ(bs->FreePages(base, 15), EFI_SUCCESS);            // the head
  EXPECT_EQ(bs->FreePages(base, 15), EFI_NOT_FOUND);          // twice
  // Page 14 is already free and page 15 is still held. The call must fail as a whole and release
  // neither, which the 16 pages counted below confirm.
  EXPECT_EQ(bs->FreePages(base + 14 * P, 2), EFI_NOT_FOUND);  // straddles free and held
  EXPECT_EQ(bs->FreePages(base + 15 * P + 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePages(A + 0x200000, 1), EFI_NOT_FOUND);   // firmware's reserved pages
  auto held = fw.outstanding();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].address, kept);
  EXPECT_EQ(held[0].size, 16 * P);

  // Adjacent allocations of one type stay separate descriptors.
  EFI_PHYSICAL_ADDRESS next = kept - P;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &next), EFI_SUCCESS);
  int loader_data = 0;
  for (auto &d : fw.memory_map()) loader_data += d.Type == EfiLoaderData;
  // One descriptor for the 16 kept pages and one for the single page directly below them.
  EXPECT_EQ(loader_data, 2);

  // reserve() makes pages busy without accounting them.
  fw.reserve(A + 0x100000, 2, EfiBootServicesCode);
  EXPECT_EQ(bs->FreePages(A + 0x100000, 2), EFI_NOT_FOUND);
  // Still the 16 kept pages and the single page; the two reserved ones are not counted.
  EXPECT_EQ(fw.outstanding().size(), 2u);

  void *pool = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiACPIReclaimMemory, 100, &pool), EFI_SUCCESS);
  auto acpi = fw.outstanding(EfiACPIReclaimMemory);
  ASSERT_EQ(acpi.size(), 1u);
  EXPECT_TRUE(acpi[0].pool);
  EXPECT_EQ(acpi[0].size, 100u);
  // The refused request must leave `pool` as it was, because the FreePool calls further down still
  // need the pointer from the successful one.
  EXPECT_EQ(bs->AllocatePool(EfiConventionalMemory, 8, &pool), EFI_INVALID_PARAMETER);

  int on_stack = 0;
  EXPECT_EQ(bs->FreePool(&on_stack), EFI_INVALID_PARAMETER);
  // A pointer that did not come from the pool is refused and also recorded as misuse. The count of
  // one shows as well that the failed FreePages calls above recorded nothing.
  EXPECT_EQ(fw.errors().size(), 1u);
  EXPECT_EQ(bs->FreePool(pool), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(pool), EFI_INVALID_PARAMETER);  // double free is caught, not run
  EXPECT_EQ(bs->FreePages(next, 1), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(kept, 16), EFI_SUCCESS);
  EXPECT_TRUE(fw.outstanding().empty());

  // Freed memory merges back: the region is one conventional descriptor again.
  auto map = fw.memory_map();
  // The search starts two pages into the region because the reserved pages stay busy at its start.
  // If the freed pieces had not merged, the descriptor found here would hold fewer than 256 - 2 =
  // 254 pages.
  auto region = std::find_if(map.begin(), map.end(),
                             [](auto &d) { return d.PhysicalStart == A + 0x100000 + 2 * P; });
  ASSERT_NE(region, map.end());
  EXPECT_EQ(region->Type, EfiConventionalMemory);
  EXPECT_EQ(region->NumberOfPages, 254u);
}

TEST(SimfwMemory, MapKeyChangesWithEveryChange) {
  simfw::firmware fw(small_map());
  auto *bs = fw.boot_services();
  EFI_PHYSICAL_ADDRESS pages = 0;
  void *pool = nullptr;
  int table = 0;
  // One action on the shared `pages`, `pool` and table state, and whether it must change the map
  // key. The order matters: the failed FreePages repeats the free just before it, and the absent
  // table is the one just removed.
  struct step {
    const char *name;
    std::function<EFI_STATUS()> run;
    bool changes;
  };
  // Configuration tables count as changes too, although the caller allocates nothing: a key read
  // before a table is installed, replaced or removed is stale afterwards. The replacement passes
  // `&pages` merely as a second, different pointer.
  const step steps[] = {
      {"AllocatePages", [&] { return bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &pages); }, true},
      {"partial FreePages", [&] { return bs->FreePages(pages, 1); }, true},
      {"failed FreePages", [&] { return bs->FreePages(pages, 1); }, false},
      {"AllocatePool", [&] { return bs->AllocatePool(EfiLoaderData, 16, &pool); }, true},
      {"FreePool", [&] { return bs->FreePool(pool); }, true},
      {"install table", [&] { return bs->InstallConfigurationTable(&guid_a, &table); }, true},
      {"replace table", [&] { return bs->InstallConfigurationTable(&guid_a, &pages); }, true},
      {"remove table", [&] { return bs->InstallConfigurationTable(&guid_a, nullptr); }, true},
      {"remove absent table", [&] { return bs->InstallConfigurationTable(&guid_a, nullptr); }, false},
      {"GetMemoryMap", [&] { return get_map(fw, 4096).status; }, false},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.name);
    uint64_t before = fresh_map_key(fw);
    (void)s.run();  // the statuses are checked by other tests
    // Reading the key twice must not change it by itself, or the rows marked false would fail.
    EXPECT_EQ(fresh_map_key(fw) != before, s.changes);
    EXPECT_EQ(fw.map_key(), fresh_map_key(fw));
  }
}

TEST(SimfwMemory, GetMemoryMapProtocol) {
  for (uint64_t stride : {48u, 64u}) {
    SCOPED_TRACE(stride);
    simfw::config c = small_map();
    c.descriptor_size = stride;
    simfw::firmware fw(c);
    fw.reserve(A + 0x100000, 1, EfiBootServicesData);  // splits a region: 5 descriptors
    // Reserving the first page turns a 256-page region into 1 + 255 pages, so four descriptors
    // become five: 240 bytes at stride 48 and 320 at stride 64.
    const UINTN needed = 5 * stride;

    raw_map probe = get_map(fw, 0);
    EXPECT_EQ(probe.status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(probe.size, needed);
    EXPECT_EQ(probe.stride, stride);
    EXPECT_EQ(probe.version, 1u);
    // Even one byte too few must give the full size needed, not a partial map.
    raw_map short_by_one = get_map(fw, needed - 1);
    EXPECT_EQ(short_by_one.status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(short_by_one.size, needed);

    // The 100 spare bytes show that the reported size is the map's own and not the buffer's
    // capacity.
    raw_map m = get_map(fw, needed + 100);
    ASSERT_EQ(m.status, EFI_SUCCESS);
    ASSERT_EQ(m.size, needed);
    EXPECT_EQ(m.key, fw.map_key());
    auto expected = fw.memory_map();
    ASSERT_EQ(expected.size(), 5u);
    uint64_t last_start = 0;
    for (size_t i = 0; i < 5; ++i) {
      EFI_MEMORY_DESCRIPTOR d;
      // Entries are found by the reported stride and copied out. A descriptor is 40 bytes, so
      // stepping by its own size would read the second entry 8 bytes early at stride 48.
      std::memcpy(&d, m.bytes.data() + i * stride, sizeof d);
      EXPECT_EQ(d.PhysicalStart, expected[i].PhysicalStart);
      EXPECT_EQ(d.NumberOfPages, expected[i].NumberOfPages);
      EXPECT_EQ(d.Type, expected[i].Type);
      EXPECT_EQ(d.Attribute, expected[i].Attribute);
      // Both sides carry a + 1, so this demands strictly rising addresses, while the starting
      // value 0 still lets a first region at address 0 pass.
      EXPECT_GT(d.PhysicalStart + 1, last_start) << "sorted by address";
      last_start = d.PhysicalStart + 1;
      for (size_t k = sizeof d; k < stride; ++k)
        EXPECT_NE(m.bytes[i * stride + k], 0) << "the stride's extra bytes carry a pattern";
    }
    EXPECT_EQ(fw.boot_services()->GetMemoryMap(nullptr, nullptr, nullptr, nullptr, nullptr),
              EFI_INVALID_PARAMETER);
  }
}

TEST(SimfwFaults, NthCallFailsAndCallsAreLogged) {
  simfw::firmware fw;
  auto *bs = fw.boot_services();
  void *p[4] = {};
  ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[0]), EFI_SUCCESS);  // before arming: not counted
  // The count starts at the arming, so the second call from here fails, which is the one for p[2].
  // The fault fires once, and p[3] succeeds again. Clearing the call log afterwards does not
  // restart the count.
  fw.fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  fw.clear_calls();
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[1]), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[2]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(p[2], nullptr) << "a failed call does nothing";
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[3]), EFI_SUCCESS);
  EXPECT_EQ(fw.outstanding().size(), 3u);

  fw.fail_always("OutputString", EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.system_table()->ConOut->OutputString(fw.system_table()->ConOut, u"x"),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.console_utf16(), u"");
  fw.clear_faults();
  EXPECT_EQ(fw.system_table()->ConOut->OutputString(fw.system_table()->ConOut, u"y"), EFI_SUCCESS);

  // enter() is what a simulated protocol calls first: it logs the name and returns a status when a
  // fault is due, or nullopt to go on.
  EXPECT_EQ(fw.enter("Rng.GetRNG"), std::nullopt);
  fw.fail("Rng.GetRNG", 1, EFI_UNSUPPORTED);
  EXPECT_EQ(fw.enter("Rng.GetRNG"), EFI_UNSUPPORTED);
  // p[2] is still null from the failed call, so three blocks are freed.
  for (void *q : p) {
    if (q) {
      EXPECT_EQ(bs->FreePool(q), EFI_SUCCESS);
    }
  }

  // Failed calls are logged like successful ones. The first AllocatePool is absent because the log
  // was cleared after it.
  const std::vector<std::string> expected = {
      "AllocatePool", "AllocatePool", "AllocatePool", "OutputString", "OutputString",
      "Rng.GetRNG",   "Rng.GetRNG",   "FreePool",     "FreePool",     "FreePool"};
  EXPECT_EQ(fw.calls(), expected);
  EXPECT_EQ(fw.call_count("AllocatePool"), 3u);
  EXPECT_EQ(fw.calls_of("Rng.").size(), 2u);
  EXPECT_TRUE(fw.errors().empty());
}

TEST(SimfwExit, KeyCheckStaleKeyAndRuntimeAfterwards) {
  simfw::firmware fw;
  EFI_SYSTEM_TABLE *st = fw.system_table();
  auto *bs = fw.boot_services();
  auto *rs = fw.runtime_services();
  EXPECT_EQ(rs->SetVirtualAddressMap(0, 48, 1, nullptr), EFI_UNSUPPORTED) << "before the exit";

  uint64_t key = fresh_map_key(fw);
  // The refusals for a wrong key and for a null image handle must leave boot services in place,
  // which the table pointer checked next shows.
  EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->ExitBootServices(nullptr, key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(st->BootServices, bs);

  fw.stale_key_on_exit(1);
  const size_t descriptors = fw.memory_map().size();
  // The key is right here, yet the armed refusal adds a page to the map and makes it stale. The
  // caller has to read the map again before its second try, as the next lines do.
  EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);
  EXPECT_GT(fw.memory_map().size(), descriptors) << "the map grew behind the caller's back";
  EXPECT_TRUE(fw.outstanding().empty()) << "the firmware's own page is not the caller's";
  key = fresh_map_key(fw);
  EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  EXPECT_EQ(st->BootServices, nullptr);
  EXPECT_NE(st->ConOut, nullptr);
  EXPECT_NE(st->ConIn, nullptr);
  EXPECT_TRUE(fw.errors().empty());

  // Runtime services stay; a boot service is misuse now.
  std::vector<uint8_t> vmap(96, 0);
  EXPECT_EQ(rs->SetVirtualAddressMap(96, 48, 1, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(vmap.data())),
            EFI_SUCCESS);
  // The address map can be set once; a second call with the same arguments is refused.
  EXPECT_EQ(rs->SetVirtualAddressMap(96, 48, 1, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(vmap.data())),
            EFI_UNSUPPORTED);
  ASSERT_TRUE(fw.virtual_map());
  EXPECT_EQ(fw.virtual_map()->map_size, 96u);
  EXPECT_EQ(fw.virtual_map()->map, vmap);
  EXPECT_TRUE(fw.errors().empty());
  // The call goes through the saved `bs`, since the system table's own pointer is null by now. It
  // comes after the comparison with `vmap` because it writes to that buffer.
  bs->SetMem(vmap.data(), 1, 0);
  ASSERT_EQ(fw.errors().size(), 1u);
  EXPECT_NE(fw.errors()[0].find("SetMem"), std::string::npos);
}

// From the first ExitBootServices call on, failed or not, a boot service
// other than the map, the exit and the allocator is misuse; console and
// runtime services are not boot services.
TEST(SimfwExit, OnlyMapExitAndAllocatorAfterAFirstExitCall) {
  simfw::firmware fw;
  EFI_SYSTEM_TABLE *st = fw.system_table();
  auto *bs = fw.boot_services();
  uint8_t byte = 0;
  bs->SetMem(&byte, 1, 0);  // before any exit call: fine
  // An injected failure still counts as the first exit call, so the stricter rule holds from here
  // although boot services are running.
  fw.fail("ExitBootServices", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), fresh_map_key(fw)), EFI_DEVICE_ERROR);
  EXPECT_TRUE(fw.errors().empty());

  void *pool = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 8, &pool), EFI_SUCCESS);
  ASSERT_EQ(bs->FreePool(pool), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &pages), EFI_SUCCESS);
  ASSERT_EQ(bs->FreePages(pages, 1), EFI_SUCCESS);
  (void)fresh_map_key(fw);
  EXPECT_EQ(st->ConOut->OutputString(st->ConOut, u"ERROR\r\n"), EFI_SUCCESS);
  UINT32 attributes = 0;
  UINTN size = 0;
  (void)fw.runtime_services()->GetVariable(u"X", &guid_a, &attributes, &size, nullptr);
  // The streamed front() is evaluated only when the check fails, that is when the list is not
  // empty.
  EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
  EXPECT_TRUE(fw.calls_after_first_exit().empty());

  // Recorded whether they succeed or fail.
  bs->CopyMem(&byte, &byte, 1);
  fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->InstallConfigurationTable(&guid_a, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.calls_after_first_exit(),
            (std::vector<std::string>{"CopyMem", "InstallConfigurationTable"}));
  ASSERT_EQ(fw.errors().size(), 2u);
  EXPECT_NE(fw.errors()[0].find("CopyMem"), std::string::npos);
  // Emptied so that the count of one below belongs to the last SetMem alone, a call both rules
  // cover.
  fw.clear_errors();

  // After the successful exit the older rule covers everything but the
  // runtime services; the list keeps growing for boot services.
  EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), fresh_map_key(fw)), EFI_SUCCESS);
  bs->SetMem(&byte, 1, 0);
  EXPECT_EQ(fw.calls_after_first_exit().back(), "SetMem");
  ASSERT_EQ(fw.errors().size(), 1u);  // one entry per call
  EXPECT_NE(fw.errors()[0].find("SetMem called after ExitBootServices"), std::string::npos);
}

// The hostile GetMemoryMap answers: a scripted stride per call, a size larger
// than what was written, and an edited map.
TEST(SimfwMemory, HostileMapAnswers) {
  simfw::firmware fw(small_map());
  // Each GetMemoryMap call takes one entry, probes included: the probe and the first read get 64,
  // the second read 32.
  fw.script_descriptor_sizes({64, 64, 32});
  raw_map probe = get_map(fw, 0);
  EXPECT_EQ(probe.stride, 64u);
  EXPECT_EQ(probe.size, 4 * 64u);
  raw_map wide = get_map(fw, 4 * 64);
  ASSERT_EQ(wide.status, EFI_SUCCESS);
  EXPECT_EQ(wide.stride, 64u);
  // 32 is less than the 40 bytes of a descriptor. Four entries fill 128 of the 256 bytes, and the
  // zeroes get_map put there must remain in the other half.
  raw_map narrow = get_map(fw, 4 * 64);
  ASSERT_EQ(narrow.status, EFI_SUCCESS);
  EXPECT_EQ(narrow.stride, 32u);
  EXPECT_EQ(narrow.size, 4 * 32u);
  EXPECT_EQ(std::vector<uint8_t>(narrow.bytes.begin() + 4 * 32, narrow.bytes.end()),
            std::vector<uint8_t>(4 * 32, 0))
      << "a short stride writes nothing past its descriptors";
  EXPECT_EQ(get_map(fw, 0).stride, 48u) << "the script is used up";

  // From the second successful call on, the reported size is 100 bytes too large: 192 becomes 292,
  // more than the buffer holds. The probe in between is not counted as a success.
  fw.overstate_map_size(100, 2);
  EXPECT_EQ(get_map(fw, 4 * 48).size, 4 * 48u) << "the first successful call is truthful";
  EXPECT_EQ(get_map(fw, 0).size, 4 * 48u) << "probes are not overstated";
  EXPECT_EQ(get_map(fw, 4 * 48).size, 4 * 48u + 100);
  fw.overstate_map_size(0);

  fw.edit_reported_map([](std::vector<EFI_MEMORY_DESCRIPTOR> &map) {
    // 2^60 pages are 2^72 bytes, so a reader that multiplies by the page size in 64 bits
    // overflows.
    map[0].NumberOfPages = 1ull << 60;
    map.push_back({EfiRuntimeServicesData, 0, 0x7000000000ull, 0, 1, EFI_MEMORY_RUNTIME});
  });
  // The added entry counts in the size, so five descriptors of 48 bytes are needed. It was
  // appended last and is read back at offset 4 x 48.
  raw_map edited = get_map(fw, 5 * 48);
  ASSERT_EQ(edited.status, EFI_SUCCESS);
  ASSERT_EQ(edited.size, 5 * 48u);
  EFI_MEMORY_DESCRIPTOR d;
  std::memcpy(&d, edited.bytes.data(), sizeof d);
  EXPECT_EQ(d.NumberOfPages, 1ull << 60);
  std::memcpy(&d, edited.bytes.data() + 4 * 48, sizeof d);
  EXPECT_EQ(d.PhysicalStart, 0x7000000000ull);
  EXPECT_EQ(fw.memory_map()[0].NumberOfPages, 16u) << "the firmware's own map is unchanged";
  EXPECT_TRUE(fw.errors().empty());
}

TEST(SimfwTables, InstallReplaceRemove) {
  simfw::firmware fw;
  EFI_SYSTEM_TABLE *st = fw.system_table();
  auto *bs = fw.boot_services();
  int t1 = 0, t2 = 0, t3 = 0;
  // One call and the whole table list expected after it, in order. The steps share one firmware,
  // so each starts from the list the one before it left.
  struct step {
    const EFI_GUID *guid;
    void *table;
    EFI_STATUS status;
    std::vector<std::pair<const EFI_GUID *, void *>> after;
  };
  // A replacement keeps its place: guid_a stays first when it goes from t1 to t3. A removal closes
  // the gap, so guid_b moves to index 0. The refused null GUID leaves the list as it was.
  const step steps[] = {
      {&guid_a, nullptr, EFI_NOT_FOUND, {}},
      {&guid_a, &t1, EFI_SUCCESS, {{&guid_a, &t1}}},
      {&guid_b, &t2, EFI_SUCCESS, {{&guid_a, &t1}, {&guid_b, &t2}}},
      {&guid_a, &t3, EFI_SUCCESS, {{&guid_a, &t3}, {&guid_b, &t2}}},
      {&guid_a, nullptr, EFI_SUCCESS, {{&guid_b, &t2}}},
      {nullptr, &t1, EFI_INVALID_PARAMETER, {{&guid_b, &t2}}},
      {&guid_b, nullptr, EFI_SUCCESS, {}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const step &s = steps[i];
    EXPECT_EQ(bs->InstallConfigurationTable(s.guid, s.table), s.status);
    // Must be an ASSERT, because the loop below indexes the firmware's table by the expected
    // count.
    ASSERT_EQ(st->NumberOfTableEntries, s.after.size());
    for (size_t k = 0; k < s.after.size(); ++k) {
      EXPECT_TRUE(st->ConfigurationTable[k].VendorGuid == *s.after[k].first);
      EXPECT_EQ(st->ConfigurationTable[k].VendorTable, s.after[k].second);
      EXPECT_EQ(fw.table(*s.after[k].first), s.after[k].second);
    }
  }
}

TEST(SimfwConsole, OutputCaptureKeysAndKeyWait) {
  simfw::firmware fw;
  EFI_SYSTEM_TABLE *st = fw.system_table();
  auto *bs = fw.boot_services();
  EXPECT_EQ(st->StdErr, st->ConOut);
  ASSERT_EQ(st->ConOut->OutputString(st->ConOut, u"caf\u00e9 "), EFI_SUCCESS);
  ASSERT_EQ(st->ConOut->OutputString(st->ConOut, u"\U0001F600\r\n"), EFI_SUCCESS);
  EXPECT_EQ(fw.output_calls().size(), 2u);
  // U+1F600 is a surrogate pair in UTF-16 and must come out as one four-byte UTF-8 sequence, not
  // as two halves.
  EXPECT_EQ(fw.console_utf8(), "caf\xc3\xa9 \xf0\x9f\x98\x80\r\n");
  EXPECT_EQ(simfw::to_utf16(fw.console_utf8()), fw.console_utf16());

  EFI_INPUT_KEY key{};
  EXPECT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_NOT_READY);
  fw.push_key({0, u'a'});
  fw.push_key({0x17, 0});
  ASSERT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'a');

  // The key wait: [WaitForKey, timer]. A pending key wins at once.
  auto wait = [&](uint64_t timeout_us, UINTN *index) {
    EFI_EVENT timer = nullptr;
    EXPECT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    // SetTimer counts in units of 100 ns, hence the factor 10: 5'000'000 microseconds become
    // 50'000'000 units.
    EXPECT_EQ(bs->SetTimer(timer, TimerRelative, timeout_us * 10), EFI_SUCCESS);
    EFI_EVENT events[2] = {st->ConIn->WaitForKey, timer};
    EFI_STATUS s = bs->WaitForEvent(2, events, index);
    EXPECT_EQ(bs->CloseEvent(timer), EFI_SUCCESS);
    return s;
  };
  // A value that is neither event's index, so a wait that failed to write it would show.
  UINTN index = 9;
  EXPECT_EQ(wait(5'000'000, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(fw.elapsed_microseconds(), 0u);
  // The wait reports the key without consuming it; it is the second key pushed, still there to be
  // read.
  ASSERT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, 0x17);

  EXPECT_EQ(wait(5'000'000, &index), EFI_SUCCESS);  // no key: the timer fires
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(fw.elapsed_microseconds(), 5'000'000u);

  fw.push_key_after({0, u'z'}, 1'000);  // arrives before the timer
  EXPECT_EQ(wait(5'000'000, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  // The simulated clock stops at the key's arrival: 5'000'000 from the timer plus 1'000, not
  // another full timeout.
  EXPECT_EQ(fw.elapsed_microseconds(), 5'001'000u);

  EXPECT_EQ(bs->Stall(250), EFI_SUCCESS);
  EXPECT_EQ(fw.elapsed_microseconds(), 5'001'250u);
  EXPECT_EQ(fw.open_events(), 0u);
  EXPECT_TRUE(fw.errors().empty());
}

TEST(SimfwVariables, GetSetDelete) {
  simfw::firmware fw;
  auto *rs = fw.runtime_services();
  constexpr uint32_t bs_rt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  fw.set_variable(u"SecureBoot", guid_a, bs_rt, {1});
  fw.set_variable(u"BootOnly", guid_a, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1, 2, 3});

  uint8_t buf[8] = {};
  UINT32 attributes = 0;
  UINTN size = 2;
  // The two-byte buffer is too small for the three-byte value. The call puts 3 into `size`, and
  // the repeat succeeds with it unchanged.
  EXPECT_EQ(rs->GetVariable(u"BootOnly", &guid_a, &attributes, &size, buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(rs->GetVariable(u"BootOnly", &guid_a, &attributes, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(buf[2], 3);
  size = sizeof buf;
  EXPECT_EQ(rs->GetVariable(u"BootOnly", &guid_b, nullptr, &size, buf), EFI_NOT_FOUND);
  // A name that is the beginning of an existing one must not match.
  EXPECT_EQ(rs->GetVariable(u"Boot", &guid_a, nullptr, &size, buf), EFI_NOT_FOUND);

  const uint8_t seed[4] = {9, 9, 9, 9};
  EXPECT_EQ(rs->SetVariable(u"RandomSeed", &guid_b, EFI_VARIABLE_NON_VOLATILE | bs_rt, 4, seed),
            EFI_SUCCESS);
  EXPECT_EQ(fw.variable(u"RandomSeed", guid_b), std::vector<uint8_t>(seed, seed + 4));
  EXPECT_EQ(rs->SetVariable(u"RandomSeed", &guid_b, bs_rt, 4, seed), EFI_INVALID_PARAMETER)
      << "attributes of an existing variable cannot change";
  // Zero attributes and zero size delete the variable. The attribute check above does not stand in
  // the way, and a second deletion finds nothing.
  EXPECT_EQ(rs->SetVariable(u"RandomSeed", &guid_b, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.variable(u"RandomSeed", guid_b), std::nullopt);
  EXPECT_EQ(rs->SetVariable(u"RandomSeed", &guid_b, 0, 0, nullptr), EFI_NOT_FOUND);

  ASSERT_EQ(fw.boot_services()->ExitBootServices(fw.image_handle(), fresh_map_key(fw)),
            EFI_SUCCESS);
  size = sizeof buf;
  // The variable was stored without runtime access, so it disappears at the exit, while the one
  // with that access stays readable.
  EXPECT_EQ(rs->GetVariable(u"BootOnly", &guid_a, nullptr, &size, buf), EFI_NOT_FOUND);
  EXPECT_EQ(rs->GetVariable(u"SecureBoot", &guid_a, nullptr, &size, buf), EFI_SUCCESS);
  EXPECT_TRUE(fw.errors().empty());
}

TEST(SimfwProtocols, LookupsImageAndDevicePaths) {
  simfw::firmware fw;
  auto *bs = fw.boot_services();
  fw.set_load_options(u"quiet");

  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  ASSERT_EQ(bs->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                               reinterpret_cast<void **>(&li)),
            EFI_SUCCESS);
  EXPECT_EQ(li, fw.loaded_image());
  // Five UTF-16 units of two bytes each; the terminating null is not counted.
  EXPECT_EQ(li->LoadOptionsSize, 10u);
  EXPECT_EQ(std::memcmp(li->LoadOptions, u"quiet", 10), 0);
  EXPECT_EQ(li->SystemTable, fw.system_table());
  EXPECT_NE(li->ImageBase, nullptr);
  // A non-null start value, so that the null check after the failed OpenProtocol proves the
  // firmware cleared it.
  void *iface = &fw;
  EXPECT_EQ(bs->OpenProtocol(fw.image_handle(), &guid_a, &iface, fw.image_handle(), nullptr,
                             EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_UNSUPPORTED);
  EXPECT_EQ(iface, nullptr);

  // Three handles with guid_a; two carry device paths, one a prefix of the other.
  int i1 = 1, i2 = 2, i3 = 3;
  EFI_HANDLE h1 = fw.new_handle(), h2 = fw.new_handle(), h3 = fw.new_handle();
  fw.install_protocol(h1, guid_a, &i1);
  fw.install_protocol(h2, guid_a, &i2);
  fw.install_protocol(h3, guid_a, &i3);
  auto pci = simfw::device_path_node(HARDWARE_DEVICE_PATH, 1, {0, 2});
  auto disk = simfw::device_path_node(MESSAGING_DEVICE_PATH, 2, {1, 2, 3, 4});
  auto file = simfw::device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'a', 0});
  auto end = simfw::device_path_end();
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  fw.set_device_path(h1, join({pci, end}));
  fw.set_device_path(h2, join({pci, disk, end}));

  EXPECT_EQ(bs->LocateProtocol(&guid_a, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &i1);
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &guid_a, nullptr, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(handles[2], h3);
  EXPECT_EQ(fw.outstanding(EfiBootServicesData).size(), 1u) << "the caller owns the buffer";
  EXPECT_EQ(bs->FreePool(handles), EFI_SUCCESS);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &guid_b, nullptr, &count, &handles),
            EFI_NOT_FOUND);

  // `advanced` is how many bytes the caller's path pointer must move: past the nodes the handle's
  // own path matched, or 0 when nothing matched.
  struct row {
    std::vector<uint8_t> path;
    EFI_STATUS status;
    EFI_HANDLE handle;
    size_t advanced;
  };
  // The longest match wins: h1 and h2 both lead the first path, and h2 is chosen with the pointer
  // left at the file node. A path equal to h1's own leaves it at the end node. h3 has the protocol
  // but no device path, so it cannot match.
  const row rows[] = {
      {join({pci, disk, file, end}), EFI_SUCCESS, h2, pci.size() + disk.size()},
      {join({pci, file, end}), EFI_SUCCESS, h1, pci.size()},
      {join({pci, end}), EFI_SUCCESS, h1, pci.size()},
      {join({disk, end}), EFI_NOT_FOUND, nullptr, 0},
  };
  for (const row &r : rows) {
    std::vector<uint8_t> path = r.path;
    auto *dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data());
    EFI_HANDLE found = nullptr;
    EXPECT_EQ(bs->LocateDevicePath(&guid_a, &dp, &found), r.status);
    EXPECT_EQ(found, r.handle);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(dp) - path.data(), static_cast<ptrdiff_t>(r.advanced));
  }
  EXPECT_TRUE(fw.outstanding().empty());
}

}  // namespace
