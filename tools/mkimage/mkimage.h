// zimg-mkimage: what its parts share. The builder runs once per image and
// exits; the parts report a failure through fail() and return false, and
// run() turns that into the exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mkimage {

using bytes = std::vector<uint8_t>;

// Exit statuses: a mistake on the command line, and every other failure.
constexpr int exit_usage = 2;
constexpr int exit_failure = 1;

constexpr uint64_t code_size_unit = 64 * 1024;
constexpr uint64_t max_kernel_size = 0xFFFFFFFFull;  // the trailer is 32 bits
constexpr int default_level = 19;
// The boot decoder's default window limit (log 27): the builder never asks for
// more, and refuses a frame that would need it.
constexpr unsigned max_window_log = 27;

// The name the user typed (set once by main), for messages and --help.
extern std::string program_name;

bool fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- Command line (options.cpp) ----

struct options {
  std::string kernel, output, code_size_text;
  uint64_t code_size = 0;
  int level = default_level;
  unsigned threads = 0;  // 0: every processor the process may use
  std::string boot_archive, libzstd, libfdt, linker_script, ld;
  std::string elf_copy;
  std::vector<std::string> extra_objects, keep_symbols;
};

enum class parse_result { run, done, usage_error };

// Reads the command line into o; prints --help and --version itself (done).
parse_result parse_command_line(int argc, char **argv, options &o);

// ---- Files (files.cpp) ----

// Which file a path names: its device and inode, links followed.
struct file_identity {
  uint64_t device = 0, inode = 0;
};

// Refuses anything but a regular file without blocking on it (a FIFO, a
// device), then reads it whole; at most limit bytes. identity: the file read.
bool read_regular_file(const std::string &path, uint64_t limit, bytes &out, const char *what,
                       file_identity *identity = nullptr);
// True when path exists and names that file (by any name, link or hard link).
bool names_file(const std::string &path, const file_identity &identity);
// The same test without reading: the linker's inputs.
bool check_regular_file(const std::string &path, const char *what);
bool write_all(int fd, const uint8_t *data, size_t size, const std::string &path);

// An output that replaces its target only when complete: the bytes go to a
// temporary file in the target's folder, which is synced and renamed over the
// target by commit(). Until then, and on every failure, the target is left as
// it was and the temporary file is removed (also on SIGINT, SIGTERM, SIGHUP).
// A target that exists and is no regular file (a character device, a FIFO)
// is written in place: renaming over it would replace the device.
struct output_file {
  std::string target, temporary;
  int fd = -1;
  bool in_place = false;
  ~output_file();
};
bool open_output(const std::string &target, output_file &out);
bool commit_output(output_file &out);

// A private folder for the linker's inputs and output, removed with its
// files (also on SIGINT, SIGTERM, SIGHUP).
struct temp_folder {
  std::string path;
  std::vector<std::string> files;
  ~temp_folder();
};
bool make_temp_folder(temp_folder &folder);
// The path of a file in the folder, removed with it.
std::string temp_folder_file(temp_folder &folder, const char *name);

// ---- Compression (compress.cpp) ----

struct compression_result {
  uint64_t frame_size = 0;
  unsigned window_log = 0;
  // The jobs zstd cut the kernel into, and the threads that compressed them:
  // never more threads than jobs, whatever was asked for.
  unsigned jobs = 0;
  unsigned threads = 0;
};

// Compresses the kernel as one zstd frame (content checksum, no content size)
// straight into fd, then reads the frame back from fd and decodes it in small
// pieces against the kernel.
bool compress_kernel(const bytes &kernel, int level, unsigned threads, int fd,
                     const std::string &path, compression_result &result);
unsigned window_log_for(uint64_t kernel_size);
unsigned default_thread_count();

// ---- Link and PE file (image.cpp) ----

// Links the payload in folder with the system and writes the PE file into
// out.fd. payload_path holds the frame and its trailer.
bool link_image(const options &o, const std::string &folder, const std::string &payload_path,
                uint64_t frame_size, uint32_t kernel_size, uint32_t code_size,
                output_file *elf_copy, output_file &out);

}  // namespace mkimage
