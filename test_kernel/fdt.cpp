// Header check and the few facts the kernel takes from the tree: its console,
// its PSCI conduit and the PCI configuration window.
#include "test_kernel.h"

namespace zimg::test_kernel {
namespace {

// Reads a flattened device tree in place: fdt_open decodes the header into a view and bounds its
// blocks, and only then may fdt_find_facts walk the nodes. The walk keeps one node_state per depth
// and decides at a node's end, when its properties have been seen in whatever order they came. The
// states point into the tree, which must stay unchanged meanwhile. For each fact the first usable
// node wins.
constexpr uint32_t fdt_magic = 0xd00dfeed;
constexpr uint32_t header_size = 40;
constexpr uint32_t max_tree = 64u << 20;
constexpr int max_depth = 16;

// Subtracts instead of adding, because off + size could wrap: 0xfffffff0 + 0x20 is 0x10 in 32 bits
// and would pass.
bool inside(uint32_t off, uint32_t size, uint32_t total) {
  return off <= total && size <= total - off;
}

// True when the stringlist `data` holds `want` as one of its strings.
bool stringlist_has(const uint8_t *data, uint32_t length, const char *want) {
  uint32_t at = 0;
  while (at < length) {
    const char *s = reinterpret_cast<const char *>(data + at);
    uint32_t n = 0;
    while (at + n < length && data[at + n] != 0) ++n;
    // Compares only when the NUL was found within the property, so str_eq cannot run past its end;
    // an unterminated last string never matches.
    if (at + n < length && str_eq(s, want)) return true;
    at += n + 1;
  }
  return false;
}

// Callers admit only 1 or 2 cells.
uint64_t read_cells(const uint8_t *p, uint32_t cells) {
  return cells == 2 ? be64(p) : be32(p);
}

struct node_state {
  uint32_t address_cells, size_cells;  // for this node's children
  bool is_pl011, is_ecam, is_psci, is_tpm, disabled;
  const uint8_t *reg;
  uint32_t reg_length;
  const uint8_t *ranges;
  uint32_t ranges_length;
  const uint8_t *bus_range;
  uint32_t bus_range_length;
  const uint8_t *method;
  uint32_t method_length;
};

}  // namespace

bool fdt_open(const uint8_t *base, fdt_view &v) {
  // All ten header words are read before any size is known, so the caller must provide 40 readable
  // bytes when the magic matches.
  if (base == nullptr || be32(base) != fdt_magic) return false;
  v.base = base;
  v.totalsize = be32(base + 4);
  v.off_dt_struct = be32(base + 8);
  v.off_dt_strings = be32(base + 12);
  v.off_mem_rsvmap = be32(base + 16);
  v.version = be32(base + 20);
  v.last_comp_version = be32(base + 24);
  v.boot_cpuid = be32(base + 28);
  v.size_dt_strings = be32(base + 32);
  v.size_dt_struct = be32(base + 36);
  // Version 17 is the first with size_dt_struct in the header. The reservation map has no size
  // field, so room for one 16-byte entry, the terminator, is required. On failure the view may
  // already be filled in.
  return v.totalsize >= header_size && v.totalsize <= max_tree && v.version >= 17 &&
         inside(v.off_dt_struct, v.size_dt_struct, v.totalsize) &&
         inside(v.off_dt_strings, v.size_dt_strings, v.totalsize) &&
         inside(v.off_mem_rsvmap, 16, v.totalsize) && v.off_dt_struct % 4 == 0 &&
         v.off_mem_rsvmap % 8 == 0;
}

void fdt_find_facts(const fdt_view &v, tree_facts &facts) {
  node_state stack[max_depth + 1];
  fdt_walk(v, [&](const fdt_item &item) {
    // Keeps the index within `stack`, whose last usable depth is 16; deeper nodes are ignored.
    if (item.depth > max_depth) return true;
    node_state &node = stack[item.depth];
    switch (item.kind) {
      case fdt_event::begin_node:
        // Clears what an earlier sibling at this depth left behind. 2 and 1 are the cell counts
        // that apply when a node states none.
        node = node_state{};
        node.address_cells = 2;
        node.size_cells = 1;
        if (item.depth == 1 && str_eq(item.name, "psci")) node.is_psci = true;
        break;
      case fdt_event::property:
        if (str_eq(item.name, "#address-cells") && item.length == 4)
          node.address_cells = be32(item.data);
        else if (str_eq(item.name, "#size-cells") && item.length == 4)
          node.size_cells = be32(item.data);
        else if (str_eq(item.name, "compatible")) {
          if (stringlist_has(item.data, item.length, "arm,pl011")) node.is_pl011 = true;
          if (stringlist_has(item.data, item.length, "pci-host-ecam-generic")) node.is_ecam = true;
          if (stringlist_has(item.data, item.length, "arm,psci") ||
              stringlist_has(item.data, item.length, "arm,psci-0.2") ||
              stringlist_has(item.data, item.length, "arm,psci-1.0"))
            node.is_psci = true;
          if (stringlist_has(item.data, item.length, "tcg,tpm-tis-mmio")) node.is_tpm = true;
        } else if (str_eq(item.name, "status"))
          node.disabled = !stringlist_has(item.data, item.length, "okay") &&
                          !stringlist_has(item.data, item.length, "ok");
        else if (str_eq(item.name, "reg")) {
          node.reg = item.data;
          node.reg_length = item.length;
        } else if (str_eq(item.name, "ranges")) {
          node.ranges = item.data;
          node.ranges_length = item.length;
        } else if (str_eq(item.name, "bus-range")) {
          node.bus_range = item.data;
          node.bus_range_length = item.length;
        } else if (str_eq(item.name, "method")) {
          node.method = item.data;
          node.method_length = item.length;
        }
        break;
      case fdt_event::end_node: {
        // Leaves the switch for disabled nodes and for the root, which has no parent entry to read
        // cell counts from.
        if (node.disabled || item.depth == 0) break;
        const node_state &parent = stack[item.depth - 1];
        uint32_t ac = parent.address_cells, sc = parent.size_cells;
        // A node's reg is measured in its parent's cells. At least one address and size pair must
        // be there, 16 bytes for 2 and 2 cells; only the first pair is used.
        bool reg_ok = (ac == 1 || ac == 2) && (sc == 1 || sc == 2) && node.reg != nullptr &&
                      node.reg_length >= 4 * (ac + sc);
        if (node.is_pl011 && reg_ok && !facts.has_uart) {
          facts.has_uart = true;
          facts.uart_base = read_cells(node.reg, ac);
        }
        if (node.is_ecam && reg_ok && !facts.has_ecam) {
          facts.has_ecam = true;
          facts.ecam_base = read_cells(node.reg, ac);
          facts.ecam_size = read_cells(node.reg + 4 * ac, sc);
          facts.bus_first = 0;
          // A bus takes 1 MiB of the window: 0x10000000 bytes hold 256 buses, so the last is 255.
          // A bus-range property replaces this estimate.
          facts.bus_last = facts.ecam_size >= (1u << 20)
                                ? static_cast<uint32_t>((facts.ecam_size >> 20) - 1)
                                : 0;
          if (node.bus_range != nullptr && node.bus_range_length == 8) {
            facts.bus_first = be32(node.bus_range);
            facts.bus_last = be32(node.bus_range + 4);
          }
        }
        if (node.is_tpm && reg_ok && !facts.has_tpm) {
          // Under a bus with ranges (QEMU's platform bus) the address is
          // translated through the range that holds it; one level suffices.
          uint64_t address = read_cells(node.reg, ac);
          // Children of the root already use CPU addresses.
          bool mapped = item.depth == 1;
          if (!mapped && item.depth >= 2) {
            uint32_t pac = stack[item.depth - 2].address_cells;
            // An entry is the child address, the parent address in the grandparent's cells, then
            // the length: 16 bytes for 1, 2 and 1 cells.
            uint32_t entry = 4 * (ac + pac + sc);
            // An empty ranges property means identical addresses. With none at all the bus is
            // unmapped and the TPM is not reported.
            if (parent.ranges != nullptr && parent.ranges_length == 0) mapped = true;
            for (uint32_t off = 0; parent.ranges != nullptr && (pac == 1 || pac == 2) &&
                                   off + entry <= parent.ranges_length;
                 off += entry) {
              uint64_t child = read_cells(parent.ranges + off, ac);
              uint64_t cpu = read_cells(parent.ranges + off + 4 * ac, pac);
              uint64_t length = read_cells(parent.ranges + off + 4 * (ac + pac), sc);
              // With child 0, cpu 0xc000000 and a length above 0x1000, address 0x1000 becomes
              // 0xc001000. Comparing the difference avoids overflow in child + length.
              if (address >= child && address - child < length) {
                address = cpu + (address - child);
                mapped = true;
                break;
              }
            }
          }
          if (mapped) {
            facts.has_tpm = true;
            facts.tpm_base = address;
          }
        }
        // The values are those of psci_conduit in the report. An unknown method leaves 0, so a
        // later node can still answer or the default stays.
        if (node.is_psci && node.method != nullptr && facts.psci_method == 0) {
          if (stringlist_has(node.method, node.method_length, "hvc")) facts.psci_method = 1;
          if (stringlist_has(node.method, node.method_length, "smc")) facts.psci_method = 2;
        }
        break;
      }
    }
    return true;
  });
}

}  // namespace zimg::test_kernel
