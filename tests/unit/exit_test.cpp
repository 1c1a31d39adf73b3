// Leaving boot services and the runtime map: the virtual addresses given to
// runtime regions, the bounds of the runtime map buffer, the exit protocol
// with its one retry and what each failure leaves allocated and installed.
#include <cstring>
#include <string>
#include <vector>

#include <libfdt.h>

#include <optional>

#include "boot/boot.h"
#include "fixture.h"
#include "handoff/handoff.h"

namespace zimg {
namespace {

constexpr UINT64 stride = 48;  // wider than the structure, as the simulated firmware's
constexpr UINT64 MiB = 0x100000;
constexpr UINT64 KiB = 0x400;
constexpr UINT64 V = 0x20000000;
constexpr UINT64 untouched = 0x1234000;  // a VirtualStart nothing should change

struct desc {
  UINT64 physical, pages, attribute;
};

// A map of `stride`-spaced descriptors, each VirtualStart preset to `untouched`.
std::vector<UINT8> make_map(const std::vector<desc> &list, size_t extra_bytes = 0) {
  std::vector<UINT8> map(list.size() * stride + extra_bytes, 0xCC);
  for (size_t i = 0; i < list.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d{EfiRuntimeServicesData, 0, list[i].physical, untouched, list[i].pages,
                            list[i].attribute};
    std::memcpy(map.data() + i * stride, &d, sizeof d);
  }
  return map;
}

EFI_MEMORY_DESCRIPTOR at(const UINT8 *map, size_t i) {
  EFI_MEMORY_DESCRIPTOR d;
  std::memcpy(&d, map + i * stride, sizeof d);
  return d;
}

constexpr UINT64 RT = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;

// Five runtime regions in map order, with ordinary regions between them.
const std::vector<desc> five = {
    {0x40000000, 768, RT},         // 3 MiB, 2 MiB-aligned
    {0x80000000, 16, EFI_MEMORY_WB},
    {0x40405000, 3, RT},           // 20 KiB into a 64 KiB frame
    {0x40600000, 1, RT},           // 2 MiB-aligned but short
    {0x90000000, 16, EFI_MEMORY_WB},
    {0x40800000, 512, RT},         // exactly 2 MiB
    {0x40a01000, 1024, RT},        // 4 MiB, not 2 MiB-aligned
};
const size_t runtime_index[] = {0, 2, 3, 5, 6};
const UINT64 expected_virtual[] = {V, V + 3 * MiB + 20 * KiB, V + 3 * MiB + 64 * KiB, V + 4 * MiB,
                                   V + 6 * MiB + 4 * KiB};

class runtime_map : public ::testing::Test {
 protected:
  void SetUp() override { host_reset_globals(); }
  void TearDown() override { host_reset_globals(); }
};

TEST_F(runtime_map, five_regions_get_their_virtual_starts) {
  auto map = make_map(five);
  std::vector<UINT8> out(5 * stride + 64, 0xAA);
  INT32 count = -7;
  // Two runs: the second starts from nothing the first left behind.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(efi_assign_runtime_virtual_addresses(
                  map.data(), map.size(), stride, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(out.data()),
                  5 * stride, &count),
              EFI_SUCCESS);
    ASSERT_EQ(count, 5);
    for (size_t k = 0; k < 5; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(at(map.data(), runtime_index[k]).VirtualStart, expected_virtual[k]);
      // The copy is the whole stride of the (updated) descriptor, in map order.
      EXPECT_EQ(0, std::memcmp(out.data() + k * stride, map.data() + runtime_index[k] * stride,
                               stride));
    }
    EXPECT_EQ(at(map.data(), 1).VirtualStart, untouched);
    EXPECT_EQ(at(map.data(), 4).VirtualStart, untouched);
    EXPECT_EQ(out[5 * stride], 0xAA);
  }
}

TEST_F(runtime_map, disabled_map_stays_one_to_one_and_copies_nothing) {
  virtual_map_disabled = 1;
  auto map = make_map(five);
  INT32 count = -7;
  ASSERT_EQ(efi_assign_runtime_virtual_addresses(map.data(), map.size(), stride, nullptr, 0, &count),
            EFI_SUCCESS);
  EXPECT_EQ(count, 0);
  for (size_t i : runtime_index) EXPECT_EQ(at(map.data(), i).VirtualStart, five[i].physical);
  EXPECT_EQ(at(map.data(), 1).VirtualStart, untouched);
}

