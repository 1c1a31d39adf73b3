// Whole boots on the host: a simulated firmware set up with a chosen set of
// features, the entry point run from the firmware's call to the jump (or the
// return), and what such a run leaves behind. Shared by the fault sweep and
// the road-order tests.
#pragma once

#include <libfdt.h>

#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <zstd.h>

#include "boot/boot.h"
#include "cpu/host_record.h"
#include "device_path_from_text.h"
#include "efi/cc_measurement.h"
#include "efi/tcg2.h"
#include "efi/variables.h"
#include "file_system.h"
#include "fixture.h"
#include "graphics_output.h"
#include "image/payload.h"
#include "load_file2.h"
#include "memory_attribute.h"
#include "pci_io.h"
#include "rng.h"
#include "smbios.h"
#include "tcg2.h"

namespace zimg::test {

using bytes = std::vector<uint8_t>;

// Firmware set-ups of a whole boot.
enum class setup {
  // LoadFile2 initrd, "initrd=" and "dtb=" files, RNG, graphics, TPM with
  // event log and final events, a processor that keeps SetVirtualAddressMap,
  // Memory Attribute protocol, a PCI bridge, a "RandomSeed" variable and an
  // earlier seed table, an RT-properties table, a stale key at exit.
  everything,
  // Files on another volume named by device-path text; the graphics mode list
  // with its key wait; no RNG ("nokaslr").
  device_path_text,
  // The default firmware and nothing else.
  minimal,
  // Secure Boot on (so "dtb=" is ignored and the firmware's tree is used),
  // CC measurement with its log, RNG, LoadFile2 initrd, Memory Attribute
  // protocol lending the kernel's pages non-executable.
  secure_boot_cc,
};

inline const char *setup_name(setup s) {
  switch (s) {
    case setup::everything: return "everything";
    case setup::device_path_text: return "device-path text";
    case setup::minimal: return "minimal";
    case setup::secure_boot_cc: return "secure boot + CC";
  }
  return "?";
}

// For test names and messages.
inline void PrintTo(setup s, std::ostream *out) { *out << setup_name(s); }

inline constexpr uint32_t road_kernel_size = 128u << 10;
inline constexpr uint32_t road_kernel_code_size = 64u << 10;

// The kernel image and its compressed payload (with the size trailer), made once.
inline const bytes &road_kernel() {
  static const bytes kernel = [] {
    bytes k(road_kernel_size);
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t((i * 7) / 13 + (i >> 11));
    return k;
  }();
  return kernel;
}
inline const bytes &road_payload() {
  static const bytes payload = [] {
    const bytes &kernel = road_kernel();
    bytes out(ZSTD_compressBound(kernel.size()));
    const size_t n = ZSTD_compress(out.data(), out.size(), kernel.data(), kernel.size(), 3);
    out.resize(ZSTD_isError(n) ? 0 : n);
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(road_kernel_size >> (8 * i)));
    return out;
  }();
  return payload;
}

// ---- Pieces of firmware data ----

