// Files named in the load options: scanning the raw options, the two volume
// roads, the growing load buffer and the release on every failure.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "device_path_from_text.h"
#include "file_system.h"
#include "fixture.h"
#include "services/services.h"

using namespace std::string_literals;

namespace zimg::test {
namespace {

// Serves load() as both ceilings by default. With the two equal there is no second try: the "no
// pages" row fails just the first AllocatePages and expects that status back.
constexpr UINT64 no_ceiling = ~0ull;
// Neither zero nor a plausible address or size. Zero would not do as the mark, because
// EFI_NOT_READY stores zeros in the outs while a failure must leave them alone.
constexpr UINT64 untouched = 0x5a5a5a5a5a5a5a5aull;

// The i >> 8 term moves each 256-byte block on by one, as i * 7 alone would repeat there. With
// seed 1, byte 0 is 1 and byte 256 is 1 + 1792 + 1 = 1794, which is 2 modulo 256. A chunk copied
// one block or one 4096-byte read away from its place therefore compares unequal.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 7 + (i >> 8));
  return bytes;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Tests compare the whole console text, so the prefix and the CR LF have to match exactly, and an
// additional message fails the test too.
std::string error(const std::string &text) { return "EFI stub: ERROR: " + text + "\r\n"; }

// Both outs start at the mark, so a test can tell a stored zero from an out that was not written.
struct result {
  EFI_STATUS status;
  UINT64 address = untouched;
  UINT64 size = untouched;
};

// A hardware node standing for a volume's device, and its path.
const std::vector<uint8_t> volume_node = simfw::device_path_node(HARDWARE_DEVICE_PATH, 4, {0x11, 0x22});

// Gives each test the image's volume on the device handle and a text converter that knows no
// special paths. Tests then break or extend this setup, call load(), and finish in expect_loaded()
// or expect_failed(), which also check that memory and file handles were given back.
class files : public with_firmware {
 protected:
  void SetUp() override {
    with_firmware::SetUp();
    // The loader keeps the protocol pointer in this global between calls. Left over from an
    // earlier test it would point into a simulator that is gone, and the lookup would be skipped.
    text_to_path_protocol = nullptr;
    own = simfw::install_file_system(fw, fw.device_handle());
    text = simfw::install_device_path_from_text(fw);
  }
  void TearDown() override {
    // Cleared before the base class takes the firmware down, so the global does not outlive the
    // table it points to.
    text_to_path_protocol = nullptr;
    with_firmware::TearDown();
  }

  // Options may contain NULs, since their size comes from the string's length and not from a
  // terminator.
  result load(std::u16string options, UINT64 preferred = no_ceiling, UINT64 hard = no_ceiling) {
    if (odd_options) {
      // Exactly the options behind one spare byte, so that ASan sees a read past them.
      odd_storage.assign(options.size() * 2 + 1, 0);
      // Copied as bytes because the target is no valid place for a char16_t. The storage is a
      // member, as the loaded image still points into it after load() returns.
      std::memcpy(odd_storage.data() + 1, options.data(), options.size() * 2);
      fw.loaded_image()->LoadOptions = odd_storage.data() + 1;
      fw.loaded_image()->LoadOptionsSize = uint32_t(options.size() * 2);
    } else {
      fw.set_load_options(options);
    }
    result r;
    // The 14 is the option's length in bytes without a terminator: seven units of two bytes.
    r.status = efi_load_files_from_option(fw.loaded_image(), u"initrd=", 14, preferred, hard,
                                          &r.address, &r.size);
    return r;
  }

  // A second volume on a handle of its own, reachable as "VenHw(2)".
  std::shared_ptr<simfw::file_system_sim> other_volume() {
    // The handle is kept in the fixture so that tests can later replace the file system protocol
    // on it or hand it out from a LocateDevicePath of their own.
    other_handle = fw.new_handle();
    auto volume = simfw::install_file_system(fw, other_handle);
    fw.set_device_path(other_handle, concat({volume_node, simfw::device_path_end()}));
    return volume;
  }

