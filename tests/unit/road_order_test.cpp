// The order of the boot road, seen from the firmware: the random value that
// reaches the placement, the alignment a failed RNG leaves, the initial RAM
// disk's hard ceiling, the display table's withdrawal on the failure roads,
// the order of the road's steps as the firmware's calls record them, and a
// system table that counts configuration tables behind no array.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "efi/rng.h"
#include "road_setups.h"

namespace zimg::test {
namespace {

// An RNG whose answers the test scripts, one per GetRNG call in order; calls
// past the script get 0x42 bytes.
struct scripted_rng {
  struct answer {
    EFI_STATUS status;
    bytes written;  // copied into the caller's buffer first (up to its length)
  };
  EFI_RNG_PROTOCOL table;
  std::deque<answer> script;
  std::vector<UINTN> lengths;

  static EFI_STATUS EFIAPI get_info(EFI_RNG_PROTOCOL *, UINTN *, EFI_RNG_ALGORITHM *) {
    if (auto s = simfw::current().enter("Rng.GetInfo")) return *s;
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *,
                                   UINTN length, UINT8 *value) {
    if (auto s = simfw::current().enter("Rng.GetRNG")) return *s;
    auto *rng = reinterpret_cast<scripted_rng *>(self);
    rng->lengths.push_back(length);
    if (rng->script.empty()) {
      std::memset(value, 0x42, length);
      return EFI_SUCCESS;
    }
    const answer a = rng->script.front();
    rng->script.pop_front();
    if (!a.written.empty())
      std::memcpy(value, a.written.data(), std::min<size_t>(length, a.written.size()));
    return a.status;
  }
};

std::shared_ptr<scripted_rng> install_scripted_rng(simfw::firmware &fw) {
  auto rng = std::make_shared<scripted_rng>();
  rng->table = {scripted_rng::get_info, scripted_rng::get_rng};
  fw.install_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, &rng->table);
  fw.keep(rng);
  return rng;
}

bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

const char *table_name(const EFI_GUID &guid) {
  struct known {
    const char *name;
    EFI_GUID guid;
  };
  static const known tables[] = {
      {"display", DISPLAY_INFO_TABLE_GUID},   {"memreserve", MEMRESERVE_TABLE_GUID},
      {"initrd", ZAVRO_EFI_INITRD_MEDIA_GUID}, {"memory map", MEMORY_MAP_TABLE_GUID},
      {"event log", EVENT_LOG_TABLE_GUID},     {"seed", SEED_TABLE_GUID},
  };
  for (const known &k : tables)
    if (std::memcmp(&k.guid, &guid, sizeof guid) == 0) return k.name;
  return "other";
}

// Notes on some calls of the live firmware, by their place in calls(): the
// table installed or withdrawn, the variable named, the RNG length, the
// page request. steps() gives the calls with their notes.
struct call_notes {
  static inline call_notes *live = nullptr;
  struct page_request {
    size_t call;  // place in calls()
    EFI_ALLOCATE_TYPE how;
    EFI_MEMORY_TYPE type;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS address;  // the maximum or the address asked for
  };
  struct table_call {
    size_t call;
    std::string name;
    void *table;
  };
  simfw::firmware &fw;
  std::map<size_t, std::string> notes;
  std::vector<page_request> page_requests;
  std::vector<table_call> table_calls;
  decltype(EFI_BOOT_SERVICES::InstallConfigurationTable) install = nullptr;
  decltype(EFI_BOOT_SERVICES::AllocatePages) allocate_pages = nullptr;
  decltype(EFI_RUNTIME_SERVICES::GetVariable) get_variable = nullptr;
  decltype(EFI_RUNTIME_SERVICES::SetVariable) set_variable = nullptr;

  explicit call_notes(simfw::firmware &f) : fw(f) {
    EFI_BOOT_SERVICES *bs = fw.boot_services();
    EFI_RUNTIME_SERVICES *rs = fw.runtime_services();
    install = bs->InstallConfigurationTable;
    allocate_pages = bs->AllocatePages;
    get_variable = rs->GetVariable;
    set_variable = rs->SetVariable;
    bs->InstallConfigurationTable = hooked_install;
    bs->AllocatePages = hooked_allocate_pages;
    rs->GetVariable = hooked_get_variable;
    rs->SetVariable = hooked_set_variable;
    live = this;
  }
  ~call_notes() { live = nullptr; }
  call_notes(const call_notes &) = delete;
  call_notes &operator=(const call_notes &) = delete;

