// Files named in the raw load options ("initrd=", "dtb="): every occurrence
// names a file, on a volume given as device-path text or on the image's own
// volume, and all of them are read back to back into one range of pages.
#include "boot/boot.h"
#include "efi/device_path.h"
#include "efi/device_path_from_text.h"
#include "efi/file.h"
#include "services/services.h"

namespace zimg {

// Kept once found, for every later name and every later call.
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *text_to_path_protocol;

namespace {

constexpr UINT64 granule = 0x10000;
constexpr UINT64 name_units = 256;  // NUL included
constexpr UINT64 name_limit = name_units - 1;
constexpr UINT64 node_header_size = 4;
// What a protocol answered with success but without an interface counts as:
// the status of a handle that lacks the protocol.
constexpr EFI_STATUS no_interface = EFI_UNSUPPORTED;

// GetInfo's buffer and, through its name field, the place where each name is
// composed: GetInfo overwrites the name only after the Open no longer needs it.
struct name_buffer {
  EFI_FILE_INFO info;
  CHAR16 file_name[name_units];
};
static_assert(offsetof(name_buffer, file_name) == SIZE_OF_EFI_FILE_INFO);
static_assert(sizeof(name_buffer) == 592);

// The load options may start at an odd address: the text is kept as bytes
// and every unit is read bytewise.
struct text_cursor {
  const UINT8 *text;
  UINT64 length;  // units
};

CHAR16 unit_at(const text_cursor &cursor, UINT64 index) {
  return static_cast<CHAR16>(cursor.text[2 * index] | (cursor.text[2 * index + 1] << 8));
}

// Every file loaded so far, back to back; no range while total is 0.
struct load_buffer {
  UINT64 address;
  UINT64 total;
};

bool round_to_granule(UINT64 size, UINT64 *out) {
  if (size > ~0ull - (granule - 1)) return false;
  *out = (size + granule - 1) & ~(granule - 1);
  return true;
}

bool is_separator(CHAR16 unit) { return unit == u'\\' || unit == u'/'; }
bool is_terminator(CHAR16 unit) { return unit == 0 || unit == u'\n' || unit == u' '; }

// Finds the next occurrence of the option and copies the name behind it into
// `name` (NUL-terminated), moving the cursor past everything taken. An
// occurrence that ends exactly at the end of the text names nothing.
bool take_next_name(text_cursor *cursor, const CHAR16 *option, UINT64 option_bytes,
                    CHAR16 *name) {
  const UINT64 option_units = option_bytes / 2;
  if (cursor->length <= option_units) return false;

  UINT64 position = 0;
  for (;; ++position) {
    if (position + option_units >= cursor->length) return false;
    if (memcmp(cursor->text + 2 * position, option, option_bytes) == 0) break;
  }

  UINT64 next = position + option_units;
  while (next < cursor->length && is_separator(unit_at(*cursor, next))) ++next;

  UINT64 copied = 0;
  while (next < cursor->length && copied < name_limit) {
    const CHAR16 unit = unit_at(*cursor, next++);
    if (is_terminator(unit)) break;
    name[copied++] = unit;
  }
  name[copied] = 0;

  cursor->text += 2 * next;
  cursor->length -= next;
  return true;
}

void close_file(EFI_FILE_PROTOCOL *file) {
  // Nothing was written through the handle, so a failed Close loses nothing.
  (void)file->Close(file);
}

void release_device_path(EFI_DEVICE_PATH_PROTOCOL *path) {
  // A block the firmware refuses to take back cannot be released any other way.
  (void)boot_services()->FreePool(path);
}

// Takes a file path node's text as the name; a text that fills the whole name
// is cut to the limit. A node too short for its own header, or a shorter text
// with no NUL unit (it would end inside what the name held before), names no
// file.
bool take_node_name(const EFI_DEVICE_PATH_PROTOCOL *node, CHAR16 *name) {
  const UINT64 length = device_path_node_length(node);
  if (length < node_header_size) return false;
  const auto *text = reinterpret_cast<const UINT8 *>(node) + node_header_size;
  const UINT64 text_units = (length - node_header_size) / 2;

  const UINT64 copy_units = text_units < name_units ? text_units : name_units;
  // Byte copy: nodes are packed, their text need not be aligned.
  memmove(name, text, copy_units * sizeof(CHAR16));
  for (UINT64 i = 0; i < copy_units; ++i)
    if (name[i] == 0) return true;
  if (copy_units < name_units) return false;
  name[name_limit] = 0;
  return true;
}

// The volume named by the name as device-path text. Success with *root null:
// this road names no file system, the image's own volume is to be used.
EFI_STATUS efi_open_volume_by_path(CHAR16 *name, EFI_FILE_PROTOCOL **root) {
  EFI_BOOT_SERVICES *bs = boot_services();
  *root = nullptr;

  if (text_to_path_protocol == nullptr) {
    void *protocol = nullptr;
    if (efi_is_error(bs->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr,
                                        &protocol)) ||
        protocol == nullptr)
      return EFI_SUCCESS;
    text_to_path_protocol = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *>(protocol);
  }

