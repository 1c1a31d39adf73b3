// The initial RAM disk: the LoadFile2 device road, the "initrd=" file road
// behind it, the measurement, the published location record, and every
// failure that leaves nothing allocated.
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "file_system.h"
#include "fixture.h"
#include "load_file2.h"
#include "services/services.h"
#include "tcg2.h"

namespace zimg {
namespace {

using bytes = std::vector<uint8_t>;

// The largest UINT64, so a ceiling given as this value rules out no address. Tests that check
// placement pair it with hard_ceiling.
constexpr UINT64 no_ceiling = ~0ull;
// 64 MiB into the arena: low enough that a top-down allocation must obey it.
constexpr UINT64 hard_ceiling = simfw::arena_base + (64ull << 20) - 1;
constexpr uint32_t initrd_event_id = 0x8f3b22ec;

// Console checks compare whole strings, so these include the "\r\n" ending and are concatenated in
// the order the messages must appear.
const std::string from_device =
    "EFI stub: Loaded initrd from ZAVRO_EFI_INITRD_MEDIA_GUID device path\r\n";
const std::string from_files = "EFI stub: Loaded initrd from command line option\r\n";
const std::string measured = "EFI stub: Measured initrd data into PCR 9\r\n";
// The status is expected as 16 hex digits with the error bit at the top, so EFI_NOT_FOUND appears
// as 0x800000000000000e.
std::string failed(const char *status) {
  return std::string("EFI stub: ERROR: Failed to load initrd: ") + status + "\r\n";
}

// The 13-step repeats every 256 bytes, so the i >> 9 term adds one for each 512-byte block: byte 0
// is seed and byte 512 is seed + 1. Data shifted by a whole block therefore still compares
// unequal. The sequence only starts over after 131072 bytes, more than any size used here.
bytes pattern(size_t size, uint8_t seed) {
  bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(seed + i * 13 + (i >> 9));
  return b;
}

// Simulated physical addresses are host pointers, so the range can be read directly. It must still
// be allocated when this runs, while the returned copy is independent of it.
bytes at(UINT64 address, UINT64 size) {
  const auto *p = reinterpret_cast<const uint8_t *>(address);
  return bytes(p, p + size);
}

// One firmware per row of a table, with the globals as a test starts them.
struct fresh_firmware {
  // The member fw is already constructed when this body runs. The system table is assigned after
  // the reset so that the reset cannot overwrite it.
  fresh_firmware() {
    host_reset_globals();
    text_to_path_protocol = nullptr;
    stub_log_level = 10;  // information messages too
    stub_system_table = fw.system_table();
  }
  // A destructor body runs before the members are destroyed, so the globals are reset while fw
  // still exists.
  ~fresh_firmware() {
    host_reset_globals();
    text_to_path_protocol = nullptr;
  }
  simfw::firmware fw;
};

// Fixture for tests that need one firmware. Tables whose rows leave published records or
// allocations behind build a firmware per row instead, since those leftovers would spoil the next
// row's checks.
class initrd : public test::with_firmware {
 protected:
  void SetUp() override {
    with_firmware::SetUp();
    text_to_path_protocol = nullptr;
    stub_log_level = 10;  // information messages too
  }
  // Mirrors SetUp in reverse: the pointer set here is cleared first, then the base tears down the
  // firmware.
  void TearDown() override {
    text_to_path_protocol = nullptr;
    with_firmware::TearDown();
  }
};

TEST_F(initrd, device_road_loads_measures_and_publishes) {
  const bytes disk = pattern(100000, 3);
  auto device = simfw::install_load_file2(fw, disk);
  auto tpm = simfw::install_tcg2(fw);
  // Present but never looked at once the device answers.
  auto volume = simfw::install_file_system(fw, fw.device_handle());
  volume->add_file(u"other.img", pattern(10, 1));
  fw.set_load_options(u"initrd=other.img");

  initrd_location *out = nullptr;
  // The first ceiling is unlimited, so the placement bound checked below can only come from the
  // second one.
  ASSERT_EQ(efi_acquire_initrd(fw.loaded_image(), no_ceiling, hard_ceiling, &out), EFI_SUCCESS);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(fw.table(ZAVRO_EFI_INITRD_MEDIA_GUID), out);
  EXPECT_EQ(out->size, disk.size());
  EXPECT_EQ(at(out->base, out->size), disk);
  EXPECT_EQ(out->base % 0x10000, 0u);
  // The 100000 bytes occupy two 64 KiB granules, 0x20000 bytes. The last byte of the whole
  // allocation has to respect the ceiling, not just the last byte of data.
  EXPECT_LE(out->base + 0x20000 - 1, hard_ceiling);

  // A size probe with no buffer, then the load into the pages, both on the
  // path left behind the matched vendor node.
  ASSERT_EQ(device->calls.size(), 2u);
  // The null buffer and zero size make the first call a pure size query. Its answer sizes the
  // pages that the second call fills in place, with no intermediate copy.
  EXPECT_TRUE(device->calls[0].buffer_null);
  EXPECT_EQ(device->calls[0].buffer_size, 0u);
  EXPECT_EQ(device->calls[1].buffer, out->base);
  EXPECT_EQ(device->calls[1].buffer_size, disk.size());
  for (const auto &c : device->calls) {
    EXPECT_TRUE(c.path_at_end);
    EXPECT_FALSE(c.boot_policy);
  }
  // Volume and option are both usable, so a count of zero shows that the file road was not even
  // started, rather than tried and dropped.
  EXPECT_EQ(fw.call_count("FileSystem.OpenVolume"), 0u);

  ASSERT_EQ(tpm->events.size(), 1u);
  EXPECT_EQ(tpm->events[0].data, disk);
  const auto event = simfw::parse_event_record(tpm->events[0].record);
  EXPECT_EQ(event.index, 9u);
  // The id is copied out because the event data is a byte vector with no promised alignment for a
  // uint32_t. The size assertion before the copy keeps it inside the vector.
  uint32_t id;
  ASSERT_GE(event.event_data.size(), 4u);
  std::memcpy(&id, event.event_data.data(), 4);
  EXPECT_EQ(id, initrd_event_id);

  EXPECT_EQ(fw.console_utf8(), from_device + measured);
  // What stays is the kernel's: the pages and the 16-byte record, both loader data.
  const auto held = fw.outstanding();
  ASSERT_EQ(held.size(), 2u);
  for (const auto &a : held) {
    EXPECT_EQ(a.type, EfiLoaderData);
    if (a.pool) EXPECT_EQ(a.size, 16u);
    else EXPECT_EQ(a.size, 0x20000u);
  }
}

TEST_F(initrd, noinitrd_calls_nothing) {
  simfw::install_load_file2(fw, pattern(100, 0));
  initrd_disabled = 1;
  // Clearing the log after the setup means the empty list below speaks only for
  // efi_acquire_initrd. The device is present and would have answered, so the flag alone explains
  // the silence.
  fw.clear_calls();
  EXPECT_EQ(efi_acquire_initrd(fw.loaded_image(), no_ceiling, no_ceiling, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(fw.calls().empty());
  EXPECT_EQ(fw.table(ZAVRO_EFI_INITRD_MEDIA_GUID), nullptr);
  EXPECT_EQ(fw.console_utf8(), "");
}

// Without a device every "initrd=" file counts, back to back, as one RAM disk
// measured as one event.
TEST_F(initrd, file_road_without_a_device) {
  const bytes a = pattern(100, 1), b = pattern(200, 2);
  auto volume = simfw::install_file_system(fw, fw.device_handle());
  volume->add_file(u"a.img", a);
  volume->add_file(u"b.img", b);
  auto tpm = simfw::install_tcg2(fw);
  fw.set_load_options(u"initrd=a.img quiet initrd=b.img");

  initrd_location *out = nullptr;
  ASSERT_EQ(efi_acquire_initrd(fw.loaded_image(), no_ceiling, hard_ceiling, &out), EFI_SUCCESS);
  ASSERT_NE(out, nullptr);
  // The second file must start at byte 100, directly after the first, with no padding between
  // them. The unrelated word "quiet" between the two options must not end the search.
  bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(out->size, 300u);
  EXPECT_EQ(at(out->base, 300), both);
  ASSERT_EQ(tpm->events.size(), 1u);
  EXPECT_EQ(tpm->events[0].data, both);
  EXPECT_EQ(fw.console_utf8(), from_files + measured);
}

// The quiet endings: no RAM disk anywhere is no failure.
TEST_F(initrd, nothing_to_load_is_success) {
  struct row {
    const char *name;
    bool null_image, volume;
    std::u16string options;
    std::string console;
  };
  // The rows share one firmware and run in order: the first installs the volume, the next two
  // reuse it and the last removes it. Only the missing file system prints an error, and even that
  // ends in EFI_SUCCESS.
  const row rows[] = {
      {"no option", false, true, u"quiet", ""},
      {"only an empty file", false, true, u"initrd=empty.img", ""},
      {"no loaded image", true, true, u"initrd=a.img", ""},
      {"no file system", false, false, u"initrd=a.img", "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fw.clear_console();
    // A second volume on the same handle is avoided by checking for an existing one. A row that
    // needs a volume after one that removed it would get a new one.
    if (r.volume && fw.handles_with(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID).empty()) {
      auto volume = simfw::install_file_system(fw, fw.device_handle());
      volume->add_file(u"a.img", pattern(10, 0));
      volume->add_file(u"empty.img", {});
    } else if (!r.volume) {
      fw.uninstall_protocol(fw.device_handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
    }
    fw.set_load_options(r.options);
    EXPECT_EQ(efi_acquire_initrd(r.null_image ? nullptr : fw.loaded_image(), no_ceiling,
                                 no_ceiling, nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(fw.table(ZAVRO_EFI_INITRD_MEDIA_GUID), nullptr);
    EXPECT_EQ(fw.console_utf8(), r.console);
    EXPECT_TRUE(fw.outstanding().empty());
  }
}

// A device that reports 0 bytes, at the probe or at the load: nothing
// measured, a record of size 0. An empty probe needs neither pages nor a load.
TEST(initrd_device, empty_delivery_is_published_unmeasured) {
  // An unset delivered leaves the device reporting its real file size. In the second row the probe
  // promises 5000 bytes, so pages are allocated before the load reports 0. Those pages and the
  // record make held 2, while the first row keeps the record alone.
  struct row {
    const char *name;
    size_t file_size;
    std::optional<uint64_t> delivered;
    size_t loads;  // LoadFile calls
    size_t held;   // allocations left for the kernel
  };
  const row rows[] = {
      {"probe reports 0", 0, std::nullopt, 1, 1},
      {"load reports 0", 5000, 0, 2, 2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fresh_firmware fresh;
    simfw::firmware &fw = fresh.fw;
    auto device = simfw::install_load_file2(fw, pattern(r.file_size, 0));
    device->delivered_size = r.delivered;
    auto tpm = simfw::install_tcg2(fw);
    initrd_location *out = nullptr;
    ASSERT_EQ(efi_acquire_initrd(fw.loaded_image(), no_ceiling, no_ceiling, &out), EFI_SUCCESS);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(fw.table(ZAVRO_EFI_INITRD_MEDIA_GUID), out);
    EXPECT_EQ(out->size, 0u);
    EXPECT_TRUE(tpm->events.empty());
    EXPECT_EQ(fw.console_utf8(), from_device);
    EXPECT_EQ(device->calls.size(), r.loads);
    EXPECT_EQ(fw.outstanding().size(), r.held);
    EXPECT_TRUE(fw.errors().empty());
  }
}

// A load that reports more than the probe promised cannot be in the pages:
// a failed load, released by the size allocated, and never measured.
TEST(initrd_device, delivery_beyond_the_probe_is_a_failed_load) {
  // Both 70000 and 70001 round up to 0x20000 bytes, so the first value would still fit in the
  // pages. It fails because the limit is the probed size, not the rounded one. With the second
  // value, releasing by the delivered size would free 256 pages where 32 were allocated.
  for (const uint64_t delivered : {70001ull, 1ull << 20}) {
    SCOPED_TRACE(delivered);
    fresh_firmware fresh;
    simfw::firmware &fw = fresh.fw;
    auto device = simfw::install_load_file2(fw, pattern(70000, 5));
    device->delivered_size = delivered;
    auto tpm = simfw::install_tcg2(fw);
    initrd_location *out = nullptr;
    EXPECT_EQ(efi_acquire_initrd(fw.loaded_image(), no_ceiling, no_ceiling, &out),
              EFI_LOAD_ERROR);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(fw.table(ZAVRO_EFI_INITRD_MEDIA_GUID), nullptr);
    EXPECT_EQ(fw.console_utf8(), failed("0x8000000000000001"));
    EXPECT_TRUE(tpm->events.empty());
    EXPECT_TRUE(fw.outstanding().empty());
    EXPECT_TRUE(fw.errors().empty());
  }
}

struct failure_row {
  const char *name;
  // Runs after the device, volume and options are in place, so a row can break or replace any of
  // them just before the call under test.
  std::function<void(simfw::firmware &, simfw::load_file2_sim &)> arrange;
  // What efi_acquire_initrd must return, which can differ from the injected status: a load failing
  // with EFI_DEVICE_ERROR is reported as EFI_LOAD_ERROR.
  EFI_STATUS status;
  std::string console;
  bool published;  // the file road took over and succeeded
};

TEST(initrd_failures, each_failure_reports_and_releases) {
  const bytes disk = pattern(70000, 9);
  const bytes file = pattern(300, 4);
  // A missing handler, a null interface or an EFI_NOT_FOUND from the page allocation hands over to
  // the files. Other failures on the device road end the attempt, and so does EFI_NOT_FOUND from
  // the probe itself, which becomes EFI_LOAD_ERROR. Page faults are injected into the first call
  // only, so the file road's own allocation still succeeds. Failures after the load keep the
  // device message in front of the error, because loading is announced before publishing.
  const failure_row rows[] = {
      {"LocateDevicePath fails",
       [](auto &fw, auto &) { fw.fail("LocateDevicePath", 1, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, failed("0x8000000000000007"), false},
      {"HandleProtocol fails",
       [](auto &fw, auto &) { fw.fail("HandleProtocol", 1, EFI_UNSUPPORTED); }, EFI_UNSUPPORTED,
       failed("0x8000000000000003"), false},
      {"HandleProtocol finds nothing: the files",
       [](auto &fw, auto &) { fw.fail("HandleProtocol", 1, EFI_NOT_FOUND); }, EFI_SUCCESS,
       from_files, true},
      {"HandleProtocol succeeds without an interface: the files",
       [](auto &fw, auto &) {
         // Reinstalling the protocol with a null interface makes HandleProtocol succeed while
         // yielding nothing to call.
         fw.install_protocol(fw.handles_with(EFI_LOAD_FILE2_PROTOCOL_GUID)[0],
                             EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr);
       },
       EFI_SUCCESS, from_files, true},
      {"probe answers success", [](auto &, auto &d) { d.probe_status = EFI_SUCCESS; },
       EFI_LOAD_ERROR, failed("0x8000000000000001"), false},
      {"probe answers not found", [](auto &, auto &d) { d.probe_status = EFI_NOT_FOUND; },
       EFI_LOAD_ERROR, failed("0x8000000000000001"), false},
      {"no pages", [](auto &fw, auto &) { fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, failed("0x8000000000000009"), false},
      {"pages not found: the files",
       [](auto &fw, auto &) { fw.fail("AllocatePages", 1, EFI_NOT_FOUND); }, EFI_SUCCESS,
       from_files, true},
      {"load fails", [](auto &fw, auto &) { fw.fail("LoadFile2.LoadFile", 2, EFI_DEVICE_ERROR); },
       EFI_LOAD_ERROR, failed("0x8000000000000001"), false},
      {"record allocation fails",
       [](auto &fw, auto &) { fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, from_device + failed("0x8000000000000009"), false},
      // The pages go back by the size they were allocated for, not the 0 delivered.
      {"empty delivery, record allocation fails",
       [](auto &fw, auto &d) {
         d.delivered_size = 0;
         fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES, from_device + failed("0x8000000000000009"), false},
      {"install fails",
       [](auto &fw, auto &) { fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, from_device + failed("0x8000000000000009"), false},
      {"file road fails",
       [](auto &fw, auto &) {
         // Without a device the file road is the only one left, and its status is returned
         // unchanged. Both the file error and the general failure line are expected.
         fw.uninstall_protocol(fw.handles_with(EFI_LOAD_FILE2_PROTOCOL_GUID)[0],
                               EFI_LOAD_FILE2_PROTOCOL_GUID);
         fw.set_load_options(u"initrd=missing.img");
       },
       EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to open file: missing.img\r\n" + failed("0x800000000000000e"),
       false},
  };
  for (const failure_row &r : rows) {
    SCOPED_TRACE(r.name);
    host_reset_globals();
    text_to_path_protocol = nullptr;
    stub_log_level = 10;
    simfw::firmware fw;
    stub_system_table = fw.system_table();
    // No TCG2 protocol is installed in this table, which is why even the successful rows expect no
    // measurement message.
    auto device = simfw::install_load_file2(fw, disk);
    auto volume = simfw::install_file_system(fw, fw.device_handle());
    volume->add_file(u"i.img", file);
    fw.set_load_options(u"initrd=i.img");
    r.arrange(fw, *device);

    initrd_location *out = nullptr;
    EXPECT_EQ(efi_acquire_initrd(fw.loaded_image(), no_ceiling, no_ceiling, &out), r.status);
    EXPECT_EQ(fw.console_utf8(), r.console);
    EXPECT_EQ(fw.table(ZAVRO_EFI_INITRD_MEDIA_GUID), r.published ? out : nullptr);
    if (r.published) {
      ASSERT_NE(out, nullptr);
      // The disk and file patterns differ in size and seed, so matching the file's bytes proves
      // which road supplied the data.
      EXPECT_EQ(at(out->base, out->size), file);
    } else {
      EXPECT_EQ(out, nullptr);
      // This holds for failures only. A published RAM disk keeps its pages and record allocated
      // for the kernel.
      EXPECT_TRUE(fw.outstanding().empty());
    }
    EXPECT_TRUE(fw.errors().empty());
  }
  // Leaves default globals for whichever test runs next, since this table uses no fixture to do
  // it.
  host_reset_globals();
  text_to_path_protocol = nullptr;
}

}  // namespace
}  // namespace zimg
