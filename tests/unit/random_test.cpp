// Random bytes from the RNG protocol and the seed table: its layout from the
// three sources, the variable's consumption, the earlier loader's table, and
// the failures that leave everything as it was.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "rng.h"
#include "services/services.h"

namespace zimg {
namespace {

using bytes = std::vector<uint8_t>;

// SEED_TABLE_GUID serves twice in these tests: as this variable's vendor GUID and as the key of
// the published configuration table. A lookup of one says nothing about the other.
constexpr char16_t seed_variable[] = u"RandomSeed";
constexpr uint32_t volatile_attributes =
    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t nv_attributes = EFI_VARIABLE_NON_VOLATILE | volatile_attributes;

// The first byte marks where seed bytes came from: 0xa0 is what the simulated RNG hands out, 0x10
// is used for the variable and 0x40 for an earlier table. A record put together in the wrong order
// therefore fails the comparison.
bytes pattern(uint8_t first, size_t count) { return simfw::rng_bytes(first, count); }

using test::row_firmware;

// An earlier loader's seed table: a pool block the firmware accounts for.
seed_table *install_previous(simfw::firmware &fw, uint32_t length, uint8_t first) {
  const uint32_t stored = length > 600 ? 600 : length;  // a lying length needs no real bytes
  void *p = nullptr;
  // The block is the 4-byte length field plus the stored bytes. A length of 9999 gives a block of
  // 604 bytes whose field still says 9999, so whoever reads this table back must clamp to 600
  // instead of following the field.
  EXPECT_EQ(fw.allocate_pool(EfiACPIReclaimMemory, 4 + stored, &p), EFI_SUCCESS);
  auto *table = static_cast<seed_table *>(p);
  table->length = length;
  const bytes b = pattern(first, stored);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (stored != 0) std::memcpy(table->bits, b.data(), stored);
  fw.install_table(SEED_TABLE_GUID, table);
  return table;
}

// Trusts the length field, so it is meant for records the publisher made, not for an earlier table
// with a lying length.
bytes record_bytes(const seed_table *t) { return bytes(t->bits, t->bits + t->length); }

// The pool block of the new record, as the firmware accounts it.
std::optional<simfw::allocation> block_of(simfw::firmware &fw, const void *p) {
  // Matches the start address of blocks not yet released. An address inside a block, or a block
  // already freed, gives nullopt.
  for (const auto &a : fw.outstanding())
    if (a.address == reinterpret_cast<uint64_t>(p)) return a;
  return std::nullopt;
}

// Remembers every block handed to FreePool with its contents at that moment.
struct free_watch {
  // FreePool carries no context argument, so the static hook finds its state through this pointer.
  // That allows one watch at a time, and frees are recorded during its lifetime.
  static inline free_watch *live = nullptr;
  EFI_STATUS(EFIAPI *original)(void *) = nullptr;
  std::vector<std::pair<uint64_t, bytes>> freed;

