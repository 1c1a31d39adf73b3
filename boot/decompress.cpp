// The payload into the kernel's pages: one zstd frame decoded in one call,
// straight from where the firmware loaded the image, with the decoder's
// context in work-space pages of its own so that the library allocates
// nothing.
#include "boot/boot.h"
#include "boot/zstd_wrap.h"
#include "handoff/handoff.h"
#include "image/payload.h"

namespace zimg {

void *unpack_workspace = nullptr;
UINT64 unpack_workspace_size = 0;

EFI_STATUS prepare_payload_decompression(UINT64 *out_size) {
  unpack_workspace_size = zwrap_dctx_size();
  UINT64 address = 0;
  const EFI_STATUS status = efi_alloc_pages_below(unpack_workspace_size, &address, ~0ull);
  if (efi_is_error(status)) return status;
  unpack_workspace = reinterpret_cast<void *>(address);
  *out_size = payload_decompressed_size();
  return EFI_SUCCESS;
}

EFI_STATUS decompress_payload(UINT64 destination, UINT64 capacity) {
  ZSTD_DCtx *context = zwrap_init_static_dctx(unpack_workspace, unpack_workspace_size);
  size_t result;
  if (context == nullptr) {
    // A work space smaller than the linked library's context.
    result = static_cast<size_t>(-static_cast<ptrdiff_t>(ZSTD_error_memory_allocation));
  } else {
    result = zwrap_decompress_dctx(context, reinterpret_cast<void *>(destination), capacity,
                                   payload_frame(), payload_frame_size());
  }
  efi_release_pages(unpack_workspace_size, reinterpret_cast<UINT64>(unpack_workspace));

  if (zwrap_is_error(result)) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: ZSTD-decompression failed with status %d\n",
                   static_cast<int>(zwrap_error_code(result)));
    return EFI_LOAD_ERROR;
  }
  flush_kernel_image_caches(destination, capacity);
  return EFI_SUCCESS;
}

}  // namespace zimg
