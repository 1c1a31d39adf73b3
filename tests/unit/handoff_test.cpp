// The hand-off: the device tree the kernel receives (decoded with libfdt),
// the choice of its source, the runtime map handed to SetVirtualAddressMap,
// and what every failure prints, returns and leaves allocated or installed.
#include <libfdt.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "efi/variables.h"
#include "fixture.h"
#include "handoff/handoff.h"
#include "file_system.h"
#include "rng.h"

namespace zimg {
namespace {

constexpr UINT64 kernel_base = 0x40000000;  // never touched: the host records the jump
constexpr UINT64 tree_room = 0x200000;
constexpr UINT64 stride = 48;

using bytes = std::vector<UINT8>;

bytes be64(UINT64 v) {
  bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = UINT8(v >> (56 - 8 * i));
  return b;
}
bytes be32(UINT32 v) {
  bytes b(4);
  for (int i = 0; i < 4; ++i) b[i] = UINT8(v >> (24 - 8 * i));
  return b;
}

std::optional<bytes> property(const void *tree, const char *path, const char *name) {
  const int node = fdt_path_offset(tree, path);
  if (node < 0) return std::nullopt;
  int length = 0;
  const auto *value = static_cast<const UINT8 *>(fdt_getprop(tree, node, name, &length));
  if (value == nullptr) return std::nullopt;
  return bytes(value, value + length);
}

std::string messages(std::initializer_list<const char *> lines) {
  std::string out;
  for (const char *line : lines) out += std::string("EFI stub: ") + line;
  // The console turns every line feed into carriage return and line feed.
  std::string crlf;
  for (char c : out) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return crlf;
}

const char *const final_error = "ERROR: Failed to update FDT and exit boot services\n";

// A tree as a firmware would publish it: a few nodes, reservations and an
// optional /chosen of its own.
bytes firmware_tree(bool with_chosen, UINT64 filler = 0, int reservations = 3) {
  bytes t(filler + 0x10000);
  void *fdt = t.data();
  EXPECT_EQ(fdt_create_empty_tree(fdt, int(t.size())), 0);
  for (int i = 0; i < reservations; ++i)
    EXPECT_EQ(fdt_add_mem_rsv(fdt, 0x48000000 + i * 0x100000, 0x1000), 0);
  const int cpus = fdt_add_subnode(fdt, 0, "cpus");
  EXPECT_EQ(fdt_setprop_u32(fdt, cpus, "#address-cells", 1), 0);
  const int memory = fdt_add_subnode(fdt, 0, "memory@40000000");
  EXPECT_EQ(fdt_setprop_string(fdt, memory, "device_type", "memory"), 0);
  if (with_chosen) {
    const int chosen = fdt_add_subnode(fdt, 0, "chosen");
    EXPECT_EQ(fdt_setprop_string(fdt, chosen, "bootargs", "from the firmware"), 0);
    const UINT8 seed[8] = {11, 12, 13, 14, 15, 16, 17, 18};
    EXPECT_EQ(fdt_setprop(fdt, chosen, "kaslr-seed", seed, 8), 0);
  }
  if (filler != 0) {
    const int blob = fdt_add_subnode(fdt, 0, "blob");
    void *data = nullptr;
    EXPECT_EQ(fdt_setprop_placeholder(fdt, blob, "data", int(filler), &data), 0);
    if (data != nullptr) std::memset(data, 0x77, filler);
  }
  EXPECT_EQ(fdt_pack(fdt), 0);
  t.resize(fdt_totalsize(fdt));
  return t;
}

// A firmware tree of exactly `total` bytes.
bytes firmware_tree_of_size(UINT64 total) {
  const UINT64 base = firmware_tree(false, 8, 0).size() - 8;
  bytes t = firmware_tree(false, total - base, 0);
  EXPECT_EQ(t.size(), total);
  return t;
}

// The image's own volume holding `name` with `data`, named by "dtb=" in the
// load options.
std::shared_ptr<simfw::file_system_sim> dtb_file(simfw::firmware &f, const std::u16string &name,
                                                 bytes data) {
  auto volume = simfw::install_file_system(f, f.device_handle());
  volume->add_file(name, std::move(data));
  f.set_load_options(u"console=ttyAMA0 dtb=" + name);
  return volume;
}

struct outcome {
  EFI_STATUS status = EFI_SUCCESS;                   // when it returned
  std::optional<cpu::host::kernel_entered> entered;  // when it jumped
};

class handoff : public ::testing::Test {
 protected:
  void SetUp() override { renew(); }
  void TearDown() override {
    if (fw) EXPECT_TRUE(fw->errors().empty()) << fw->errors().front();
    fw.reset();
    host_reset_globals();
  }
  // A fresh firmware (only one may live at a time), logging every level.
  void renew() {
    fw.reset();
    host_reset_globals();
    cpu::host::reset();
    fw = std::make_unique<simfw::firmware>();
    stub_system_table = fw->system_table();
    stub_log_level = 10;
  }
  outcome run(const char *command_line) {
    outcome o;
    try {
      o.status = efi_handoff_to_kernel(fw->image_handle(), fw->loaded_image(), kernel_base,
                                       command_line);
    } catch (const cpu::host::kernel_entered &k) {
      o.entered = k;
    }
    return o;
  }
  memory_map_record *published() {
    return static_cast<memory_map_record *>(fw->table(MEMORY_MAP_TABLE_GUID));
  }
  std::vector<EFI_MEMORY_DESCRIPTOR> published_descriptors() {
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    memory_map_record *r = published();
    for (UINT64 off = 0; off + r->descriptor_size <= r->map_size; off += r->descriptor_size) {
      EFI_MEMORY_DESCRIPTOR d;
      std::memcpy(&d, r->descriptors + off, sizeof d);
      out.push_back(d);
    }
    return out;
  }
  void enable_secure_boot() {
    constexpr UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, attributes, {1});
    fw->set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, attributes, {0});
  }

