// zimg-mkimage: builds the boot image from a kernel image.
//
//   zimg-mkimage --kernel FILE --code-size BYTES -o OUT.efi [--level N] [--threads N]
//
// and, for the build and its tests, [--boot-archive A] [--libzstd A]
// [--libfdt A] [--linker-script LD] [--ld LD_LLD] [--extra-object OBJ]...
// [--keep SYMBOL]... [--elf OUT.elf].
//
// Steps: compress the kernel as one zstd frame (content checksum, no content
// size) into a private folder and prove that it decodes to the kernel, add
// the 4-byte size trailer and kernel_code_size, link them with the system's
// archive and the zstd and fdt libraries by ld.lld, check the linked ELF for
// anything that would need a run-time loader, and write the PE32+ file from
// it beside the target, renamed over it once complete. The output depends
// only on the inputs and the libzstd version: no timestamps, the same frame
// for every thread count, and the folder name never reaches the image.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mkimage.h"

namespace mkimage {

std::string program_name = "zimg-mkimage";

bool fail(const char *format, ...) {
  std::fprintf(stderr, "%s: ", program_name.c_str());
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  return false;
}

namespace {

double seconds_since(const timespec &start) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec - start.tv_sec) + double(t.tv_nsec - start.tv_nsec) / 1e9;
}

void put32(uint8_t *b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool write_small_file(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = std::fopen(path.c_str(), "wbx");
  if (!f) return fail("cannot write %s: %s", path.c_str(), std::strerror(errno));
  bool ok = std::fwrite(data, 1, size, f) == size;
  int e = errno;
  if (std::fclose(f) != 0 && ok) ok = false, e = errno;
  if (!ok) return fail("cannot write %s: %s", path.c_str(), std::strerror(e));
  return true;
}

int run(int argc, char **argv) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  options o;
  switch (parse_command_line(argc, argv, o)) {
    case parse_result::done: return std::fflush(stdout) == 0 ? 0 : exit_failure;
    case parse_result::usage_error: return exit_usage;
    case parse_result::run: break;
  }

  // Everything is looked at before the long compression, so that a missing
  // archive or an unwritable folder is reported at once.
  bytes kernel;
  file_identity kernel_file;
  if (!read_regular_file(o.kernel, max_kernel_size, kernel, "kernel", &kernel_file)) return exit_failure;
  // The output replaces its target by a rename, and through a symbolic link
  // the file the link names: an output that is the kernel, by whatever name,
  // would lose the kernel to the image.
  for (const std::string *output : {&o.output, &o.elf_copy})
    if (!output->empty() && names_file(*output, kernel_file))
      return fail("output %s is the kernel %s; refusing to replace the kernel with its image",
                  output->c_str(), o.kernel.c_str()),
             exit_failure;
  if (kernel.empty()) return fail("kernel %s is empty", o.kernel.c_str()), exit_failure;
  if (o.code_size > kernel.size())
    return fail("--code-size %s (%llu bytes) is larger than the kernel (%zu bytes)",
                o.code_size_text.c_str(), static_cast<unsigned long long>(o.code_size), kernel.size()),
           exit_failure;
  if (!check_regular_file(o.boot_archive, "boot archive") || !check_regular_file(o.libzstd, "library") ||
      !check_regular_file(o.libfdt, "library") || !check_regular_file(o.linker_script, "linker script"))
    return exit_failure;
  for (const std::string &obj : o.extra_objects)
    if (!check_regular_file(obj, "object")) return exit_failure;

  output_file out, elf_copy;
  if (!open_output(o.output, out)) return exit_failure;
  if (!o.elf_copy.empty() && !open_output(o.elf_copy, elf_copy)) return exit_failure;

  temp_folder folder;
  if (!make_temp_folder(folder)) return exit_failure;
  const std::string payload_path = temp_folder_file(folder, "zimg-payload.bin");
  const std::string code_size_path = temp_folder_file(folder, "zimg-code-size.bin");
  (void)temp_folder_file(folder, "image.elf");

  int payload_fd = ::open(payload_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (payload_fd < 0) return fail("cannot write %s: %s", payload_path.c_str(), std::strerror(errno)), exit_failure;
  compression_result frame;
  bool ok = compress_kernel(kernel, o.level, o.threads, payload_fd, payload_path, frame);
  uint8_t trailer[4];
  put32(trailer, static_cast<uint32_t>(kernel.size()));
  ok = ok && ::lseek(payload_fd, 0, SEEK_END) >= 0 && write_all(payload_fd, trailer, 4, payload_path);
  if (::close(payload_fd) != 0 && ok)
    ok = fail("cannot write %s: %s", payload_path.c_str(), std::strerror(errno));
  if (!ok) return exit_failure;
  const uint64_t kernel_size = kernel.size();
  kernel = bytes();  // not needed any more: the link holds the frame twice

  uint8_t code_size_le[4];
  put32(code_size_le, static_cast<uint32_t>(o.code_size));
  if (!write_small_file(code_size_path, code_size_le, 4)) return exit_failure;
  if (!link_image(o, folder.path, payload_path, frame.frame_size, static_cast<uint32_t>(kernel_size),
                  static_cast<uint32_t>(o.code_size), o.elf_copy.empty() ? nullptr : &elf_copy, out) ||
      !commit_output(out))
    return exit_failure;

  // On standard output, unless the image itself went to a device or FIFO in
  // place (standard output among them).
  std::fprintf(out.in_place ? stderr : stdout,
               "%s: %s: kernel %llu bytes, frame %llu bytes (ratio %.3f), level %d, window log %u, "
               "%u job%s on %u thread%s, %.1f s\n",
               program_name.c_str(), o.output.c_str(), static_cast<unsigned long long>(kernel_size),
               static_cast<unsigned long long>(frame.frame_size),
               double(kernel_size) / double(frame.frame_size ? frame.frame_size : 1), o.level,
               frame.window_log, frame.jobs, frame.jobs == 1 ? "" : "s", frame.threads,
               frame.threads == 1 ? "" : "s", seconds_since(start));
  return std::fflush(stdout) == 0 ? 0 : exit_failure;
}

}  // namespace
}  // namespace mkimage

int main(int argc, char **argv) {
  // Messages and --help use the name the user typed; a wrapper script sets
  // ZIMG_PROGRAM_NAME to its own command ("zimg image").
  const char *name = std::getenv("ZIMG_PROGRAM_NAME");
  if (name && *name) mkimage::program_name = name;
  else if (argc > 0 && argv[0] && *argv[0]) {
    const char *slash = std::strrchr(argv[0], '/');
    mkimage::program_name = slash ? slash + 1 : argv[0];
  }
  return mkimage::run(argc, argv);
}
