// Shared set-up for unit tests: a fresh simulated firmware, the system's
// globals at their load values and an empty processor log for every test.
#pragma once

#include <gtest/gtest.h>

#include "cpu/host_record.h"
#include "simfw.h"
#include "zimg/globals.h"

namespace zimg::test {

inline void reset_globals() {
  stub_system_table = nullptr;
  stub_log_level = 5;
  kaslr_disabled = 0;
  virtual_map_disabled = 0;
  soft_reserve_ignored = 0;
  initrd_disabled = 0;
  pci_dma_disable_requested = 0;
  no_chunk_requested = 0;
  mem_encrypt_choice = 0;
}

// Derive from this (or use it directly with TEST_F) for tests that run system
// code against the simulated firmware. Tests needing another memory map build
// their own simfw::firmware with a config before touching stub_system_table.
class with_firmware : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_globals();
    cpu::host::reset();
    stub_system_table = fw.system_table();
  }
  void TearDown() override { reset_globals(); }

  simfw::firmware fw;
};

}  // namespace zimg::test
