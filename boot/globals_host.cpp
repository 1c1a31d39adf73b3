// Host builds run many boots in one process (unit tests, fuzz targets, the
// benchmark): each starts from the globals as the image has them at load.
#include "boot/boot.h"
#include "image/payload.h"
#include "services/services.h"
#include "zimg/globals.h"

namespace zimg {

void host_reset_globals() {
  stub_system_table = nullptr;
  stub_log_level = 5;
  kaslr_disabled = 0;
  virtual_map_disabled = 0;
  soft_reserve_ignored = 0;
  initrd_disabled = 0;
  pci_dma_disable_requested = 0;
  no_chunk_requested = 0;
  mem_encrypt_choice = 0;
  exit_boot_services_called = 0;
  unpack_workspace = nullptr;
  unpack_workspace_size = 0;
  host_set_payload(nullptr, 0);
  host_set_kernel_code_size(0);
  video_request = {};
  // Found once per boot; the protocol of a previous boot's firmware is gone.
  text_to_path_protocol = nullptr;
}

}  // namespace zimg