  void note(std::string text) { notes[fw.calls().size() - 1] = std::move(text); }

  // Every call as "Service" or "Service(note)"; the copy and fill
  // primitives are left out.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    const auto &calls = fw.calls();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == "CopyMem" || calls[i] == "SetMem") continue;
      auto n = notes.find(i);
      out.push_back(n == notes.end() ? calls[i] : calls[i] + "(" + n->second + ")");
    }
    return out;
  }

  static EFI_STATUS EFIAPI hooked_install(const EFI_GUID *guid, void *table) {
    const EFI_STATUS s = live->install(guid, table);
    live->note(std::string(table_name(*guid)) + (table == nullptr ? " withdrawn" : ""));
    live->table_calls.push_back({live->fw.calls().size() - 1, table_name(*guid), table});
    return s;
  }
  static EFI_STATUS EFIAPI hooked_allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type,
                                                 UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
    const EFI_PHYSICAL_ADDRESS asked = memory != nullptr ? *memory : 0;
    const EFI_STATUS s = live->allocate_pages(how, type, pages, memory);
    live->page_requests.push_back({live->fw.calls().size() - 1, how, type, pages, asked});
    live->note(type == EfiLoaderCode ? "code" : "data");
    return s;
  }
  static EFI_STATUS EFIAPI hooked_get_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
                                               UINTN *size, void *data) {
    const EFI_STATUS s = live->get_variable(name, vendor, attributes, size, data);
    live->note(simfw::to_utf8(reinterpret_cast<const char16_t *>(name)));
    return s;
  }
  static EFI_STATUS EFIAPI hooked_set_variable(const CHAR16 *name, const EFI_GUID *vendor,
                                               UINT32 attributes, UINTN size, const void *data) {
    const EFI_STATUS s = live->set_variable(name, vendor, attributes, size, data);
    live->note(simfw::to_utf8(reinterpret_cast<const char16_t *>(name)));
    return s;
  }
};

// Where `wanted` first appears in `steps` at or after `from`; npos when not.
size_t find_step(const std::vector<std::string> &steps, const std::string &wanted, size_t from = 0) {
  for (size_t i = from; i < steps.size(); ++i)
    if (steps[i] == wanted) return i;
  return std::string::npos;
}

std::string listing(const std::vector<std::string> &steps) {
  std::string out;
  for (size_t i = 0; i < steps.size(); ++i) out += std::to_string(i) + " " + steps[i] + "\n";
  return out;
}

std::optional<bytes> chosen_property(uint64_t tree, const char *name) {
  const void *fdt = reinterpret_cast<const void *>(tree);
  const int chosen = fdt_path_offset(fdt, "/chosen");
  int length = 0;
  const auto *p = static_cast<const uint8_t *>(
      chosen < 0 ? nullptr : fdt_getprop(fdt, chosen, name, &length));
  if (p == nullptr) return std::nullopt;
  return bytes(p, p + length);
}

// ---- The random value and the placement ----

// A map whose one place for the kernel is region A, 1000 slots of 64 KiB
// (the 128 KiB kernel at A + n x 64 KiB, n = 0 to 999): slot n is chosen by
// the random values from n x 2^32 / 1000 up. Region B above it takes the
// decompressor's work space and then holds no slot.
constexpr uint64_t k64 = 0x10000, m2 = 0x200000;
constexpr uint64_t region_a = simfw::arena_base + m2;
constexpr uint64_t region_a_size = road_kernel_size + 999 * k64;
constexpr uint64_t region_b = region_a + region_a_size;
constexpr uint64_t region_b_size = 3 * k64;