  // "VenHw(2)/k" names "k" on another volume; the image's own volume holds
  // both the whole text and "k", so either way of giving way shows.
  std::shared_ptr<simfw::file_system_sim> volumes_to_give_way_between() {
    // Content tells the volumes apart: 20 bytes on the other one, 30 on the image's. Both names on
    // the image's volume hold the same bytes, so own->opened is what shows which name was used.
    auto other = other_volume();
    other->add_file(u"k", pattern(20, 8));
    own->add_file(u"VenHw(2)\\k", pattern(30, 9));
    own->add_file(u"k", pattern(30, 9));
    text->paths[u"VenHw(2)/k"] =
        concat({volume_node, simfw::file_path_node(u"k"), simfw::device_path_end()});
    return other;
  }

  // Copies straight from memory, so the range must still be allocated; call it before the buffer
  // is released.
  std::vector<uint8_t> bytes_at(UINT64 address, UINT64 size) {
    auto *p = reinterpret_cast<const uint8_t *>(address);
    return {p, p + size};
  }

  // After success: the load buffer is the only thing left, and it holds `expected`.
  void expect_loaded(const result &r, const std::vector<uint8_t> &expected) {
    ASSERT_EQ(r.status, EFI_SUCCESS);
    ASSERT_EQ(r.size, expected.size());
    // The start must lie on a 64 KiB boundary, not merely on a 4 KiB page.
    EXPECT_EQ(r.address % 0x10000, 0u);
    EXPECT_EQ(bytes_at(r.address, r.size), expected);
    // An ASSERT_ leaves this helper but not the test, so after a mismatch the buffer stays held
    // and later checks in the same test can fail as well.
    auto held = fw.outstanding();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].address, r.address);
    // The allocation is the content rounded up to 64 KiB: 5300 bytes take 65536, and 140000 take
    // 196608.
    EXPECT_EQ(held[0].size, (expected.size() + 0xffff) & ~0xffffull);
    EXPECT_EQ(held[0].type, EfiLoaderData);
    // Comes after the comparison, which reads the buffer. It is passed the exact byte count, size
    // first, and the next check proves that the whole rounded allocation went with it.
    efi_release_pages(r.size, r.address);
    expect_nothing_held();
  }

  // After failure: nothing held, nothing open, the outs as the caller left them.
  void expect_failed(const result &r, EFI_STATUS status, const std::string &console) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.address, untouched);
    EXPECT_EQ(r.size, untouched);
    EXPECT_EQ(fw.console_utf8(), console);
    expect_nothing_held();
  }

  // Looks at the image's volume alone. A test that opens files on a second volume has to check
  // that volume's handles itself.
  void expect_nothing_held() {
    EXPECT_TRUE(fw.outstanding().empty());
    EXPECT_EQ(own->open_handles(), 0u);
    EXPECT_TRUE(own->misuse.empty());
    EXPECT_TRUE(fw.errors().empty());
  }

  std::shared_ptr<simfw::file_system_sim> own;
  std::shared_ptr<simfw::device_path_from_text_sim> text;
  EFI_HANDLE other_handle = nullptr;
  bool odd_options = false;  // load() places the options at an odd address
  std::vector<uint8_t> odd_storage;
};

TEST_F(files, two_names_back_to_back_from_the_image_volume) {
  const auto a = pattern(5000, 1), b = pattern(300, 2);
  own->add_file(u"a.img", a);
  own->add_file(u"b.img", b);
  // The s suffix keeps the embedded NUL. As a plain literal the string would end there and "tail"
  // would never reach the options, so the test could not show that the NUL ends the name.
  const result r = load(u"initrd=\\a.img initrd=/b.img\0tail"s);
  EXPECT_EQ(own->opened, (std::vector<std::u16string>{u"a.img", u"b.img"}));
  // Each name was first tried as device-path text; the paths it gave were freed.
  EXPECT_EQ(text->texts, (std::vector<std::u16string>{u"a.img", u"b.img"}));
  EXPECT_EQ(fw.console_utf8(), "");
  expect_loaded(r, concat({a, b}));
}

