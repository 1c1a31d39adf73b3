// The command line of zimg-mkimage.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mkimage.h"

#ifndef ZIMG_VERSION
#define ZIMG_VERSION "unknown"
#endif
#ifndef ZIMG_LIBZSTD_VERSION
#define ZIMG_LIBZSTD_VERSION "unknown"
#endif
#ifndef ZIMG_LIBFDT_VERSION
#define ZIMG_LIBFDT_VERSION "unknown"
#endif
#ifndef ZIMG_DEFAULT_LD_LLD
#define ZIMG_DEFAULT_LD_LLD "ld.lld"
#endif

namespace mkimage {
namespace {

void print_help(FILE *to) {
  std::fprintf(to,
               "usage: %s --kernel FILE --code-size BYTES -o OUT.efi [--level N] [--threads N]\n"
               "Builds a self-decompressing UEFI boot image for 64-bit Arm from a kernel image.\n"
               "\n"
               "  --kernel FILE      the kernel image to carry (at most 4 GiB - 1 bytes)\n"
               "  --code-size BYTES  leading bytes of the kernel that hold code: a positive\n"
               "                     multiple of 64 KiB, not larger than the kernel\n"
               "  -o, --output FILE  the image to write; an existing file is replaced only\n"
               "                     once the new image is complete\n"
               "  --level N          zstd level, %d to %d (default %d; 20 to 22 are the ultra\n"
               "                     levels)\n"
               "  --threads N        compression threads; 0 (the default) is every processor\n"
               "                     (%u here); the image is the same for every count\n"
               "  -h, --help         this text\n"
               "  --version          the versions of this tool and of the libraries in the image\n"
               "\n"
               "BYTES is decimal or 0x hexadecimal, with an optional suffix K (KiB), M (MiB)\n"
               "or G (GiB).\n"
               "Exit status: 0 built, 1 failed, 2 mistake on the command line.\n",
               program_name.c_str(), 1, ZSTD_maxCLevel(), default_level, default_thread_count());
}

// The two libzstd versions may differ: the first is fixed at build time by a macro, the second is
// asked of the library that this tool compresses with.
void print_version() {
  std::printf("%s (zimg) %s\n"
              "libraries linked into the image: libzstd %s, libfdt %s\n"
              "compressor: libzstd %s\n",
              program_name.c_str(), ZIMG_VERSION, ZIMG_LIBZSTD_VERSION, ZIMG_LIBFDT_VERSION,
              ZSTD_versionString());
}

enum class size_parse { ok, not_a_count, too_large };

// Decimal or 0x hexadecimal digits only ("010" is ten), no sign, no blanks;
// then an optional K, M or G (binary units). A count too large for 64 bits
// is told apart from text that is no count at all.
size_parse parse_size(const char *text, uint64_t &out) {
  const char *p = text;
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  uint64_t value = 0;
  bool overflow = false;
  const char *digits = p;
  for (; *p; ++p) {
    unsigned d;
    if (*p >= '0' && *p <= '9') d = unsigned(*p - '0');
    else if (base == 16 && *p >= 'a' && *p <= 'f') d = unsigned(*p - 'a' + 10);
    else if (base == 16 && *p >= 'A' && *p <= 'F') d = unsigned(*p - 'A' + 10);
    else break;
    if (value > (UINT64_MAX - d) / base) overflow = true;
    else value = value * base + d;
  }
  if (p == digits) return size_parse::not_a_count;
  unsigned shift = 0;
  if (*p == 'K' || *p == 'k') shift = 10, ++p;
  else if (*p == 'M' || *p == 'm') shift = 20, ++p;
  else if (*p == 'G' || *p == 'g') shift = 30, ++p;
  if (*p != '\0') return size_parse::not_a_count;
  if (overflow || (shift && value > (UINT64_MAX >> shift))) return size_parse::too_large;
  out = value << shift;
  return size_parse::ok;
}

// A decimal integer with an optional minus sign.
bool parse_int(const char *text, long low, long high, long &out) {
  const char *p = text;
  bool negative = *p == '-';
  if (negative) ++p;
  // At least one digit must follow the optional sign, so "", "-", "+5" and " 5" fail here.
  if (*p < '0' || *p > '9') return false;
  long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Stops before value * 10 plus a digit of up to 9 could overflow, which is undefined for a
    // signed long. It also refuses the last few numbers up to LONG_MAX, far outside the ranges
    // asked for here. As value stays non-negative, negating it below cannot overflow.
    if (value > (LONG_MAX - 9) / 10) return false;
    value = value * 10 + (*p - '0');
  }
  if (*p != '\0') return false;
  if (negative) value = -value;
  if (value < low || value > high) return false;
  out = value;
  return true;
}

// stat follows symbolic links, so a link to a folder counts; a path that cannot be examined counts
// as no folder.
bool is_directory(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The data files: the name of each in the installed lib/zimg folder and in
// zimg-mkimage.files, and the option that names it instead.
struct data_file {
  const char *installed_name, *key;
  std::string options::*path;
};
constexpr data_file data_files[] = {
    {"libzimg_boot.a", "boot-archive", &options::boot_archive},
    {"libzstd.a", "libzstd", &options::libzstd},
    {"libfdt.a", "libfdt", &options::libfdt},
    {"image.ld", "linker-script", &options::linker_script},
};

// Lines "KEY PATH", written by the build beside its builder. A line that is
// not understood leaves that file where the installed layout would have it.
void read_build_tree_paths(const std::string &list, options &o) {
  FILE *f = std::fopen(list.c_str(), "re");
  if (!f) return;
  char *line = nullptr;
  size_t capacity = 0;
  ssize_t n;
  while ((n = ::getline(&line, &capacity, f)) > 0) {
    if (line[n - 1] == '\n') line[--n] = '\0';
    const char *space = std::strchr(line, ' ');
    if (!space) continue;
    std::string key(line, size_t(space - line));
    for (const data_file &d : data_files)
      if (key == d.key) o.*d.path = space + 1;
  }
  std::free(line);
  std::fclose(f);
}

// Installed, the data files lie in <prefix>/lib/zimg beside <prefix>/bin. The
// build tree's builder has no such folder; the build lists where its files
// are in zimg-mkimage.files beside it. No build path is compiled in, so that
// the installed builder is the same from every build folder. Where neither
// is found, the installed paths stay, and the check of the files names them.
void set_data_file_defaults(options &o) {
  o.ld = ZIMG_DEFAULT_LD_LLD;
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  std::string dir(self);
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return;
  dir.resize(slash);
  std::string lib = dir + "/../lib/zimg";
  for (const data_file &d : data_files) o.*d.path = lib + "/" + d.installed_name;
  if (!is_directory(lib)) read_build_tree_paths(dir + "/zimg-mkimage.files", o);
}

enum option_id {
  // Starting at 256 keeps these values clear of the characters that getopt_long returns for short
  // options, ':' and '?' among them.
  opt_kernel = 256, opt_code_size, opt_level, opt_threads, opt_version, opt_boot_archive,
  opt_libzstd, opt_libfdt, opt_linker_script, opt_ld, opt_elf, opt_extra_object, opt_keep,
};

// With a null flag field getopt_long returns the last field, so --output and --help share a case
// with -o and -h. The all-zero entry ends the table and must stay last.
const struct option long_options[] = {
    {"kernel", required_argument, nullptr, opt_kernel},
    {"code-size", required_argument, nullptr, opt_code_size},
    {"output", required_argument, nullptr, 'o'},
    {"level", required_argument, nullptr, opt_level},
    {"threads", required_argument, nullptr, opt_threads},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, opt_version},
    // For the build and its tests; not shown by --help.
    {"boot-archive", required_argument, nullptr, opt_boot_archive},
    {"libzstd", required_argument, nullptr, opt_libzstd},
    {"libfdt", required_argument, nullptr, opt_libfdt},
    {"linker-script", required_argument, nullptr, opt_linker_script},
    {"ld", required_argument, nullptr, opt_ld},
    {"elf", required_argument, nullptr, opt_elf},
    {"extra-object", required_argument, nullptr, opt_extra_object},
    {"keep", required_argument, nullptr, opt_keep},
    {nullptr, 0, nullptr, 0},
};

bool usage_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The result is always false; callers drop it with the comma operator and return
// parse_result::usage_error instead.
bool usage_error(const char *format, ...) {
  std::fprintf(stderr, "%s: ", program_name.c_str());
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, " (see %s --help)\n", program_name.c_str());
  return false;
}

}  // namespace