simfw::config placement_map() {
  simfw::config c;
  c.arena_size = 72ull << 20;
  c.regions = {
      {EfiRuntimeServicesCode, simfw::arena_base, k64 / 4096, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
      {EfiBootServicesData, simfw::arena_base + k64, (m2 - k64) / 4096, EFI_MEMORY_WB},
      {EfiConventionalMemory, region_a, region_a_size / 4096, EFI_MEMORY_WB},
      {EfiConventionalMemory, region_b, region_b_size / 4096, EFI_MEMORY_WB},
  };
  return c;
}

TEST(road_order, random_value_reaches_the_placement) {
  // 0x9e000000 picks slot 617 (1000 x 0x9e000000 / 2^32 = 617.19); the other
  // byte order would pick slot 0, the missing value (all ones) slot 999.
  constexpr uint32_t value = 0x9e000000;
  struct row {
    const char *name;
    const char16_t *options;
    bool rng;
    std::vector<scripted_rng::answer> script;  // the first answer is the placement's
    uint64_t base;
    bool kaslr_seed;  // the tree has one
    const char *message;
  };
  const row rows[] = {
      {"the RNG answers", u"efi=debug", true, {{EFI_SUCCESS, le32(value)}},
       region_a + 617 * k64, true, ""},
      // The firmware's bytes are used even when it then fails: KASLR is off
      // for the rest of the boot, the value stays.
      {"the RNG writes, then fails", u"efi=debug", true, {{EFI_DEVICE_ERROR, le32(value)}},
       region_a + 617 * k64, false,
       "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000007)\r\n"},
      // No value: the last slot, still on 64 KiB (not 2 MiB) alignment.
      {"the RNG fails", u"efi=debug", true, {{EFI_DEVICE_ERROR, {}}}, region_a + 999 * k64, false,
       "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000007)\r\n"},
      {"no RNG", u"efi=debug", false, {}, region_a + 999 * k64, false,
       "EFI stub: EFI_RNG_PROTOCOL unavailable\r\n"},
      // The last 2 MiB boundary in A at which the kernel fits: A + 62 MiB.
      {"nokaslr", u"efi=debug nokaslr", true, {{EFI_SUCCESS, le32(value)}}, region_a + 31 * m2,
       false, "EFI stub: KASLR disabled on kernel command line\r\n"},
  };
  static_assert((region_a + 999 * k64) % m2 != 0, "the last 64 KiB slot must not be 2 MiB-aligned");
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    road_firmware f(setup::minimal, placement_map());
    f.fw.set_load_options(r.options);
    std::shared_ptr<scripted_rng> rng;
    if (r.rng) {
      rng = install_scripted_rng(f.fw);
      rng->script.assign(r.script.begin(), r.script.end());
    }
    const road_outcome o = f.run();
    ASSERT_TRUE(o.entered) << std::hex << o.status << "\n" << f.fw.console_utf8();
    EXPECT_EQ(o.entered->entry, r.base) << std::hex << o.entered->entry - region_a;
    EXPECT_EQ(chosen_property(o.entered->x[0], "kaslr-seed").has_value(), r.kaslr_seed);
    EXPECT_NE(f.fw.console_utf8().find(r.message), std::string::npos) << f.fw.console_utf8();
    // The placement asks for 4 bytes, before anything else does; with
    // "nokaslr" neither it nor "kaslr-seed" asks (the seed table still does).
    if (rng && !std::u16string_view(r.options).ends_with(u"nokaslr")) {
      ASSERT_FALSE(rng->lengths.empty());
      EXPECT_EQ(rng->lengths.front(), 4u);
    } else if (rng) {
      EXPECT_EQ(std::count(rng->lengths.begin(), rng->lengths.end(), UINTN{4}), 0);
      EXPECT_EQ(std::count(rng->lengths.begin(), rng->lengths.end(), UINTN{8}), 0);
    }
  }
}

// ---- The initial RAM disk's hard ceiling ----