TEST_F(files, where_names_begin_and_end) {
  struct row {
    const char *what;
    std::u16string options;
    // Names expected to be opened, in order. The loop also creates exactly these files, so a name
    // cut differently is not found.
    std::vector<std::u16string> opened;
  };
  const std::u16string long_name(255, u'a');
  const std::vector<row> rows = {
      {"separators skipped, slash turned", u"initrd=//\\x/y"s, {u"x\\y"}},
      {"ends at space", u"initrd=k z"s, {u"k"}},
      {"ends at line feed", u"initrd=k\nz"s, {u"k"}},
      {"ends at NUL", u"initrd=k\0z"s, {u"k"}},
      {"tab is part of it", u"initrd=k\tz"s, {u"k\tz"}},
      {"carriage return is part of it", u"initrd=k\rz"s, {u"k\rz"}},
      {"found behind a NUL", u"quiet\0initrd=k"s, {u"k"}},
      {"found behind a line feed", u"quiet\ninitrd=k"s, {u"k"}},
      {"found inside a word", u"xinitrd=k"s, {u"k"}},
      // 300 units: 255 are the name, the other 45 are searched again.
      {"cut at 255 units", u"initrd=" + long_name + std::u16string(33, u'c') + u"initrd=k",
       {long_name, u"k"}},
  };
  // Every row twice: as the firmware places the options, and at an odd
  // address, where each unit must be read bytewise.
  for (const bool odd : {false, true}) {
    odd_options = odd;
    for (const row &c : rows) {
      SCOPED_TRACE(testing::Message() << c.what << (odd ? " (odd address)" : ""));
      fw.clear_console();
      own->opened.clear();
      // Files of the previous row must go, or a wrongly cut name could still match one of them.
      own->files.clear();
      std::vector<uint8_t> expected;
      for (size_t i = 0; i < c.opened.size(); ++i) {
        // Size and seed both depend on the position, 10 bytes for the first file and 11 for the
        // second, so swapped or repeated files change the result.
        own->add_file(c.opened[i], pattern(10 + i, uint8_t(i)));
        expected = concat({expected, pattern(10 + i, uint8_t(i))});
      }
      const result r = load(c.options);
      EXPECT_EQ(own->opened, c.opened);
      expect_loaded(r, expected);
    }
  }
}

