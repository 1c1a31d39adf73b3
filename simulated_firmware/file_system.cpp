// Simulated file system: one flat map of paths to bytes behind the Simple
// File System and File protocols.
#include "file_system.h"

#include <algorithm>
#include <cstring>

namespace simfw {

namespace {

// Keeps an in-memory volume behind the UEFI file calls, with scripted faults for tests.
// install_file_system publishes the volume's table, open_volume turns that pointer back into the
// volume, and new_handle makes a handle for the root or a found file. Each protocol function first
// passes current().enter, which can answer with an injected status before anything else happens.
// Handles share their volume's file map and logs. Closing clears a flag and leaves the handle in
// the volume's list, so later use of it can still be recognised and recorded as misuse.
file_handle_sim &handle_of(EFI_FILE_PROTOCOL *self) {
  return *reinterpret_cast<file_handle_sim *>(self);
}

// Strips both kinds of slash from the front only, so "\\EFI\a.img" becomes "EFI\a.img". Separators
// further in are kept as given and must match the map key exactly.
std::u16string without_leading_separators(const CHAR16 *name) {
  std::u16string text(name);
  size_t first = 0;
  while (first < text.size() && (text[first] == u'\\' || text[first] == u'/')) ++first;
  return text.substr(first);
}

// A handle that is still open, or null (the misuse recorded).
file_handle_sim *live(EFI_FILE_PROTOCOL *self, const char *member) {
  // A null pointer leads to no volume, so there is no misuse list to record it in.
  if (self == nullptr) return nullptr;
  file_handle_sim &h = handle_of(self);
  if (!h.open) {
    h.volume->misuse.push_back(std::string(member) + " on a closed handle");
    return nullptr;
  }
  return &h;
}

// Declared ahead because file_open makes handles, while the definition needs the address of
// file_open for its table.
EFI_FILE_PROTOCOL *new_handle(file_system_sim &volume, bool is_root, std::u16string name);

// The handle supplies only the volume. The name is looked up in the flat map as it stands and is
// not joined to the path of the handle it was opened from.
EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle_out,
                            const CHAR16 *file_name, UINT64 open_mode, UINT64) {
  if (auto s = current().enter("File.Open")) return *s;
  file_handle_sim *h = live(self, "File.Open");
  if (h == nullptr || new_handle_out == nullptr || file_name == nullptr)
    return EFI_INVALID_PARAMETER;
  file_system_sim &volume = *h->volume;
  // Logged before the mode check and the lookup, so refused and missing names appear in the list
  // too.
  volume.opened.emplace_back(file_name);
  // Compared for equality, not tested as a bit: read combined with write is refused as well.
  if (open_mode != EFI_FILE_MODE_READ) {
    volume.misuse.push_back("File.Open with a mode other than read");
    return EFI_WRITE_PROTECTED;
  }
  std::u16string name = without_leading_separators(file_name);
  const auto found = volume.files.find(name);
  if (found == volume.files.end()) return EFI_NOT_FOUND;
  // No handle is made here, so open_handles() does not change although the caller sees success.
  if (found->second.open_gives_null) {
    *new_handle_out = nullptr;
    return EFI_SUCCESS;
  }
  *new_handle_out = new_handle(volume, false, std::move(name));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *self) {
  if (auto s = current().enter("File.Close")) return *s;
  file_handle_sim *h = live(self, "File.Close");
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  // The object stays in volume.handles. A second Close therefore finds open == false, records
  // misuse and fails.
  h->open = false;
  return EFI_SUCCESS;
}

// Delivers the smallest of the request, the bytes left and read_chunk. With 10 bytes of data,
// read_chunk 7 and requests of 100, successive Reads deliver 7, 3 and 0 bytes; with over_report 1
// they report 8, 4 and 1.
EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *self, UINTN *buffer_size, void *buffer) {
  if (auto s = current().enter("File.Read")) return *s;
  file_handle_sim *h = live(self, "File.Read");
  if (h == nullptr || buffer_size == nullptr) return EFI_INVALID_PARAMETER;
  file_system_sim &volume = *h->volume;
  volume.read_requests.push_back(*buffer_size);
  if (h->is_root) {
    // Directory listings are not simulated: the directory reads as empty.
    *buffer_size = 0;
    return EFI_SUCCESS;
  }
  // Runs before the data is looked up, so a change the hook makes to the file's bytes is seen by
  // this same Read.
  if (volume.on_read) volume.on_read(*h);
  // at() throws when the key is gone, so an entry must stay in the map while its handles are being
  // read.
  const std::vector<uint8_t> &data = volume.files.at(h->name).data;
  uint64_t count = *buffer_size;
  // SetPosition can put the position past the end; the comparison keeps the unsigned subtraction
  // from wrapping to a huge count.
  const uint64_t left = h->position < data.size() ? data.size() - h->position : 0;
  count = std::min(count, left);
  if (volume.read_chunk != 0) count = std::min(count, volume.read_chunk);
  // A null buffer is accepted when there is nothing to copy. On this failure the position has not
  // moved.
  if (count != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (count != 0) std::memcpy(buffer, data.data() + h->position, count);
  // Advances by the bytes really copied, not by the inflated count reported below, so the next
  // Read continues at the right byte.
  h->position += count;
  *buffer_size = count + volume.over_report;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *buffer_size,
                                void *buffer) {
  if (auto s = current().enter("File.GetInfo")) return *s;
  file_handle_sim *h = live(self, "File.GetInfo");
  if (h == nullptr || type == nullptr || buffer_size == nullptr) return EFI_INVALID_PARAMETER;
  if (!(*type == EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  uint64_t size = 0;
  std::u16string name;
  uint64_t attribute = EFI_FILE_ARCHIVE;
  // The root has no map entry to consult: it reports size 0 and an empty name.
  if (h->is_root) {
    attribute = EFI_FILE_DIRECTORY;
  } else {
    const volume_file &file = h->volume->files.at(h->name);
    // A scripted size affects this record only; file_read still goes by the real data.
    size = file.reported_size.value_or(file.data.size());
    name = file.info_name;
    if (name.empty()) {
      // Keeps the part after the last backslash: "EFI\BOOT\a.img" is reported as "a.img".
      const size_t cut = h->name.find_last_of(u'\\');
      name = cut == std::u16string::npos ? h->name : h->name.substr(cut + 1);
    }
  }
  // The name's NUL counts too: "a.img" adds (5 + 1) * 2 = 12 bytes to the fixed part.
  const uint64_t needed = SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * sizeof(CHAR16);
  // Tested before the null check on the buffer, so a caller can ask for the size with a null
  // buffer and a size of 0.
  if (*buffer_size < needed) {
    *buffer_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_FILE_INFO info{};
  info.Size = needed;
  info.FileSize = size;
  // Rounds up to whole 512-byte blocks: 1000 becomes 1024, and 1024 stays 1024.
  info.PhysicalSize = (size + 511) & ~uint64_t{511};
  info.Attribute = attribute;
  auto *out = static_cast<uint8_t *>(buffer);
  std::memcpy(out, &info, sizeof info);
  // c_str() supplies the terminating NUL that the + 1 includes.
  std::memcpy(out + SIZE_OF_EFI_FILE_INFO, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
  *buffer_size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_delete(EFI_FILE_PROTOCOL *self) {
  if (auto s = current().enter("File.Delete")) return *s;
  // Delete closes the handle even when it fails.
  if (file_handle_sim *h = live(self, "File.Delete")) h->open = false;
  return 2;  // EFI_WARN_DELETE_FAILURE: the simulated volume is read-only
}
EFI_STATUS EFIAPI file_write(EFI_FILE_PROTOCOL *, UINTN *, const void *) {
  if (auto s = current().enter("File.Write")) return *s;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI file_get_position(EFI_FILE_PROTOCOL *self, UINT64 *position) {
  if (auto s = current().enter("File.GetPosition")) return *s;
  file_handle_sim *h = live(self, "File.GetPosition");
  if (h == nullptr || position == nullptr) return EFI_INVALID_PARAMETER;
  *position = h->position;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI file_set_position(EFI_FILE_PROTOCOL *self, UINT64 position) {
  if (auto s = current().enter("File.SetPosition")) return *s;
  file_handle_sim *h = live(self, "File.SetPosition");
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  // Stored without a range check; file_read treats a position at or past the end as nothing left.
  h->position = position;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI file_set_info(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, const void *) {
  if (auto s = current().enter("File.SetInfo")) return *s;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI file_flush(EFI_FILE_PROTOCOL *) {
  if (auto s = current().enter("File.Flush")) return *s;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI file_open_ex(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, const CHAR16 *, UINT64,
                               UINT64, EFI_FILE_IO_TOKEN *) {
  if (auto s = current().enter("File.OpenEx")) return *s;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI file_read_ex(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) {
  if (auto s = current().enter("File.ReadEx")) return *s;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI file_write_ex(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) {
  if (auto s = current().enter("File.WriteEx")) return *s;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI file_flush_ex(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) {
  if (auto s = current().enter("File.FlushEx")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_FILE_PROTOCOL *new_handle(file_system_sim &volume, bool is_root, std::u16string name) {
  auto h = std::make_unique<file_handle_sim>();
  h->table = {EFI_FILE_PROTOCOL_REVISION2,
              file_open,
              file_close,
              file_delete,
              file_read,
              file_write,
              file_get_position,
              file_set_position,
              file_get_info,
              file_set_info,
              file_flush,
              file_open_ex,
              file_read_ex,
              file_write_ex,
              file_flush_ex};
  h->volume = &volume;
  h->is_root = is_root;
  h->name = std::move(name);
  // Taken before the move, which leaves h null. The handle lives on the heap, so this address
  // stays valid when the vector grows.
  EFI_FILE_PROTOCOL *table = &h->table;
  volume.handles.push_back(std::move(h));
  return table;
}

EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
  if (auto s = current().enter("FileSystem.OpenVolume")) return *s;
  if (self == nullptr || root == nullptr) return EFI_INVALID_PARAMETER;
  // Works because the table is the first member. Each successful call that gives a root makes a
  // separate handle, which the caller has to close for open_handles() to reach 0.
  auto &volume = *reinterpret_cast<file_system_sim *>(self);
  *root = volume.open_volume_gives_null ? nullptr : new_handle(volume, true, u"");
  return EFI_SUCCESS;
}

}  // namespace

// Replaces the bytes of an existing entry but keeps its scripted settings. The name is stored as
// given while Open strips leading separators, so pass it without them.
void file_system_sim::add_file(std::u16string name, std::vector<uint8_t> data) {
  files[std::move(name)].data = std::move(data);
}

size_t file_system_sim::open_handles() const {
  return static_cast<size_t>(
      std::count_if(handles.begin(), handles.end(), [](const auto &h) { return h->open; }));
}

std::shared_ptr<file_system_sim> install_file_system(firmware &fw, EFI_HANDLE handle) {
  auto sim = std::make_shared<file_system_sim>();
  sim->table = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, open_volume};
  // Passing an existing handle puts the volume beside the protocols already on it.
  if (handle == nullptr) handle = fw.new_handle();
  fw.install_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &sim->table);
  // The installed interface points into the simulation, so it has to outlive the caller's own
  // pointer.
  fw.keep(sim);
  return sim;
}

std::vector<uint8_t> file_path_node(std::u16string_view path) {
  std::vector<uint8_t> payload;
  // Writes each unit low byte first, as UEFI stores it: u"a" gives 61 00, then the NUL 00 00.
  for (char16_t unit : path) {
    payload.push_back(static_cast<uint8_t>(unit));
    payload.push_back(static_cast<uint8_t>(unit >> 8));
  }
  payload.push_back(0);
  payload.push_back(0);
  return device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, payload);
}

}  // namespace simfw
