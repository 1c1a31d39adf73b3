// What the host implementation of the processor layer records, and the
// register values it answers with. Tests set the registers and read the log.
#pragma once

#include <cstdint>
#include <vector>

namespace zimg::cpu::host {

enum class op { read_ctr, read_clidr, dc_civac, ic_ialluis, dsb_ish, isb, enter_kernel };

struct event {
  op what;
  uint64_t a = 0;  // address for dc_civac, entry for enter_kernel
  uint64_t x[4] = {0, 0, 0, 0};
};

struct state {
  uint64_t ctr_el0 = 0x84448004;   // a typical value: IDC clear, 64-byte lines
  uint64_t clidr_el1 = 0x0a200023;
  std::vector<event> log;
};

state &recorder();
void reset();

// Thrown by enter_kernel on the host, so that a test sees the jump and the
// code after it is never run.
struct kernel_entered {
  uint64_t entry;
  uint64_t x[4];
};

}  // namespace zimg::cpu::host