// Having nothing to load is a status of its own: the outs become zero, nothing is allocated and
// nothing is printed. Files that exist but are empty count as nothing too, though they do get
// opened.
TEST_F(files, nothing_to_load_is_not_ready) {
  own->add_file(u"e1", {});
  own->add_file(u"e2", {});
  struct row {
    const char *what;
    std::vector<uint8_t> options;
    size_t opens;
  };
  // Rows hold raw bytes because a size of 1 cannot be written as a string of 16-bit units. For the
  // same reason this test calls the loader directly instead of through load().
  auto bytes = [](std::u16string_view s) {
    std::vector<uint8_t> out(s.size() * 2);
    std::memcpy(out.data(), s.data(), out.size());
    return out;
  };
  const std::vector<row> rows = {
      {"size 0", {}, 0},
      {"size 1", {'i'}, 0},
      {"option at the very end", bytes(u"quiet initrd="), 0},
      {"every file empty", bytes(u"initrd=e1 initrd=e2"), 2},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    own->opened.clear();
    // Call counts add up over the rows, so they are reset to let the AllocatePages check speak for
    // this row.
    fw.clear_calls();
    fw.set_load_options_bytes(c.options);
    result r;
    r.status = efi_load_files_from_option(fw.loaded_image(), u"initrd=", 14, no_ceiling,
                                          no_ceiling, &r.address, &r.size);
    EXPECT_EQ(r.status, EFI_NOT_READY);
    EXPECT_EQ(r.address, 0u);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(own->opened.size(), c.opens);
    EXPECT_EQ(fw.call_count("AllocatePages"), 0u);
    expect_nothing_held();
  }
  // The console is not cleared between rows, so this one check covers them all.
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(files, null_options_with_a_size_are_empty) {
  // The pointer is null while the size says 32 bytes, so a loader that trusted the size alone
  // would read from address zero.
  fw.set_load_options_null(32);
  result r;
  r.status = efi_load_files_from_option(fw.loaded_image(), u"initrd=", 14, no_ceiling, no_ceiling,
                                        &r.address, &r.size);
  EXPECT_EQ(r.status, EFI_NOT_READY);
  EXPECT_EQ(r.address, 0u);
  EXPECT_EQ(r.size, 0u);
}

// Each out pointer is null in turn. The other out keeps its mark and no firmware call is recorded,
// so the arguments are checked before any work starts.
TEST_F(files, null_out_pointer_is_invalid) {
  fw.set_load_options(u"initrd=a");
  UINT64 value = untouched;
  EXPECT_EQ(efi_load_files_from_option(fw.loaded_image(), u"initrd=", 14, no_ceiling, no_ceiling,
                                       nullptr, &value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(efi_load_files_from_option(fw.loaded_image(), u"initrd=", 14, no_ceiling, no_ceiling,
                                       &value, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, untouched);
  EXPECT_TRUE(fw.calls().empty());
}

// The buffer grows only when a file crosses a 64 KiB boundary, and carries
// what it held into the new range.
TEST_F(files, growth_copies_into_the_larger_range) {
  // The totals are 70000, 80000 and 140000 bytes. The first rounds up to 131072, the second still
  // fits there, and the third needs 196608, so b is read into the existing range and c forces a
  // move.
  const auto a = pattern(70000, 3), b = pattern(10000, 4), c = pattern(60000, 5);
  own->add_file(u"a", a);
  own->add_file(u"b", b);
  own->add_file(u"c", c);
  own->read_chunk = 4096;  // short counts: the loop must keep going
  struct seen {
    std::u16string name;
    std::vector<simfw::allocation> held;
    std::vector<uint8_t> head;
  };
  std::vector<seen> first_reads;
  // Takes a snapshot at the first read of each file; later chunks start at a position other than
  // zero and are skipped. By that read the buffer for the file must already be in place.
  own->on_read = [&](const simfw::file_handle_sim &h) {
    if (h.position != 0) return;
    seen s{h.name, fw.outstanding(), {}};
    // 80000 bytes is the length of a and b together and fits in the smallest range, 131072. Just
    // the third snapshot's head is compared, since the range is not filled that far before.
    if (s.held.size() == 1) s.head = bytes_at(s.held[0].address, 80000);
    first_reads.push_back(s);
  };
  const result r = load(u"initrd=a initrd=b initrd=c");
  ASSERT_EQ(first_reads.size(), 3u);
  ASSERT_EQ(first_reads[0].held.size(), 1u);
  EXPECT_EQ(first_reads[0].held[0].size, 131072u);
  ASSERT_EQ(first_reads[1].held.size(), 1u);
  // Same address as before: b went behind a without a new allocation.
  EXPECT_EQ(first_reads[1].held[0].address, first_reads[0].held[0].address);
  ASSERT_EQ(first_reads[2].held.size(), 1u);  // the old range already released
  EXPECT_EQ(first_reads[2].held[0].size, 196608u);
  EXPECT_EQ(first_reads[2].head, concat({a, b}));
  EXPECT_EQ(fw.call_count("AllocatePages"), 2u);
  expect_loaded(r, concat({a, b, c}));
}

TEST_F(files, device_path_text_names_another_volume) {
  auto other = other_volume();
  const auto k = pattern(1234, 6), own_k = pattern(10, 7);
  other->add_file(u"d\\k.img", k);
  // The same name with other content on the image's volume, so that loading from the wrong volume
  // changes the bytes as well as the open lists.
  own->add_file(u"d\\k.img", own_k);
  text->paths[u"VenHw(2)/d/k.img"] =
      concat({volume_node, simfw::file_path_node(u"\\d/k.img"), simfw::device_path_end()});
  const result r = load(u"initrd=VenHw(2)/d/k.img");
  // Slashes in the node's text are turned, but its leading backslash stays, whereas a name taken
  // from the options loses its leading separators.
  EXPECT_EQ(other->opened, (std::vector<std::u16string>{u"\\d\\k.img"}));
  EXPECT_TRUE(own->opened.empty());
  EXPECT_EQ(other->open_handles(), 0u);
  expect_loaded(r, k);
}

TEST_F(files, device_path_road_gives_way_to_the_image_volume) {
  // Given way before the node was reached, the name is still the whole text.
  auto other = volumes_to_give_way_between();
  struct row {
    const char *what;
    std::string service;
    EFI_STATUS status;
    // The first four rows fail before a volume is in hand, so the whole text is used, silently.
    // The last two fail on opening the volume, when the name has already become the node's "k" and
    // a message has been printed.
    std::u16string opened;
    std::string console;
  };
  const std::vector<row> rows = {
      {"no text protocol", "LocateProtocol", EFI_NOT_FOUND, u"VenHw(2)\\k", ""},
      {"no conversion", "DevicePathFromText.ConvertTextToDevicePath", EFI_OUT_OF_RESOURCES,
       u"VenHw(2)\\k", ""},
      {"no volume on the path", "LocateDevicePath", EFI_NOT_FOUND, u"VenHw(2)\\k", ""},
      {"no file system on it", "HandleProtocol", EFI_UNSUPPORTED, u"VenHw(2)\\k", ""},
      {"volume not found", "FileSystem.OpenVolume", EFI_NOT_FOUND, u"k",
       error("Failed to open volume")},
      {"volume unsupported", "FileSystem.OpenVolume", EFI_UNSUPPORTED, u"k",
       error("Failed to open volume")},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    // With a kept pointer LocateProtocol would not be called, and the first row's fault would
    // never strike.
    text_to_path_protocol = nullptr;
    fw.clear_console();
    own->opened.clear();
    other->opened.clear();
    // Strikes the first call only. For OpenVolume that is the named volume, so the image's volume
    // opens normally afterwards.
    fw.fail(c.service, 1, c.status);
    const result r = load(u"initrd=VenHw(2)/k");
    // The name goes on from the image's volume: the node's path, once it was reached.
    EXPECT_EQ(own->opened, (std::vector<std::u16string>{c.opened}));
    EXPECT_TRUE(other->opened.empty());
    EXPECT_EQ(fw.console_utf8(), c.console);
    EXPECT_EQ(other->open_handles(), 0u);
    expect_loaded(r, pattern(30, 9));
  }
}

// A protocol or a file handle that the firmware hands out with success but no
// interface counts as missing: the road gives way, or the open fails.
TEST_F(files, null_interfaces_count_as_missing) {
  auto other = volumes_to_give_way_between();
  const EFI_HANDLE text_handle = fw.handles_with(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID)[0];
  struct row {
    const char *what;
    std::function<void()> arrange;
    EFI_STATUS status;
    std::string console;
    std::u16string opened;  // on success: the name the image's volume opened
    std::u16string options = u"initrd=VenHw(2)/k";
  };
  const std::vector<row> rows = {
      {"text protocol",
       [&] { fw.install_protocol(text_handle, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr); },
       EFI_SUCCESS, "", u"VenHw(2)\\k"},
      {"file system on the named volume",
       [&] { fw.install_protocol(other_handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr); },
       EFI_SUCCESS, "", u"VenHw(2)\\k"},
      {"root of the named volume", [&] { other->open_volume_gives_null = true; }, EFI_SUCCESS,
       error("Failed to open volume"), u"k"},
      {"file system on the image's device",
       [&] {
         fw.install_protocol(fw.device_handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr);
       },
       EFI_UNSUPPORTED, error("Failed to handle fs_proto"), u"", u"initrd=k"},
      {"root of the image's volume", [&] { own->open_volume_gives_null = true; }, EFI_UNSUPPORTED,
       error("Failed to open volume"), u"", u"initrd=k"},
      {"file", [&] { own->files[u"k"].open_gives_null = true; }, EFI_UNSUPPORTED,
       error("Failed to open file: k"), u"", u"initrd=k"},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    text_to_path_protocol = nullptr;
    // Puts the real tables back, since each row may have replaced one with null. This must precede
    // arrange(), which breaks one thing for the current row.
    fw.install_protocol(text_handle, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &text->table);
    fw.install_protocol(other_handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &other->table);
    fw.install_protocol(fw.device_handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &own->table);
    other->open_volume_gives_null = own->open_volume_gives_null = false;
    own->files[u"k"].open_gives_null = false;
    fw.clear_console();
    own->opened.clear();
    other->opened.clear();
    c.arrange();
    const result r = load(c.options);
    EXPECT_TRUE(other->opened.empty());
    EXPECT_EQ(other->open_handles(), 0u);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(own->opened, (std::vector<std::u16string>{c.opened}));
      EXPECT_EQ(fw.console_utf8(), c.console);
      expect_loaded(r, pattern(30, 9));
    } else {
      expect_failed(r, c.status, c.console);
    }
  }
  // The text protocol found without an interface was not kept.
  EXPECT_EQ(text->texts.size(), rows.size() - 1);
}

// Without the image's protocol there are no load options to name a file.
TEST_F(files, no_loaded_image_names_nothing) {
  // Drops earlier calls, so the sum below counts this load alone.
  fw.clear_calls();
  result r;
  r.status = efi_load_files_from_option(nullptr, u"initrd=", 14, no_ceiling, no_ceiling,
                                        &r.address, &r.size);
  EXPECT_EQ(r.status, EFI_NOT_READY);
  EXPECT_EQ(r.address, 0u);
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(fw.call_count("HandleProtocol") + fw.call_count("LocateProtocol"), 0u);
}

TEST_F(files, text_protocol_is_looked_up_until_found_then_kept) {
  own->add_file(u"a", {1});
  own->add_file(u"b", {2});
  // The lookup for "a" fails and that name goes directly to the image's volume. The one for "b"
  // succeeds, hence two lookups but a single converted text, and the next load needs none.
  fw.fail("LocateProtocol", 1, EFI_NOT_FOUND);
  expect_loaded(load(u"initrd=a initrd=b"), {1, 2});
  EXPECT_EQ(fw.call_count("LocateProtocol"), 2u);
  EXPECT_EQ(text->texts, (std::vector<std::u16string>{u"b"}));
  fw.clear_calls();
  expect_loaded(load(u"initrd=a"), {1});
  EXPECT_EQ(fw.call_count("LocateProtocol"), 0u);
}

TEST_F(files, volume_without_a_file_is_a_load_error) {
  other_volume();
  own->add_file(u"a", pattern(100, 1));
  // The path stops right after the volume, so the loader meets the end node (7f, ff) where a file
  // path should be. That is an error and no reason to fall back, and the 100 bytes already loaded
  // for "a" must be released.
  text->paths[u"VenHw(2)"] = concat({volume_node, simfw::device_path_end()});
  const result r = load(u"initrd=a initrd=VenHw(2)");
  expect_failed(r, EFI_LOAD_ERROR,
                "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\r\n");
}

// Firmware that walks a path without checking its tail, so a malformed node
// behind the volume reaches the caller.
EFI_HANDLE lenient_handle;
// Answers alike for any path and skips one volume_node without looking, so the path must begin
// with that node. The boot services table takes a bare function pointer, which is why the handle
// comes from a global.
EFI_STATUS EFIAPI lenient_locate_device_path(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **path,
                                             EFI_HANDLE *device) {
  *device = lenient_handle;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) +
                                                       volume_node.size());
  return EFI_SUCCESS;
}

TEST_F(files, malformed_file_path_node_is_a_load_error) {
  auto other = other_volume();
  lenient_handle = other_handle;
  fw.boot_services()->LocateDevicePath = lenient_locate_device_path;
  text->unknown_gives_null = true;  // plain names go straight to the image's volume
  own->add_file(u"a", pattern(100, 1));
  // Would be found if the loader accepted the node texts below that lack a complete NUL, so an
  // unwanted open shows up in other->opened.
  other->add_file(u"abc", pattern(5, 1));
  struct row {
    const char *what;
    // Bytes 2 and 3 are the node's length, low byte first, including the 4-byte header. Lengths 0
    // and 3 are thus too short for any node. In the last row the length is 4 + 7 = 11, so half of
    // the terminator lies outside, where the end node begins.
    std::vector<uint8_t> node;
  };
  const std::vector<row> rows = {
      {"length 0", {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0, 0, 'a', 0, 0, 0}},
      {"length 3", {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 3, 0, 'a', 0, 0, 0}},
      {"text without NUL",
       simfw::device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'a', 0, 'b', 0, 'c', 0})},
      {"odd length, NUL cut in half",
       simfw::device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'a', 0, 'b', 0, 'c', 0, 0})},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    fw.clear_console();
    text->paths[u"V"] = concat({volume_node, c.node, simfw::device_path_end()});
    // "a" comes first so that a filled buffer exists when the bad node is met.
    const result r = load(u"initrd=a initrd=V");
    expect_failed(r, EFI_LOAD_ERROR,
                  "EFI stub: WARNING: Unexpected device path node type: (4, 4)\r\n");
    EXPECT_TRUE(other->opened.empty());
  }
  // A node text that fills the whole name, with or without a NUL behind it:
  // cut to 255 units.
  other->add_file(std::u16string(255, u'z'), {9});
  // 256 is the shortest text over the 255-unit cut. A text this long is accepted even without a
  // NUL, unlike the short ones above. The node lengths, 516 to 606, also need both length bytes.
  for (const size_t units : {300, 256}) {
    for (const bool nul : {true, false}) {
      SCOPED_TRACE(testing::Message() << units << " units, NUL " << nul);
      std::vector<uint8_t> long_text;
      for (size_t i = 0; i < units; ++i) long_text.insert(long_text.end(), {'z', 0});
      if (nul) long_text.insert(long_text.end(), {0, 0});
      text->paths[u"V"] = concat(
          {volume_node, simfw::device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, long_text),
           simfw::device_path_end()});
      fw.clear_console();
      expect_loaded(load(u"initrd=V"), {9});
      EXPECT_EQ(fw.console_utf8(), "");
    }
  }
}

