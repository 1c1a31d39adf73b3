// A device tree handed over by the firmware as its configuration table,
// through the whole hand-off. The input is the tree; the firmware's block is
// as long as the input or, when the header claims more (firmware reserves
// room, as QEMU's 1 MiB tree does), as long as the header says, zero-filled.
// The firmware's tree must come out unchanged.
#include <libfdt.h>

#include <cstdlib>
#include <cstring>

#include "harness.h"
#include "zimg/records.h"

namespace {

constexpr size_t largest_claim = 4u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Nothing shorter than a header is a tree a firmware would publish.
  size_t room = size > sizeof(fdt_header) ? size : sizeof(fdt_header);
  std::vector<uint8_t> block(room, 0);
  if (size != 0) std::memcpy(block.data(), data, size);
  const size_t claimed = fdt_totalsize(block.data());
  if (claimed > largest_claim) return 0;  // no firmware reserves that much for a tree
  if (claimed > room) block.resize(room = claimed, 0);

  const std::vector<uint8_t> before = block;
  fuzz::session s;
  s.fw.install_table(zimg::EFI_DTB_TABLE_GUID, block.data());
  (void)fuzz::run_handoff(s, "console=ttyAMA0");
  if (block != before) fuzz::fail("the firmware's tree was changed");
  return 0;
}