TEST_F(runtime_map, map_without_runtime_regions_is_left_alone) {
  auto map = make_map({{0x80000000, 16, EFI_MEMORY_WB}, {0x90000000, 16, EFI_MEMORY_WB}});
  const auto before = map;
  std::vector<UINT8> out(stride, 0xAA);
  INT32 count = -7;
  ASSERT_EQ(efi_assign_runtime_virtual_addresses(map.data(), map.size(), stride,
                                                 reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(out.data()),
                                                 out.size(), &count),
            EFI_SUCCESS);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(map, before);
  EXPECT_EQ(out, std::vector<UINT8>(stride, 0xAA));
}

// More runtime descriptors than the buffer holds: the copies stop at its end
// and the caller learns of it.
TEST_F(runtime_map, never_writes_past_the_buffer) {
  auto map = make_map(five);
  std::vector<UINT8> out(4 * stride + 64, 0xAA);
  INT32 count = -7;
  EXPECT_EQ(efi_assign_runtime_virtual_addresses(map.data(), map.size(), stride,
                                                 reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(out.data()),
                                                 4 * stride, &count),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(std::vector<UINT8>(out.begin() + 4 * stride, out.end()), std::vector<UINT8>(64, 0xAA));
}

// Bytes behind map_size that do not make a whole descriptor are not one,
// even when they look like a runtime region.
TEST_F(runtime_map, partial_tail_descriptor_is_not_walked) {
  auto map = make_map({{0x40000000, 16, RT}, {0x40200000, 16, RT}});
  const UINT64 map_size = stride + 20;  // the second descriptor is cut before its Attribute
  std::vector<UINT8> out(2 * stride, 0xAA);
  INT32 count = -7;
  ASSERT_EQ(efi_assign_runtime_virtual_addresses(map.data(), map_size, stride,
                                                 reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(out.data()),
                                                 out.size(), &count),
            EFI_SUCCESS);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(at(map.data(), 1).VirtualStart, untouched);
}

// A region whose length or end passes 2^64, or virtual ranges that would
// wrap, fail the walk: the kernel would map such ranges over others.
TEST_F(runtime_map, wrapping_ranges_fail) {
  constexpr UINT64 top = ~0ull;
  struct row {
    const char *what;
    std::vector<desc> map;
    EFI_STATUS expected;
  };
  const row rows[] = {
      {"pages times 4096 wraps", {{0x40000000, (top >> 12) + 1, RT}}, EFI_LOAD_ERROR},
      {"pages times 4096 wraps, not runtime", {{0x40000000, 1ull << 62, EFI_MEMORY_WB}},
       EFI_LOAD_ERROR},
      {"the range end wraps", {{0xFFFFFFFFFFFF0000ull, 32, EFI_MEMORY_WB}}, EFI_LOAD_ERROR},
      {"a region ending at 2^64 itself is whole", {{0xFFFFFFFFFFFF0000ull, 16, EFI_MEMORY_WB}},
       EFI_SUCCESS},
      {"the frame offset makes the size wrap", {{0x1000, (top >> 12), RT}}, EFI_LOAD_ERROR},
      {"virtual ranges add up past 2^64",
       {{0x40000000, 1ull << 51, RT}, {1ull << 63, (1ull << 51) - 512, RT}}, EFI_LOAD_ERROR},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    auto map = make_map(r.map);
    std::vector<UINT8> out(map.size(), 0xAA);
    INT32 count = -7;
    EXPECT_EQ(efi_assign_runtime_virtual_addresses(
                  map.data(), map.size(), stride,
                  reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(out.data()), out.size(), &count),
              r.expected);
  }
}

// ---- the exit protocol against the simulated firmware ----

struct callback_script {
  std::vector<EFI_STATUS> answers;  // one per run; missing ones answer 0
  std::vector<UINT64> keys;         // the record's map key at each run
  std::vector<memory_map_record *> records;
  std::vector<size_t> calls_before;  // firmware calls logged before each run
  bool copies = false;  // copy and fill as the real callback does (through libfdt)
};
simfw::firmware *current_fw = nullptr;

EFI_STATUS scripted_callback(memory_map_record *record, void *context) {
  auto *s = static_cast<callback_script *>(context);
  const size_t run = s->keys.size();
  s->keys.push_back(record->map_key);
  s->records.push_back(record);
  s->calls_before.push_back(current_fw->calls().size());
  if (s->copies) {
    UINT8 scratch[sizeof(EFI_MEMORY_DESCRIPTOR)];
    memmove(scratch, record->descriptors, sizeof scratch);
    memset(scratch, 0, sizeof scratch);
  }
  return run < s->answers.size() ? s->answers[run] : EFI_SUCCESS;
}

class leave_boot_services : public test::with_firmware {
 protected:
  void SetUp() override {
    with_firmware::SetUp();
    current_fw = &fw;
  }
  void TearDown() override {
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
    current_fw = nullptr;
    with_firmware::TearDown();
  }
  EFI_STATUS leave(callback_script &script) {
    return efi_leave_boot_services(fw.image_handle(), &script, scripted_callback);
  }
  // The published record, when it is installed and allocated.
  memory_map_record *published() {
    auto *record = static_cast<memory_map_record *>(fw.table(MEMORY_MAP_TABLE_GUID));
    if (record == nullptr) return nullptr;
    for (const auto &a : fw.outstanding())
      if (a.pool && a.address == reinterpret_cast<UINT64>(record) && a.type == EfiACPIReclaimMemory)
        return record;
    ADD_FAILURE() << "the published record is installed but not allocated";
    return nullptr;
  }
};

// One fresh firmware per row: only one may be alive at a time.
class exit_protocol : public runtime_map {};

TEST_F(exit_protocol, failure_table) {
  constexpr EFI_STATUS callback_error = EFI_NOT_FOUND;
  struct row {
    const char *name;
    std::function<void(simfw::firmware &)> arrange;
    std::vector<EFI_STATUS> answers;
    EFI_STATUS returned;
    size_t callback_runs, exit_calls;
    bool record_remains;
  };
  const row rows[] = {
      {"the fetch fails", [](auto &f) { f.fail("GetMemoryMap", 1, EFI_DEVICE_ERROR); }, {},
       EFI_LOAD_ERROR, 0, 0, false},
      {"the first callback fails", [](auto &) {}, {callback_error}, callback_error, 1, 0, false},
      {"ExitBootServices fails otherwise",
       [](auto &f) { f.fail("ExitBootServices", 1, EFI_DEVICE_ERROR); }, {}, EFI_DEVICE_ERROR, 1,
       1, true},
      {"the re-read fails",
       [](auto &f) {
         f.stale_key_on_exit(1);
         f.fail("GetMemoryMap", 3, EFI_BUFFER_TOO_SMALL);
       },
       {}, EFI_BUFFER_TOO_SMALL, 1, 1, true},
      {"the second callback fails", [](auto &f) { f.stale_key_on_exit(1); },
       {EFI_SUCCESS, callback_error}, callback_error, 2, 1, true},
      {"the key is stale twice", [](auto &f) { f.stale_key_on_exit(2); }, {},
       EFI_INVALID_PARAMETER, 2, 2, true},
      {"the second ExitBootServices fails otherwise",
       [](auto &f) {
         f.stale_key_on_exit(1);
         f.fail("ExitBootServices", 2, EFI_DEVICE_ERROR);
       },
       {}, EFI_DEVICE_ERROR, 2, 2, true},
      // The re-read must fit what the runtime map and the tree were laid out
      // for (probe, first read, re-read).
      {"the re-read's stride differs",
       [](auto &f) {
         f.stale_key_on_exit(1);
         f.script_descriptor_sizes({stride, stride, stride + 8});
       },
       {}, EFI_LOAD_ERROR, 1, 1, true},
      {"the re-read's stride is below the structure",
       [](auto &f) {
         f.stale_key_on_exit(1);
         f.script_descriptor_sizes({stride, stride, 32});
       },
       {}, EFI_LOAD_ERROR, 1, 1, true},
      {"the re-read reports more than its room",
       [](auto &f) {
         f.stale_key_on_exit(1);
         f.overstate_map_size(1u << 20, 2);  // the re-read, not the first read
       },
       {}, EFI_LOAD_ERROR, 1, 1, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    simfw::firmware local;
    current_fw = &local;
    stub_system_table = local.system_table();
    r.arrange(local);
    callback_script script{r.answers, {}, {}, {}, true};
    EXPECT_EQ(efi_leave_boot_services(local.image_handle(), &script, scripted_callback), r.returned);
    EXPECT_EQ(script.keys.size(), r.callback_runs);
    EXPECT_EQ(local.call_count("ExitBootServices"), r.exit_calls);
    EXPECT_FALSE(local.boot_services_exited());
    test::expect_published_map_only(local, r.record_remains);
    // After a refused ExitBootServices only the map, the exit and the
    // allocator may be used: the callback's copies included.
    EXPECT_TRUE(local.calls_after_first_exit().empty()) << local.calls_after_first_exit().front();
    EXPECT_TRUE(local.errors().empty());
    host_reset_globals();
    current_fw = nullptr;
    stub_system_table = nullptr;
  }
}

TEST_F(leave_boot_services, exits_at_once) {
  callback_script script;
  ASSERT_EQ(leave(script), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  ASSERT_EQ(script.records.size(), 1u);
  EXPECT_EQ(script.records[0], published());
  EXPECT_EQ(fw.call_count("ExitBootServices"), 1u);
  EXPECT_EQ(fw.call_count("LocateHandleBuffer"), 0u);  // no PCI stop unless asked
}

// A stale key: the map is read again into the same record and nothing is
// allocated or released between the first fetch and the end.
TEST_F(leave_boot_services, retries_once_on_a_stale_key_without_allocating) {
  fw.stale_key_on_exit(1);
  callback_script script;
  ASSERT_EQ(leave(script), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  const std::vector<std::string> expected = {"GetMemoryMap",     "AllocatePool",
                                             "InstallConfigurationTable", "GetMemoryMap",
                                             "ExitBootServices", "GetMemoryMap",
                                             "ExitBootServices"};
  EXPECT_EQ(fw.calls(), expected);
  ASSERT_EQ(script.records.size(), 2u);
  EXPECT_EQ(script.records[0], script.records[1]);
  EXPECT_NE(script.keys[0], script.keys[1]);
  // The callbacks ran right after each map read.
  EXPECT_EQ(script.calls_before, (std::vector<size_t>{4, 6}));
  memory_map_record *record = published();
  ASSERT_NE(record, nullptr);
  // The re-read holds the page the firmware took behind our back.
  const auto now = fw.memory_map();
  EXPECT_EQ(record->map_size, now.size() * record->descriptor_size);
}

TEST_F(leave_boot_services, pci_stop_only_when_asked_and_before_the_map) {
  pci_dma_disable_requested = 1;
  callback_script script;
  ASSERT_EQ(leave(script), EFI_SUCCESS);
  const auto &calls = fw.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "LocateHandleBuffer");
}

// The runtime map buffer is sized by the firmware's own answer, with no room
// added; nothing is allocated on its failures.
TEST_F(leave_boot_services, runtime_map_buffer) {
  EFI_MEMORY_DESCRIPTOR *buffer = nullptr;
  UINT64 descriptor_size = 0, buffer_size = 0;
  UINT32 version = 0;
  ASSERT_EQ(efi_alloc_runtime_map_buffer(&buffer, &descriptor_size, &version, &buffer_size),
            EFI_SUCCESS);
  EXPECT_EQ(descriptor_size, stride);
  EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);
  const auto held = fw.outstanding();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].address, reinterpret_cast<UINT64>(buffer));
  EXPECT_EQ(held[0].type, EfiLoaderData);
  EXPECT_EQ(held[0].size, buffer_size);
  EXPECT_EQ(buffer_size % stride, 0u);
  EXPECT_GE(buffer_size, 3 * stride);
  ASSERT_EQ(fw.boot_services()->FreePool(buffer), EFI_SUCCESS);

  // The size probe answering success, then a failing pool.
  fw.fail("GetMemoryMap", 1, EFI_SUCCESS);
  EXPECT_EQ(efi_alloc_runtime_map_buffer(&buffer, &descriptor_size, &version, &buffer_size),
            EFI_LOAD_ERROR);
  fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(efi_alloc_runtime_map_buffer(&buffer, &descriptor_size, &version, &buffer_size),
            EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(fw.outstanding().empty());
}

// A working tree with the placeholders of the hand-off, for the real callback.
struct callback_tree {
  std::vector<UINT8> room = std::vector<UINT8>(0x4000);
  callback_tree() {
    void *t = room.data();
    EXPECT_EQ(fdt_create_empty_tree(t, static_cast<int>(room.size())), 0);
    const int chosen = fdt_add_subnode(t, 0, "chosen");
    const UINT8 ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(fdt_setprop(t, chosen, "zavro,uefi-mmap-start", ones, 8), 0);
    EXPECT_EQ(fdt_setprop(t, chosen, "zavro,uefi-mmap-size", ones, 4), 0);
    EXPECT_EQ(fdt_setprop(t, chosen, "zavro,uefi-mmap-desc-size", ones, 4), 0);
    EXPECT_EQ(fdt_setprop(t, chosen, "zavro,uefi-mmap-desc-ver", ones, 4), 0);
    context.runtime_map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(runtime.data());
    context.runtime_map_size = runtime.size();
    context.tree = reinterpret_cast<UINT64>(room.data());
  }
  std::vector<UINT8> runtime = std::vector<UINT8>(64 * stride);
  handoff_context context{};
};

// The retry with the hand-off's own callback: after the refused first call
// the firmware sees only the map read and the second ExitBootServices.
TEST_F(leave_boot_services, retry_with_the_real_callback_uses_only_the_map_and_the_exit) {
  callback_tree tree;
  handoff_context &context = tree.context;
  fw.stale_key_on_exit(1);
  ASSERT_EQ(efi_leave_boot_services(fw.image_handle(), &context, update_chosen_memmap_props),
            EFI_SUCCESS);
  EXPECT_EQ(context.runtime_count, 1);
  EXPECT_TRUE(fw.calls_after_first_exit().empty()) << fw.calls_after_first_exit().front();
  const std::vector<std::string> tail = {"ExitBootServices", "GetMemoryMap", "ExitBootServices"};
  const auto &calls = fw.calls();
  ASSERT_GE(calls.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()), tail);
}

