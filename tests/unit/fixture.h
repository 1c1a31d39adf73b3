// Shared set-up for unit tests: a fresh simulated firmware, the system's
// globals at their load values and an empty processor log for every test.
#pragma once

#include <gtest/gtest.h>

#include "boot/boot.h"
#include "cpu/host_record.h"
#include "image/payload.h"
#include "services/services.h"
#include "simfw.h"
#include "zimg/globals.h"
#include "zimg/records.h"

namespace zimg::test {

// Derive from this (or use it directly with TEST_F) for tests that run system
// code against the simulated firmware. Tests needing another memory map build
// their own simfw::firmware with a config before touching stub_system_table.
class with_firmware : public ::testing::Test {
 protected:
  void SetUp() override {
    host_reset_globals();
    cpu::host::reset();
    stub_system_table = fw.system_table();
  }
  void TearDown() override { host_reset_globals(); }

  simfw::firmware fw;
};

// After a failed exit from boot services: either the published memory-map
// record is the one allocation left (and still installed), or nothing is.
inline void expect_published_map_only(const simfw::firmware &fw, bool installed) {
  const void *record = fw.table(MEMORY_MAP_TABLE_GUID);
  const auto held = fw.outstanding();
  if (installed) {
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].address, reinterpret_cast<UINT64>(record));
    EXPECT_EQ(held[0].type, EfiACPIReclaimMemory);
  } else {
    EXPECT_EQ(record, nullptr);
    EXPECT_TRUE(held.empty()) << held.size() << " allocations left";
  }
}

// For tables whose rows each need a firmware of their own (only one may exist
// at a time): construct one per row.
struct row_firmware {
  explicit row_firmware(int32_t log_level = 5) {
    host_reset_globals();
    stub_log_level = log_level;
    stub_system_table = fw.system_table();
  }
  ~row_firmware() { host_reset_globals(); }
  simfw::firmware fw;
};

}  // namespace zimg::test