  std::unique_ptr<simfw::firmware> fw;
};

// The whole success road with a generated tree: registers, the tree's
// contents, the published map it points at and the runtime map.
TEST_F(handoff, generated_tree_reaches_the_kernel) {
  simfw::install_rng(*fw);
  const char *line = "console=ttyAMA0 root=/dev/vda";
  const outcome o = run(line);
  ASSERT_TRUE(o.entered) << std::hex << o.status;
  EXPECT_EQ(o.entered->entry, kernel_base);
  const UINT64 tree_address = o.entered->x[0];
  EXPECT_EQ(o.entered->x[1], 0u);
  EXPECT_EQ(o.entered->x[2], 0u);
  EXPECT_EQ(o.entered->x[3], 0u);
  EXPECT_TRUE(fw->boot_services_exited());
  EXPECT_EQ(fw->console_utf8(), messages({"Generating empty DTB\n", "Exiting boot services...\n"}));

  const void *tree = reinterpret_cast<const void *>(tree_address);
  ASSERT_EQ(fdt_check_header(tree), 0);
  EXPECT_EQ(tree_address % 0x10000, 0u);
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
  EXPECT_EQ(property(tree, "/", "#address-cells"), be32(2));
  EXPECT_EQ(property(tree, "/", "#size-cells"), be32(2));

  std::string args(line);
  EXPECT_EQ(property(tree, "/chosen", "bootargs"), bytes(args.c_str(), args.c_str() + args.size() + 1));
  EXPECT_EQ(property(tree, "/chosen", "zavro,uefi-system-table"),
            be64(reinterpret_cast<UINT64>(fw->system_table())));
  EXPECT_EQ(property(tree, "/chosen", "kaslr-seed"), simfw::rng_bytes(0xa0, 8));

  memory_map_record *record = published();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(property(tree, "/chosen", "zavro,uefi-mmap-start"),
            be64(reinterpret_cast<UINT64>(record->descriptors)));
  EXPECT_EQ(property(tree, "/chosen", "zavro,uefi-mmap-size"), be32(UINT32(record->map_size)));
  EXPECT_EQ(property(tree, "/chosen", "zavro,uefi-mmap-desc-size"), be32(stride));
  EXPECT_EQ(property(tree, "/chosen", "zavro,uefi-mmap-desc-ver"), be32(1));

  // The map handed to SetVirtualAddressMap: the one runtime region of the
  // default map, with the virtual start the published map carries too.
  const auto &vmap = fw->virtual_map();
  ASSERT_TRUE(vmap);
  EXPECT_EQ(vmap->descriptor_size, stride);
  EXPECT_EQ(vmap->descriptor_version, 1u);
  ASSERT_EQ(vmap->map_size, stride);
  EFI_MEMORY_DESCRIPTOR runtime;
  std::memcpy(&runtime, vmap->map.data(), sizeof runtime);
  EXPECT_EQ(runtime.PhysicalStart, simfw::arena_base);
  EXPECT_EQ(runtime.VirtualStart, 0x20000000u);
  for (const auto &d : published_descriptors())
    if (d.Attribute & EFI_MEMORY_RUNTIME) EXPECT_EQ(d.VirtualStart, 0x20000000u);

  // Left for the kernel: the tree's 2 MiB, the runtime map and the record.
  int tree_pages = 0, pools = 0;
  for (const auto &a : fw->outstanding()) {
    if (!a.pool && a.address == tree_address && a.size == tree_room && a.type == EfiLoaderData)
      ++tree_pages;
    else if (a.pool && (a.type == EfiLoaderData ||
                        (a.type == EfiACPIReclaimMemory &&
                         a.address == reinterpret_cast<UINT64>(record))))
      ++pools;
    else
      ADD_FAILURE() << "unexpected allocation at 0x" << std::hex << a.address;
  }
  EXPECT_EQ(tree_pages, 1);
  EXPECT_EQ(pools, 2);
}

