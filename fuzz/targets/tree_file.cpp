// A device tree from a "dtb=" file on the image's volume, through the whole
// hand-off: header and size checks, the copy into the working tree, the
// properties the hand-off writes, the exit and the jump. The input is the
// file.
#include <libfdt.h>

#include "file_system.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::session s;
  auto volume = simfw::install_file_system(s.fw, s.fw.device_handle());
  volume->add_file(u"t.dtb", std::vector<uint8_t>(data, data + size));
  s.fw.set_load_options(u"dtb=t.dtb");
  (void)fuzz::run_handoff(s, "dtb=t.dtb console=ttyAMA0");
  return 0;
}