inline void put16(bytes &b, uint16_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put32(bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put64(bytes &b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A crypto-agile TPM log: the header event naming SHA-256, then `events`
// events of 16 data bytes. `last` receives the offset of the last one.
inline bytes agile_log(int events, size_t &last) {
  bytes b;
  put32(b, 0);
  put32(b, 3);  // EV_NO_ACTION
  b.insert(b.end(), 20, 0);
  put32(b, 16 + 8 + 4 + 4 + 1);
  b.insert(b.end(), TCG_LOG_HEADER_SIGNATURE, TCG_LOG_HEADER_SIGNATURE + 16);
  put32(b, 0);
  put32(b, 0x00020000);
  put32(b, 1);
  put16(b, 11);  // SHA-256
  put16(b, 32);
  b.push_back(0);
  last = b.size();
  for (int e = 0; e < events; ++e) {
    last = b.size();
    put32(b, 7);
    put32(b, 5);
    put32(b, 1);
    put16(b, 11);
    b.insert(b.end(), 32, uint8_t(0x30 + e));
    put32(b, 16);
    b.insert(b.end(), 16, uint8_t(0x60 + e));
  }
  return b;
}

// A final-events table holding `count` events of the agile log's shape.
inline bytes final_events(int count) {
  bytes t;
  put64(t, 1);
  put64(t, uint64_t(count));
  for (int e = 0; e < count; ++e) {
    put32(t, 7);
    put32(t, 5);
    put32(t, 1);
    put16(t, 11);
    t.insert(t.end(), 32, uint8_t(0x90 + e));
    put32(t, 8);
    t.insert(t.end(), 8, uint8_t(0xa0 + e));
  }
  return t;
}

// A small device tree with a reservation and a /chosen of its own.
inline bytes small_tree(const char *model) {
  bytes t(0x4000);
  void *fdt = t.data();
  (void)fdt_create_empty_tree(fdt, int(t.size()));
  (void)fdt_add_mem_rsv(fdt, 0x48000000, 0x1000);
  (void)fdt_setprop_string(fdt, 0, "model", model);
  const int chosen = fdt_add_subnode(fdt, 0, "chosen");
  (void)fdt_setprop_string(fdt, chosen, "stdout-path", "/uart");
  (void)fdt_pack(fdt);
  t.resize(fdt_totalsize(fdt));
  return t;
}

// An SMBIOS type-4 record whose ID word names a processor that keeps
// SetVirtualAddressMap.
inline bytes kept_processor() {
  bytes fields(0x2a - 4, 0);
  fields[0] = 1;
  const uint32_t id = 0x0a160001;
  for (int i = 0; i < 4; ++i) fields[4 + i] = uint8_t(id >> (8 * i));
  fields[0x10 - 4] = 2;
  return simfw::smbios_record(4, fields, {"CPU 0", "eMAG"});
}

inline bytes pattern(size_t n, uint8_t first) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i * 3);
  return b;
}

// ---- A whole boot ----

struct road_outcome {
  EFI_STATUS status = EFI_SUCCESS;                   // when it returned
  std::optional<cpu::host::kernel_entered> entered;  // when it jumped
};

// One firmware set up for a boot, with the data its tables point at. Only one
// may exist at a time (one simulated firmware at a time).
struct road_firmware {
  explicit road_firmware(setup which, const simfw::config &cfg = small_arena())
      : fw(cfg), kind(which) {
    host_reset_globals();
    cpu::host::reset();
    text_to_path_protocol = nullptr;
    host_set_payload(road_payload().data(), road_payload().size());
    host_set_kernel_code_size(road_kernel_code_size);
    stub_system_table = fw.system_table();
    build();
  }
  ~road_firmware() {
    text_to_path_protocol = nullptr;
    host_reset_globals();
  }
  road_firmware(const road_firmware &) = delete;
  road_firmware &operator=(const road_firmware &) = delete;

  static simfw::config small_arena() {
    simfw::config c;
    c.arena_size = 64ull << 20;
    return c;
  }

  // The firmware's call of the entry point; a jump is caught.
  road_outcome run() {
    road_outcome o;
    try {
      o.status = efi_image_entry(fw.image_handle(), fw.system_table());
    } catch (const cpu::host::kernel_entered &k) {
      o.entered = k;
    }
    return o;
  }

  simfw::firmware fw;
  setup kind;
  std::u16string options;
  bytes initrd_device, initrd_file, dtb_file, firmware_dtb, log, finals, rt_properties;
  size_t log_last = 0;
  std::shared_ptr<simfw::rng_sim> rng;
  std::shared_ptr<simfw::gop_sim> gop;
  std::shared_ptr<simfw::load_file2_sim> disk;
  std::shared_ptr<simfw::file_system_sim> volume;
  std::shared_ptr<simfw::tcg2_sim> tpm;
  std::shared_ptr<simfw::cc_measurement_sim> cc;
  std::shared_ptr<simfw::memory_attribute_sim> attributes;
  std::shared_ptr<simfw::pci_bus_sim> pci;

 private:
  void set_options(std::u16string text) {
    options = std::move(text);
    fw.set_load_options(options);
  }

  void set_variable_flag(const char16_t *name, uint8_t value) {
    fw.set_variable(name, EFI_GLOBAL_VARIABLE_GUID,
                    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {value});
  }

  void build() {
    constexpr uint32_t nv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                            EFI_VARIABLE_RUNTIME_ACCESS;
    switch (kind) {
      case setup::everything: {
        set_options(u"console=ttyAMA0 initrd=\\boot\\initrd.img dtb=\\boot\\board.dtb "
                    u"video=efifb:auto efi=disable_early_pci_dma");
        initrd_device = pattern(70000, 0x11);
        disk = simfw::install_load_file2(fw, initrd_device);
        volume = simfw::install_file_system(fw, fw.device_handle());
        initrd_file = pattern(5000, 0x22);
        volume->add_file(u"boot\\initrd.img", initrd_file);
        dtb_file = small_tree("board from a file");
        volume->add_file(u"boot\\board.dtb", dtb_file);
        set_variable_flag(u"SecureBoot", 0);
        set_variable_flag(u"SetupMode", 1);
        rng = simfw::install_rng(fw);
        gop = simfw::install_gop(fw, {simfw::bgr(800, 600), simfw::rgb(1024, 768),
                                      simfw::blt_only(1280, 1024)});
        simfw::tag_console_out(fw, *gop);
        tpm = simfw::install_tcg2(fw);
        log = agile_log(2, log_last);
        log.resize(log.size() + 64, 0xee);  // the firmware's log area goes on
        tpm->log_location = reinterpret_cast<uint64_t>(log.data());
        tpm->log_last_entry = reinterpret_cast<uint64_t>(log.data() + log_last);
        finals = final_events(2);
        fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());
        simfw::install_smbios(fw)->add(kept_processor());
        attributes = simfw::install_memory_attribute(fw);
        pci = simfw::install_pci_bus(fw);
        pci->add(fw, 0, 0x0604, 0x0007);  // bridge on bus 0, mastering
        pci->add(fw, 1, 0x0200, 0x0006);  // a network function behind it
        fw.set_variable(u"RandomSeed", SEED_TABLE_GUID, nv, pattern(64, 0x44));
        install_previous_seed(24);
        rt_properties = {1, 0, 8, 0, 0xb0, 0x05, 0, 0};  // SetVirtualAddressMap supported
        fw.install_table(EFI_RT_PROPERTIES_TABLE_GUID, rt_properties.data());
        fw.stale_key_on_exit(1);
        break;
      }
      case setup::device_path_text: {
        set_options(u"nokaslr initrd=VenHw(2)/initrd.img dtb=VenHw(2)/b.dtb "
                    u"video=efifb:list");
        const bytes volume_node = simfw::device_path_node(HARDWARE_DEVICE_PATH, 4, {0x11, 0x22});
        EFI_HANDLE other = fw.new_handle();
        volume = simfw::install_file_system(fw, other);
        bytes path = volume_node;
        const bytes end = simfw::device_path_end();
        path.insert(path.end(), end.begin(), end.end());
        fw.set_device_path(other, path);
        initrd_file = pattern(3000, 0x33);
        volume->add_file(u"initrd.img", initrd_file);
        dtb_file = small_tree("board by device path");
        volume->add_file(u"b.dtb", dtb_file);
        auto text = simfw::install_device_path_from_text(fw);
        for (const char16_t *name : {u"initrd.img", u"b.dtb"}) {
          bytes p = volume_node;
          const bytes node = simfw::file_path_node(name);
          p.insert(p.end(), node.begin(), node.end());
          p.insert(p.end(), end.begin(), end.end());
          text->paths[std::u16string(u"VenHw(2)/") + name] = p;
        }
        gop = simfw::install_gop(fw, {simfw::bgr(800, 600), simfw::rgb(1024, 768)});
        fw.push_key_after({0, u'x'}, 2'000'000);
        break;
      }
      case setup::minimal:
        break;
      case setup::secure_boot_cc: {
        set_options(u"root=/dev/vda dtb=\\ignored.dtb");
        set_variable_flag(u"SecureBoot", 1);
        set_variable_flag(u"SetupMode", 0);
        firmware_dtb = small_tree("board from the firmware");
        fw.install_table(EFI_DTB_TABLE_GUID, firmware_dtb.data());
        rng = simfw::install_rng(fw);
        initrd_device = pattern(4096, 0x55);
        disk = simfw::install_load_file2(fw, initrd_device);
        cc = simfw::install_cc_measurement(fw);
        log = agile_log(1, log_last);
        cc->log_location = reinterpret_cast<uint64_t>(log.data());
        cc->log_last_entry = reinterpret_cast<uint64_t>(log.data() + log_last);
        finals = final_events(1);
        fw.install_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, finals.data());
        attributes = simfw::install_memory_attribute(fw);
        attributes->get_answer = EFI_MEMORY_XP;
        break;
      }
    }
  }

  // An earlier loader's seed table: a pool block the firmware accounts for.
  void install_previous_seed(uint32_t length) {
    void *p = nullptr;
    if (fw.allocate_pool(EfiACPIReclaimMemory, 4 + length, &p) != EFI_SUCCESS) return;
    auto *table = static_cast<seed_table *>(p);
    table->length = length;
    const bytes b = pattern(length, 0x77);
    std::memcpy(table->bits, b.data(), length);
    fw.install_table(SEED_TABLE_GUID, table);
  }
};

}  // namespace zimg::test
