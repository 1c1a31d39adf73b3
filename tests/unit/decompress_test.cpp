// Decompressing the payload: a real frame made here with the host's zstd,
// the library's errors as the system reports them, and the work space's life.
#include <cstring>
#include <string>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "boot/boot.h"
#include "boot/zstd_wrap.h"
#include "cpu/host_record.h"
#include "fixture.h"
#include "image/payload.h"
#include "memory_attribute.h"

namespace zimg {
namespace {

constexpr size_t content_size = 192 * 1024;  // more than one 128 KiB block

std::vector<uint8_t> make_content() {
  std::vector<uint8_t> content(content_size);
  uint32_t x = 12345;
  for (size_t i = 0; i < content.size(); ++i) {
    x = x * 1103515245 + 12345;
    content[i] = (i % 7 == 0) ? uint8_t(x >> 24) : uint8_t(i / 97);
  }
  return content;
}

// One frame as the image builder makes it: content checksum on, no content
// size in the header; then the 4-byte little-endian trailer.
std::vector<uint8_t> make_payload(const std::vector<uint8_t> &content, uint32_t trailer) {
  ZSTD_CCtx *c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  std::vector<uint8_t> out(ZSTD_compressBound(content.size()) + 4);
  const size_t n = ZSTD_compress2(c, out.data(), out.size(), content.data(), content.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(trailer >> (8 * i)));
  return out;
}

class decompress : public test::with_firmware {
 protected:
  // Kernel pages the way the entry point holds them.
  UINT64 kernel_pages(UINT64 size) {
    EFI_PHYSICAL_ADDRESS address = 0;
    EXPECT_EQ(fw.boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderCode,
                                                 (size + 0xFFFF) / 4096, &address),
              EFI_SUCCESS);
    return address;
  }
  bool prepared() const {
    for (const auto &e : cpu::host::recorder().log)
      if (e.what == cpu::host::op::ic_ialluis) return true;
    return false;
  }
  std::vector<uint8_t> content = make_content();
};

// The linked library decides the size of the work space; one byte less and
// it refuses to build a context there.
TEST(zstd_wrap, dctx_size_is_the_linked_library_estimate) {
  EXPECT_EQ(ZSTD_versionNumber(), zwrap_linked_version);
  EXPECT_EQ(zwrap_dctx_size(), ZSTD_estimateDCtxSize());
  std::vector<uint64_t> space(zwrap_dctx_size() / 8 + 1);
  EXPECT_EQ(zwrap_init_static_dctx(space.data(), zwrap_dctx_size() - 1), nullptr);
  EXPECT_NE(zwrap_init_static_dctx(space.data(), zwrap_dctx_size()), nullptr);
  EXPECT_EQ(zwrap_init_static_dctx(nullptr, zwrap_dctx_size()), nullptr);
  for (size_t window : {size_t(1) << 10, size_t(1) << 17, size_t(1) << 27})
    EXPECT_EQ(zwrap_dstream_size(window), ZSTD_estimateDStreamSize(window)) << window;
}

TEST_F(decompress, round_trip_prepares_the_image) {
  const auto payload = make_payload(content, content_size);
  host_set_payload(payload.data(), payload.size());
  host_set_kernel_code_size(64 * 1024);
  auto attr = simfw::install_memory_attribute(fw);

  UINT64 size = 0;
  ASSERT_EQ(prepare_payload_decompression(&size), EFI_SUCCESS);
  EXPECT_EQ(size, content_size);
  EXPECT_EQ(unpack_workspace_size, ZSTD_estimateDCtxSize());
  const auto held = fw.outstanding(EfiLoaderData);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].address, reinterpret_cast<uint64_t>(unpack_workspace));
  EXPECT_EQ(held[0].size, 128u * 1024);

  const UINT64 kernel = kernel_pages(size);
  fw.clear_calls();
  ASSERT_EQ(decompress_payload(kernel, size), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(kernel), content.data(), content_size), 0);
  EXPECT_TRUE(fw.outstanding(EfiLoaderData).empty());
  EXPECT_EQ(fw.call_count("FreePages"), 1u);
  // The preparation ran over the whole image: the Get covers (kernel, size).
  EXPECT_TRUE(prepared());
  ASSERT_FALSE(attr->requests.empty());
  EXPECT_EQ(attr->requests[0].base, kernel);
  EXPECT_EQ(attr->requests[0].length, content_size);
  EXPECT_EQ(fw.console_utf8(), "");
  EXPECT_TRUE(fw.errors().empty());
}

