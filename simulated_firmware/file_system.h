// Simulated Simple File System and File protocols for host unit tests: an
// in-memory volume of files, name -> bytes, with scripted Read behaviour.
//
//   auto volume = simfw::install_file_system(fw, fw.device_handle());
//   volume->add_file(u"a.img", {1, 2, 3});
//   volume->files[u"big"].reported_size = 1ull << 63;   // GetInfo's FileSize
//   volume->read_chunk = 7;          // each Read delivers at most 7 bytes
//   volume->over_report = 1;         // each Read claims 1 byte more than it wrote
//   volume->open_volume_gives_null = true;             // OpenVolume: success, no root
//   volume->files[u"a.img"].open_gives_null = true;    // Open: success, no handle
//   fw.fail("File.Read", 2, EFI_DEVICE_ERROR);
//   ... code under test ...
//   EXPECT_EQ(volume->opened, (std::vector<std::u16string>{u"a.img"}));
//   EXPECT_EQ(volume->open_handles(), 0u);
//
// Names are paths with '\' separators; leading separators are ignored, and a
// lookup is exact (case-sensitive). A file opened but not in `files` answers
// EFI_NOT_FOUND. GetInfo reports the file's `info_name` (its own name when
// empty) and fails with EFI_BUFFER_TOO_SMALL when the record with that name
// does not fit, as real firmware does for names over 255 units.
//
// Member names for calls() and fail(): "FileSystem.OpenVolume", "File.Open",
// "File.Close", "File.Read", "File.GetInfo"; the other File members answer
// EFI_UNSUPPORTED under "File.<Member>".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/file.h"
#include "simfw.h"

namespace simfw {

struct volume_file {
  std::vector<uint8_t> data;
  std::optional<uint64_t> reported_size;  // FileSize in GetInfo; default data.size()
  std::u16string info_name;               // FileName in GetInfo; default the file's name
  bool open_gives_null = false;           // Open answers success with a null handle
};

struct file_system_sim;

struct file_handle_sim {
  EFI_FILE_PROTOCOL table;  // first: the interface pointer is the struct's address
  file_system_sim *volume;
  bool is_root;
  std::u16string name;  // as looked up (no leading separators)
  uint64_t position = 0;
  bool open = true;
};

struct file_system_sim {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL table;  // first
  std::map<std::u16string, volume_file> files;
  uint64_t read_chunk = 0;   // 0: a Read delivers all it can
  uint64_t over_report = 0;  // added to every count Read reports
  bool open_volume_gives_null = false;  // OpenVolume answers success with a null root
  std::vector<std::u16string> opened;  // every name Open was given, as given
  std::vector<uint64_t> read_requests; // the count every Read was asked for
  std::vector<std::string> misuse;     // calls on closed handles, bad modes, ...
  // Runs at every Read of a file, before it delivers: a test can look at the
  // caller's memory at that point.
  std::function<void(const file_handle_sim &)> on_read;
  std::vector<std::unique_ptr<file_handle_sim>> handles;  // every handle ever made

  void add_file(std::u16string name, std::vector<uint8_t> data);
  size_t open_handles() const;
};

// Installs a volume on `handle` (a new handle when null); the firmware keeps
// the simulation alive.
std::shared_ptr<file_system_sim> install_file_system(firmware &fw, EFI_HANDLE handle = nullptr);

// A media file path node holding `path` and its NUL.
std::vector<uint8_t> file_path_node(std::u16string_view path);

}  // namespace simfw