// A descriptor whose size wraps stops the exit in the callback: the first
// run, so the record is withdrawn and released.
TEST_F(leave_boot_services, wrapping_descriptor_fails_the_exit) {
  callback_tree tree;
  handoff_context &context = tree.context;
  fw.edit_reported_map([](std::vector<EFI_MEMORY_DESCRIPTOR> &map) {
    map.push_back({EfiRuntimeServicesData, 0, 0x7000000000ull, 0, 1ull << 60, RT});
  });
  EXPECT_EQ(efi_leave_boot_services(fw.image_handle(), &context, update_chosen_memmap_props),
            EFI_LOAD_ERROR);
  EXPECT_EQ(fw.call_count("ExitBootServices"), 0u);
  test::expect_published_map_only(fw, false);
}

// The first callback fails and the firmware refuses to withdraw the table:
// the table still points at the record, so the record must stay.
TEST_F(leave_boot_services, record_stays_when_its_table_cannot_be_withdrawn) {
  fw.fail("InstallConfigurationTable", 2, EFI_OUT_OF_RESOURCES);  // the withdrawal
  callback_script script{{EFI_NOT_FOUND}, {}, {}, {}};
  EXPECT_EQ(leave(script), EFI_NOT_FOUND);
  EXPECT_EQ(fw.call_count("ExitBootServices"), 0u);
  test::expect_published_map_only(fw, true);
}

// A firmware whose stride changes between the runtime buffer's probe and the
// final map: SetVirtualAddressMap is told the final map's stride and size,
// the ones the runtime map was filled with.
TEST_F(leave_boot_services, virtual_map_gets_the_final_maps_stride) {
  constexpr UINT64 final_stride = stride + 8;
  // The runtime buffer's probe, then the final map's probe and read.
  fw.script_descriptor_sizes({stride, final_stride, final_stride});
  kaslr_disabled = 1;
  std::optional<cpu::host::kernel_entered> entered;
  try {
    (void)efi_handoff_to_kernel(fw.image_handle(), fw.loaded_image(), 0x40000000, "");
  } catch (const cpu::host::kernel_entered &k) {
    entered = k;
  }
  ASSERT_TRUE(entered);
  const auto &vmap = fw.virtual_map();
  ASSERT_TRUE(vmap);
  EXPECT_EQ(vmap->descriptor_size, final_stride);
  EXPECT_EQ(vmap->map_size, final_stride);  // the default map's one runtime region
  auto *record = published();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->descriptor_size, final_stride);
}

}  // namespace
}  // namespace zimg
