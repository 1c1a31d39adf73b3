// The processor layer: AArch64 system registers, cache and barrier
// instructions, and the jump into the kernel. The AArch64 build issues the
// instructions; the host build records what was asked (cpu/host_record.h).
#pragma once

#include <stdint.h>

namespace zimg::cpu {

// Cache Type Register.
struct ctr_el0 {
  uint64_t value;
  constexpr bool idc() const { return (value >> 28) & 1; }
  constexpr uint32_t dminline() const { return (value >> 16) & 0xF; }
};

// Cache Level ID Register.
struct clidr_el1 {
  uint64_t value;
  static constexpr uint64_t lou_masks = 0x38e00000;  // LoUU and LoUIS
  static constexpr uint64_t loc_mask = 0x07000000;
};

ctr_el0 read_ctr_el0();
clidr_el1 read_clidr_el1();

// DC CIVAC: clean and invalidate one data-cache line by address to the point
// of coherency.
void dc_civac(uint64_t address);
// IC IALLUIS: invalidate all instruction caches, inner shareable.
void ic_ialluis();
void dsb_ish();
void isb();

// Branches to `entry` with x0..x3 set; never returns.
[[noreturn]] void enter_kernel(uint64_t entry, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3);

}  // namespace zimg::cpu