parse_result parse_command_line(int argc, char **argv, options &o) {
  set_data_file_defaults(o);
  bool help = false, version = false;
  const char *code_size_text = nullptr, *level_text = nullptr, *threads_text = nullptr;
  opterr = 0;
  optind = 1;
  for (;;) {
    int index = -1;
    int c = ::getopt_long(argc, argv, ":ho:", long_options, &index);
    if (c == -1) break;
    // The word getopt took last, for messages: "--kernel=x" shown as typed.
    const char *word = argv[optind - 1 < argc ? optind - 1 : argc - 1];
    // "--kernel=" or "-o ''" is a value, not a missing option: say what is wrong with it.
    const bool takes_value = index >= 0 ? long_options[index].has_arg == required_argument : c == 'o';
    if (takes_value && optarg && *optarg == '\0') {
      if (index >= 0)
        return usage_error("the value of --%s is empty", long_options[index].name),
               parse_result::usage_error;
      return usage_error("the value of -%c is empty", c), parse_result::usage_error;
    }
    switch (c) {
      case 'h': help = true; break;
      case opt_version: version = true; break;
      case 'o': o.output = optarg; break;
      case opt_kernel: o.kernel = optarg; break;
      case opt_code_size: code_size_text = optarg; break;
      case opt_level: level_text = optarg; break;
      case opt_threads: threads_text = optarg; break;
      case opt_boot_archive: o.boot_archive = optarg; break;
      case opt_libzstd: o.libzstd = optarg; break;
      case opt_libfdt: o.libfdt = optarg; break;
      case opt_linker_script: o.linker_script = optarg; break;
      case opt_ld: o.ld = optarg; break;
      case opt_elf: o.elf_copy = optarg; break;
      case opt_extra_object: o.extra_objects.push_back(optarg); break;
      case opt_keep: o.keep_symbols.push_back(optarg); break;
      case ':':
        return usage_error("option %s needs a value", word), parse_result::usage_error;
      default:
        if (optopt && optopt < 256 && word[0] == '-' && word[1] != '-')
          return usage_error("unknown option -%c", optopt), parse_result::usage_error;
        return usage_error("unknown or ambiguous option %s", word), parse_result::usage_error;
    }
  }
  if (help) {
    print_help(stdout);
    return parse_result::done;
  }
  if (version) {
    print_version();
    return parse_result::done;
  }
  if (optind < argc)
    return usage_error("unexpected argument %s", argv[optind]), parse_result::usage_error;

  struct required { const char *name; const std::string *value; bool given; };
  const required needed[] = {
      {"--kernel", &o.kernel, true},
      {"--code-size", nullptr, code_size_text != nullptr},
      {"-o", &o.output, true},
      {"--boot-archive", &o.boot_archive, true},
      {"--libzstd", &o.libzstd, true},
      {"--libfdt", &o.libfdt, true},
      {"--linker-script", &o.linker_script, true},
      {"--ld", &o.ld, true}};
  for (const required &r : needed)
    if (!r.given || (r.value && r.value->empty()))
      return usage_error("missing option %s", r.name), parse_result::usage_error;

  // What can be judged without reading a file is a mistake on the command
  // line; the value is echoed as typed.
  o.code_size_text = code_size_text;
  switch (parse_size(code_size_text, o.code_size)) {
    case size_parse::ok: break;
    case size_parse::not_a_count:
      return usage_error("--code-size %s is not a byte count", code_size_text), parse_result::usage_error;
    case size_parse::too_large: o.code_size = UINT64_MAX; break;  // larger than any kernel, below
  }
  if (o.code_size > max_kernel_size)
    return usage_error("--code-size %s is larger than any kernel can be (at most %llu bytes)",
                       code_size_text, static_cast<unsigned long long>(max_kernel_size)),
           parse_result::usage_error;
  // An empty code part would make the cache maintenance at boot, which cleans
  // at least one line and counts down from the code size, run away.
  if (o.code_size == 0 || o.code_size % code_size_unit != 0)
    return usage_error("--code-size %s is not a positive multiple of 64 KiB (65536)", code_size_text),
           parse_result::usage_error;
  long value = 0;
  if (level_text) {
    if (!parse_int(level_text, 1, ZSTD_maxCLevel(), value))
      return usage_error("--level %s is not a zstd level (%d to %d)", level_text, 1,
                         ZSTD_maxCLevel()),
             parse_result::usage_error;
    o.level = static_cast<int>(value);
  }
  if (threads_text) {
    ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
    long most = ZSTD_isError(bounds.error) ? 1 : bounds.upperBound;
    // 0 is every processor, as zstd's -T0.
    if (!parse_int(threads_text, 0, most, value))
      return usage_error("--threads %s is not a thread count (0 for every processor, or 1 to %ld)",
                         threads_text, most),
             parse_result::usage_error;
    o.threads = static_cast<unsigned>(value);
  }
  return parse_result::run;
}

}  // namespace mkimage