  EFI_DEVICE_PATH_PROTOCOL *converted = text_to_path_protocol->ConvertTextToDevicePath(name);
  if (converted == nullptr) return EFI_SUCCESS;

  EFI_DEVICE_PATH_PROTOCOL *remaining = converted;
  EFI_HANDLE handle = nullptr;
  void *fs_interface = nullptr;
  if (efi_is_error(bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &remaining,
                                        &handle)) ||
      remaining == nullptr ||
      efi_is_error(bs->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                      &fs_interface)) ||
      fs_interface == nullptr) {
    release_device_path(converted);
    return EFI_SUCCESS;
  }

  if (remaining->Type != MEDIA_DEVICE_PATH || remaining->SubType != MEDIA_FILEPATH_DP ||
      !take_node_name(remaining, name)) {
    efi_log_printf(ZIMG_LOG_WARN "WARNING: Unexpected device path node type: (%x, %x)\n",
                   remaining->Type, remaining->SubType);
    release_device_path(converted);
    return EFI_LOAD_ERROR;
  }
  release_device_path(converted);

  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(fs_interface);
  EFI_STATUS status = fs->OpenVolume(fs, root);
  if (!efi_is_error(status) && *root == nullptr) status = no_interface;
  if (!efi_is_error(status)) return EFI_SUCCESS;
  *root = nullptr;
  efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to open volume\n");
  if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED) return EFI_SUCCESS;
  return status;
}

EFI_STATUS efi_open_own_volume(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, EFI_FILE_PROTOCOL **root) {
  void *fs_interface = nullptr;
  EFI_STATUS status = boot_services()->HandleProtocol(
      loaded_image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs_interface);
  if (!efi_is_error(status) && fs_interface == nullptr) status = no_interface;
  if (efi_is_error(status)) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(fs_interface);
  *root = nullptr;
  status = fs->OpenVolume(fs, root);
  if (!efi_is_error(status) && *root == nullptr) status = no_interface;
  if (efi_is_error(status)) efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to open volume\n");
  return status;
}

// Makes room for `size` more bytes behind what is loaded. On failure the old
// range is left to the caller.
EFI_STATUS efi_grow_load_buffer(load_buffer *buffer, UINT64 size, UINT64 preferred_ceiling,
                                UINT64 hard_ceiling) {
  UINT64 old_extent = 0;
  UINT64 new_extent = 0;
  // A size the range could never hold must not wrap the total.
  if (size > ~0ull - buffer->total || !round_to_granule(buffer->total, &old_extent) ||
      !round_to_granule(buffer->total + size, &new_extent))
    return EFI_OUT_OF_RESOURCES;
  if (new_extent <= old_extent) return EFI_SUCCESS;

  const UINT64 new_total = buffer->total + size;
  UINT64 new_address = 0;
  EFI_STATUS status;
  if (preferred_ceiling < hard_ceiling) {
    status = efi_alloc_pages_below(new_total, &new_address, preferred_ceiling);
    if (status == EFI_OUT_OF_RESOURCES)
      status = efi_alloc_pages_below(new_total, &new_address, hard_ceiling);
  } else {
    status = efi_alloc_pages_below(new_total, &new_address, hard_ceiling);
  }
  if (efi_is_error(status)) return status;

  if (buffer->address != 0) {
    memmove(reinterpret_cast<void *>(new_address), reinterpret_cast<void *>(buffer->address),
            buffer->total);
    efi_release_pages(buffer->total, buffer->address);
  }
  buffer->address = new_address;
  return EFI_SUCCESS;
}

