// AArch64 implementation of the processor layer.
#include "cpu/cpu.h"

namespace zimg::cpu {

ctr_el0 read_ctr_el0() {
  uint64_t v;
  asm volatile("mrs %0, ctr_el0" : "=r"(v));
  return {v};
}

clidr_el1 read_clidr_el1() {
  uint64_t v;
  asm volatile("mrs %0, clidr_el1" : "=r"(v));
  return {v};
}

// The memory clobber keeps the compiler from moving loads and stores across the instruction, so
// data stored earlier is written before its line is cleaned.
void dc_civac(uint64_t address) { asm volatile("dc civac, %0" ::"r"(address) : "memory"); }
void ic_ialluis() { asm volatile("ic ialluis" ::: "memory"); }
void dsb_ish() { asm volatile("dsb ish" ::: "memory"); }
void isb() { asm volatile("isb" ::: "memory"); }

void enter_kernel(uint64_t entry, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3) {
  // Pins the arguments to x0..x3; with those taken, the compiler must hold `entry` in another
  // register for the branch.
  register uint64_t r0 asm("x0") = x0;
  register uint64_t r1 asm("x1") = x1;
  register uint64_t r2 asm("x2") = x2;
  register uint64_t r3 asm("x3") = x3;
  asm volatile("br %4" ::"r"(r0), "r"(r1), "r"(r2), "r"(r3), "r"(entry) : "memory");
  __builtin_unreachable();
}

}  // namespace zimg::cpu
