// Boot core: entry point and boot road, console and formatter, command line
// and options, memory map and pages, decompression and placement.
#pragma once

#include "efi/loaded_image.h"
#include "efi/system_table.h"
#include "zimg/globals.h"
#include "zimg/libc.h"
#include "zimg/records.h"

namespace zimg {

// ---- Entry point and boot road ----
extern "C" EFI_STATUS EFIAPI efi_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
[[nodiscard]] EFI_STATUS efi_continue_boot(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                           UINT64 kernel_address, const char *command_line);

// ---- Console and levelled messages ----
void efi_console_write_utf8(const char *text);
[[nodiscard]] EFI_STATUS efi_console_write_utf16(const CHAR16 *text);
int efi_log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Level prefixes: a message text starts with one of these.
#define ZIMG_LOG_ERR "\x01" "3"
#define ZIMG_LOG_WARN "\x01" "4"
#define ZIMG_LOG_INFO "\x01" "6"

// ---- Command line ----
[[nodiscard]] EFI_STATUS efi_obtain_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                                 char **out_line);
char *efi_load_options_to_utf8(EFI_LOADED_IMAGE_PROTOCOL *loaded_image);
void load_options_adjust_noop(const void **options, UINT32 *options_size);
extern const char builtin_command_line[];

// ---- Option scanner and text parsing ----
extern const UINT8 character_class_table[256];
[[nodiscard]] EFI_STATUS efi_apply_command_line_options(const char *text);
int soft_reserve_honoured();
char *cmdline_skip_blanks(char *position);
char *cmdline_split_param(char *position, char **name, char **value);
int option_list_has(const char *list, const char *item);
UINT64 parse_unsigned_number(const char *text, const char **end, unsigned base);
INT64 parse_signed_number(const char *text, const char **end, unsigned base);
int cmdline_take_int(const char **cursor, int *value);
const char *cmdline_take_int_list(const char *text, int capacity, int *array);
UINT64 parse_size_suffix(const char *text, const char **end);

// ---- Memory map, pages and copy ----
void *efi_find_configuration_table(EFI_GUID guid);
// The size GetMemoryMap asks for, with its stride and version: EFI_LOAD_ERROR
// for any answer but EFI_BUFFER_TOO_SMALL (a firmware that takes a zero-size
// buffer has told nothing).
[[nodiscard]] EFI_STATUS efi_probe_memory_map(UINTN *size, UINTN *descriptor_size,
                                              UINT32 *descriptor_version);
[[nodiscard]] EFI_STATUS efi_fetch_memory_map(memory_map_record **out_record, bool publish);
// Whether a map GetMemoryMap wrote into the record can be walked: a stride
// that holds a descriptor, and no more bytes than the record has room for.
bool memory_map_fits(const memory_map_record *record);
// Withdraws the configuration table `guid` and frees its pool record; a
// table the firmware will not withdraw (or that may no longer be withdrawn,
// after a first ExitBootServices call) still points at the record, which
// then stays.
void efi_withdraw_table(const EFI_GUID &guid, void *record);
[[nodiscard]] EFI_STATUS efi_alloc_pages_below(UINT64 size, UINT64 *out_address, UINT64 ceiling);
void efi_release_pages(UINT64 size, UINT64 address);
[[nodiscard]] EFI_STATUS efi_alloc_aligned_pages_below(UINT64 size, UINT64 *out_address,
                                                       UINT64 ceiling, UINT64 alignment,
                                                       EFI_MEMORY_TYPE memory_type);
[[nodiscard]] EFI_STATUS efi_alloc_pages_lowest_above(UINT64 size, UINT64 alignment,
                                                      UINT64 *out_address, UINT64 floor);

// ---- Payload decompression ----
extern void *unpack_workspace;
extern UINT64 unpack_workspace_size;
[[nodiscard]] EFI_STATUS prepare_payload_decompression(UINT64 *out_size);
[[nodiscard]] EFI_STATUS decompress_payload(UINT64 destination, UINT64 capacity);

// ---- Randomised placement ----
[[nodiscard]] EFI_STATUS efi_alloc_pages_at_random(UINT64 size, UINT64 alignment,
                                                   UINT64 *out_address, UINT32 random,
                                                   EFI_MEMORY_TYPE memory_type, UINT64 floor,
                                                   UINT64 ceiling);

}  // namespace zimg