// The RAM disk's pages are asked for below the kernel's address taken down to
// 1 GiB, plus 2^47 (on the host all memory lies below it, so the request is
// what shows the ceiling).
TEST(road_order, initrd_pages_stay_below_the_hard_ceiling) {
  struct row {
    const char *name;
    bool device;  // else the "initrd=" file, with the device not found
  };
  for (const row &r : {row{"device road", true}, row{"file road", false}}) {
    SCOPED_TRACE(r.name);
    road_firmware f(setup::everything);
    call_notes notes(f.fw);
    if (!r.device) f.fw.fail("LocateDevicePath", 1, EFI_NOT_FOUND);
    const road_outcome o = f.run();
    ASSERT_TRUE(o.entered) << std::hex << o.status;
    const uint64_t kernel = o.entered->entry;
    ASSERT_NE(kernel % (1ull << 30), 0u);  // so that the rounding shows
    const uint64_t ceiling = (kernel & ~((1ull << 30) - 1)) + (1ull << 47);

    // The first page request after the kernel's is the RAM disk's.
    const auto &requests = notes.page_requests;
    auto kernel_request = std::find_if(requests.begin(), requests.end(),
                                       [](const auto &q) { return q.type == EfiLoaderCode; });
    ASSERT_NE(kernel_request, requests.end());
    ASSERT_NE(kernel_request + 1, requests.end());
    const auto &initrd = *(kernel_request + 1);
    EXPECT_EQ(initrd.how, AllocateMaxAddress);
    EXPECT_EQ(initrd.type, EfiLoaderData);
    EXPECT_LT(initrd.address, ceiling) << std::hex << initrd.address << " " << ceiling;
    EXPECT_GE(initrd.address, ceiling - k64) << std::hex << initrd.address << " " << ceiling;

    const auto *location =
        static_cast<const initrd_location *>(f.fw.table(ZAVRO_EFI_INITRD_MEDIA_GUID));
    ASSERT_NE(location, nullptr);
    EXPECT_EQ(location->size, r.device ? f.initrd_device.size() : f.initrd_file.size());
    EXPECT_LE(location->base + location->size, ceiling);
  }
}

// ---- The display table on the failure roads ----