TEST_F(handoff, kaslr_seed_only_with_an_answer_and_kaslr_on) {
  struct row {
    const char *name;
    bool rng, disabled, rng_fails;
    bool seed;
  };
  const row rows[] = {
      {"answered", true, false, false, true},
      {"kaslr off", true, true, false, false},
      {"no RNG", false, false, false, false},
      {"RNG fails", true, false, true, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    renew();
    std::shared_ptr<simfw::rng_sim> rng;
    if (r.rng) rng = simfw::install_rng(*fw);
    if (r.rng_fails) fw->fail("Rng.GetRNG", 1, EFI_DEVICE_ERROR);
    kaslr_disabled = r.disabled;
    const outcome o = run("");
    ASSERT_TRUE(o.entered);
    const void *tree = reinterpret_cast<const void *>(o.entered->x[0]);
    EXPECT_EQ(property(tree, "/chosen", "kaslr-seed").has_value(), r.seed);
    if (r.seed) EXPECT_EQ(property(tree, "/chosen", "kaslr-seed"), simfw::rng_bytes(0xa0, 8));
    if (r.disabled) EXPECT_TRUE(rng->calls.empty());
    // An empty command line writes no "bootargs".
    EXPECT_FALSE(property(tree, "/chosen", "bootargs"));
    EXPECT_EQ(fw->console_utf8(), messages({"Generating empty DTB\n", "Exiting boot services...\n"}));
  }
}

// The firmware's tree is copied, never changed: its nodes reach the kernel,
// its reservations do not, and its /chosen keeps what this boot does not write.
TEST_F(handoff, firmware_tree_is_carried_over) {
  bytes source = firmware_tree(true);
  const bytes original = source;
  fw->install_table(EFI_DTB_TABLE_GUID, source.data());
  kaslr_disabled = 1;
  const outcome o = run("");
  ASSERT_TRUE(o.entered);
  EXPECT_EQ(fw->console_utf8(),
            messages({"Using DTB from configuration table\n", "Exiting boot services...\n"}));
  EXPECT_EQ(source, original);

  const void *tree = reinterpret_cast<const void *>(o.entered->x[0]);
  ASSERT_EQ(fdt_check_header(tree), 0);
  EXPECT_NE(o.entered->x[0], reinterpret_cast<UINT64>(source.data()));
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
  EXPECT_EQ(property(tree, "/cpus", "#address-cells"), be32(1));
  EXPECT_EQ(property(tree, "/memory@40000000", "device_type"), bytes({'m', 'e', 'm', 'o', 'r', 'y', 0}));
  EXPECT_FALSE(property(tree, "/", "#address-cells"));  // only a generated root gets them
  const std::string old_args = "from the firmware";
  EXPECT_EQ(property(tree, "/chosen", "bootargs"),
            bytes(old_args.c_str(), old_args.c_str() + old_args.size() + 1));
  EXPECT_EQ(property(tree, "/chosen", "kaslr-seed"), bytes({11, 12, 13, 14, 15, 16, 17, 18}));
  EXPECT_EQ(property(tree, "/chosen", "zavro,uefi-mmap-start"),
            be64(reinterpret_cast<UINT64>(published()->descriptors)));
}

// A "dtb=" file wins over the firmware's tree while Secure Boot is off; its
// pages stay allocated once the kernel runs.
TEST_F(handoff, dtb_file_is_used_when_secure_boot_is_off) {
  bytes firmware = firmware_tree(false, 0, 0);
  fw->install_table(EFI_DTB_TABLE_GUID, firmware.data());
  const bytes file = firmware_tree(true);
  dtb_file(*fw, u"board.dtb", file);
  const outcome o = run("console=ttyAMA0 dtb=board.dtb");
  ASSERT_TRUE(o.entered);
  EXPECT_EQ(fw->console_utf8(),
            messages({"Using DTB from command line\n", "Exiting boot services...\n"}));
  const void *tree = reinterpret_cast<const void *>(o.entered->x[0]);
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
  EXPECT_TRUE(property(tree, "/chosen", "kaslr-seed"));  // the file's own seed stays
  const std::string args = "console=ttyAMA0 dtb=board.dtb";
  EXPECT_EQ(property(tree, "/chosen", "bootargs"),
            bytes(args.c_str(), args.c_str() + args.size() + 1));
  int page_blocks = 0;
  for (const auto &a : fw->outstanding())
    if (!a.pool && a.type == EfiLoaderData) ++page_blocks;
  EXPECT_EQ(page_blocks, 2);  // the working tree and the file
}

TEST_F(handoff, invalid_firmware_tree_gives_an_empty_one) {
  bytes garbage(64, 0x5A);
  fw->install_table(EFI_DTB_TABLE_GUID, garbage.data());
  const outcome o = run("x");
  ASSERT_TRUE(o.entered);
  EXPECT_EQ(fw->console_utf8(),
            messages({"ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n",
                      "Generating empty DTB\n", "Exiting boot services...\n"}));
  EXPECT_EQ(property(reinterpret_cast<void *>(o.entered->x[0]), "/", "#size-cells"), be32(2));
}

// With Secure Boot on, "dtb=" anywhere in the line is refused, and the boot goes on.
TEST_F(handoff, secure_boot_refuses_dtb_option) {
  enable_secure_boot();
  auto volume = dtb_file(*fw, u"a.dtb", firmware_tree(false));
  fw->set_load_options(u"quiet xdtb=a.dtb");
  const outcome o = run("quiet xdtb=a.dtb");
  ASSERT_TRUE(o.entered);
  EXPECT_TRUE(volume->opened.empty());
  EXPECT_EQ(fw->console_utf8(),
            messages({"UEFI Secure Boot is enabled.\n", "ERROR: Ignoring DTB from command line.\n",
                      "Generating empty DTB\n", "Exiting boot services...\n"}));
}

// A stale key: the tree ends up describing the re-read map, and the runtime
// map holds that map's runtime regions.
TEST_F(handoff, stale_key_retry_describes_the_final_map) {
  fw->stale_key_on_exit(1);
  const outcome o = run("");
  ASSERT_TRUE(o.entered);
  EXPECT_EQ(fw->call_count("ExitBootServices"), 2u);
  memory_map_record *record = published();
  EXPECT_EQ(record->map_size, fw->memory_map().size() * stride);
  const void *tree = reinterpret_cast<const void *>(o.entered->x[0]);
  EXPECT_EQ(property(tree, "/chosen", "zavro,uefi-mmap-size"), be32(UINT32(record->map_size)));
  ASSERT_TRUE(fw->virtual_map());
  EXPECT_EQ(fw->virtual_map()->map_size, stride);
}

TEST_F(handoff, virtual_map_disabled_keeps_runtime_regions_one_to_one) {
  virtual_map_disabled = 1;
  const outcome o = run("");
  ASSERT_TRUE(o.entered);
  EXPECT_EQ(fw->call_count("SetVirtualAddressMap"), 0u);
  int runtime = 0;
  for (const auto &d : published_descriptors())
    if (d.Attribute & EFI_MEMORY_RUNTIME) {
      ++runtime;
      EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
    }
  EXPECT_EQ(runtime, 1);
  for (const auto &a : fw->outstanding())
    EXPECT_FALSE(a.pool && a.type == EfiLoaderData) << "a runtime map was allocated";
}

TEST_F(handoff, refused_virtual_map_marks_runtime_regions_invalid) {
  fw->fail("SetVirtualAddressMap", 1, EFI_UNSUPPORTED);
  const outcome o = run("");
  ASSERT_TRUE(o.entered);
  int runtime = 0;
  for (const auto &d : published_descriptors()) {
    if (d.Attribute & EFI_MEMORY_RUNTIME) {
      ++runtime;
      EXPECT_EQ(d.VirtualStart, ~0ull);
    } else {
      EXPECT_NE(d.VirtualStart, ~0ull);
    }
  }
  EXPECT_EQ(runtime, 1);
}

// The first GetMemoryMap answer of the hand-off is the runtime map's size; a
// spy shrinks it so that the final map's runtime region no longer fits.
decltype(EFI_BOOT_SERVICES::GetMemoryMap) real_get_memory_map;
int map_calls;
EFI_STATUS EFIAPI shrinking_get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                           UINTN *descriptor_size, UINT32 *version) {
  const EFI_STATUS status = real_get_memory_map(size, map, key, descriptor_size, version);
  if (++map_calls == 1) *size = 8;
  return status;
}