  explicit free_watch(simfw::firmware &fw) {
    original = fw.boot_services()->FreePool;
    fw.boot_services()->FreePool = hook;
    live = this;
  }
  ~free_watch() { live = nullptr; }
  static EFI_STATUS EFIAPI hook(void *p) {
    bytes contents;
    // The contents must be copied before the original FreePool runs, since the block may not be
    // read afterwards. The size comes from the firmware's own accounting rather than from the
    // table's length field; an address that is no outstanding pool block is recorded with empty
    // contents.
    for (const auto &a : simfw::current().outstanding())
      if (a.pool && a.address == reinterpret_cast<uint64_t>(p)) {
        const auto *b = static_cast<const uint8_t *>(p);
        contents.assign(b, b + a.size);
      }
    live->freed.push_back({reinterpret_cast<uint64_t>(p), contents});
    return live->original(p);
  }
};

class random_bytes : public test::with_firmware {};
class random_seed_fw : public test::with_firmware {};

// ---- efi_get_random_bytes ----

TEST_F(random_bytes, without_rng_protocol_are_not_found) {
  // Nonzero starting bytes make any write visible, including a wipe to zero: on failure the
  // caller's buffer has to come back untouched.
  uint8_t buffer[4] = {1, 2, 3, 4};
  EXPECT_EQ(efi_get_random_bytes(sizeof buffer, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(bytes(buffer, buffer + 4), (bytes{1, 2, 3, 4}));
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(random_bytes, come_from_one_default_algorithm_call) {
  auto rng = simfw::install_rng(fw);
  uint8_t buffer[8] = {};
  EXPECT_EQ(efi_get_random_bytes(sizeof buffer, buffer), EFI_SUCCESS);
  EXPECT_EQ(bytes(buffer, buffer + 8), pattern(0xa0, 8));
  // A single call shows that no raw request comes first, unlike the seed table, which asks for the
  // raw algorithm and may then ask again.
  ASSERT_EQ(rng->calls.size(), 1u);
  EXPECT_EQ(rng->calls[0].algorithm, simfw::rng_algorithm::firmware_default);
  EXPECT_EQ(rng->calls[0].length, 8u);

  // The fault count starts when it is armed: one GetRNG has already succeeded above, and 1 means
  // the next one.
  fw.fail("Rng.GetRNG", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(efi_get_random_bytes(sizeof buffer, buffer), EFI_DEVICE_ERROR);
  EXPECT_TRUE(fw.outstanding().empty());
  EXPECT_EQ(fw.console_utf8(), "");
}

// An RNG protocol handed out with success but a null interface is none:
// nothing is called through it, by either operation.
TEST_F(random_bytes, null_rng_interface_counts_as_missing) {
  fw.install_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, nullptr);
  uint8_t buffer[4] = {1, 2, 3, 4};
  EXPECT_EQ(efi_get_random_bytes(sizeof buffer, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(efi_publish_random_seed(), EFI_NOT_FOUND);
  EXPECT_EQ(fw.call_count("AllocatePool"), 0u);

  // With a variable, the record holds its bytes alone.
  fw.set_variable(seed_variable, SEED_TABLE_GUID, nv_attributes, pattern(0x10, 16));
  // The refused attempt above left nothing behind, so the same firmware can be used again with
  // just the variable added.
  EXPECT_EQ(efi_publish_random_seed(), EFI_SUCCESS);
  auto *record = static_cast<seed_table *>(fw.table(SEED_TABLE_GUID));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record_bytes(record), pattern(0x10, 16));
  // 4 bytes of length field plus 16 of variable. A block of 52 would mean that room was set aside
  // for an RNG that cannot be called.
  EXPECT_EQ(block_of(fw, record)->size, 20u);
  EXPECT_EQ(fw.console_utf8(), "");
}

// ---- efi_publish_random_seed: what the record holds ----

TEST(random_seed, record_layout_from_each_source) {
  // The last two modes differ in the retry. When the raw algorithm is unsupported, the default one
  // is asked and still yields 32 bytes; after any other error there is no second request and the
  // RNG part contributes nothing.
  enum class rng_mode { absent, present, raw_unsupported, raw_fails };
  struct row {
    const char *name;
    rng_mode rng;
    size_t variable;                    // 0: no "RandomSeed"
    std::optional<uint32_t> previous;   // length field of an earlier loader's table
    bool deletion_refused;
    uint32_t length;                    // expected record length
    uint64_t request;                   // expected pool block size
    std::vector<bytes> parts;           // the counted bytes, in order
    bool previous_released;
  };
  const bytes rng32 = pattern(0xa0, 32), var64 = pattern(0x10, 64);
  // The block is sized before any source is read, so length and request can differ. With the
  // deletion refused, 4 + 32 + 64 + 16 = 116 bytes are requested, but the variable's 64 are not
  // counted: the earlier table's 16 bytes go to offset 32 and the length ends at 48. When the raw
  // request fails, the variable's bytes start at offset 0 instead. An earlier table is taken over
  // for lengths 1 to 512; 0 and 513 lie just outside.
  const row rows[] = {
      {"rng only", rng_mode::present, 0, {}, false, 32, 36, {rng32}, false},
      {"rng and variable", rng_mode::present, 64, {}, false, 96, 100, {rng32, var64}, false},
      {"variable only", rng_mode::absent, 64, {}, false, 64, 68, {var64}, false},
      {"raw unsupported: default algorithm", rng_mode::raw_unsupported, 0, {}, false, 32, 36,
       {rng32}, false},
      {"raw fails otherwise: room kept behind", rng_mode::raw_fails, 64, {}, false, 64, 100,
       {var64}, false},
      {"previous 512 appended", rng_mode::present, 0, 512u, false, 544, 548,
       {rng32, pattern(0x40, 512)}, true},
      {"previous 1 appended", rng_mode::present, 0, 1u, false, 33, 37, {rng32, pattern(0x40, 1)},
       true},
      {"previous 513 ignored", rng_mode::present, 0, 513u, false, 32, 36, {rng32}, false},
      {"previous 0 ignored", rng_mode::present, 0, 0u, false, 32, 36, {rng32}, false},
      {"deletion refused: previous where the variable was", rng_mode::present, 64, 16u, true, 48,
       116, {rng32, pattern(0x40, 16)}, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    row_firmware rf;
    simfw::firmware &fw = rf.fw;
    std::shared_ptr<simfw::rng_sim> rng;
    if (r.rng != rng_mode::absent) rng = simfw::install_rng(fw);
    if (r.rng == rng_mode::raw_unsupported) rng->raw_supported = false;
    if (r.rng == rng_mode::raw_fails) fw.fail("Rng.GetRNG", 1, EFI_DEVICE_ERROR);
    if (r.variable) fw.set_variable(seed_variable, SEED_TABLE_GUID, nv_attributes, var64);
    // Consuming the variable means deleting it through SetVariable. If that is refused, the same
    // bytes could be handed out again later, so they must not count as seed now.
    if (r.deletion_refused) fw.fail("SetVariable", 1, EFI_WRITE_PROTECTED);
    seed_table *previous = r.previous ? install_previous(fw, *r.previous, 0x40) : nullptr;
    // Copied before the call, because a table that is taken over gets wiped and freed. The clamp
    // is the same 600 bytes that install_previous really stores.
    const bytes previous_before = previous ? bytes(previous->bits, previous->bits +
                                                   std::min<uint32_t>(*r.previous, 600))
                                           : bytes{};
    free_watch watch(fw);

    EXPECT_EQ(efi_publish_random_seed(), EFI_SUCCESS);

    auto *record = static_cast<seed_table *>(fw.table(SEED_TABLE_GUID));
    ASSERT_NE(record, nullptr);
    // Even when the earlier seed is appended, the result is a new block: the old table is copied
    // from, never extended in place.
    ASSERT_NE(record, previous);
    EXPECT_EQ(record->length, r.length);
    bytes expected;
    for (const bytes &p : r.parts) expected.insert(expected.end(), p.begin(), p.end());
    EXPECT_EQ(record_bytes(record), expected);
    const auto block = block_of(fw, record);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->type, EfiACPIReclaimMemory);
    EXPECT_EQ(block->size, r.request);

    if (rng) {
      const bool retried = r.rng == rng_mode::raw_unsupported;
      // The simulator's own list holds requests that reached it, while call_count also includes
      // those stopped by an injected fault. A failing raw request thus gives 0 here and 1 in the
      // count below; an unsupported one gives 2 in both, as the refused raw request is listed too.
      ASSERT_EQ(rng->calls.size(), retried ? 2u : (r.rng == rng_mode::raw_fails ? 0u : 1u));
      if (!rng->calls.empty()) {
        EXPECT_EQ(rng->calls[0].algorithm, simfw::rng_algorithm::raw);
        EXPECT_EQ(rng->calls[0].length, 32u);
      }
      if (retried) EXPECT_EQ(rng->calls[1].algorithm, simfw::rng_algorithm::firmware_default);
      EXPECT_EQ(fw.call_count("Rng.GetRNG"), retried ? 2u : 1u);
    }
    // Consumed only when its bytes were counted.
    EXPECT_EQ(fw.variable(seed_variable, SEED_TABLE_GUID).has_value(),
              r.variable != 0 && r.deletion_refused);

    // What remains: the new record, and the earlier table unless it was released.
    size_t expected_outstanding = 1;
    // An ignored table still belongs to whoever installed it: it may be neither freed nor altered,
    // although the configuration table entry now points to the new record.
    if (previous && !r.previous_released) {
      ++expected_outstanding;
      EXPECT_EQ(bytes(previous->bits, previous->bits + previous_before.size()), previous_before);
      EXPECT_TRUE(watch.freed.empty());
    }
    if (r.previous_released) {
      // Exactly one free also shows that no other pool block was taken and given back along the
      // way.
      ASSERT_EQ(watch.freed.size(), 1u);
      EXPECT_EQ(watch.freed[0].first, reinterpret_cast<uint64_t>(previous));
      // Its seed bytes wiped before release; the length field is left alone.
      bytes expected_freed(4 + *r.previous, 0);
      // For an earlier length of 16 the freed block is 20 bytes: the field holding 16, then
      // sixteen zeros.
      std::memcpy(expected_freed.data(), &*r.previous, 4);
      EXPECT_EQ(watch.freed[0].second, expected_freed);
    }
    EXPECT_EQ(fw.outstanding().size(), expected_outstanding);
    EXPECT_EQ(fw.console_utf8(), "");
    EXPECT_TRUE(fw.errors().empty());
  }
}

// ---- efi_publish_random_seed: failures ----

TEST_F(random_seed_fw, seed_without_rng_or_variable_does_nothing) {
  install_previous(fw, 8, 0x40);
  EXPECT_EQ(efi_publish_random_seed(), EFI_NOT_FOUND);
  // The earlier table's own allocation does not show up in this count, so zero means that the
  // publisher gave up before asking for memory. An earlier seed alone is no reason to build a new
  // record.
  EXPECT_EQ(fw.call_count("AllocatePool"), 0u);
  EXPECT_EQ(fw.outstanding().size(), 1u);  // the earlier table only
  EXPECT_EQ(fw.console_utf8(), "");
}

// A firmware whose "RandomSeed" read succeeds and reports `size` bytes read,
// whatever the probe reported.
struct read_reports_size {
  static inline read_reports_size *live = nullptr;
  EFI_STATUS(EFIAPI *original)(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, void *);
  UINTN size;
  read_reports_size(simfw::firmware &fw, UINTN reported) : size(reported) {
    original = fw.runtime_services()->GetVariable;
    fw.runtime_services()->GetVariable = hook;
    live = this;
  }
  ~read_reports_size() { live = nullptr; }
  // The live pointer holds this object's address, so a copy would leave the hook using the wrong
  // instance.
  read_reports_size(const read_reports_size &) = delete;
  read_reports_size &operator=(const read_reports_size &) = delete;
  static EFI_STATUS EFIAPI hook(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
                                UINTN *data_size, void *data) {
    const EFI_STATUS status = live->original(name, vendor, attributes, data_size, data);
    // The size probe passes no buffer and keeps its true answer. For the read, the real bytes are
    // already in the buffer and just the reported count changes, so a test can make it shorter or
    // longer than the probe promised.
    if (data != nullptr && status == EFI_SUCCESS) *data_size = live->size;
    return status;
  }
};

TEST(random_seed, failures_wipe_and_release_the_block_and_keep_the_earlier_table) {
  const std::string alloc_warning =
      "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
  const std::string seed_warning =
      "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
  const std::string retaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";
  struct row {
    const char *name;
    const char *fault;
    EFI_STATUS status;
    bool variable;
    std::optional<uint32_t> previous;
    std::string console;
    bool variable_survives;
    bool rng = true;
    std::optional<UINTN> read_reports;  // the byte count a successful read reports
  };
  // Whether the variable survives shows how far the publisher got. A refused allocation comes
  // before the read, so the variable is still there; a refused install comes after the deletion,
  // so it is gone. The retaining message depends on an earlier table being present, not on its
  // length being acceptable: 9999 is named as well.
  const row rows[] = {
      {"allocation refused", "AllocatePool", EFI_OUT_OF_RESOURCES, true, 16u,
       alloc_warning + retaining, true},
      {"allocation refused, untrusted earlier table still named", "AllocatePool",
       EFI_OUT_OF_RESOURCES, false, 9999u, alloc_warning + retaining, false},
      {"no seed byte obtained", "Rng.GetRNG", EFI_DEVICE_ERROR, false, {}, seed_warning, false},
      {"install refused", "InstallConfigurationTable", EFI_OUT_OF_RESOURCES, true, 16u,
       seed_warning + retaining, false},
      // Nothing refused, yet no byte gathered: no seed all the same.
      {"no rng, a read of 0 bytes, the variable deleted", nullptr, EFI_NOT_FOUND, true, 16u,
       seed_warning + retaining, false, false, 0},
      {"no rng, a read of 0 bytes, no earlier table", nullptr, EFI_NOT_FOUND, true, {},
       seed_warning, false, false, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    row_firmware rf;
    simfw::firmware &fw = rf.fw;
    if (r.rng) simfw::install_rng(fw);
    if (r.variable)
      fw.set_variable(seed_variable, SEED_TABLE_GUID, nv_attributes, pattern(0x10, 24));
    seed_table *previous = r.previous ? install_previous(fw, *r.previous, 0x40) : nullptr;
    if (r.fault) fw.fail(r.fault, 1, r.status);
    std::optional<read_reports_size> read;
    // Built in place, since the type cannot be copied and its constructor stores its own address.
    if (r.read_reports) read.emplace(fw, *r.read_reports);
    free_watch watch(fw);

    EXPECT_EQ(efi_publish_random_seed(), r.status);
    EXPECT_EQ(fw.console_utf8(), r.console);
    EXPECT_EQ(fw.table(SEED_TABLE_GUID), previous);
    // Beyond 512 the length field is not to be believed: the 9999 row has 600 bytes behind it, and
    // comparing by the field would read past the block.
    if (previous && *r.previous <= 512)
      EXPECT_EQ(bytes(previous->bits, previous->bits + *r.previous), pattern(0x40, *r.previous));
    EXPECT_EQ(fw.variable(seed_variable, SEED_TABLE_GUID).has_value(), r.variable_survives);
    // Here the whole block must be zero, length field included, unlike an earlier table released
    // after success, which keeps its field. If nothing was freed, as after a refused allocation,
    // the loop has nothing to check.
    for (const auto &f : watch.freed)
      EXPECT_TRUE(std::all_of(f.second.begin(), f.second.end(), [](uint8_t v) { return v == 0; }))
          << "a seed block freed unwiped";
    EXPECT_EQ(fw.outstanding().size(), previous ? 1u : 0u);
    EXPECT_TRUE(fw.errors().empty());
  }
}

TEST_F(random_seed_fw, variable_read_failure_zeroes_its_room) {
  fw.set_variable(seed_variable, SEED_TABLE_GUID, volatile_attributes, pattern(0x10, 40));
  fw.fail("GetVariable", 2, EFI_DEVICE_ERROR);  // the probe passes, the read fails
  auto rng = simfw::install_rng(fw);
  EXPECT_EQ(efi_publish_random_seed(), EFI_SUCCESS);
  auto *record = static_cast<seed_table *>(fw.table(SEED_TABLE_GUID));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->length, 32u);
  // The block was sized for 32 + 40 seed bytes, so offsets 32 to 71 can be read although the
  // length stops at 32. Leftovers of a failed read must not stay there.
  EXPECT_EQ(bytes(record->bits + 32, record->bits + 72), bytes(40, 0));
  EXPECT_TRUE(fw.variable(seed_variable, SEED_TABLE_GUID).has_value());
  // Bytes that were never used must not cost the variable: no deletion is even attempted.
  EXPECT_EQ(fw.call_count("SetVariable"), 0u);
}

// A read that reports more bytes than the probe did counts as failed: the
// variable's bytes are wiped, not counted, and the variable stays, so the
// record never claims more than its block.
TEST(random_seed, read_longer_than_the_probe_counts_as_failed) {
  for (const bool rng : {true, false}) {
    SCOPED_TRACE(rng ? "with rng" : "variable only");
    row_firmware rf;
    simfw::firmware &fw = rf.fw;
    if (rng) simfw::install_rng(fw);
    fw.set_variable(seed_variable, SEED_TABLE_GUID, nv_attributes, pattern(0x10, 24));
    read_reports_size overlong(fw, 24 + 8);
    free_watch watch(fw);
    // With no other source, the overlong read decides the status, not the missing RNG, which would
    // give EFI_NOT_FOUND.
    EXPECT_EQ(efi_publish_random_seed(), rng ? EFI_SUCCESS : EFI_LOAD_ERROR);
    EXPECT_EQ(fw.call_count("SetVariable"), 0u);
    EXPECT_TRUE(fw.variable(seed_variable, SEED_TABLE_GUID).has_value());
    auto *record = static_cast<seed_table *>(fw.table(SEED_TABLE_GUID));
    if (rng) {
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->length, 32u);
      // The room follows the probe's 24 bytes, not the 32 the read claimed.
      EXPECT_EQ(block_of(fw, record)->size, 4u + 32 + 24);
      EXPECT_EQ(bytes(record->bits + 32, record->bits + 56), bytes(24, 0));
    } else {
      EXPECT_EQ(record, nullptr);
      EXPECT_TRUE(fw.outstanding().empty());
      EXPECT_EQ(fw.console_utf8(), "EFI stub: WARNING: Failed to obtain seed from "
                                   "EFI_RNG_PROTOCOL or EFI variable\r\n");
      for (const auto &f : watch.freed)
        EXPECT_TRUE(
            std::all_of(f.second.begin(), f.second.end(), [](uint8_t v) { return v == 0; }));
    }
  }
}

// A firmware that reports a "RandomSeed" far larger than it could hand over.
struct huge_variable {
  static inline huge_variable *live = nullptr;
  EFI_STATUS(EFIAPI *original)(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, void *);
  UINTN size;
  huge_variable(simfw::firmware &fw, UINTN reported) : size(reported) {
    original = fw.runtime_services()->GetVariable;
    fw.runtime_services()->GetVariable = hook;
    live = this;
  }
  ~huge_variable() { live = nullptr; }
  static EFI_STATUS EFIAPI hook(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
                                UINTN *data_size, void *data) {
    // Other variables, and buffers at least as large as the claimed size, go on to the real
    // service. The usual probe with size 0 is answered here.
    if (std::u16string_view(name) == seed_variable && *data_size < live->size) {
      // Since the original service is bypassed, the call has to be entered by hand; otherwise it
      // would be missing from the call count and injected faults would not apply to it.
      if (auto s = simfw::current().enter("GetVariable")) return *s;
      *data_size = live->size;
      return EFI_BUFFER_TOO_SMALL;
    }
    return live->original(name, vendor, attributes, data_size, data);
  }
};

// The count of seed bytes is a signed 32-bit value: a size it cannot hold
// must neither wrap into a small block nor be read into one.
TEST(random_seed, variable_too_large_for_the_count_counts_as_absent) {
  const std::string alloc_warning =
      "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
  struct row {
    const char *name;
    bool rng;
    UINTN reported;
    EFI_STATUS status;
    std::string console;
  };
  // The largest count is 0x7fffffff. With the RNG's 32 bytes, a variable of 0x7fffffff - 32
  // reaches it exactly and is requested, and the simulated firmware cannot supply that much; one
  // byte more and the variable is dropped before the allocation. 4 GiB + 16 cut to 32 bits would
  // be 16, a size that looks harmless.
  const row rows[] = {
      {"4 GiB + 16 with rng: the rng part alone", true, 0x100000010ull, EFI_SUCCESS, ""},
      {"4 GiB + 16 without rng", false, 0x100000010ull, EFI_NOT_FOUND, ""},
      {"one byte past the count with rng", true, 0x7fffffffull - 31, EFI_SUCCESS, ""},
      {"just fits with rng: asked for and refused", true, 0x7fffffffull - 32,
       EFI_OUT_OF_RESOURCES, alloc_warning},
      {"just fits alone", false, 0x7fffffffull, EFI_OUT_OF_RESOURCES, alloc_warning},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    row_firmware rf;
    simfw::firmware &fw = rf.fw;
    if (r.rng) simfw::install_rng(fw);
    huge_variable huge(fw, r.reported);
    EXPECT_EQ(efi_publish_random_seed(), r.status);
    EXPECT_EQ(fw.console_utf8(), r.console);
    // Neither way out may reach the read: the variable is either dropped after the probe or the
    // allocation fails first.
    EXPECT_EQ(fw.call_count("GetVariable"), 1u) << "only the size probe";
    EXPECT_EQ(fw.call_count("SetVariable"), 0u);
    if (r.status == EFI_SUCCESS) {
      auto *record = static_cast<seed_table *>(fw.table(SEED_TABLE_GUID));
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->length, 32u);
      // 4 + 32: the dropped variable gets no room, whereas one whose read fails later leaves its
      // room in the block.
      EXPECT_EQ(block_of(fw, record)->size, 36u);
      EXPECT_EQ(fw.outstanding().size(), 1u);
    } else {
      EXPECT_TRUE(fw.outstanding().empty());
    }
  }
}

}  // namespace
}  // namespace zimg