// Reads the whole file to `destination`. A call that delivers nothing, or
// claims more than was asked, would leave the loop spinning or writing past
// the file's room: both end the read as a failure.
EFI_STATUS efi_read_whole_file(EFI_FILE_PROTOCOL *file, UINT8 *destination, UINT64 size) {
  UINT64 missing = size;
  while (missing != 0) {
    UINTN count = missing;
    const EFI_STATUS status = file->Read(file, &count, destination);
    if (efi_is_error(status)) return status;
    if (count == 0 || count > missing) return EFI_LOAD_ERROR;
    destination += count;
    missing -= count;
  }
  return EFI_SUCCESS;
}

// One name: open its volume and the file, make room and read it. On failure
// everything this pass opened is closed; the caller releases the range.
EFI_STATUS efi_load_one_file(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, name_buffer *names,
                             load_buffer *buffer, UINT64 preferred_ceiling, UINT64 hard_ceiling) {
  EFI_FILE_PROTOCOL *root = nullptr;
  EFI_STATUS status = efi_open_volume_by_path(names->file_name, &root);
  if (efi_is_error(status)) return status;
  if (root == nullptr) {
    status = efi_open_own_volume(loaded_image, &root);
    if (efi_is_error(status)) return status;
  }

  for (UINT64 i = 0; i < name_units && names->file_name[i] != 0; ++i)
    if (names->file_name[i] == u'/') names->file_name[i] = u'\\';

  EFI_FILE_PROTOCOL *file = nullptr;
  status = root->Open(root, &file, names->file_name, EFI_FILE_MODE_READ, 0);
  if (!efi_is_error(status) && file == nullptr) status = no_interface;
  if (efi_is_error(status)) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to open file: %ls\n",
                   reinterpret_cast<const wchar_t *>(names->file_name));
    close_file(root);
    return status;
  }

  UINTN info_size = sizeof(name_buffer);
  status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, names);
  if (efi_is_error(status)) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to get file info\n");
    close_file(file);
    close_file(root);
    return status;
  }

  const UINT64 size = names->info.FileSize;
  status = efi_grow_load_buffer(buffer, size, preferred_ceiling, hard_ceiling);
  if (efi_is_error(status)) {
    efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to allocate memory for files\n");
    close_file(file);
    close_file(root);
    return status;
  }

  if (size != 0) {
    status = efi_read_whole_file(file, reinterpret_cast<UINT8 *>(buffer->address + buffer->total),
                                 size);
    // From here the total counts this file, so that a release covers the
    // range as it was allocated.
    buffer->total += size;
    if (efi_is_error(status)) {
      efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to read file\n");
      close_file(file);
      close_file(root);
      return status;
    }
  }

  close_file(file);
  close_file(root);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS efi_load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                      const CHAR16 *option, UINT64 option_bytes,
                                      UINT64 preferred_ceiling, UINT64 hard_ceiling,
                                      UINT64 *out_address, UINT64 *out_size) {
  if (out_address == nullptr || out_size == nullptr) return EFI_INVALID_PARAMETER;

  // Without the image's protocol there are no options, so no names.
  const void *options = loaded_image != nullptr ? loaded_image->LoadOptions : nullptr;
  UINT32 options_size = loaded_image != nullptr ? loaded_image->LoadOptionsSize : 0;
  load_options_adjust_noop(&options, &options_size);
  text_cursor cursor = {static_cast<const UINT8 *>(options), options_size / 2u};
  // Without a text pointer there is nothing to scan, whatever the size says.
  if (cursor.text == nullptr) cursor.length = 0;

  load_buffer buffer = {0, 0};
  name_buffer names;
  for (;;) {
    memset(&names, 0, sizeof names);
    if (!take_next_name(&cursor, option, option_bytes, names.file_name)) break;
    const EFI_STATUS status =
        efi_load_one_file(loaded_image, &names, &buffer, preferred_ceiling, hard_ceiling);
    if (efi_is_error(status)) {
      efi_release_pages(buffer.total, buffer.address);
      return status;
    }
  }

  *out_address = buffer.address;
  *out_size = buffer.total;
  return buffer.total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}

}  // namespace zimg