// Every failure row: the messages in order, the status, and what is left.
TEST_F(handoff, failure_table) {
  struct row {
    const char *name;
    bool vmap_disabled;
    std::function<void(simfw::firmware &, bytes &)> arrange;  // bytes: a firmware tree
    std::vector<const char *> lines;
    EFI_STATUS returned;
    bool record_installed;  // the published memory map stays (installed and allocated)
    size_t exit_calls = 0;
  };
  const char *generating = "Generating empty DTB\n";
  const char *from_table = "Using DTB from configuration table\n";
  const char *exiting = "Exiting boot services...\n";
  const char *construct = "ERROR: Unable to construct new device tree.\n";
  const char *exit_failed = "ERROR: Exit boot services failed.\n";
  const row rows[] = {
      {"runtime map buffer", false,
       [](auto &f, auto &) { f.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES); },
       {"ERROR: Unable to retrieve UEFI memory map.\n", final_error}, EFI_OUT_OF_RESOURCES,
       false},
      {"working tree", false,
       [](auto &f, auto &) { f.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES); },
       {generating, exiting, "ERROR: Unable to allocate memory for new device tree.\n",
        final_error},
       EFI_LOAD_ERROR, false},
      {"working tree, no virtual map", true,
       [](auto &f, auto &) { f.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES); },
       {generating, exiting, "ERROR: Unable to allocate memory for new device tree.\n",
        final_error},
       EFI_LOAD_ERROR, false},
      {"source larger than the working tree", false,
       [](auto &f, auto &t) {
         t = firmware_tree(false, tree_room + 0x1000);
         f.install_table(EFI_DTB_TABLE_GUID, t.data());
       },
       {from_table, exiting, construct, final_error}, EFI_LOAD_ERROR, false},
      {"no room for the properties", false,
       [](auto &f, auto &t) {
         t = firmware_tree_of_size(tree_room - 64);
         f.install_table(EFI_DTB_TABLE_GUID, t.data());
       },
       {from_table, exiting, construct, final_error}, EFI_LOAD_ERROR, false},
      {"dtb= file fails to load", false,
       [](auto &f, auto &) {
         simfw::install_file_system(f, f.device_handle());
         f.set_load_options(u"dtb=missing.dtb");
       },
       {"ERROR: Failed to open file: missing.dtb\n", "ERROR: Failed to load device tree!\n",
        final_error},
       EFI_LOAD_ERROR, false},
      {"working tree after a dtb= file", false,
       [](auto &f, auto &) {
         dtb_file(f, u"a.dtb", firmware_tree(false));
         f.fail("AllocatePages", 2, EFI_OUT_OF_RESOURCES);  // the first is the file's
       },
       {"Using DTB from command line\n", exiting,
        "ERROR: Unable to allocate memory for new device tree.\n", final_error},
       EFI_LOAD_ERROR, false},
      {"dtb= file with a bad header", false,
       [](auto &f, auto &) { dtb_file(f, u"a.dtb", bytes(256, 0x5A)); },
       {"Using DTB from command line\n", exiting, "ERROR: Device Tree header not valid!\n",
        construct, final_error},
       EFI_LOAD_ERROR, false},
      {"dtb= file shorter than its header says", false,
       [](auto &f, auto &) {
         bytes t = firmware_tree(true);
         t.resize(t.size() / 2);
         dtb_file(f, u"a.dtb", t);
       },
       {"Using DTB from command line\n", exiting, "ERROR: Truncated device tree! foo!\n",
        construct, final_error},
       EFI_LOAD_ERROR, false},
      {"dtb= file, no virtual map", true,
       [](auto &f, auto &) { dtb_file(f, u"a.dtb", bytes(256, 0x5A)); },
       {"Using DTB from command line\n", exiting, "ERROR: Device Tree header not valid!\n",
        construct, final_error},
       EFI_LOAD_ERROR, false},
      {"ExitBootServices fails", false,
       [](auto &f, auto &) { f.fail("ExitBootServices", 1, EFI_DEVICE_ERROR); },
       {generating, exiting, exit_failed, final_error}, EFI_LOAD_ERROR, true, 1},
      {"stale key twice", false, [](auto &f, auto &) { f.stale_key_on_exit(2); },
       {generating, exiting, exit_failed, final_error}, EFI_LOAD_ERROR, true, 2},
      {"stale key twice, no virtual map", true, [](auto &f, auto &) { f.stale_key_on_exit(2); },
       {generating, exiting, exit_failed, final_error}, EFI_LOAD_ERROR, true, 2},
      {"runtime map too small for the final map", false,
       [](auto &f, auto &) {
         real_get_memory_map = f.boot_services()->GetMemoryMap;
         map_calls = 0;
         f.boot_services()->GetMemoryMap = shrinking_get_memory_map;
       },
       {generating, exiting, exit_failed, final_error}, EFI_LOAD_ERROR, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    renew();
    virtual_map_disabled = r.vmap_disabled;
    bytes source;
    r.arrange(*fw, source);
    const bytes original = source;
    const outcome o = run("console=ttyAMA0");
    ASSERT_FALSE(o.entered);
    EXPECT_EQ(o.status, r.returned);
    EXPECT_FALSE(fw->boot_services_exited());
    std::string expected;
    for (const char *line : r.lines) expected += messages({line});
    EXPECT_EQ(fw->console_utf8(), expected);
    EXPECT_EQ(source, original);  // the firmware's tree is untouched
    if (!source.empty()) EXPECT_EQ(fw->table(EFI_DTB_TABLE_GUID), source.data());
    if (r.vmap_disabled) EXPECT_EQ(fw->call_count("FreePool"), 0u);
    EXPECT_EQ(fw->call_count("ExitBootServices"), r.exit_calls);

    test::expect_published_map_only(*fw, r.record_installed);
  }
}

