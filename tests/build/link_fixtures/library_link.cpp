// Pulls in what the boot uses of the two libraries: the static zstd context
// with the one-shot decoder, and the tree operations. Linked into an image,
// it must pass every check.
#define ZSTD_STATIC_LINKING_ONLY
#include <libfdt.h>
#include <zstd.h>

extern "C" int zimg_library_link(void *workspace, size_t workspace_size, void *destination,
                                 size_t capacity, const void *frame, size_t frame_size,
                                 void *tree) {
  ZSTD_DCtx *context = ZSTD_initStaticDCtx(workspace, workspace_size);
  size_t result = ZSTD_decompressDCtx(context, destination, capacity, frame, frame_size);
  int status = fdt_open_into(frame, tree, 4096);
  status |= fdt_setprop(tree, 0, "bootargs", destination, 4);
  return static_cast<int>(ZSTD_isError(result)) + status;
}
