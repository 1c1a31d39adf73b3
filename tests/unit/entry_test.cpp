// The entry point and the boot road: the failure table of the entry (message,
// status, what is left allocated), the random value and the placement
// alignment, and the road's memory-reservation and RT-properties steps.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <zstd.h>

#include "boot/boot.h"
#include "cpu/host_record.h"
#include "efi/rng.h"
#include "fixture.h"
#include "image/payload.h"
#include "graphics_output.h"
#include "memory_attribute.h"

namespace zimg {
namespace {

constexpr uint32_t kernel_size = 1u << 20;

std::vector<uint8_t> make_payload(uint32_t trailer, bool corrupt = false) {
  std::vector<uint8_t> kernel(kernel_size);
  for (size_t i = 0; i < kernel.size(); ++i) kernel[i] = uint8_t(i * 7 / 13);
  std::vector<uint8_t> out(ZSTD_compressBound(kernel.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), kernel.data(), kernel.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  if (corrupt) std::memset(out.data(), 0x5a, 8);  // no frame magic any more
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(trailer >> (8 * i)));
  return out;
}

// An RNG whose answer the test scripts: GetRNG fails with `status`, or fills.
struct scripted_rng {
  EFI_RNG_PROTOCOL table;
  EFI_STATUS status;
  std::vector<UINTN> requests;  // lengths asked for
};
EFI_STATUS EFIAPI scripted_get_info(EFI_RNG_PROTOCOL *, UINTN *, EFI_RNG_ALGORITHM *) {
  if (auto s = simfw::current().enter("Rng.GetInfo")) return *s;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI scripted_get_rng(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *,
                                   UINTN length, UINT8 *value) {
  if (auto s = simfw::current().enter("Rng.GetRNG")) return *s;
  auto *rng = reinterpret_cast<scripted_rng *>(self);
  rng->requests.push_back(length);
  if (rng->status != EFI_SUCCESS) return rng->status;
  std::memset(value, 0x42, length);
  return EFI_SUCCESS;
}

class entry : public test::with_firmware {
 public:
  void SetUp() override {
    with_firmware::SetUp();
    host_set_kernel_code_size(4096);
  }
  void use_payload(std::vector<uint8_t> bytes) {
    payload = std::move(bytes);
    host_set_payload(payload.data(), payload.size());
  }
  EFI_STATUS run() { return efi_image_entry(fw.image_handle(), fw.system_table()); }
  // The kernel's base as the image preparation saw it: the first cache clean.
  uint64_t prepared_kernel_base() const {
    for (const auto &e : cpu::host::recorder().log)
      if (e.what == cpu::host::op::dc_civac) return e.a;
    return 0;
  }
  // The hand-off is the road's last step; its working tree is the third page
  // allocation (work space, kernel, tree): failing it ends every boot here.
  void fail_handoff() { fw.fail("AllocatePages", 3, EFI_OUT_OF_RESOURCES); }
  std::vector<uint8_t> payload;
};

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The stand-in hand-off answers EFI_UNSUPPORTED; the real one EFI_LOAD_ERROR
// with its final message.
bool handoff_failed(EFI_STATUS status, const std::string &console) {
  return (status == EFI_UNSUPPORTED && contains(console, "Kernel hand-off is not built yet")) ||
         (status == EFI_LOAD_ERROR &&
          contains(console, "ERROR: Failed to update FDT and exit boot services\r\n"));
}

TEST_F(entry, failures_before_the_road_release_everything) {
  struct row {
    const char *name;
    const char *service;  // fault injected
    int nth;
    EFI_STATUS injected;
    bool corrupt_payload;
    uint32_t trailer;
    EFI_STATUS returned;
    std::string console;  // exact, or a prefix when it ends in '*'
  };
  const row rows[] = {
      {"no loaded image", "HandleProtocol", 1, EFI_UNSUPPORTED, false, kernel_size,
       EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to locate parent's loaded image protocol\r\n"},
      {"no command line", "AllocatePool", 1, EFI_OUT_OF_RESOURCES, false, kernel_size,
       EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n"},
      {"no work space", "AllocatePages", 1, EFI_OUT_OF_RESOURCES, false, kernel_size,
       EFI_OUT_OF_RESOURCES, ""},
      {"placement refused", "AllocatePages", 2, EFI_NOT_FOUND, false, kernel_size, EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to allocate memory\r\n"},
      {"no slot fits", nullptr, 0, 0, false, 0xF0000000u, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate memory\r\n"},
      {"corrupt payload", nullptr, 0, 0, true, kernel_size, EFI_LOAD_ERROR,
       "EFI stub: ERROR: ZSTD-decompression failed with status *"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    host_reset_globals();
    fw.clear_faults();
    fw.clear_console();
    fw.clear_calls();
    use_payload(make_payload(r.trailer, r.corrupt_payload));
    if (r.service) fw.fail(r.service, r.nth, r.injected);
    EXPECT_EQ(run(), r.returned);
    const std::string console = fw.console_utf8();
    if (!r.console.empty() && r.console.back() == '*')
      EXPECT_EQ(console.substr(0, r.console.size() - 1),
                r.console.substr(0, r.console.size() - 1));
    else
      EXPECT_EQ(console, r.console);
    EXPECT_TRUE(fw.outstanding().empty());
    EXPECT_TRUE(fw.errors().empty());
  }
}

TEST_F(entry, a_failing_road_keeps_only_its_tables_for_the_kernel) {
  use_payload(make_payload(kernel_size));
  fw.set_load_options(u"nokaslr");
  fail_handoff();
  const EFI_STATUS status = run();
  EXPECT_TRUE(handoff_failed(status, fw.console_utf8())) << fw.console_utf8();
  EXPECT_NE(prepared_kernel_base(), 0u);
  // The loaded image is found before anything else; the options are measured
  // (one TPM lookup) before the line is allocated, the line before the work space.
  const auto &calls = fw.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "HandleProtocol");
  const auto first = [&](const char *name) {
    return std::find(calls.begin(), calls.end(), name) - calls.begin();
  };
  EXPECT_LT(first("LocateProtocol"), first("AllocatePool"));
  EXPECT_LT(first("AllocatePool"), first("AllocatePages"));  // the payload was decompressed and prepared

  // Kernel pages, work space and command line are gone; the memory-reservation
  // record stays installed: 16 zero bytes of loader-data pool.
  const void *memreserve = fw.table(MEMRESERVE_TABLE_GUID);
  ASSERT_NE(memreserve, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<const uint8_t *>(memreserve),
                                 static_cast<const uint8_t *>(memreserve) + 16),
            std::vector<uint8_t>(16, 0));
  bool found = false;
  for (const auto &a : fw.outstanding()) {
    if (a.address == reinterpret_cast<uint64_t>(memreserve)) {
      found = true;
      EXPECT_TRUE(a.pool);
      EXPECT_EQ(a.size, 16u);
      EXPECT_EQ(a.type, EfiLoaderData);
    } else {
      // What else may stay are records published for the kernel.
      EXPECT_TRUE(a.pool && a.type == EfiACPIReclaimMemory) << std::hex << a.address;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(fw.outstanding(EfiLoaderCode).empty());
  EXPECT_TRUE(fw.errors().empty());
}

TEST_F(entry, loaded_image_without_interface_is_missing) {
  use_payload(make_payload(kernel_size));
  fw.install_protocol(fw.image_handle(), EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr);
  EXPECT_EQ(run(), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console_utf8(),
            "EFI stub: ERROR: Failed to locate parent's loaded image protocol\r\n");
  EXPECT_TRUE(fw.outstanding().empty());
}

// A failed boot gives the kernel's pages back with the attributes they were
// lent with, not as the protection after the decompression left them; pages
// whose protection stays are kept.
void check_failed_boot_after_protection(entry &t, simfw::firmware &fw, bool lift_refused,
                                        bool lent_non_executable = false) {
  using k = simfw::memory_attribute_request;
  auto attr = simfw::install_memory_attribute(fw);
  if (lent_non_executable) attr->get_answer = EFI_MEMORY_XP;
  t.use_payload(make_payload(kernel_size));
  fw.set_load_options(u"nokaslr");
  t.fail_handoff();
  if (lift_refused) fw.fail_always("MemoryAttribute.ClearMemoryAttributes", EFI_DEVICE_ERROR);
  const EFI_STATUS status = t.run();
  EXPECT_TRUE(handoff_failed(status, fw.console_utf8())) << fw.console_utf8();
  const uint64_t kernel = t.prepared_kernel_base();
  ASSERT_NE(kernel, 0u);
  std::vector<k> want;
  if (lent_non_executable) {
    want = {{k::get, kernel, kernel_size, EFI_MEMORY_XP, EFI_SUCCESS},
            {k::set, kernel, 4096, EFI_MEMORY_RO, EFI_SUCCESS},
            {k::clear, kernel, 4096, EFI_MEMORY_XP, EFI_SUCCESS},
            {k::set, kernel, 4096, EFI_MEMORY_XP, EFI_SUCCESS},
            {k::clear, kernel, 4096, EFI_MEMORY_RO, EFI_SUCCESS}};
  } else {
    want = {{k::get, kernel, kernel_size, 0, EFI_SUCCESS},
            {k::set, kernel, 4096, EFI_MEMORY_RO, EFI_SUCCESS},
            {k::set, kernel + 4096, kernel_size - 4096, EFI_MEMORY_XP, EFI_SUCCESS}};
    if (!lift_refused) {
      want.push_back({k::clear, kernel, 4096, EFI_MEMORY_RO, EFI_SUCCESS});
      want.push_back({k::clear, kernel + 4096, kernel_size - 4096, EFI_MEMORY_XP, EFI_SUCCESS});
    }
  }
  EXPECT_EQ(attr->requests, want);
  // Undone before the kernel's pages are freed, the last pages the boot frees.
  const auto &calls = fw.calls();
  const auto from_end = [&](const char *name) {
    return std::find(calls.rbegin(), calls.rend(), name) - calls.rbegin();
  };
  if (!lift_refused) {
    EXPECT_GT(from_end("MemoryAttribute.ClearMemoryAttributes"), from_end("FreePages"));
    if (lent_non_executable)
      EXPECT_GT(from_end("MemoryAttribute.SetMemoryAttributes"), from_end("FreePages"));
  }
  const auto kept = fw.outstanding(EfiLoaderCode);
  if (lift_refused) {
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].address, kernel);
  } else {
    EXPECT_TRUE(kept.empty());
  }
  // The command line goes either way: the one loader-data block left is the
  // memory-reservation record.
  const auto data = fw.outstanding(EfiLoaderData);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].address, reinterpret_cast<uint64_t>(fw.table(MEMRESERVE_TABLE_GUID)));
}

TEST_F(entry, failed_boot_lifts_the_protection_before_the_release) {
  check_failed_boot_after_protection(*this, fw, false);
}

TEST_F(entry, failed_boot_keeps_pages_whose_protection_stays) {
  check_failed_boot_after_protection(*this, fw, true);
}

TEST_F(entry, failed_boot_gives_code_back_non_executable_as_lent) {
  check_failed_boot_after_protection(*this, fw, false, true);
}

// A refused ExitBootServices leaves the firmware where only the memory map,
// the exit and the allocators may be called: the display table stays
// installed and protected kernel pages stay allocated.
TEST_F(entry, failed_exit_calls_no_table_or_protocol_service) {
  using k = simfw::memory_attribute_request;
  auto attr = simfw::install_memory_attribute(fw);
  auto gop = simfw::install_gop(fw, {simfw::bgr(800, 600)});
  simfw::tag_console_out(fw, *gop);
  use_payload(make_payload(kernel_size));
  fw.set_load_options(u"nokaslr");
  fw.fail_always("ExitBootServices", EFI_INVALID_PARAMETER);
  EXPECT_EQ(run(), EFI_LOAD_ERROR);
  EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
  const void *display = fw.table(DISPLAY_INFO_TABLE_GUID);
  ASSERT_NE(display, nullptr);
  bool display_held = false;
  for (const auto &a : fw.outstanding())
    display_held |= a.address == reinterpret_cast<uint64_t>(display);
  EXPECT_TRUE(display_held);
  EXPECT_EQ(fw.outstanding(EfiLoaderCode).size(), 1u);
  for (const auto &r : attr->requests) EXPECT_NE(r.what, k::clear);
}

TEST_F(entry, random_value_and_alignment) {
  struct row {
    const char *name;
    std::u16string options;
    std::optional<EFI_STATUS> rng;  // none: no RNG protocol
    std::string message;            // information or error, with "efi=debug"
    uint64_t alignment;
    uint8_t kaslr_disabled_after;
  };
  const row rows[] = {
      {"nokaslr", u"efi=debug nokaslr", EFI_SUCCESS,
       "EFI stub: KASLR disabled on kernel command line\r\n", 0x200000, 1},
      {"no RNG", u"efi=debug", std::nullopt, "EFI stub: EFI_RNG_PROTOCOL unavailable\r\n",
       0x10000, 1},
      {"RNG fails", u"efi=debug", EFI_UNSUPPORTED,
       "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000003)\r\n", 0x10000, 1},
      {"RNG answers", u"efi=debug", EFI_SUCCESS, "", 0x10000, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    host_reset_globals();
    host_set_kernel_code_size(4096);
    stub_system_table = fw.system_table();
    cpu::host::reset();
    fw.clear_console();
    fw.clear_calls();
    fw.clear_faults();
    fw.set_load_options(r.options);
    EFI_HANDLE rng_handle = nullptr;
    std::shared_ptr<scripted_rng> rng;
    if (r.rng) {
      rng = std::make_shared<scripted_rng>();
      rng->table = {scripted_get_info, scripted_get_rng};
      rng->status = *r.rng;
      rng_handle = fw.new_handle();
      fw.install_protocol(rng_handle, EFI_RNG_PROTOCOL_GUID, &rng->table);
      fw.keep(rng);
    }
    use_payload(make_payload(kernel_size));
    fail_handoff();
    const EFI_STATUS status = run();
    const std::string console = fw.console_utf8();
    EXPECT_TRUE(handoff_failed(status, console)) << console;
    EXPECT_EQ(console.rfind("EFI stub: Decompressing Zavro Kernel...\r\n", 0), 0u) << console;
    if (!r.message.empty()) EXPECT_TRUE(contains(console, r.message)) << console;
    EXPECT_FALSE(contains(console, "KASLR disabled") && r.alignment != 0x200000);
    EXPECT_EQ(kaslr_disabled, r.kaslr_disabled_after);
    const uint64_t base = prepared_kernel_base();
    ASSERT_NE(base, 0u);
    EXPECT_EQ(base % r.alignment, 0u) << std::hex << base;
    // The placement's value is the one 4-byte request; later steps ask for other sizes.
    if (rng)
      EXPECT_EQ(std::count(rng->requests.begin(), rng->requests.end(), UINTN{4}),
                r.alignment == 0x200000 ? 0 : 1);
    EXPECT_TRUE(fw.outstanding(EfiLoaderCode).empty());
    if (rng_handle) fw.uninstall_protocol(rng_handle, EFI_RNG_PROTOCOL_GUID);
  }
}

TEST_F(entry, quiet_hides_the_road_messages) {
  use_payload(make_payload(kernel_size));
  fw.set_load_options(u"quiet nokaslr");
  fail_handoff();
  (void)run();
  EXPECT_EQ(fw.console_utf8(), "");
}

// The road on its own, from the SetVirtualAddressMap decision to the hand-off.
class road : public test::with_firmware {
 protected:
  EFI_STATUS run_road() {
    fw.clear_faults();
    fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);  // end at the hand-off's tree
    return efi_continue_boot(fw.image_handle(), fw.loaded_image(), kernel_address, "");
  }
  uint64_t kernel_address = simfw::arena_base + (64ull << 20);
};

TEST_F(road, memreserve_failures_only_report) {
  struct row {
    const char *service;
    std::string message;
  };
  for (const row &r : {row{"AllocatePool", "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n"},
                       row{"InstallConfigurationTable",
                           "EFI stub: ERROR: Failed to install memreserve config table!\r\n"}}) {
    SCOPED_TRACE(r.service);
    fw.clear_console();
    // The record is the road's last allocation and installation before the
    // hand-off: fail every one from here and look only at the road's own message.
    fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);  // end at the hand-off's tree
    fw.fail_always(r.service, EFI_OUT_OF_RESOURCES);
    const EFI_STATUS status =
        efi_continue_boot(fw.image_handle(), fw.loaded_image(), kernel_address, "");
    const std::string console = fw.console_utf8();
    EXPECT_TRUE(handoff_failed(status, console)) << console;
    const size_t own = console.find(r.message);
    ASSERT_NE(own, std::string::npos) << console;
    // The hand-off runs after it.
    EXPECT_LT(own, console.find("ERROR: ", own + r.message.size())) << console;
    EXPECT_EQ(fw.table(MEMRESERVE_TABLE_GUID), nullptr);
    fw.clear_faults();
  }
  EXPECT_TRUE(fw.outstanding(EfiLoaderData).empty());
}

TEST_F(road, rt_properties_table_turns_the_virtual_map_off) {
  struct row {
    const char *name;
    std::optional<uint32_t> supported;  // none: no table
    bool novamap;
    bool disabled_after;                // with the decision leaving the flag clear
  };
  const row rows[] = {
      {"no table", std::nullopt, false, false},
      {"0x80 set", 0x5b0, false, false},
      {"0x80 clear", 0x530, false, true},
      {"0x80 set, novamap", 0x5b0, true, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The decision of the SetVirtualAddressMap use comes first; what it leaves
    // is the baseline: found without any RT-properties table.
    host_reset_globals();
    stub_system_table = fw.system_table();
    fw.install_table(EFI_RT_PROPERTIES_TABLE_GUID, nullptr);
    virtual_map_disabled = r.novamap;
    (void)run_road();
    const bool baseline = virtual_map_disabled;

    host_reset_globals();
    stub_system_table = fw.system_table();
    // Firmware tables need not be aligned: put it at an odd address.
    alignas(8) uint8_t storage[16] = {};
    uint8_t *table = storage + 1;
    table[0] = 1;  // Version
    table[2] = 8;  // Length
    if (r.supported) {
      std::memcpy(table + 4, &*r.supported, 4);
      fw.install_table(EFI_RT_PROPERTIES_TABLE_GUID, table);
    }
    virtual_map_disabled = r.novamap;
    (void)run_road();
    EXPECT_EQ(bool(virtual_map_disabled), baseline || r.disabled_after);
    fw.install_table(EFI_RT_PROPERTIES_TABLE_GUID, nullptr);
  }
}

}  // namespace
}  // namespace zimg
