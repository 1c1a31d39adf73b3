// The report: everything the kernel received, one "key=value" line each,
// between a begin and an end marker, then PSCI SYSTEM_OFF. The host side
// (tests/boot/zimgbench.py) parses it; keys are its interface.
#include "test_kernel.h"

#pragma GCC visibility push(hidden)
// Prints the state a freshly booted kernel was handed, then powers the machine off. The main
// function opens the tree passed in x0 and takes console and PSCI settings from it before the
// first output. From there it follows pointers: the chosen node leads to the EFI system table and
// memory map, the system table to the configuration tables, and known GUIDs to their own decoders.
// Addresses are read directly, while memory_map tells which region holds them and undoes virtual
// addresses. psci_conduit is shared state, read by system_off from both the normal end and the
// exception path.
extern "C" const uint8_t __data_marker[];
extern "C" const uint8_t __image_end[];
#pragma GCC visibility pop

namespace zimg::test_kernel {
namespace {

constexpr uint64_t code_size = ZIMG_TEST_KERNEL_CODE_SIZE;
constexpr uint32_t psci_system_off = 0x84000008;
constexpr uint64_t efi_system_table_signature = 0x5453595320494249;  // "IBI SYST"
constexpr uint64_t efi_memory_runtime = 1ull << 63;
constexpr uint32_t hex_line_bytes = 256;
constexpr uint32_t max_dump = 1u << 20;
constexpr uint32_t max_event_log_dump = 256u << 10;
constexpr uint64_t max_checksummed = 256ull << 20;

// PSCI conduit: 1 hvc, 2 smc.
int psci_conduit = 1;

// GUIDs of the records the boot image publishes, in EFI_GUID byte order.
constexpr uint8_t memory_map_guid[16] = {0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42,
                                         0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4};
constexpr uint8_t memreserve_guid[16] = {0xc6, 0xb0, 0x8e, 0x88, 0xde, 0x8e, 0xf5, 0x4f,
                                         0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2};
constexpr uint8_t seed_guid[16] = {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
                                   0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b};
constexpr uint8_t display_guid[16] = {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40,
                                      0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95};
constexpr uint8_t initrd_guid[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                     0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
constexpr uint8_t event_log_guid[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                        0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
constexpr uint8_t dtb_guid[16] = {0xd5, 0x21, 0xb6, 0xb1, 0x9c, 0xf1, 0xa5, 0x41,
                                  0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0};

template <typename T>
const T *at(uint64_t address) {
  return reinterpret_cast<const T *>(address);
}
const uint8_t *bytes_at(uint64_t address) { return reinterpret_cast<const uint8_t *>(address); }

uint64_t current_el() {
  uint64_t el;
  asm volatile("mrs %0, CurrentEL" : "=r"(el));
  // The level sits in bits 2 and 3: a register value of 8 means EL2.
  return (el >> 2) & 3;
}

uint64_t read_sctlr() {
  uint64_t v;
  // The register has to match the level, as EL1 may not read sctlr_el2.
  if (current_el() == 2)
    asm volatile("mrs %0, sctlr_el2" : "=r"(v));
  else
    asm volatile("mrs %0, sctlr_el1" : "=r"(v));
  return v;
}

[[noreturn]] void system_off() {
  // Binds the function number to x0, where the call expects it. x0 is also an output and x1 to x17
  // are clobbered, because the callee may change them.
  register uint64_t x0 asm("x0") = psci_system_off;
  if (psci_conduit == 2)
    asm volatile("smc #0" : "+r"(x0)::"x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9",
                 "x10", "x11", "x12", "x13", "x14", "x15", "x16", "x17", "memory");
  else
    asm volatile("hvc #0" : "+r"(x0)::"x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9",
                 "x10", "x11", "x12", "x13", "x14", "x15", "x16", "x17", "memory");
  // If the call comes back, the core sleeps here; a noreturn function must not return.
  for (;;) asm volatile("wfi");
}

// Key helpers for prefixed names ("chosen.NAME.hex", "efi.table.3.guid").
void key_begin(const char *prefix, const char *middle, const char *suffix) {
  put_str(prefix);
  put_str(middle);
  put_str(suffix);
  put_char('=');
}
void key_index(const char *prefix, uint64_t index, const char *suffix) {
  put_str(prefix);
  put_dec(index);
  put_str(suffix);
  put_char('=');
}

bool printable_text(const uint8_t *p, uint32_t n) {
  // The NUL inside the length is what lets the caller hand the bytes to put_str. An inner NUL
  // fails the range test below, so a list of strings gets no text line, while a lone NUL counts as
  // empty text.
  if (n == 0 || p[n - 1] != 0) return false;
  for (uint32_t i = 0; i + 1 < n; ++i)
    if (p[i] < 0x20 || p[i] > 0x7e) return false;
  return true;
}

void report_chosen(const fdt_view &v, uint64_t &system_table, uint64_t mmap[4], bool have[4]) {
  bool in_chosen = false;
  bool found = false;
  fdt_walk(v, [&](const fdt_item &item) {
    if (item.kind == fdt_event::begin_node) {
      // Set anew at every node, so a child of chosen ends the match as well. That loses nothing,
      // because a node's properties come before its subnodes.
      in_chosen = item.depth == 1 && str_eq(item.name, "chosen");
      found |= in_chosen;
      return true;
    }
    if (item.kind == fdt_event::end_node) {
      if (in_chosen && item.depth == 1) in_chosen = false;
      return true;
    }
    if (!in_chosen || item.depth != 1) return true;
    key_begin("chosen.", item.name, ".len");
    put_dec(item.length);
    put_char('\n');
    key_begin("chosen.", item.name, ".hex");
    put_bytes_hex(item.data, item.length);
    put_char('\n');
    if (printable_text(item.data, item.length)) {
      key_begin("chosen.", item.name, ".text");
      put_str(reinterpret_cast<const char *>(item.data));
      put_char('\n');
    }
    // Decided by length alone, so a value can appear as text and as a number: "abc" with its NUL
    // also prints as 0x61626300.
    if (item.length == 4 || item.length == 8) {
      key_begin("chosen.", item.name, item.length == 4 ? ".u32" : ".u64");
      put_hex(item.length == 4 ? be32(item.data) : be64(item.data));
      put_char('\n');
    }
    // Name and length must both match. A property of another length is still printed above but
    // leaves the result at its initial value.
    if (item.length == 8 && str_eq(item.name, "zavro,uefi-system-table"))
      system_table = be64(item.data);
    // The slots are start, size, descriptor size and version. `have` tells a missing property from
    // one that holds zero.
    if (item.length == 8 && str_eq(item.name, "zavro,uefi-mmap-start"))
      mmap[0] = be64(item.data), have[0] = true;
    if (item.length == 4 && str_eq(item.name, "zavro,uefi-mmap-size"))
      mmap[1] = be32(item.data), have[1] = true;
    if (item.length == 4 && str_eq(item.name, "zavro,uefi-mmap-desc-size"))
      mmap[2] = be32(item.data), have[2] = true;
    if (item.length == 4 && str_eq(item.name, "zavro,uefi-mmap-desc-ver"))
      mmap[3] = be32(item.data), have[3] = true;
    return true;
  });
  line_dec("chosen.present", found ? 1 : 0);
}

void report_tree(const fdt_view &v, uint64_t address) {
  line_hex("dtb.address", address);
  line_hex("dtb.magic", be32(v.base));
  line_hex("dtb.totalsize", v.totalsize);
  line_hex("dtb.off_dt_struct", v.off_dt_struct);
  line_hex("dtb.off_dt_strings", v.off_dt_strings);
  line_hex("dtb.off_mem_rsvmap", v.off_mem_rsvmap);
  line_dec("dtb.version", v.version);
  line_dec("dtb.last_comp_version", v.last_comp_version);
  line_hex("dtb.size_dt_strings", v.size_dt_strings);
  line_hex("dtb.size_dt_struct", v.size_dt_struct);

  // `used` becomes the end of the furthest block. The sums cannot wrap, since fdt_open has bounded
  // both blocks by totalsize.
  uint32_t used = v.off_dt_struct + v.size_dt_struct;
  if (v.off_dt_strings + v.size_dt_strings > used) used = v.off_dt_strings + v.size_dt_strings;
  uint32_t count = 0;
  for (uint32_t off = v.off_mem_rsvmap; off + 16 <= v.totalsize; off += 16) {
    uint64_t a = be64(v.base + off), s = be64(v.base + off + 8);
    // Done before the end test so that the terminating zero pair is part of the dump.
    if (off + 16 > used) used = off + 16;
    if (a == 0 && s == 0) break;
    key_index("dtb.memrsv.", count, "");
    put_hex(a);
    put_char(' ');
    put_hex(s);
    put_char('\n');
    ++count;
  }
  line_dec("dtb.memrsv.count", count);

  // The used part only: a firmware tree can be padded to a megabyte.
  uint32_t dump = used < v.totalsize ? used : v.totalsize;
  if (dump > max_dump) dump = max_dump;
  line_dec("dtb.dump.size", dump);
  uint32_t lines = 0;
  for (uint32_t off = 0; off < dump; off += hex_line_bytes, ++lines) {
    key_index("dtb.hex.", lines, "");
    // The last line takes the remainder: 600 bytes make lines of 256, 256 and 88.
    put_bytes_hex(v.base + off, dump - off < hex_line_bytes ? dump - off : hex_line_bytes);
    put_char('\n');
  }
  line_dec("dtb.hex.count", lines);
}

// A map in memory, with sizes in bytes. While `valid` is false the lookups below read nothing:
// find_descriptor finds no region and to_physical returns its input.
struct memory_map {
  uint64_t descriptors, size, descriptor_size;
  bool valid;
};

// 40 bytes reach to the end of the attribute field at offset 32, the last one read. The lower
// bound also keeps zero away from the modulo, so the order of the tests matters. A size of 0
// passes as an empty map.
bool map_sane(uint64_t descriptors, uint64_t size, uint64_t descriptor_size) {
  return descriptors != 0 && descriptor_size >= 40 && descriptor_size <= 4096 &&
         size <= (4u << 20) && size % descriptor_size == 0;
}

// Physical address behind `va` according to the runtime descriptors' virtual
// starts; unchanged when no runtime region covers it (no virtual map set).
uint64_t to_physical(const memory_map &m, uint64_t va) {
  if (!m.valid) return va;
  // Steps by the reported descriptor size, which may be larger than the 40 bytes used here.
  for (uint64_t off = 0; off + m.descriptor_size <= m.size; off += m.descriptor_size) {
    const uint8_t *d = bytes_at(m.descriptors + off);
    uint64_t phys = le64(d + 8), virt = le64(d + 16), pages = le64(d + 24), attr = le64(d + 32);
    if (!(attr & efi_memory_runtime) || virt == phys) continue;
    // With phys 0x1000, virt 0x8000 and 2 pages, va 0x9010 lies 0x1010 into the region and gives
    // 0x2010.
    if (va >= virt && va - virt < pages * 4096) return phys + (va - virt);
  }
  return va;
}

// Returns the descriptor in place, or null when the map is invalid or the address falls into a
// gap.
const uint8_t *find_descriptor(const memory_map &m, uint64_t address) {
  if (!m.valid) return nullptr;
  for (uint64_t off = 0; off + m.descriptor_size <= m.size; off += m.descriptor_size) {
    const uint8_t *d = bytes_at(m.descriptors + off);
    uint64_t phys = le64(d + 8), pages = le64(d + 24);
    if (address >= phys && address - phys < pages * 4096) return d;
  }
  return nullptr;
}

// Type in decimal, then physical start, virtual start, page count and attributes in hex. The line
// is ended here, so callers print only the key.
void put_descriptor(const uint8_t *d) {
  put_dec(le32(d));
  put_char(' ');
  put_hex(le64(d + 8));
  put_char(' ');
  put_hex(le64(d + 16));
  put_char(' ');
  put_hex(le64(d + 24));
  put_char(' ');
  put_hex(le64(d + 32));
  put_char('\n');
}

// "none" stands both for an address outside every region and for a map that is not valid.
void report_where(const memory_map &m, const char *what, uint64_t address) {
  const uint8_t *d = find_descriptor(m, address);
  key_begin("mmap.", what, ".type");
  if (d != nullptr)
    put_dec(le32(d));
  else
    put_str("none");
  put_char('\n');
}

// The record is a 0x28-byte header with the descriptors right behind it. Its raw fields are
// printed before they are checked, so a rejected record still shows its values.
void report_memory_map_record(uint64_t record) {
  const uint8_t *r = bytes_at(record);
  uint64_t map_size = le64(r), desc_size = le64(r + 8), buffer_size = le64(r + 0x20);
  line_hex("mmap.record", record);
  line_hex("mmap.record.map_size", map_size);
  line_hex("mmap.record.descriptor_size", desc_size);
  line_dec("mmap.record.descriptor_version", le32(r + 0x10));
  line_hex("mmap.record.map_key", le64(r + 0x18));
  line_hex("mmap.record.buffer_size", buffer_size);
  line_hex("mmap.record.descriptors", record + 0x28);
  // The map must also fit the buffer size the record claims, or the loop below would read past it.
  if (!map_sane(record + 0x28, map_size, desc_size) || map_size > buffer_size) {
    line_dec("mmap.record.valid", 0);
    return;
  }
  line_dec("mmap.record.valid", 1);
  uint64_t n = 0, runtime = 0;
  for (uint64_t off = 0; off < map_size; off += desc_size, ++n) {
    const uint8_t *d = r + 0x28 + off;
    key_index("mmap.desc.", n, "");
    put_descriptor(d);
    // Runtime regions are printed a second time under their own numbering: descriptor 7 can also
    // be mmap.runtime.0.
    if (le64(d + 32) & efi_memory_runtime) {
      key_index("mmap.runtime.", runtime++, "");
      put_descriptor(d);
    }
  }
  line_dec("mmap.desc.count", n);
  line_dec("mmap.runtime.count", runtime);
}

void report_display(uint64_t p) {
  const uint8_t *d = bytes_at(p);
  put_str("display.bytes=");
  put_bytes_hex(d, 64);
  put_char('\n');
  line_hex("display.type", d[0x0f]);
  line_dec("display.width", le16(d + 0x12));
  line_dec("display.height", le16(d + 0x14));
  line_dec("display.bpp", le16(d + 0x16));
  // The address is split over two fields. The high half is widened before the shift: low
  // 0x80000000 and high 1 give 0x180000000.
  line_hex("display.base", le32(d + 0x18) | (uint64_t(le32(d + 0x3a)) << 32));
  line_hex("display.size", le32(d + 0x1c));
  line_dec("display.line_length", le16(d + 0x24));
  put_str("display.channels=");
  put_bytes_hex(d + 0x26, 8);
  put_char('\n');
  line_hex("display.capabilities", le32(d + 0x36));
}

void report_tables(uint64_t table, uint64_t count, const memory_map &m) {
  // An entry is 24 bytes, a 16-byte GUID and a pointer. The limit of 256 bounds the walk if the
  // count is implausible.
  for (uint64_t i = 0; i < count && i < 256; ++i) {
    const uint8_t *e = bytes_at(table + i * 24);
    uint64_t p = le64(e + 16);
    key_index("efi.table.", i, ".guid");
    put_guid(e);
    put_char('\n');
    key_index("efi.table.", i, ".pointer");
    put_hex(p);
    put_char('\n');
    // Entries with an unknown GUID fall through the whole chain and show only the two lines above.
    if (bytes_eq(e, memory_map_guid, 16)) {
      report_memory_map_record(p);
      report_where(m, "record", p);
    } else if (bytes_eq(e, memreserve_guid, 16)) {
      line_hex("memreserve.pointer", p);
      put_str("memreserve.bytes=");
      put_bytes_hex(bytes_at(p), 16);
      put_char('\n');
    } else if (bytes_eq(e, seed_guid, 16)) {
      uint32_t length = le32(bytes_at(p));
      line_hex("seed.pointer", p);
      line_dec("seed.length", length);
      put_str("seed.bytes=");
      // The data follows its 4-byte length. seed.length shows the stated value even when the bytes
      // are cut at 4096.
      put_bytes_hex(bytes_at(p + 4), length <= 4096 ? length : 4096);
      put_char('\n');
    } else if (bytes_eq(e, display_guid, 16)) {
      line_hex("display.pointer", p);
      report_display(p);
    } else if (bytes_eq(e, initrd_guid, 16)) {
      uint64_t base = le64(bytes_at(p)), size = le64(bytes_at(p + 8));
      line_hex("initrd.pointer", p);
      line_hex("initrd.base", base);
      line_hex("initrd.size", size);
      report_where(m, "initrd", base);
      // A larger initrd gets no crc32 line at all, rather than a checksum of a part of it.
      if (size <= max_checksummed) line_hex("initrd.crc32", crc32(bytes_at(base), size));
      put_str("initrd.head=");
      put_bytes_hex(bytes_at(base), size < 16 ? size : 16);
      put_char('\n');
    } else if (bytes_eq(e, event_log_guid, 16)) {
      // Nine bytes precede the log itself: two 32-bit sizes and the format byte. That is why the
      // data is taken from log + 9.
      const uint8_t *log = bytes_at(p);
      uint32_t size = le32(log);
      line_hex("event_log.pointer", p);
      line_hex("event_log.size", size);
      line_hex("event_log.final_size", le32(log + 4));
      line_dec("event_log.format", log[8]);
      // Covers the full size, even when the dump below stops at 256 KiB.
      line_hex("event_log.crc32", crc32(log + 9, size));
      put_str("event_log.head=");
      put_bytes_hex(log + 9, size < 64 ? size : 64);
      put_char('\n');
      // The whole log, so that the host can replay it against the PCRs.
      uint32_t dump = size < max_event_log_dump ? size : max_event_log_dump;
      uint32_t lines = 0;
      for (uint32_t off = 0; off < dump; off += hex_line_bytes, ++lines) {
        key_index("event_log.hex.", lines, "");
        put_bytes_hex(log + 9 + off, dump - off < hex_line_bytes ? dump - off : hex_line_bytes);
        put_char('\n');
      }
      line_dec("event_log.hex.count", lines);
    } else if (bytes_eq(e, dtb_guid, 16)) {
      line_hex("efi.dtb_table", p);
    }
  }
}

void report_efi(uint64_t st, const memory_map &m) {
  const uint8_t *s = bytes_at(st);
  line_hex("efi.system_table", st);
  report_where(m, "system_table", st);
  line_hex("efi.st.signature", le64(s));
  // Without the signature the other offsets mean nothing, so no pointer is followed.
  if (le64(s) != efi_system_table_signature) {
    line_dec("efi.st.valid", 0);
    return;
  }
  line_dec("efi.st.valid", 1);
  line_hex("efi.st.revision", le32(s + 8));
  // After SetVirtualAddressMap these are virtual addresses: printed, and only
  // the configuration table is read, through the runtime map.
  line_hex("efi.st.firmware_vendor", le64(s + 24));
  line_hex("efi.st.runtime_services", le64(s + 88));
  line_hex("efi.st.boot_services", le64(s + 96));
  uint64_t count = le64(s + 104), table = le64(s + 112);
  line_dec("efi.st.table_count", count);
  line_hex("efi.st.configuration_table", table);
  // The table pointer may be virtual by now. to_physical returns it unchanged if no runtime region
  // translates it.
  uint64_t physical = to_physical(m, table);
  line_hex("efi.st.configuration_table.physical", physical);
  if (physical != 0) report_tables(physical, count, m);
}

// Bus, device and function select a 4 KiB page in the window: bus 1, device 2, function 3,
// register 8 lies at base + 0x113008. Volatile makes each read reach the device.
uint32_t ecam_read32(uint64_t base, uint32_t bus, uint32_t dev, uint32_t fn, uint32_t reg) {
  uint64_t a = base + (uint64_t(bus) << 20) + (uint64_t(dev) << 15) + (uint64_t(fn) << 12) + reg;
  return *reinterpret_cast<volatile uint32_t *>(a);
}

void put_bdf(uint32_t bus, uint32_t dev, uint32_t fn) {
  put_str("pci.");
  put_hex_fixed(bus, 2);
  put_char(':');
  put_hex_fixed(dev, 2);
  put_char('.');
  put_hex_fixed(fn, 1);
}

// Bus 0 and, one level down, the secondary bus of each bridge on it: enough
// to see whether bridges still master the bus.
void report_pci(const tree_facts &f) {
  line_hex("pci.ecam", f.ecam_base);
  line_hex("pci.ecam_size", f.ecam_size);
  line_dec("pci.bus_first", f.bus_first);
  uint32_t secondary[32];
  uint32_t n_secondary = 0;
  // n_secondary grows during pass 0, and the loop condition picks that up. Later passes take one
  // collected bus each, at most 32, and add none, which limits the scan to one level.
  for (uint32_t pass = 0; pass <= n_secondary && pass < 33; ++pass) {
    uint32_t bus = pass == 0 ? f.bus_first : secondary[pass - 1];
    // Configuration space outside the window's bus range must not be touched.
    if (bus < f.bus_first || bus > f.bus_last) continue;
    // The window begins at bus_first, but ecam_read32 counts from bus 0. Moving the base back
    // makes bus_first land exactly on ecam_base.
    uint64_t base = f.ecam_base - (uint64_t(f.bus_first) << 20);
    for (uint32_t dev = 0; dev < 32; ++dev) {
      for (uint32_t fn = 0; fn < 8; ++fn) {
        uint32_t id = ecam_read32(base, bus, dev, fn, 0);
        // A vendor ID of 0xffff means nothing answers. Without function 0 there is no device; a
        // gap among higher functions only skips that one.
        if ((id & 0xffff) == 0xffff) {
          if (fn == 0) break;
          continue;
        }
        uint32_t command = ecam_read32(base, bus, dev, fn, 4) & 0xffff;
        uint32_t class_rev = ecam_read32(base, bus, dev, fn, 8);
        uint32_t header = (ecam_read32(base, bus, dev, fn, 0xc) >> 16) & 0xff;
        put_bdf(bus, dev, fn);
        put_str("=id:");
        put_hex_fixed(id & 0xffff, 4);
        put_char(':');
        put_hex_fixed(id >> 16, 4);
        put_str(" class:");
        put_hex_fixed(class_rev >> 8, 6);
        put_str(" header:");
        put_hex_fixed(header, 2);
        put_str(" command:");
        put_hex_fixed(command, 4);
        // Bit 7 of the header type is the multifunction flag, so it is masked off. Type 1 is a
        // bridge, with its bus numbers at 0x18: 0x00020100 gives secondary bus 1.
        if ((header & 0x7f) == 1) {
          uint32_t buses = ecam_read32(base, bus, dev, fn, 0x18);
          uint32_t sec = (buses >> 8) & 0xff;
          put_str(" secondary:");
          put_hex_fixed(sec, 2);
          // A bridge that was never configured has secondary 0 and is left out, as is one pointing
          // back to its own bus.
          if (pass == 0 && sec > bus && n_secondary < 32) secondary[n_secondary++] = sec;
        }
        put_char('\n');
        // A single-function device may answer for all eight functions, so the others are tried
        // only with the multifunction bit set.
        if (fn == 0 && !(header & 0x80)) break;
      }
    }
  }
}

}  // namespace

extern "C" [[noreturn]] void zimg_test_kernel_main(uint64_t x0, uint64_t x1, uint64_t x2,
                                                   uint64_t x3, uint64_t load_address) {
  uint64_t el = current_el();
  // A first guess, replaced below if the tree names a method. At EL2 an hvc would land in EL2
  // itself, so firmware is reached by smc.
  psci_conduit = el == 2 ? 2 : 1;
  fdt_view tree{};
  tree_facts facts{};
  // Also false for a null x0. The report then still prints the registers and image values, with
  // dtb.valid=0.
  bool tree_ok = fdt_open(bytes_at(x0), tree);
  if (tree_ok) {
    fdt_find_facts(tree, facts);
    // Before any output, so the begin marker already goes to the right port.
    if (facts.has_uart) console_set_base(facts.uart_base);
    if (facts.psci_method != 0) psci_conduit = facts.psci_method;
  }

  put_str("\nZIMG-TEST-KERNEL-REPORT-BEGIN\n");
  line_dec("report.version", 1);
  line_hex("load_address", load_address);
  line_hex("x0", x0);
  line_hex("x1", x1);
  line_hex("x2", x2);
  line_hex("x3", x3);
  line_dec("current_el", el);
  line_hex("sctlr", read_sctlr());
  line_hex("image.code_size", code_size);
  line_hex("image.size", reinterpret_cast<uint64_t>(__image_end) - load_address);
  line_hex("image.code_crc32", crc32(bytes_at(load_address), code_size));
  line_hex("image.data_marker", le64(__data_marker));
  line_hex("console.base", facts.has_uart ? facts.uart_base : 0x09000000);
  line_str("console.source", facts.has_uart ? "tree" : "default");
  line_str("psci.method", psci_conduit == 2 ? "smc" : "hvc");
  line_str("psci.source", facts.psci_method != 0 ? "tree" : "default");
  line_dec("dtb.valid", tree_ok ? 1 : 0);

  if (tree_ok) {
    report_tree(tree, x0);
    uint64_t system_table = 0;
    uint64_t mmap[4] = {0, 0, 0, 0};
    bool have[4] = {false, false, false, false};
    report_chosen(tree, system_table, mmap, have);
    memory_map m{mmap[0], mmap[1], mmap[2], false};
    // The descriptor version is not needed to read the map, so have[3] plays no part.
    m.valid = have[0] && have[1] && have[2] && map_sane(mmap[0], mmap[1], mmap[2]);
    line_dec("mmap.chosen.valid", m.valid ? 1 : 0);
    if (m.valid) {
      report_where(m, "kernel", load_address);
      report_where(m, "dtb", x0);
    }
    if (system_table != 0) report_efi(system_table, m);
    if (facts.has_ecam) report_pci(facts);
    if (facts.has_tpm) {
      uint8_t digest[32] = {};
      line_hex("tpm.base", facts.tpm_base);
      uint64_t rc = tpm_read_pcr9_sha256(facts.tpm_base, digest);
      line_hex("tpm.rc", rc);
      // The digest is printed only on success; otherwise tpm.rc alone tells the outcome.
      if (rc == 0) {
        put_str("tpm.pcr9.sha256=");
        put_bytes_hex(digest, 32);
        put_char('\n');
      }
    }
  }
  put_str("ZIMG-TEST-KERNEL-REPORT-END\n");
  system_off();
}

// Prints one line and powers off without returning to the faulting code. A fault before the end
// marker therefore leaves a report that lacks it.
extern "C" [[noreturn]] void zimg_test_kernel_exception(uint64_t vector) {
  // A fault while reporting a fault (the console itself, say) ends at once.
  static int entered = 0;
  if (entered++ != 0) system_off();
  uint64_t esr, elr, far;
  // Reading the EL2 registers from EL1 would fault again, and the guard above would then power off
  // before this line was printed.
  if (current_el() == 2) {
    asm volatile("mrs %0, esr_el2" : "=r"(esr));
    asm volatile("mrs %0, elr_el2" : "=r"(elr));
    asm volatile("mrs %0, far_el2" : "=r"(far));
  } else {
    asm volatile("mrs %0, esr_el1" : "=r"(esr));
    asm volatile("mrs %0, elr_el1" : "=r"(elr));
    asm volatile("mrs %0, far_el1" : "=r"(far));
  }
  put_str("\nZIMG-TEST-KERNEL-EXCEPTION vector=");
  put_dec(vector);
  put_str(" esr=");
  put_hex(esr);
  put_str(" elr=");
  put_hex(elr);
  put_str(" far=");
  put_hex(far);
  put_char('\n');
  system_off();
}

}  // namespace zimg::test_kernel