// A trailer larger than the content: success, and the preparation is given
// the trailer's size.
TEST_F(decompress, larger_trailer_still_prepares_its_size) {
  const UINT64 trailer = content_size + 64 * 1024;
  const auto payload = make_payload(content, trailer);
  host_set_payload(payload.data(), payload.size());
  auto attr = simfw::install_memory_attribute(fw);
  UINT64 size = 0;
  ASSERT_EQ(prepare_payload_decompression(&size), EFI_SUCCESS);
  ASSERT_EQ(size, trailer);
  ASSERT_EQ(decompress_payload(kernel_pages(size), size), EFI_SUCCESS);
  ASSERT_FALSE(attr->requests.empty());
  EXPECT_EQ(attr->requests[0].length, trailer);
}

TEST_F(decompress, library_errors) {
  struct row {
    const char *name;
    int status;
    void (*damage)(std::vector<uint8_t> &payload);
  };
  const row rows[] = {
      {"checksum", 22,
       [](std::vector<uint8_t> &p) { p[p.size() - 5] ^= 0x01; }},  // last checksum byte
      {"trailer too small", 70,
       [](std::vector<uint8_t> &p) {
         const uint32_t smaller = content_size - 1;
         for (int i = 0; i < 4; ++i) p[p.size() - 4 + i] = uint8_t(smaller >> (8 * i));
       }},
      {"not a frame", 10, [](std::vector<uint8_t> &p) { p[0] ^= 0xFF; }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    cpu::host::reset();
    auto payload = make_payload(content, content_size);
    r.damage(payload);
    host_set_payload(payload.data(), payload.size());

    UINT64 size = 0;
    ASSERT_EQ(prepare_payload_decompression(&size), EFI_SUCCESS);
    const UINT64 kernel = kernel_pages(content_size);
    fw.clear_calls();
    fw.clear_console();
    EXPECT_EQ(decompress_payload(kernel, size), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: ZSTD-decompression failed with status " +
                                     std::to_string(r.status) + "\r\n");
    EXPECT_FALSE(prepared());
    EXPECT_TRUE(fw.outstanding(EfiLoaderData).empty());  // the work space, once
    EXPECT_EQ(fw.call_count("FreePages"), 1u);
    EXPECT_TRUE(fw.errors().empty());
    ASSERT_EQ(fw.boot_services()->FreePages(kernel, (content_size + 0xFFFF) / 4096), EFI_SUCCESS);
  }
}

// A work space too small for the library: no context, the library's
// "memory allocation" code, and the space still released.
TEST_F(decompress, no_context_is_an_error) {
  const auto payload = make_payload(content, content_size);
  host_set_payload(payload.data(), payload.size());
  UINT64 space = 0;
  ASSERT_EQ(efi_alloc_pages_below(4096, &space, ~0ull), EFI_SUCCESS);
  unpack_workspace = reinterpret_cast<void *>(space);
  unpack_workspace_size = 4096;
  EXPECT_EQ(decompress_payload(kernel_pages(content_size), content_size), EFI_LOAD_ERROR);
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: ZSTD-decompression failed with status " +
                                   std::to_string(ZSTD_error_memory_allocation) + "\r\n");
  EXPECT_TRUE(fw.outstanding(EfiLoaderData).empty());
  EXPECT_FALSE(prepared());
}

TEST_F(decompress, work_space_refused) {
  const auto payload = make_payload(content, content_size);
  host_set_payload(payload.data(), payload.size());
  fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  UINT64 size = 0xAAAA;
  EXPECT_EQ(prepare_payload_decompression(&size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(size, 0xAAAAu);
  EXPECT_EQ(unpack_workspace_size, zwrap_dctx_size());
  EXPECT_TRUE(fw.outstanding().empty());
  EXPECT_EQ(fw.console_utf8(), "");
}

}  // namespace
}  // namespace zimg