// Trees whose header passes fdt_check_header while the blocks behind it do
// not hold together.
void put_be32(bytes &t, size_t at, UINT32 v) {
  const bytes b = be32(v);
  std::copy(b.begin(), b.end(), t.begin() + at);
}

struct broken_tree {
  const char *name;
  bytes tree;
};

std::vector<broken_tree> broken_trees() {
  // 72 bytes: a version-17 header whose reservation block fills the rest of
  // the tree with two entries and no terminating one. libfdt counts the
  // reservations as -FDT_ERR_TRUNCATED, and a copy sized from that count
  // moves about 2^64 bytes.
  bytes no_rsv_end(72, 0);
  put_be32(no_rsv_end, 0, FDT_MAGIC);
  put_be32(no_rsv_end, 4, 72);   // totalsize
  put_be32(no_rsv_end, 8, 72);   // off_dt_struct
  put_be32(no_rsv_end, 12, 72);  // off_dt_strings
  put_be32(no_rsv_end, 16, 40);  // off_mem_rsvmap
  put_be32(no_rsv_end, 20, 17);  // version
  put_be32(no_rsv_end, 24, 16);  // last_comp_version
  std::fill(no_rsv_end.begin() + 40, no_rsv_end.end(), UINT8{0x11});

  // The rest start from a sound tree; its structure block ends with the
  // root's FDT_END_NODE and FDT_END.
  const bytes good = firmware_tree(true, 0, 0);
  const size_t struct_end = fdt_off_dt_struct(good.data()) + fdt_size_dt_struct(good.data());
  bytes no_end = good;
  put_be32(no_end, struct_end - 4, FDT_NOP);
  bytes root_open = good;
  put_be32(root_open, struct_end - 8, FDT_NOP);
  bytes names_outside = good;
  put_be32(names_outside, 32, 0);  // size_dt_strings: every property name lies outside
  // libfdt's full check runs off such a tree instead of failing.
  bytes old_version = good;
  put_be32(old_version, 20, 15);  // version
  put_be32(old_version, 24, 2);   // last_comp_version

  return {{"reservation block without its end (72 bytes)", no_rsv_end},
          {"structure block without FDT_END", no_end},
          {"root node never closed", root_open},
          {"property names outside the strings block", names_outside},
          {"version below 16", old_version}};
}

