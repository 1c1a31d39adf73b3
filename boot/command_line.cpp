// The command line: the image's UTF-16 load options as NUL-terminated UTF-8
// of at most 2047 bytes, measured first and then applied to the option flags.
#include "boot/boot.h"
#include "services/services.h"

#ifndef ZIMG_BUILTIN_COMMAND_LINE
#define ZIMG_BUILTIN_COMMAND_LINE ""
#endif

namespace zimg {

const char builtin_command_line[] = ZIMG_BUILTIN_COMMAND_LINE;

namespace {

constexpr UINT64 command_line_limit = 2048;
constexpr UINT8 blank_class = 0x20;
constexpr UINT32 load_options_event = 1;

// The options may start at an odd address: every unit is read bytewise.
UINT16 load_option_unit(const UINT8 *bytes, UINT64 index) {
  return static_cast<UINT16>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

bool is_high_surrogate(UINT16 unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(UINT16 unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Bytes of UTF-8 the formatter will write for the options, cut at the last
// unquoted ASCII blank when the line reaches the limit. Counts exactly as the
// "%.*ls" conversion does, so the precision lands on a character boundary.
UINT64 command_line_length(const UINT8 *options, UINT64 units) {
  UINT64 count = 0;
  UINT64 safe_cut = 0;
  bool quoted = false;
  for (UINT64 i = 0; i < units; ++i) {
    const UINT16 unit = load_option_unit(options, i);
    if (unit == 0x0000 || unit == 0x000A) break;
    if (unit == '"') {
      quoted = !quoted;
      count += 1;
    } else if (unit < 0x80) {
      if (!quoted && (character_class_table[unit] & blank_class)) safe_cut = count;
      count += 1;
    } else if (unit < 0x800) {
      count += 2;
    } else if (is_high_surrogate(unit)) {
      if (i + 1 == units) {
        // Half a character at the very end: dropped.
      } else if (is_low_surrogate(load_option_unit(options, i + 1))) {
        count += 4;
        ++i;
      } else {
        count += 3;  // written as U+FFFD
      }
    } else {
      count += 3;
    }
    if (count >= command_line_limit) {
      efi_log_printf(ZIMG_LOG_ERR "ERROR: Command line is too long: truncated to %d bytes\n",
                     static_cast<int>(safe_cut));
      return safe_cut;
    }
  }
  return count;
}

}  // namespace

char *efi_load_options_to_utf8(EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
  UINT64 size = loaded_image->LoadOptionsSize;
  const auto *options = static_cast<const UINT8 *>(loaded_image->LoadOptions);
  // A size without options describes nothing: nothing to measure, nothing to read.
  if (!options) size = 0;

  if (size != 0) {
    // A failed measurement has printed its warning; the boot goes on without it.
    (void)efi_tpm_measure_buffer(options, size, load_options_event);
  }

  const UINT64 count = options ? command_line_length(options, size / 2) : 0;

  void *block = nullptr;
  if (boot_services()->AllocatePool(EfiLoaderData, count + 1, &block) != EFI_SUCCESS)
    return nullptr;
  char *line = static_cast<char *>(block);

  // The formatter reads whole UTF-16 units, and the options may sit at an odd
  // address: it gets an aligned copy of the units it can reach. Below 2048
  // bytes of output it reads at most 2047 units and the partner of a high
  // surrogate; the zero unit behind the copy ends the text in any case.
  CHAR16 units[command_line_limit + 1];
  UINT64 copied = options ? size / 2 : 0;
  if (copied > command_line_limit) copied = command_line_limit;
  if (copied) memmove(units, options, copied * sizeof(CHAR16));
  units[copied] = 0;
  // The system's formatter takes UTF-16 for "%ls" (the wchar_t type only
  // satisfies the compiler's format check). Its result is the count worked out above.
  (void)snprintf(line, count + 1, "%.*ls", static_cast<int>(count),
                 reinterpret_cast<const wchar_t *>(units));
  return line;
}

EFI_STATUS efi_obtain_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char **out_line) {
  char *line = efi_load_options_to_utf8(loaded_image);
  if (!line) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS status = efi_apply_command_line_options(line);
  if (status != EFI_SUCCESS) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to parse EFI load options\n");
    (void)boot_services()->FreePool(line);  // the scanner's failure is the one reported
    return status;
  }

  if (line[0] == '\0') {
    // Only an empty line falls back to the built-in options; the kernel still
    // receives the empty line.
    status = efi_apply_command_line_options(builtin_command_line);
    if (status != EFI_SUCCESS) {
      efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to parse built-in command line\n");
      (void)boot_services()->FreePool(line);  // the scanner's failure is the one reported
      return status;
    }
  }

  *out_line = line;
  return EFI_SUCCESS;
}

void load_options_adjust_noop(const void **, UINT32 *) {}

}  // namespace zimg
