// The test kernel: a small freestanding payload that reports, on the serial
// console, what the boot image handed it. Shared declarations.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Every symbol is local to the image: no GOT, no dynamic relocation.
#pragma GCC visibility push(hidden)

namespace zimg::test_kernel {

// Console (PL011). Before a tree is read, QEMU virt's UART is assumed.
void console_set_base(uint64_t base);
void put_char(char c);
void put_str(const char *s);
void put_hex(uint64_t value);                 // "0x..." without leading zeros
void put_hex_fixed(uint64_t value, int digits);  // exactly `digits` digits, no prefix
void put_dec(uint64_t value);
void put_bytes_hex(const uint8_t *p, size_t n);  // two digits per byte, no separator
void put_guid(const uint8_t *g);              // EFI_GUID bytes as text
// One "key=value" line with a hexadecimal number.
void line_hex(const char *key, uint64_t value);
void line_dec(const char *key, uint64_t value);
void line_str(const char *key, const char *value);

// Byte-wise loads: the tree is big-endian and may be read with the MMU off,
// where unaligned accesses fault.
inline uint32_t be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t be64(const uint8_t *p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }
inline uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

bool str_eq(const char *a, const char *b);
size_t str_len(const char *s);
bool bytes_eq(const uint8_t *a, const uint8_t *b, size_t n);
uint32_t crc32(const uint8_t *p, uint64_t n);

// Flattened device tree, read-only. All offsets are checked against the
// header before anything is read.
struct fdt_view {
  const uint8_t *base;
  uint32_t totalsize, off_dt_struct, off_dt_strings, off_mem_rsvmap;
  uint32_t version, last_comp_version, boot_cpuid, size_dt_strings, size_dt_struct;
};
bool fdt_open(const uint8_t *base, fdt_view &view);

enum class fdt_event { begin_node, end_node, property };
struct fdt_item {
  fdt_event kind;
  int depth;          // the root node has depth 0
  const char *name;   // node name or property name
  const uint8_t *data;
  uint32_t length;
};
// Calls visit(item) for every node start, property and node end, in tree
// order; visit returns false to stop. Returns false on a malformed tree.
template <typename F>
bool fdt_walk(const fdt_view &v, F &&visit);

// What the kernel looks for in the tree.
struct tree_facts {
  bool has_uart;
  uint64_t uart_base;
  int psci_method;  // 0 unknown, 1 hvc, 2 smc
  bool has_ecam;
  uint64_t ecam_base, ecam_size;
  uint32_t bus_first, bus_last;
  bool has_tpm;        // a TPM on the TIS interface over MMIO
  uint64_t tpm_base;   // CPU address, through the parent bus's ranges
};
void fdt_find_facts(const fdt_view &v, tree_facts &facts);

// TPM 2.0 over the TIS interface: PCR 9 of the SHA-256 bank into `digest`.
// Returns the TPM's response code, or a value above 0xffffffff when the
// interface did not answer as expected.
uint64_t tpm_read_pcr9_sha256(uint64_t base, uint8_t digest[32]);

// Implementation of the walker (a template, so it lives here).
namespace detail {
constexpr uint32_t token_begin_node = 1, token_end_node = 2, token_prop = 3, token_nop = 4,
                   token_end = 9;
inline bool bounded_string(const uint8_t *p, uint32_t room) {
  for (uint32_t i = 0; i < room; ++i)
    if (p[i] == 0) return true;
  return false;
}
}  // namespace detail

template <typename F>
bool fdt_walk(const fdt_view &v, F &&visit) {
  using namespace detail;
  const uint8_t *s = v.base + v.off_dt_struct;
  const uint32_t size = v.size_dt_struct;
  uint32_t at = 0;
  int depth = -1;
  while (at + 4 <= size) {
    uint32_t token = be32(s + at);
    at += 4;
    switch (token) {
      case token_begin_node: {
        if (!bounded_string(s + at, size - at)) return false;
        const char *name = reinterpret_cast<const char *>(s + at);
        at += (str_len(name) + 1 + 3) & ~3u;
        ++depth;
        if (!visit(fdt_item{fdt_event::begin_node, depth, name, nullptr, 0})) return true;
        break;
      }
      case token_end_node:
        if (depth < 0) return false;
        if (!visit(fdt_item{fdt_event::end_node, depth, "", nullptr, 0})) return true;
        --depth;
        break;
      case token_prop: {
        if (at + 8 > size || depth < 0) return false;
        uint32_t length = be32(s + at), name_off = be32(s + at + 4);
        at += 8;
        if (length > size - at || name_off >= v.size_dt_strings) return false;
        const uint8_t *name = v.base + v.off_dt_strings + name_off;
        if (!bounded_string(name, v.size_dt_strings - name_off)) return false;
        if (!visit(fdt_item{fdt_event::property, depth, reinterpret_cast<const char *>(name),
                            s + at, length}))
          return true;
        at += (length + 3) & ~3u;
        break;
      }
      case token_nop:
        break;
      case token_end:
        return depth == -1;
      default:
        return false;
    }
  }
  return false;
}

}  // namespace zimg::test_kernel

#pragma GCC visibility pop