TEST(road_order, display_table_is_withdrawn_when_graphics_or_hand_off_fail) {
  struct row {
    const char *name;
    setup which;
    const char *service;  // failed
    bool always;
    const char *withdrawn_before;  // the step the withdrawal precedes ("" the end)
    bool jumps;
  };
  const row rows[] = {
      {"no graphics device", setup::minimal, nullptr, false, "InstallConfigurationTable(memreserve)",
       true},
      {"the handle search fails", setup::everything, "LocateHandleBuffer", false,
       "Tcg2.GetEventLog", true},
      // The "dtb=" file cannot be read: the hand-off gives up before the exit.
      {"the hand-off fails", setup::everything, "File.Read", true, "", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    road_firmware f(r.which);
    call_notes notes(f.fw);
    f.fw.clear_calls();
    if (r.service && r.always) f.fw.fail_always(r.service, EFI_DEVICE_ERROR);
    if (r.service && !r.always) f.fw.fail(r.service, 1, EFI_DEVICE_ERROR);
    const road_outcome o = f.run();
    EXPECT_EQ(o.entered.has_value(), r.jumps) << std::hex << o.status;
    if (!r.jumps) EXPECT_EQ(o.status, EFI_LOAD_ERROR);

    const auto steps = notes.steps();
    const size_t installed = find_step(steps, "InstallConfigurationTable(display)");
    const size_t withdrawn = find_step(steps, "InstallConfigurationTable(display withdrawn)");
    ASSERT_NE(installed, std::string::npos) << listing(steps);
    ASSERT_NE(withdrawn, std::string::npos) << listing(steps);
    EXPECT_LT(installed, withdrawn);
    if (*r.withdrawn_before != '\0') {
      EXPECT_LT(withdrawn, find_step(steps, r.withdrawn_before, installed)) << listing(steps);
    } else {
      // After the hand-off gave up (its file read, its last call), the last
      // change to the tables, which leaves the road's others installed.
      EXPECT_LT(steps.rend() - std::find(steps.rbegin(), steps.rend(), "File.Read"),
                ptrdiff_t(withdrawn) + 1)
          << listing(steps);
      for (size_t i = withdrawn + 1; i < steps.size(); ++i)
        EXPECT_NE(steps[i].rfind("InstallConfigurationTable", 0), 0u) << listing(steps);
      for (const EFI_GUID &kept : {MEMRESERVE_TABLE_GUID, SEED_TABLE_GUID, EVENT_LOG_TABLE_GUID,
                                   ZAVRO_EFI_INITRD_MEDIA_GUID})
        EXPECT_NE(f.fw.table(kept), nullptr) << table_name(kept);
    }
    EXPECT_EQ(f.fw.table(DISPLAY_INFO_TABLE_GUID), nullptr);
    // The record went back to the firmware.
    const void *record = nullptr;
    for (const auto &t : notes.table_calls)
      if (t.name == "display" && t.table != nullptr) record = t.table;
    for (const auto &a : f.fw.outstanding())
      EXPECT_NE(a.address, reinterpret_cast<uint64_t>(record));
    EXPECT_TRUE(f.fw.errors().empty());
  }
}

// ---- The order of the road ----

TEST(road_order, steps_follow_the_road) {
  road_firmware f(setup::everything);
  call_notes notes(f.fw);
  f.fw.clear_calls();
  const road_outcome o = f.run();
  ASSERT_TRUE(o.entered) << std::hex << o.status;
  const auto steps = notes.steps();

  // Each step is found after the one before it.
  const char *const road[] = {
      "HandleProtocol",                        // the image's Loaded Image protocol, first
      "Tcg2.HashLogExtendEvent",               // the load options measured
      "AllocatePages(data)",                   // the decompressor's work space
      "Rng.GetRNG",                            // the placement's value
      "GetMemoryMap",                          // the placement's map
      "AllocatePages(code)",                   // the kernel's pages
      "MemoryAttribute.SetMemoryAttributes",   // the decompressed image protected
      "Smbios.GetNext",                        // the SetVirtualAddressMap decision
      "InstallConfigurationTable(display)",    // display information and graphics
      "GraphicsOutput.SetMode",
      "Tcg2.GetEventLog",                      // the event-log table
      "InstallConfigurationTable(event log)",
      "LoadFile2.LoadFile",                    // the initial RAM disk, measured
      "Tcg2.HashLogExtendEvent",
      "InstallConfigurationTable(initrd)",
      "GetVariable(RandomSeed)",               // the seed table
      "InstallConfigurationTable(seed)",
      "InstallConfigurationTable(memreserve)", // the memory reservation, then the hand-off:
      "GetMemoryMap",                          // the runtime map's size
      "GetVariable(SecureBoot)",               // the gate for the "dtb=" file
      "File.Read",
      "AllocatePages(data)",                   // the working tree
      "Rng.GetRNG",                            // "kaslr-seed"
      "PciIo.Pci.Write",                       // the bus-master stop, before the final map
      "GetMemoryMap",                          // the final map, published
      "InstallConfigurationTable(memory map)",
      "ExitBootServices",                      // a stale key
      "GetMemoryMap",                          // the map read again
      "ExitBootServices",
      "SetVirtualAddressMap",
  };
  size_t at = 0;
  for (const char *step : road) {
    const size_t found = find_step(steps, step, at);
    ASSERT_NE(found, std::string::npos) << "\"" << step << "\" missing after step " << at
                                        << ":\n" << listing(steps);
    at = found + 1;
  }
  EXPECT_EQ(steps.front(), "HandleProtocol");
  EXPECT_EQ(steps.back(), "SetVirtualAddressMap");
  // The placement's value is 4 bytes, "kaslr-seed" is 8.
  ASSERT_GE(f.rng->calls.size(), 2u);
  EXPECT_EQ(f.rng->calls.front().length, 4u);
  EXPECT_EQ(f.rng->calls.back().length, 8u);
  EXPECT_TRUE(f.fw.errors().empty());
}

// ---- A system table without its array ----

// A system table that counts configuration tables behind a null array has
// none: every lookup of the road (RT properties, device tree, final events,
// an earlier seed table) finds nothing, and the boot goes on.
TEST(road_order, tables_counted_behind_no_array_are_no_tables) {
  struct row {
    setup which;
    const char *model;  // of the kernel's tree; null: a generated tree
  };
  for (const row &r : {row{setup::everything, "board from a file"},
                       row{setup::secure_boot_cc, nullptr}}) {
    SCOPED_TRACE(setup_name(r.which));
    road_firmware f(r.which);
    f.fw.null_configuration_table(4);
    const road_outcome o = f.run();
    ASSERT_TRUE(o.entered) << std::hex << o.status;
    const void *tree = reinterpret_cast<const void *>(o.entered->x[0]);
    const auto *model = static_cast<const char *>(fdt_getprop(tree, 0, "model", nullptr));
    if (r.model == nullptr)
      EXPECT_EQ(model, nullptr);
    else
      EXPECT_STREQ(model, r.model);
    EXPECT_TRUE(f.fw.errors().empty());
  }
}

}  // namespace
}  // namespace zimg::test
