// Host implementation of the processor layer: answers with the test's register
// values and records every request in order.
#include "cpu/cpu.h"
#include "cpu/host_record.h"

namespace zimg::cpu {

host::state &host::recorder() {
  static state s;
  return s;
}

void host::reset() { recorder() = state{}; }

ctr_el0 read_ctr_el0() {
  host::recorder().log.push_back({host::op::read_ctr});
  return {host::recorder().ctr_el0};
}

clidr_el1 read_clidr_el1() {
  host::recorder().log.push_back({host::op::read_clidr});
  return {host::recorder().clidr_el1};
}

void dc_civac(uint64_t address) { host::recorder().log.push_back({host::op::dc_civac, address}); }
void ic_ialluis() { host::recorder().log.push_back({host::op::ic_ialluis}); }
void dsb_ish() { host::recorder().log.push_back({host::op::dsb_ish}); }
void isb() { host::recorder().log.push_back({host::op::isb}); }

void enter_kernel(uint64_t entry, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3) {
  host::recorder().log.push_back({host::op::enter_kernel, entry, {x0, x1, x2, x3}});
  throw host::kernel_entered{entry, {x0, x1, x2, x3}};
}

}  // namespace zimg::cpu