TEST_F(files, failures_release_everything) {
  const auto a = pattern(100, 1);
  struct row {
    const char *what;
    std::u16string options;
    std::string service;  // fault injected at its first call, or none
    EFI_STATUS injected;
    EFI_STATUS status;
    std::string console;
    // Set by the one row about the ceiling. There EFI_NOT_FOUND must end the load; as the fault
    // strikes once, a second try under the hard ceiling would succeed and fail the row.
    UINT64 preferred = no_ceiling;
  };
  const std::vector<row> rows = {
      {"second name not found", u"initrd=a initrd=missing", "", 0, EFI_NOT_FOUND,
       error("Failed to open file: missing")},
      {"no file system on the image's device", u"initrd=a", "HandleProtocol", EFI_UNSUPPORTED,
       EFI_UNSUPPORTED, error("Failed to handle fs_proto")},
      {"image volume does not open", u"initrd=a", "FileSystem.OpenVolume", EFI_DEVICE_ERROR,
       EFI_DEVICE_ERROR, error("Failed to open volume")},
      {"info fails", u"initrd=a", "File.GetInfo", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
       error("Failed to get file info")},
      {"info name too long for the record", u"initrd=a initrd=long", "", 0, EFI_BUFFER_TOO_SMALL,
       error("Failed to get file info")},
      {"no pages", u"initrd=a", "AllocatePages", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
       error("Failed to allocate memory for files")},
      {"not found below the preferred ceiling is final", u"initrd=a", "AllocatePages",
       EFI_NOT_FOUND, EFI_NOT_FOUND, error("Failed to allocate memory for files"), 1ull << 46},
      {"read fails", u"initrd=a", "File.Read", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
       error("Failed to read file")},
      // A size that would wrap the total: refused before anything is read.
      {"size wraps the total", u"initrd=a initrd=huge", "", 0, EFI_OUT_OF_RESOURCES,
       error("Failed to allocate memory for files")},
      {"size wraps the extent", u"initrd=allones", "", 0, EFI_OUT_OF_RESOURCES,
       error("Failed to allocate memory for files")},
      // Bytes promised by GetInfo that Read never delivers.
      {"read stops short", u"initrd=a initrd=short", "", 0, EFI_LOAD_ERROR,
       error("Failed to read file")},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    fw.clear_console();
    // Also removes the standing LocateProtocol fault and any fault that the previous row left
    // unused.
    fw.clear_faults();
    own->files.clear();
    own->add_file(u"a", a);
    own->add_file(u"long", {1});
    // The file is still opened as "long"; it is the name inside the info record that has 256
    // units.
    own->files[u"long"].info_name = std::u16string(256, u'L');
    own->add_file(u"huge", {1});
    // This is 2^64 - 51. Added to the 100 bytes of "a" it wraps to 49, which would seem to fit in
    // the buffer already held.
    own->files[u"huge"].reported_size = ~0ull - 50;
    own->add_file(u"allones", {1});
    // Does not wrap as a total, since it is the first file, but rounding up to 64 KiB does: adding
    // 65535 gives 65534, which rounds down to an extent of 0.
    own->files[u"allones"].reported_size = ~0ull;
    own->add_file(u"short", pattern(50, 2));
    // Twice the real content, so reading runs out after 50 bytes. The loader has to treat that as
    // an error and not wait for the rest or return a partly filled buffer.
    own->files[u"short"].reported_size = 100;
    // The text road is not taken: its calls stay out of the fault counts.
    text_to_path_protocol = nullptr;
    fw.fail_always("LocateProtocol", EFI_NOT_FOUND);
    if (!c.service.empty()) fw.fail(c.service, 1, c.injected);
    fw.set_load_options(c.options);
    result r;
    r.status = efi_load_files_from_option(fw.loaded_image(), u"initrd=", 14, c.preferred,
                                          no_ceiling, &r.address, &r.size);
    expect_failed(r, c.status, c.console);
  }
}

TEST_F(files, preferred_ceiling_out_of_room_falls_back_to_hard) {
  own->add_file(u"a", {1, 2, 3});
  // Only the try under the preferred ceiling fails. Running out of room there leads to a second
  // try under the hard one, unlike EFI_NOT_FOUND, which is final.
  fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  expect_loaded(load(u"initrd=a", 1ull << 46, no_ceiling), {1, 2, 3});
  EXPECT_EQ(fw.call_count("AllocatePages"), 2u);
}

TEST_F(files, read_claiming_more_than_asked_is_refused) {
  own->add_file(u"b", pattern(100, 2));
  own->read_chunk = 60;
  // 101 is the smallest claim above the 100 bytes wanted. Subtracting it from an unsigned
  // remainder would wrap, so the count has to be checked before it is used.
  own->over_report = 41;  // 60 delivered, 101 claimed: more than the 100 asked
  const result r = load(u"initrd=b");
  expect_failed(r, EFI_LOAD_ERROR, error("Failed to read file"));
  // A single request shows that the loader stopped at the false count instead of reading on.
  EXPECT_EQ(own->read_requests, (std::vector<uint64_t>{100}));
}

}  // namespace
}  // namespace zimg::test