// A broken tree is never copied or walked: a "dtb=" file is refused as a bad
// header, and the firmware's tree counts as none, so that the boot goes on
// with an empty tree.
TEST_F(handoff, broken_tree_is_refused_before_the_copy) {
  const char *exiting = "Exiting boot services...\n";
  const char *invalid = "ERROR: Device Tree header not valid!\n";
  const char *construct = "ERROR: Unable to construct new device tree.\n";
  for (const broken_tree &t : broken_trees()) {
    ASSERT_EQ(fdt_check_header(t.tree.data()), 0) << t.name;
    ASSERT_TRUE(fdt_version(t.tree.data()) < 16 ||
                fdt_check_full(t.tree.data(), t.tree.size()) != 0)
        << t.name;
    for (const bool from_file : {true, false}) {
      SCOPED_TRACE(std::string(t.name) + (from_file ? ", dtb= file" : ", firmware table"));
      renew();
      bytes table = t.tree;
      if (from_file)
        dtb_file(*fw, u"bad.dtb", t.tree);
      else
        fw->install_table(EFI_DTB_TABLE_GUID, table.data());
      const outcome o = run("console=ttyAMA0");
      if (from_file) {
        ASSERT_FALSE(o.entered);
        EXPECT_EQ(o.status, EFI_LOAD_ERROR);
        EXPECT_EQ(fw->console_utf8(), messages({"Using DTB from command line\n", exiting, invalid,
                                                construct, final_error}));
        EXPECT_EQ(fw->call_count("ExitBootServices"), 0u);
        test::expect_published_map_only(*fw, false);
      } else {
        ASSERT_TRUE(o.entered);
        EXPECT_EQ(fw->console_utf8(),
                  messages({"ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n",
                            "Generating empty DTB\n", exiting}));
        const void *tree = reinterpret_cast<const void *>(o.entered->x[0]);
        EXPECT_EQ(property(tree, "/", "#size-cells"), be32(2));
        // The firmware's tree stays where it was, unchanged.
        EXPECT_EQ(table, t.tree);
        EXPECT_EQ(fw->table(EFI_DTB_TABLE_GUID), table.data());
      }
    }
  }
}

}  // namespace
}  // namespace zimg
