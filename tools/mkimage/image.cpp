// The link of the image with ld.lld, the checks of the linked ELF file, and
// the PE32+ file written from it.
#include <elf.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "mkimage.h"

namespace mkimage {
namespace {

// Layout fixed by image/image.ld and the PE file format.
constexpr uint32_t text_rva = 0x1000;
// Equal to text_rva: the headers fill the file up to the first section, which lets file offsets
// and addresses agree from there on.
constexpr uint32_t size_of_headers = 0x1000;
constexpr uint32_t section_alignment = 0x1000;
// Only the file size of .data is rounded to this; .text already ends on a section_alignment
// boundary.
constexpr uint32_t file_alignment = 0x200;
constexpr uint32_t pe_offset = 0x40;
// 0x40 for the image's own header, 4 for the signature, 20 for the COFF header and 0xA0 for the
// optional header add up to 0xF8. A change to any of these moves the table.
constexpr uint32_t section_table_offset = 0xF8;
constexpr uint32_t header_magic = 0x818223CD;
// 8 GiB. The image ends below 4 GiB, so anything placed here is more than 4 GiB from all code,
// beyond the reach of an ADRP instruction, and can never overlap the image.
constexpr uint64_t far_region = 0x200000000ull;

// Writes little-endian whatever the host is. The caller keeps at + 1 inside the buffer.
void put16(bytes &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Goes byte by byte, so p needs no alignment and the result does not depend on the host's byte
// order.
uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Leaves a multiple of a as it is: with a = 0x200, 0x400 stays 0x400 and 0x401 becomes 0x600. a
// must not be 0, and v + a - 1 must not overflow.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Needed because the linker runs in another folder, where a path relative to the builder's folder
// would name something else.
std::string absolute(const std::string &path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// Runs ld.lld inside the folder (so the binary inputs go by bare names) and
// passes its messages on. Returns false when it failed.
bool run_linker(const options &o, const std::string &folder) {
  // With -znotext the linker accepts dynamic relocations in read-only sections instead of
  // stopping, so check_linked_image has to refuse the ones that fall inside the image.
  std::vector<std::string> args = {
      o.ld, "-m", "aarch64linux", "-pie", "--no-dynamic-linker", "-znotext", "-znorelro",
      "--fix-cortex-a53-843419", "--gc-sections", "--build-id=none", "--hash-style=sysv",
      "-T", absolute(o.linker_script), "-o", "image.elf"};
  // An undefined symbol makes the linker fetch the archive member that defines it and keeps its
  // section through --gc-sections.
  for (const std::string &s : o.keep_symbols) args.push_back("--undefined=" + s);
  for (const std::string &obj : o.extra_objects) args.push_back(absolute(obj));
  args.push_back(absolute(o.boot_archive));
  args.push_back(absolute(o.libzstd));
  args.push_back(absolute(o.libfdt));
  // Only the two files between the format switches are taken as raw bytes. Both must already be in
  // the folder when the linker starts.
  for (const char *a : {"--format=binary", "zimg-payload.bin", "zimg-code-size.bin",
                        "--format=default"})
    args.push_back(a);

  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) return fail("pipe: %s", std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork: %s", std::strerror(errno));
  // The child leaves through _exit on failure: a plain exit would flush a copy of the parent's
  // buffered output a second time.
  if (pid == 0) {
    ::dup2(pipe_fd[1], 1);
    ::dup2(pipe_fd[1], 2);
    ::close(pipe_fd[0]);
    ::close(pipe_fd[1]);
    if (::chdir(folder.c_str()) != 0) _exit(126);
    // The pointers refer to the strings in args, which stay untouched until the exec replaces the
    // process. execvp needs the closing null pointer.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Reached only when execvp fails. Standard error is the pipe by now, so the parent collects
    // this text like a linker message.
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  ::close(pipe_fd[1]);
  std::string output;
  char buffer[4096];
  // The pipe is emptied before waitpid: a linker with more output than the pipe holds would block,
  // and the parent would wait for it forever. End of file can arrive only because the parent
  // closed its own write end above.
  for (;;) {
    ssize_t n = ::read(pipe_fd[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Printed after a successful link too, so warnings are not lost.
  std::fputs(output.c_str(), stderr);
  // A linker ended by a signal has no exit status and counts as failed.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;

  // Recognised by the wording of the linker's messages. The two texts here only add an
  // explanation; the result is false with or without a match.
  if (output.find("_GOT_") != std::string::npos && output.find("out of range") != std::string::npos)
    fail("refused: code reads an address through the GOT that the linker could not turn into a "
         "PC-relative reference; such a GOT entry would need a run-time relocation");
  if (output.find("undefined symbol") != std::string::npos)
    fail("refused: the image refers to symbols nothing defines");
  return fail("link failed (%s)", o.ld.c_str());
}

// ---- The linked ELF ----

struct elf_view {
  // All pointers below lead into this buffer, so it must outlive the view and must not be resized
  // meanwhile.
  const bytes &file;
  const Elf64_Ehdr *eh = nullptr;
  std::vector<const Elf64_Shdr *> sections;
  const char *section_names = nullptr;
  const Elf64_Sym *symbols = nullptr;
  size_t symbol_count = 0;
  const char *symbol_names = nullptr;

  explicit elf_view(const bytes &f) : file(f) {}

  bool in_file(uint64_t offset, uint64_t size) const {
    // Written as a subtraction because offset + size could wrap: in a file of 100 bytes, offset 40
    // with size 2^64 - 1 would add up to 39 and pass, whereas here the size is compared with 60.
    return offset <= file.size() && size <= file.size() - offset;
  }

  // Must succeed before the other members are used, since it sets the pointers they follow. Each
  // check comes before the first read that relies on it.
  bool open() {
    if (file.size() < sizeof(Elf64_Ehdr)) return fail("linked file is no ELF file");
    eh = reinterpret_cast<const Elf64_Ehdr *>(file.data());
    // The last condition also turns away a file without sections, since no index is below a count
    // of 0.
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_ident[EI_DATA] != ELFDATA2LSB || eh->e_machine != EM_AARCH64 ||
        eh->e_shentsize != sizeof(Elf64_Shdr) ||
        !in_file(eh->e_shoff, uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr)) ||
        eh->e_shstrndx >= eh->e_shnum)
      return fail("linked file is no little-endian AArch64 ELF64 file");
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
      const auto *sh = reinterpret_cast<const Elf64_Shdr *>(file.data() + eh->e_shoff) + i;
      // A NOBITS section such as .bss has a size but no bytes in the file, so its offset proves
      // nothing.
      if (sh->sh_type != SHT_NOBITS && !in_file(sh->sh_offset, sh->sh_size))
        return fail("linked file has a section outside the file");
      // Every section is kept, including the null one, so that positions here equal ELF section
      // numbers and sh_link can be used as an index.
      sections.push_back(sh);
    }
    section_names = reinterpret_cast<const char *>(file.data() + sections[eh->e_shstrndx]->sh_offset);
    for (const Elf64_Shdr *sh : sections)
      if (sh->sh_type == SHT_SYMTAB && sh->sh_link < sections.size()) {
        symbols = reinterpret_cast<const Elf64_Sym *>(file.data() + sh->sh_offset);
        symbol_count = sh->sh_size / sizeof(Elf64_Sym);
        symbol_names = reinterpret_cast<const char *>(file.data() + sections[sh->sh_link]->sh_offset);
      }
    if (!symbols) return fail("linked file has no symbol table");
    return true;
  }

  const char *name_of(const Elf64_Shdr *sh) const { return section_names + sh->sh_name; }

  const Elf64_Shdr *section(std::string_view name) const {
    for (const Elf64_Shdr *sh : sections)
      if (name == name_of(sh)) return sh;
    return nullptr;
  }

  // Sets value only when it finds a definition; an entry that merely refers to the name is passed
  // over. A missing symbol is reported here, so callers just return.
  bool symbol(std::string_view name, uint64_t &value) const {
    for (size_t i = 0; i < symbol_count; ++i)
      if (name == symbol_names + symbols[i].st_name && symbols[i].st_shndx != SHN_UNDEF) {
        value = symbols[i].st_value;
        return true;
      }
    return fail("linked file lacks the symbol %.*s (wrong linker script?)",
                static_cast<int>(name.size()), name.data());
  }

  // The symbol whose extent holds an address, for messages.
  std::string describe(uint64_t address) const {
    for (size_t i = 0; i < symbol_count; ++i) {
      const Elf64_Sym &s = symbols[i];
      // Symbols without a size, such as linker script marks, cover no address and cannot match.
      // The address is compared first so that the subtraction cannot wrap.
      if (s.st_shndx != SHN_UNDEF && s.st_size != 0 && address >= s.st_value &&
          address - s.st_value < s.st_size)
      {
        const char *raw = symbol_names + s.st_name;
        int status = -1;
        // Returns a malloc'ed string, or null for a name that is not mangled, in which case the
        // raw name is used. Freeing null is harmless.
        char *readable = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
        std::string text = std::string(" in ") + (status == 0 && readable ? readable : raw);
        std::free(readable);
        return text;
      }
    }
    return "";
  }

  // Bytes at [address, address + size) of an allocated section holding them.
  const uint8_t *at(uint64_t address, uint64_t size) const {
    // The whole range must lie in one section. For a section at 0x1000 of size 0x200, address
    // 0x1180 leaves 0x80 bytes: a request for 0x80 succeeds, one for 0x81 gives null.
    for (const Elf64_Shdr *sh : sections)
      if ((sh->sh_flags & SHF_ALLOC) && sh->sh_type != SHT_NOBITS && address >= sh->sh_addr &&
          address - sh->sh_addr <= sh->sh_size && size <= sh->sh_size - (address - sh->sh_addr))
        return file.data() + sh->sh_offset + (address - sh->sh_addr);
    return nullptr;
  }
};

struct image_layout {
  // Addresses in the linked file, which serve unchanged as relative addresses and file offsets in
  // the PE file. Once all checks have passed they are ordered: entry, payload_start,
  // payload_trailer, code_size_at, text_end, data_start, data_file_end, image_end.
  uint64_t entry, text_end, data_start, data_file_end, image_end, payload_start, payload_trailer,
      code_size_at;
};

const char *relocation_name(uint32_t type) {
  switch (type) {
    case R_AARCH64_ABS64: return "R_AARCH64_ABS64";
    case R_AARCH64_GLOB_DAT: return "R_AARCH64_GLOB_DAT";
    case R_AARCH64_JUMP_SLOT: return "R_AARCH64_JUMP_SLOT";
    case R_AARCH64_RELATIVE: return "R_AARCH64_RELATIVE";
    case R_AARCH64_IRELATIVE: return "R_AARCH64_IRELATIVE";
    case R_AARCH64_TLS_TPREL: return "R_AARCH64_TLS_TPREL";
    default: return "dynamic relocation";
  }
}

// Everything that would need a loader is refused here, with the reason. A
// relocation outside the image (the linker's unused GOT entries) is harmless:
// nothing of it is loaded.
bool check_linked_image(const elf_view &elf, image_layout &l) {
  // Kept out of the layout because it has only one permitted value, text_rva.
  uint64_t text_start = 0;
  bool ok = elf.symbol("__zimg_image_text_start", text_start) && elf.symbol("__zimg_image_text_end", l.text_end) &&
            elf.symbol("__zimg_image_data_start", l.data_start) &&
            elf.symbol("__zimg_image_data_file_end", l.data_file_end) &&
            elf.symbol("__zimg_image_end", l.image_end) &&
            elf.symbol("__zimg_payload_start", l.payload_start) &&
            elf.symbol("__zimg_payload_trailer", l.payload_trailer) &&
            elf.symbol("kernel_code_size", l.code_size_at);
  if (!ok) return false;
  // The data must start on the very next page: a text_end of 0x5234 requires 0x6000. The
  // UINT32_MAX limit is what lets write_pe narrow these addresses to 32 bits without loss.
  if (text_start != text_rva || l.data_start != align_up(l.text_end, section_alignment) ||
      l.data_file_end < l.data_start || l.image_end < l.data_file_end ||
      l.image_end > UINT32_MAX || l.payload_trailer < l.payload_start)
    return fail("linked file does not have the image layout (wrong linker script?)");
  l.entry = elf.eh->e_entry;
  uint64_t entry_symbol = 0;
  if (!elf.symbol("efi_image_entry", entry_symbol)) return false;
  // The code comes before the payload, so an entry at or past payload_start would point into
  // compressed data or beyond.
  if (l.entry != entry_symbol || l.entry < text_rva || l.entry >= l.payload_start)
    return fail("entry point is not efi_image_entry inside the code");

  // Problems are collected instead of returning at the first, so one run lists them all.
  bool refused = false;
  size_t relocations_inside = 0;
  constexpr size_t max_listed = 8;
  auto in_image = [&](uint64_t a) { return a < l.image_end; };
  for (const Elf64_Shdr *sh : elf.sections) {
    std::string_view name = elf.name_of(sh);
    if (sh->sh_type == SHT_RELA || sh->sh_type == SHT_REL) {
      if (!(sh->sh_flags & SHF_ALLOC)) continue;
      size_t entry_size = sh->sh_type == SHT_RELA ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel);
      for (uint64_t off = 0; off + entry_size <= sh->sh_size; off += entry_size) {
        // Elf64_Rela begins with the same two fields as Elf64_Rel, offset and info, so this one
        // view reads both kinds.
        const auto *r = reinterpret_cast<const Elf64_Rel *>(elf.file.data() + sh->sh_offset + off);
        if (!in_image(r->r_offset)) continue;
        // Counting goes on after the listing stops: 11 relocations give 8 messages and a closing
        // line for 3 more. The image is already refused by then.
        if (++relocations_inside > max_listed) continue;
        fail("refused: the image would need a run-time relocation (%s) at 0x%llx%s: data must "
             "not hold absolute addresses (no pointer tables, no vtables)",
             relocation_name(ELF64_R_TYPE(r->r_info)), static_cast<unsigned long long>(r->r_offset),
             elf.describe(r->r_offset).c_str());
        refused = true;
      }
      continue;
    }
    // Empty sections take no part, so a .got.plt that is present but holds nothing does not refuse
    // the image.
    if (!(sh->sh_flags & SHF_ALLOC) || sh->sh_size == 0) continue;
    // The names are tested before the address, so a PLT or constructor table is refused even if it
    // lies in the far region.
    if (name == ".plt" || name == ".iplt" || name == ".got.plt") {
      fail("refused: the image would need a PLT (%.*s holds %llu bytes)", static_cast<int>(name.size()),
           name.data(), static_cast<unsigned long long>(sh->sh_size));
      refused = true;
    } else if (name == ".init_array" || name == ".preinit_array" || name == ".fini_array") {
      fail("refused: the image has a global constructor or destructor (%.*s holds %llu bytes): "
           "nothing runs them before the entry point",
           static_cast<int>(name.size()), name.data(), static_cast<unsigned long long>(sh->sh_size));
      refused = true;
    } else if (name == ".tdata" || name == ".tbss") {
      fail("refused: the image has thread-local data (%.*s)", static_cast<int>(name.size()), name.data());
      refused = true;
    } else if (sh->sh_addr >= far_region) {
      // GOT and dynamic tables: never loaded; a used GOT entry out here fails the link.
    } else if ((name == ".text" || name == ".payload" || name == ".rodata" || name == ".data" ||
                name == ".bss") &&
               sh->sh_addr >= text_rva && sh->sh_addr + sh->sh_size <= l.image_end) {
    } else {
      // The list of accepted sections is closed: a new output section in the linker script must be
      // added above, and must lie wholly within the image.
      fail("refused: unexpected section %.*s at 0x%llx in the linked image",
           static_cast<int>(name.size()), name.data(), static_cast<unsigned long long>(sh->sh_addr));
      refused = true;
    }
  }
  if (relocations_inside > max_listed)
    fail("refused: %zu more run-time relocations inside the image", relocations_inside - max_listed);
  // Entry 0 of an ELF symbol table is the reserved null symbol.
  for (size_t i = 1; i < elf.symbol_count; ++i) {
    const Elf64_Sym &s = elf.symbols[i];
    // The linker lets an undefined weak symbol pass without an error, so a successful link does
    // not rule these out.
    if (s.st_shndx == SHN_UNDEF && ELF64_ST_BIND(s.st_info) != STB_LOCAL && s.st_name != 0) {
      fail("refused: undefined symbol %s (a weak reference would resolve to address 0)",
           elf.symbol_names + s.st_name);
      refused = true;
    }
  }
  return !refused;
}

// ---- PE32+ ----

// The frame the linker placed must be the one that was handed in: compared
// with the payload file piece by piece.
bool same_as_file(const uint8_t *linked, uint64_t size, const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot read back %s: %s", path.c_str(), std::strerror(errno));
  bytes piece(1 << 20);
  uint64_t done = 0;
  bool same = true;
  while (same && done < size) {
    // Never asks for more than is left to compare, so the memcmp below stays within the linked
    // bytes.
    ssize_t n = ::read(fd, piece.data(), static_cast<size_t>(std::min<uint64_t>(piece.size(), size - done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno before the message is made.
      int e = errno;
      ::close(fd);
      return fail("cannot read back %s: %s", path.c_str(), std::strerror(e));
    }
    // A read of 0 bytes means the file ended before size was reached, which counts as a
    // difference.
    same = n > 0 && std::memcmp(piece.data(), linked + done, static_cast<size_t>(n)) == 0;
    done += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return same;
}

// Writes the PE file into out: the headers, then the allocated sections at
// file offset = address with the gaps zero, straight from the linked file.
bool write_pe(const elf_view &elf, const image_layout &l, const std::string &payload_path,
              uint64_t frame_size, uint32_t kernel_size, uint32_t code_size, output_file &out) {
  // The 4 extra bytes are the trailer behind the frame, which holds the kernel's size. Frame and
  // trailer must lie in the same section.
  const uint8_t *frame_at = elf.at(l.payload_start, frame_size + 4);
  const uint8_t *code_size_bytes = elf.at(l.code_size_at, 4);
  // The order matters: the null checks come before get32 reads through the pointers, and the
  // comparison with the whole payload file comes last because it costs the most.
  if (l.payload_trailer - l.payload_start != frame_size || !frame_at || !code_size_bytes ||
      get32(frame_at + frame_size) != kernel_size || get32(code_size_bytes) != code_size ||
      l.code_size_at % 4 != 0 || l.code_size_at < l.payload_trailer + 4 || l.code_size_at >= l.text_end ||
      !same_as_file(frame_at, frame_size, payload_path))
    return fail("payload or kernel_code_size misplaced in the linked image (wrong linker script?)");

  // Counts up to the start of the data, so the padding after text_end belongs to .text in memory
  // and in the file.
  const uint32_t text_size = static_cast<uint32_t>(l.data_start - text_rva);
  const uint32_t data_rva = static_cast<uint32_t>(l.data_start);
  const uint32_t data_memory = static_cast<uint32_t>(l.image_end - l.data_start);
  // Only the part with file contents is stored; the rest up to image_end is memory alone. With
  // data_start 0x6000, data_file_end 0x6234 and image_end 0x8000, data_memory is 0x2000, data_raw
  // 0x400 and file_size 0x6400.
  const uint32_t data_raw = static_cast<uint32_t>(align_up(l.data_file_end - l.data_start, file_alignment));
  const uint64_t file_size = uint64_t(data_rva) + data_raw;
  // Starts as zeros, so every header field not written below, the image base among them, is 0.
  bytes pe(size_of_headers, 0);

  // The image's own header; the firmware reads offsets 0x00 and 0x3C.
  pe[0] = 'M';
  pe[1] = 'Z';
  std::memcpy(&pe[0x04], "zimg", 4);
  // The payload can be found in the file by this value as well as in memory, since file offsets
  // equal addresses.
  put32(pe, 0x08, static_cast<uint32_t>(l.payload_start));
  put32(pe, 0x0C, static_cast<uint32_t>(frame_size));
  std::memcpy(&pe[0x18], "zstd", 4);
  put32(pe, 0x38, header_magic);
  put32(pe, 0x3C, pe_offset);

  // PE signature and COFF file header.
  std::memcpy(&pe[0x40], "PE\0\0", 4);
  put16(pe, 0x44, 0xAA64);  // ARM64
  put16(pe, 0x46, 2);       // sections
  put16(pe, 0x54, 0xA0);    // optional header: PE32+ fields and 6 data directories
  put16(pe, 0x56, 0x0206);  // executable, line numbers and debug information stripped
  // PE32+ optional header.
  put16(pe, 0x58, 0x020B);
  put32(pe, 0x5C, text_size);
  // Includes the zero-initialised part of .data; the separate field for uninitialised data at 0x64
  // stays 0.
  put32(pe, 0x60, data_memory);
  put32(pe, 0x68, static_cast<uint32_t>(l.entry));
  put32(pe, 0x6C, text_rva);
  put32(pe, 0x78, section_alignment);
  put32(pe, 0x7C, file_alignment);
  put16(pe, 0x84, 3);  // image version 3.0
  put32(pe, 0x90, static_cast<uint32_t>(l.image_end));
  put32(pe, 0x94, size_of_headers);
  put16(pe, 0x9C, 10);      // EFI application
  put16(pe, 0x9E, 0x0100);  // NX compatible
  // Six entries of 8 bytes from 0xC8 end at 0xF8, exactly where the section table starts.
  put32(pe, 0xC4, 6);       // data directories, all zero

  struct section_entry { const char *name; uint32_t virtual_size, rva, raw_size, characteristics; };
  // The flags make .text readable and executable but not writable, and .data readable and writable
  // but not executable, as the NX compatible mark above promises.
  const section_entry table[2] = {{".text", text_size, text_rva, text_size, 0x60000020},
                                  {".data", data_memory, data_rva, data_raw, 0xC0000040}};
  for (int i = 0; i < 2; ++i) {
    // A section header is 40 bytes, so the two stand at 0xF8 and 0x120.
    size_t at = section_table_offset + 40 * i;
    std::memcpy(&pe[at], table[i].name, std::strlen(table[i].name));
    put32(pe, at + 8, table[i].virtual_size);
    put32(pe, at + 12, table[i].rva);
    put32(pe, at + 16, table[i].raw_size);
    put32(pe, at + 20, table[i].rva);  // file offset = relative address
    put32(pe, at + 36, table[i].characteristics);
  }

  // Section contents at file offset = address, in address order.
  std::vector<const Elf64_Shdr *> placed;
  for (const Elf64_Shdr *sh : elf.sections) {
    if (!(sh->sh_flags & SHF_ALLOC) || sh->sh_type == SHT_NOBITS || sh->sh_addr >= l.image_end ||
        sh->sh_size == 0)
      continue;
    // The upper bound also ensures that the padding at the end brings the file to exactly
    // file_size.
    if (sh->sh_addr < text_rva || sh->sh_addr + sh->sh_size > file_size)
      return fail("section %s does not fit the image file", elf.name_of(sh));
    placed.push_back(sh);
  }
  // The output is written strictly forward, without seeking, so it can also go to a FIFO or
  // device. That needs the sections in address order.
  std::sort(placed.begin(), placed.end(),
            [](const Elf64_Shdr *a, const Elf64_Shdr *b) { return a->sh_addr < b->sh_addr; });
  if (!write_all(out.fd, pe.data(), pe.size(), out.target)) return false;
  const bytes zeros(64 * 1024, 0);
  // Both the file offset and the address of the next byte to write.
  uint64_t at = size_of_headers;
  // Does nothing when the position is already at or past the goal, and fails only when a write
  // fails.
  auto zero_fill = [&](uint64_t to) {
    while (at < to) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), to - at));
      if (!write_all(out.fd, zeros.data(), n, out.target)) return false;
      at += n;
    }
    return true;
  };
  for (const Elf64_Shdr *sh : placed) {
    // Without this check a section starting before the current position would be written too late
    // in the file, and all that follows would shift.
    if (sh->sh_addr < at) return fail("section %s overlaps another in the image file", elf.name_of(sh));
    if (!zero_fill(sh->sh_addr) ||
        !write_all(out.fd, elf.file.data() + sh->sh_offset, sh->sh_size, out.target))
      return false;
    at += sh->sh_size;
  }
  // Fills .data up to its rounded raw size: contents ending at 0x6234 get 0x1CC zeros to reach
  // 0x6400.
  return zero_fill(file_size);
}

}  // namespace

// Links, checks and then writes. The output is not committed here, so on success the caller still
// has to do that, and on failure out may hold a partial file.
bool link_image(const options &o, const std::string &folder, const std::string &payload_path,
                uint64_t frame_size, uint32_t kernel_size, uint32_t code_size,
                output_file *elf_copy, output_file &out) {
  if (!run_linker(o, folder)) return false;
  bytes linked;
  if (!read_regular_file(folder + "/image.elf", UINT64_MAX, linked, "linked image")) return false;
  // The optional copy is committed before the checks, so the linked file is there to inspect even
  // when the image is then refused.
  if (elf_copy && (!write_all(elf_copy->fd, linked.data(), linked.size(), elf_copy->target) ||
                   !commit_output(*elf_copy)))
    return false;
  elf_view elf(linked);
  image_layout layout{};
  // The order is fixed: open sets the pointers that the checks follow, and the checks fill in the
  // layout that write_pe takes for granted.
  return elf.open() && check_linked_image(elf, layout) &&
         write_pe(elf, layout, payload_path, frame_size, kernel_size, code_size, out);
}

}  // namespace mkimage
