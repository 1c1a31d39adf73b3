// The display-information table and the graphics setup: device choice, the
// mode requests, the mode list, the record and the EDID copy.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "fixture.h"
#include "graphics_output.h"
#include "services/services.h"

namespace zimg {
namespace {

using simfw::bgr;
using simfw::bitmask;
using simfw::blt_only;
using simfw::gop_mode;
using simfw::rgb;

// A mask's width is its channel size and the four sizes add up to the pixel depth: 8+8+8 gives 24
// here, the reserved byte of masks_8888 makes it 32, and 5+6+5 gives 16. The depth tests below
// rely on these three sums.
constexpr EFI_PIXEL_BITMASK masks_888 = {0x00ff0000, 0x0000ff00, 0x000000ff, 0};
constexpr EFI_PIXEL_BITMASK masks_8888 = {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000};
constexpr EFI_PIXEL_BITMASK masks_565 = {0x0000f800, 0x000007e0, 0x0000001f, 0};

// Most tests run several firmware set-ups, one after the other: each row
// gets a fresh firmware from fresh() (only one may exist at a time).
class display : public ::testing::Test {
 protected:
  // The globals are reset before fresh(), because fresh() then points stub_system_table at the new
  // firmware and sets the log level; resetting them afterwards would undo that.
  void SetUp() override {
    host_reset_globals();
    video_request = {};
    fresh();
  }
  void TearDown() override {
    host_reset_globals();
    video_request = {};
  }

  // Starts a row from nothing: new firmware, no pending video request, normal log level. Handles,
  // protocols and records obtained from the previous firmware must not be used after this call,
  // and a test that installed devices has to install them again.
  simfw::firmware &fresh() {
    firmware_.reset();
    firmware_.emplace();
    stub_system_table = firmware_->system_table();
    // At 5 the "EFI stub: ERROR" lines reach the console, so tests can compare them; the quiet row
    // of the list test lowers it to 3 to hide them.
    stub_log_level = 5;
    video_request = {};
    return *firmware_;
  }
  simfw::firmware &fw() { return *firmware_; }

  // A record as the kernel would get it; compared byte for byte so that the
  // bytes nobody names must stay zero too.
  static display_info blank() {
    // memset also clears bytes that belong to no member, which member-by-member initialisation
    // need not do. bytes_of() reads the whole object, so such bytes would otherwise make equal
    // records compare unequal.
    display_info r;
    std::memset(&r, 0, sizeof r);
    return r;
  }

  // Nothing the firmware handed out is left over.
  void expect_clean(const std::string &name = "") {
    // Checks three kinds of leftovers: memory not given back, events not closed, and misuse the
    // simulated firmware has noted. Call it only where no allocation is meant to survive; a record
    // still installed as a table would count as outstanding.
    EXPECT_TRUE(fw().outstanding().empty()) << name;
    EXPECT_EQ(fw().open_events(), 0u) << name;
    EXPECT_TRUE(fw().errors().empty()) << name;
  }

 private:
  std::optional<simfw::firmware> firmware_;
};

// Renders the record as hex text instead of a bool, so a failed EXPECT_EQ shows which byte
// differs. A byte 0x70 becomes "70 ", and the 4-byte cell holds exactly the two digits, the space
// and the terminating NUL.
std::string bytes_of(const display_info &r) {
  std::string out;
  const auto *p = reinterpret_cast<const uint8_t *>(&r);
  char cell[4];
  for (size_t i = 0; i < sizeof r; ++i) {
    std::snprintf(cell, sizeof cell, "%02x ", p[i]);
    out += cell;
  }
  return out;
}

TEST_F(display, create_installs_a_zeroed_record_and_destroy_withdraws_it) {
  // The GUID is compared as it lies in memory, so a mistake in the byte order of its integer
  // fields shows up as well as a wrong digit.
  static const uint8_t guid_bytes[16] = {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40,
                                         0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95};
  EXPECT_EQ(std::memcmp(&DISPLAY_INFO_TABLE_GUID, guid_bytes, 16), 0);

  display_info *record = display_info_table_create();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(fw().table(DISPLAY_INFO_TABLE_GUID), record);
  EXPECT_EQ(bytes_of(*record), bytes_of(blank()));
  // Asking for outstanding memory of this one type also pins the type itself: a record allocated
  // as ordinary loader data would leave the list empty. ACPI reclaim memory is kept by the
  // operating system until it has finished with the tables in it.
  const auto held = fw().outstanding(EfiACPIReclaimMemory);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].pool);
  EXPECT_EQ(held[0].size, 64u);

  efi_destroy_display_info_table(record);
  EXPECT_EQ(fw().table(DISPLAY_INFO_TABLE_GUID), nullptr);
  expect_clean();

  // The log is emptied first so that what follows is the null call's own: destroying a null record
  // must return without asking the firmware for anything, not even a withdrawal of the table.
  fw().clear_calls();
  efi_destroy_display_info_table(nullptr);
  EXPECT_TRUE(fw().calls().empty());
}

// A withdrawal the firmware refuses leaves the entry pointing at the record:
// the record stays, so the table never points at freed memory.
TEST_F(display, a_refused_withdrawal_keeps_the_record) {
  display_info *record = display_info_table_create();
  ASSERT_NE(record, nullptr);
  // The fault is armed only after the record has been created, because creation uses the same
  // service. The next InstallConfigurationTable call is therefore the withdrawal made by the
  // destroy function.
  fw().fail("InstallConfigurationTable", 1, EFI_INVALID_PARAMETER);
  efi_destroy_display_info_table(record);
  EXPECT_EQ(fw().table(DISPLAY_INFO_TABLE_GUID), record);
  EXPECT_EQ(fw().call_count("FreePool"), 0u);
  ASSERT_EQ(fw().outstanding().size(), 1u);
  EXPECT_EQ(fw().outstanding()[0].address, reinterpret_cast<uint64_t>(record));
  EXPECT_TRUE(fw().errors().empty());
}

TEST_F(display, create_failures_leave_no_table) {
  // The two faults hit different stages. With AllocatePool refused there is nothing to undo; with
  // InstallConfigurationTable refused the record already exists, and expect_clean() then shows
  // that it was freed again.
  for (const char *service : {"AllocatePool", "InstallConfigurationTable"}) {
    fw().fail(service, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_create_display_info_table(), nullptr) << service;
    EXPECT_EQ(fw().table(DISPLAY_INFO_TABLE_GUID), nullptr) << service;
    expect_clean();
  }
  EXPECT_EQ(fw().console_utf8(), "");
}

TEST_F(display, device_choice) {
  struct device {
    gop_mode mode;
    bool console_out;
  };
  struct row {
    const char *name;
    std::vector<device> devices;
    uint16_t chosen_width;     // the chosen device is told by its width
    // A usable device costs two queries, one for its graphics protocol and one for its console-out
    // tag, while a blt-only device is dropped after the first. The third row is thus 2 + 2 + 1 =
    // 5, and the fourth stops at 2 because a usable tagged device ends the walk.
    size_t handle_queries;     // HandleProtocol calls of the device walk
  };
  const std::vector<row> rows = {
      {"the only one", {{bgr(800, 600), false}}, 800, 2},
      {"the tagged second over the untagged first",
       {{bgr(800, 600), false}, {bgr(1024, 768), true}},
       1024, 4},
      {"a tagged blt-only device is skipped for the first usable",
       {{bgr(800, 600), false}, {bgr(640, 480), false}, {blt_only(1024, 768), true}},
       800, 5},
      {"the first of two tagged ends the walk",
       {{bgr(640, 480), true}, {bgr(800, 600), true}, {bgr(1024, 768), false}},
       640, 2},
      {"a negative pixel format counts as usable", {{[] {
                                                       // Together with the format 7 that the list test
                                                       // shows as unusable, this pins the comparison as a
                                                       // signed one: -1 lies below the blt-only value and
                                                       // passes, where an unsigned comparison would turn it
                                                       // into a huge number and reject the device.
                                                       gop_mode m = bgr(320, 200);
                                                       m.pixel_format = -1;
                                                       return m;
                                                     }(),
                                                     false}},
       320, 2},
  };
  for (const row &r : rows) {
    simfw::firmware &local = fresh();
    for (const device &d : r.devices) {
      // Devices are installed in row order, which is the order the walk is expected to meet them
      // in; "first" and "second" in the row names mean this order.
      auto gop = simfw::install_gop(local, {d.mode});
      if (d.console_out) simfw::tag_console_out(local, *gop);
    }
    display_info record = blank();
    // No EDID buffer and no mode request are given, so the HandleProtocol count below is that of
    // the device walk alone.
    EXPECT_EQ(efi_configure_graphics(&record, nullptr), EFI_SUCCESS) << r.name;
    EXPECT_EQ(record.width, r.chosen_width) << r.name;
    EXPECT_EQ(local.call_count("HandleProtocol"), r.handle_queries) << r.name;
    EXPECT_TRUE(local.outstanding().empty()) << r.name;
    EXPECT_TRUE(local.errors().empty()) << r.name;
  }
}

TEST_F(display, no_usable_device_fails_without_touching_the_record) {
  // The two scripted answers contradict themselves in opposite ways. A count of 2 without a buffer
  // must not lead to reading handles through a null pointer, and a buffer with a count of 0 must
  // still be freed although there is no handle to look at.
  struct handle_answer {  // LocateHandleBuffer's success, as scripted
    uint64_t count;
    bool with_buffer;
  };
  struct row {
    const char *name;
    std::vector<gop_mode> devices;
    const char *fault;
    // Serves twice: it is the error injected when the row names a fault, and the value
    // efi_configure_graphics must return. In the rows without a fault it is only the expected
    // result.
    EFI_STATUS status;
    std::optional<handle_answer> handles = std::nullopt;
  };
  const std::vector<row> rows = {
      {"no graphics output at all", {}, nullptr, EFI_NOT_FOUND},
      {"the handle search fails", {bgr(800, 600)}, "LocateHandleBuffer", EFI_OUT_OF_RESOURCES},
      {"a count without a handle buffer", {bgr(800, 600)}, nullptr, EFI_NOT_FOUND,
       handle_answer{2, false}},
      {"a handle buffer with a count of 0", {bgr(800, 600)}, nullptr, EFI_NOT_FOUND,
       handle_answer{0, true}},
      {"only blt-only devices", {blt_only(800, 600), blt_only(640, 480)}, nullptr, EFI_NOT_FOUND},
      {"the protocol cannot be opened", {bgr(800, 600)}, "HandleProtocol", EFI_NOT_FOUND},
  };
  for (const row &r : rows) {
    simfw::firmware &local = fresh();
    std::vector<std::shared_ptr<simfw::gop_sim>> gops;
    for (const gop_mode &m : r.devices) gops.push_back(simfw::install_gop(local, {m}));
    if (r.fault != nullptr) local.fail(r.fault, 1, r.status);
    if (r.handles) local.script_handle_buffer(1, r.handles->count, r.handles->with_buffer);
    display_info record = blank();
    uint8_t edid[128];
    // The fill pattern tells "left alone" from "cleared": on success without an EDID the buffer is
    // zeroed, so a 0 here would mean it was touched before the device search had succeeded.
    std::memset(edid, 0xaa, sizeof edid);
    EXPECT_EQ(efi_configure_graphics(&record, edid), r.status) << r.name;
    EXPECT_EQ(bytes_of(record), bytes_of(blank())) << r.name;
    EXPECT_EQ(edid[0], 0xaa) << r.name;
    // Neither QueryMode nor SetMode may be called when no device was chosen; the prefix matches
    // the calls of the protocol as a whole.
    EXPECT_TRUE(local.calls_of("GraphicsOutput.").empty()) << r.name;
    EXPECT_TRUE(local.outstanding().empty()) << r.name << ": the handle buffer is released";
    EXPECT_EQ(local.console_utf8(), "") << r.name;
  }
}

// A Graphics Output protocol handed out as null, or one without a Mode
// record or current mode information, counts as no device.
TEST_F(display, devices_without_interface_or_mode_are_not_there) {
  // The three broken kinds fail at successive steps of the path from handle to framebuffer: the
  // interface pointer, its Mode pointer, and Mode's Info pointer. Each has to be tested for null
  // before the next is read.
  enum class kind { good, null_interface, null_mode, null_info };
  struct row {
    const char *name;
    std::vector<kind> devices;  // a good device is 800x600
    EFI_STATUS status;
  };
  const std::vector<row> rows = {
      {"a null interface before a good device", {kind::null_interface, kind::good}, EFI_SUCCESS},
      {"no Mode record before a good device", {kind::null_mode, kind::good}, EFI_SUCCESS},
      {"no current mode information before a good device", {kind::null_info, kind::good},
       EFI_SUCCESS},
      {"none but broken ones", {kind::null_interface, kind::null_mode, kind::null_info},
       EFI_NOT_FOUND},
  };
  for (const row &r : rows) {
    simfw::firmware &local = fresh();
    for (const kind k : r.devices) {
      if (k == kind::null_interface) {
        // A null interface has no simulated device behind it, so it is put directly on a new
        // handle, and there is nothing to tag or strip afterwards.
        local.install_protocol(local.new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
        continue;
      }
      auto gop = simfw::install_gop(local, {bgr(800, 600)});
      // Even with the console-out tag, a broken device is not chosen.
      simfw::tag_console_out(local, *gop);
      // The device is installed whole and tagged first, then loses its pointer, so that only the
      // missing piece distinguishes it from a good one.
      if (k == kind::null_mode) gop->table.Mode = nullptr;
      if (k == kind::null_info) gop->mode.Info = nullptr;
    }
    display_info record = blank();
    EXPECT_EQ(efi_configure_graphics(&record, nullptr), r.status) << r.name;
    EXPECT_EQ(record.width, r.status == EFI_SUCCESS ? 800 : 0) << r.name;
    EXPECT_TRUE(local.outstanding().empty()) << r.name;
    EXPECT_TRUE(local.errors().empty()) << r.name;
  }
}

// A SetMode that leaves the device without current mode information: there
// is no framebuffer to describe, and the device counts as missing.
TEST_F(display, mode_change_that_drops_the_mode_information) {
  auto gop = simfw::install_gop(fw(), {bgr(800, 600), rgb(1024, 768)});
  simfw::add_edid(fw(), *gop, simfw::edid_kind::active, std::vector<uint8_t>(128, 0x55));
  // The device is complete when it is chosen and loses its information only in SetMode. A check
  // made during the device walk is therefore not enough; the pointer must be looked at again after
  // the mode change.
  gop->set_mode_drops_info = true;
  parse_efifb_video_option("mode=1");
  display_info record = blank();
  uint8_t edid[128];
  std::memset(edid, 0xaa, sizeof edid);
  EXPECT_EQ(efi_configure_graphics(&record, edid), EFI_NOT_FOUND);
  // Shows that the switch really took place, so EFI_NOT_FOUND comes from the check behind it and
  // not from a request that was dropped earlier.
  EXPECT_EQ(gop->set_mode_calls, std::vector<uint32_t>{1});
  EXPECT_EQ(bytes_of(record), bytes_of(blank()));
  EXPECT_EQ(edid[0], 0xaa);
  expect_clean();
}

// QueryMode's success without a whole information structure behind it is a
// failed query, wherever a mode is queried.
TEST_F(display, query_without_whole_information_is_a_failed_query) {
  gop_mode no_info = rgb(1024, 768);
  no_info.query_gives_null_info = true;
  gop_mode short_info = rgb(1024, 768);
  // The structure is 36 bytes, so the query reports 32 while still returning success and a buffer.
  // The size has to be checked as well as the status, and the buffer has to be freed even though
  // it is not used.
  short_info.query_reported_size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) - 4;
  struct row {
    const char *name;
    const char *option;
    gop_mode broken;  // mode 1 of bgr(800, 600), broken, bgr(1024, 768)
    // A failed query ends a request by mode number, which leaves mode 0 current and prints an
    // error. The resolution and auto walks go on to the next mode silently and arrive at mode 2.
    // In both cases the graphics setup as a whole still succeeds.
    uint32_t final_mode;
    const char *console;
  };
  const std::vector<row> rows = {
      {"mode number, no info", "mode=1", no_info, 0,
       "EFI stub: ERROR: Couldn't get mode information\r\n"},
      {"mode number, short info", "mode=1", short_info, 0,
       "EFI stub: ERROR: Couldn't get mode information\r\n"},
      {"resolution walk, no info", "1024x768", no_info, 2, ""},
      {"resolution walk, short info", "1024x768", short_info, 2, ""},
      {"auto, no info", "auto", no_info, 2, ""},
      {"auto, short info", "auto", short_info, 2, ""},
  };
  for (const row &r : rows) {
    simfw::firmware &local = fresh();
    // Mode 2 is as large as the broken mode 1 but only wins if mode 1 is skipped.
    auto gop = simfw::install_gop(local, {bgr(800, 600), r.broken, bgr(1024, 768)});
    parse_efifb_video_option(r.option);
    display_info record = blank();
    EXPECT_EQ(efi_configure_graphics(&record, nullptr), EFI_SUCCESS) << r.name;
    EXPECT_EQ(gop->mode.Mode, r.final_mode) << r.name;
    EXPECT_EQ(local.console_utf8(), r.console) << r.name;
    EXPECT_TRUE(local.outstanding().empty()) << r.name << ": a short buffer is released too";
    EXPECT_TRUE(local.errors().empty()) << r.name;
  }

  // The list leaves such modes out.
  simfw::firmware &local = fresh();
  // Modes 1 and 2 get no line, but the heading still says 0-2, since the range comes from the mode
  // count and not from the lines printed.
  simfw::install_gop(local, {bgr(800, 600), no_info, short_info});
  parse_efifb_video_option("list");
  // A key already waiting ends the pause at once; without it the list would run through its
  // ten-second wait.
  local.push_key({0, u' '});
  EXPECT_EQ(efi_configure_graphics(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(local.console_utf8(),
            "Available graphics modes are 0-2\r\n"
            "  * = current mode\r\n"
            "  - = unusable mode\r\n"
            "Mode   0 * : Resolution 800x600-bgr\r\n"
            "\r\n"
            "Press any key to continue (or wait 10 seconds)\r\n");
  EXPECT_TRUE(local.outstanding().empty());
}

// The mode requests of "video=efifb:", on one device.
TEST_F(display, mode_requests) {
  // The rows refer to these by index: 0 is the small mode, 1 and 3 share a resolution but differ
  // in format, and 2 has the largest area but no framebuffer, so it must win neither a resolution
  // request nor auto.
  const std::vector<gop_mode> four = {bgr(800, 600), rgb(1024, 768), blt_only(1280, 1024),
                                      bgr(1024, 768)};
  gop_mode broken = bgr(640, 480);
  // This query returns an error and yet hands out a buffer. The caller must free it on the error
  // path too, which the check for outstanding memory at the end of the row verifies.
  broken.query_fails_with_buffer = true;
  struct row {
    const char *name;
    const char *option;  // after "efifb:"; empty: no request
    std::vector<gop_mode> modes;
    uint32_t current;
    const char *fault;   // fails a call of this service
    // Counted from the moment the fault is armed. In the resolution row with 2, the first query is
    // for mode 0 and the second for mode 1, so mode 1 is lost and mode 3, the other match, is
    // taken.
    int fault_nth;       // which call from now
    uint32_t final_mode;
    // Only switches that took effect are listed: the "SetMode refused" row expects an empty list
    // although the call is made. A mode that is already current must not be set again, as that
    // could clear the screen for nothing.
    std::vector<uint32_t> set_modes;
    // Shows how far the search goes. By number it is one query, or none if the mode is current or
    // out of range. By resolution it stops at the first match: "1024x768" from mode 0 asks for
    // modes 0 and 1, hence 2. Auto has to look at the whole list, hence 4 for four modes.
    size_t queries;
    const char *console;
    bool no_modes = false;  // MaxMode 0, the current mode's information still there
  };
  const std::vector<row> rows = {
      {"no request", "", four, 1, nullptr, 0, 1, {}, 0, ""},
      {"mode number", "mode=3", four, 0, nullptr, 0, 3, {3}, 1, ""},
      {"the current mode number", "mode=1", four, 1, nullptr, 0, 1, {}, 0, ""},
      {"mode number beyond MaxMode", "mode=9", four, 0, nullptr, 0, 0, {}, 0,
       "EFI stub: ERROR: Requested mode is invalid\r\n"},
      {"mode number of a blt-only mode", "mode=2", four, 0, nullptr, 0, 0, {}, 1,
       "EFI stub: ERROR: Invalid PixelFormat\r\n"},
      {"mode number whose query fails", "mode=1", four, 0, "GraphicsOutput.QueryMode", 1, 0, {}, 1,
       "EFI stub: ERROR: Couldn't get mode information\r\n"},
      {"a failed query's buffer is released", "mode=1", {bgr(800, 600), broken}, 0, nullptr, 0, 0,
       {}, 1, "EFI stub: ERROR: Couldn't get mode information\r\n"},
      {"SetMode refused", "mode=3", four, 0, "GraphicsOutput.SetMode", 1, 0, {}, 1,
       "EFI stub: ERROR: Failed to set requested mode\r\n"},
      {"resolution: the lowest match", "1024x768", four, 0, nullptr, 0, 1, {1}, 2, ""},
      {"resolution with format", "1024x768-bgr", four, 0, nullptr, 0, 3, {3}, 4, ""},
      {"resolution the current mode meets", "1024x768", four, 3, nullptr, 0, 3, {}, 0, ""},
      {"no match keeps the current mode", "1024x768-24", four, 3, nullptr, 0, 3, {}, 4, ""},
      {"resolution with depth 32", "1024x768-32", four, 0, nullptr, 0, 1, {1}, 2, ""},
      {"resolution depth of a bitmask mode", "1024x768-24",
       {bgr(1024, 768), bitmask(1024, 768, masks_888)}, 0, nullptr, 0, 1, {1}, 2, ""},
      {"resolution skips a blt-only mode", "1280x1024", four, 0, nullptr, 0, 0, {}, 4, ""},
      {"resolution match whose query fails is skipped", "1024x768", four, 0,
       "GraphicsOutput.QueryMode", 2, 3, {3}, 4, ""},  // mode 1's query fails
      {"auto: largest area, then depth, blt-only ignored", "auto",
       {bgr(800, 600), blt_only(1024, 768), bgr(1024, 768), bitmask(1024, 768, masks_888)}, 0,
       nullptr, 0, 2, {2}, 4, ""},
      {"auto: a tie keeps the earlier mode", "auto",
       {bgr(800, 600), blt_only(1024, 768), bgr(1024, 768), bitmask(1024, 768, masks_8888)}, 0,
       nullptr, 0, 2, {2}, 4, ""},
      {"auto: a deeper mode of the same area wins", "auto",
       {bitmask(1024, 768, masks_888), bgr(1024, 768)}, 0, nullptr, 0, 1, {1}, 2, ""},
      // No mode qualifies: the current one, usable since the device was chosen, stays.
      {"auto: no mode answers, the current mode stays", "auto", {broken, broken}, 1, nullptr, 0,
       1, {}, 2, ""},
      {"auto: mode 0 blt-only, the current mode stays", "auto",
       {blt_only(1024, 768), broken}, 1, nullptr, 0, 1, {}, 2, ""},
      {"auto: only a zero-area mode answers, the current mode stays", "auto",
       {broken, rgb(0, 0), blt_only(1024, 768)}, 0, nullptr, 0, 0, {}, 3, ""},
      {"auto: MaxMode 0, the current mode stays", "auto", {bgr(800, 600), bgr(1024, 768)}, 1,
       nullptr, 0, 1, {}, 0, "", true},
  };
  for (const row &r : rows) {
    simfw::firmware &local = fresh();
    // r.current selects the mode that is active before the request, which is also the one that
    // must remain when the request cannot be met.
    auto gop = simfw::install_gop(local, r.modes, r.current);
    if (r.no_modes) gop->mode.MaxMode = 0;
    video_request = {};
    parse_efifb_video_option(r.option);
    // Armed after the device is installed and the option parsed, so that the count starts with the
    // calls of efi_configure_graphics.
    if (r.fault != nullptr) local.fail(r.fault, r.fault_nth, EFI_DEVICE_ERROR);
    display_info record = blank();
    // Success is expected in the rows with an error message as well: a request that cannot be met
    // is reported and then ignored, because the current mode is still good enough to describe.
    EXPECT_EQ(efi_configure_graphics(&record, nullptr), EFI_SUCCESS) << r.name;
    EXPECT_EQ(gop->mode.Mode, r.final_mode) << r.name;
    EXPECT_EQ(gop->set_mode_calls, r.set_modes) << r.name;
    EXPECT_EQ(local.call_count("GraphicsOutput.QueryMode"), r.queries) << r.name;
    EXPECT_EQ(local.console_utf8(), r.console) << r.name;
    // The record describes whatever mode is current afterwards.
    EXPECT_EQ(record.width, uint16_t(r.modes[r.final_mode].width)) << r.name;
    EXPECT_EQ(record.height, uint16_t(r.modes[r.final_mode].height)) << r.name;
    EXPECT_TRUE(local.outstanding().empty()) << r.name;
    EXPECT_TRUE(local.errors().empty()) << r.name;
  }
}

// The record for each pixel format, byte for byte.
TEST_F(display, record_fields) {
  struct channels {
    uint8_t red_size, red_position, green_size, green_position, blue_size, blue_position,
        reserved_size, reserved_position;
  };
  // In a little-endian 32-bit pixel, position 0 is the byte at the lowest address. Red therefore
  // sits at 0 for red-green-blue-reserved and at 16 for blue-green-red-reserved, while green and
  // the reserved byte keep their places.
  constexpr channels rgbx = {8, 0, 8, 8, 8, 16, 8, 24};
  constexpr channels bgrx = {8, 16, 8, 8, 8, 0, 8, 24};
  struct row {
    const char *name;
    gop_mode mode;
    // Set apart from the width because lines may be padded. The line length follows from this
    // value, not from the width: 1040 pixels of 32 bits give 1040 * 32 / 8 = 4160 bytes for a mode
    // only 1024 wide.
    uint32_t pixels_per_scan_line;
    uint64_t base;
    channels ch;
    uint16_t bits_per_pixel, line_length;
    // The size is the stored line length times the stored height, after both were cut to 16 bits.
    // For 70000 x 65537 the line is 280000 bytes, stored as 17856, and the height is stored as 1,
    // so the size is 17856. The capabilities go from 1 to 3 once the base address no longer fits
    // in 32 bits.
    uint32_t framebuffer_size, capabilities;
  };
  gop_mode odd = bgr(800, 600);
  // Negative formats pass as usable when the device is chosen, so the record code does meet them
  // and needs a layout to fall back on.
  odd.pixel_format = -3;  // not a known format: laid out as blue-green-red
  const std::vector<row> rows = {
      {"rgb, full HD", rgb(1920, 1080), 1920, 0x80000000, rgbx, 32, 7680, 8'294'400, 1},
      {"bgr, padded lines", bgr(1024, 768), 1040, 0x40000000, bgrx, 32, 4160, 4160u * 768, 1},
      {"bitmask 5-6-5", bitmask(1024, 768, masks_565), 1024, 0x80000000,
       {5, 11, 6, 5, 5, 0, 0, 0}, 16, 2048, 2048u * 768, 1},
      // Red spans bits 4 to 23, the hole included; 641 * 28 / 8 drops the half byte.
      {"bitmask with a hole counted in", bitmask(640, 480, {0x00f000f0, 0x0000ff00, 0, 0}), 641,
       0x80000000, {20, 4, 8, 8, 0, 0, 0, 0}, 28, 2243, 2243u * 480, 1},
      {"unknown format", odd, 800, 0x80000000, bgrx, 32, 3200, 3200u * 600, 1},
      {"framebuffer at 4 GiB", bgr(640, 480), 640, 0x1'0000'0000, bgrx, 32, 2560, 2560u * 480, 3},
      {"framebuffer high and low halves", bgr(640, 480), 640, 0x12'3456'7000, bgrx, 32, 2560,
       2560u * 480, 3},
      {"width, height and line length kept to 16 bits", rgb(70000, 65537), 70000, 0x80000000,
       rgbx, 32, uint16_t(70000u * 4), uint32_t(1) * uint16_t(70000u * 4), 1},
  };
  for (const row &r : rows) {
    fresh();
    gop_mode m = r.mode;
    m.pixels_per_scan_line = r.pixels_per_scan_line;
    m.framebuffer_base = r.base;
    simfw::install_gop(fw(), {m});
    display_info record = blank();
    ASSERT_EQ(efi_configure_graphics(&record, nullptr), EFI_SUCCESS) << r.name;

    display_info expected = blank();
    expected.display_type = 0x70;
    expected.width = uint16_t(m.width);
    expected.height = uint16_t(m.height);
    expected.bits_per_pixel = r.bits_per_pixel;
    expected.framebuffer_base_low = uint32_t(r.base);
    // Base 0x12'3456'7000 splits into 0x34567000 below and 0x12 here. At exactly 4 GiB the low
    // half is 0 and this half is 1, so a reader that ignores the high half would see address 0.
    expected.framebuffer_base_high = uint32_t(r.base >> 32);
    expected.framebuffer_size = r.framebuffer_size;
    expected.line_length = r.line_length;
    expected.red_size = r.ch.red_size;
    expected.red_position = r.ch.red_position;
    expected.green_size = r.ch.green_size;
    expected.green_position = r.ch.green_position;
    expected.blue_size = r.ch.blue_size;
    expected.blue_position = r.ch.blue_position;
    expected.reserved_size = r.ch.reserved_size;
    expected.reserved_position = r.ch.reserved_position;
    expected.constant_word = 1;
    expected.capabilities = r.capabilities;
    EXPECT_EQ(bytes_of(record), bytes_of(expected)) << r.name;
    expect_clean(r.name);
  }
}

// The EDID copy, into a buffer that starts out as 0xaa everywhere.
TEST_F(display, edid_copy) {
  // The values run from 1 to 200, so a shifted copy shows, and no byte is 0 or equal to its index.
  // The block is longer than 128 bytes so that the copy has to stop by its own limit and not at
  // the end of the source.
  std::vector<uint8_t> block(200);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i + 1);
  const std::vector<uint8_t> other(128, 0x55);
  using simfw::edid_kind;
  struct edid {
    edid_kind kind;
    std::vector<uint8_t> bytes;
    // The protocol is present but its data pointer is null. Such an active protocol still settles
    // the choice: the result is zeros, and the discovered EDID beside it is not consulted. A short
    // active block of 127 bytes is likewise answered with zeros and not copied in part.
    bool null_edid;
  };
  struct row {
    const char *name;
    std::vector<edid> protocols;
    bool record;            // a record to fill, or null
    int copied;             // 0: zeros; 1: block; 2: other
  };
  const std::vector<row> rows = {
      {"no EDID protocol", {}, true, 0},
      {"the active one", {{edid_kind::active, block, false}, {edid_kind::discovered, other, false}},
       true, 1},
      {"the discovered one when no active one", {{edid_kind::discovered, other, false}}, true, 2},
      {"an active one with a null block", {{edid_kind::active, block, true},
                                           {edid_kind::discovered, other, false}},
       true, 0},
      {"an active one shorter than 128 bytes",
       {{edid_kind::active, std::vector<uint8_t>(127, 9), false}}, true, 0},
      {"exactly 128 bytes", {{edid_kind::discovered, other, false}}, false, 2},
      {"with a null record too", {{edid_kind::active, block, false}}, false, 1},
  };
  for (const row &r : rows) {
    fresh();
    auto gop = simfw::install_gop(fw(), {bgr(800, 600), rgb(1024, 768)});
    for (const edid &e : r.protocols) simfw::add_edid(fw(), *gop, e.kind, e.bytes, e.null_edid);
    parse_efifb_video_option("mode=1");
    // Two bytes longer than the copy, so that a write past 128 lands in the array and can be seen
    // at index 128.
    uint8_t buffer[130];
    std::memset(buffer, 0xaa, sizeof buffer);
    display_info record = blank();
    EXPECT_EQ(efi_configure_graphics(r.record ? &record : nullptr, buffer), EFI_SUCCESS)
        << r.name;
    std::vector<uint8_t> expected(128, 0);
    if (r.copied == 1) expected.assign(block.begin(), block.begin() + 128);
    if (r.copied == 2) expected = other;
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 128), expected) << r.name;
    EXPECT_EQ(buffer[128], 0xaa) << r.name << ": nothing beyond 128 bytes";
    // The device and mode work is done either way; only the record is optional.
    EXPECT_EQ(gop->mode.Mode, 1u) << r.name;
    // With a null record the local one was never passed in and keeps its width of 0. Otherwise it
    // holds 1024, the width of mode 1, which shows that the record is filled after the mode
    // change.
    EXPECT_EQ(record.width, r.record ? 1024 : 0) << r.name;
    EXPECT_EQ(fw().console_utf8(), "") << r.name;
    expect_clean(r.name);
  }
}

// An EDID protocol handed out as null is no EDID protocol: the discovered
// one is asked next.
TEST_F(display, edid_protocol_with_a_null_interface_is_missing) {
  // With false there is no second protocol to fall back on, so the buffer must be cleared to zeros
  // and not left at 0xaa.
  for (const bool discovered : {true, false}) {
    simfw::firmware &local = fresh();
    auto gop = simfw::install_gop(local, {bgr(800, 600)});
    local.install_protocol(gop->handle, EFI_EDID_ACTIVE_PROTOCOL_GUID, nullptr);
    if (discovered)
      simfw::add_edid(local, *gop, simfw::edid_kind::discovered, std::vector<uint8_t>(128, 0x55));
    uint8_t buffer[128];
    std::memset(buffer, 0xaa, sizeof buffer);
    EXPECT_EQ(efi_configure_graphics(nullptr, buffer), EFI_SUCCESS);
    // Contrast this with the null block in edid_copy: there the active protocol exists and blocks
    // the fallback, while here the interface itself is null, so the search continues.
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 128),
              std::vector<uint8_t>(128, discovered ? 0x55 : 0))
        << discovered;
    expect_clean();
  }
}

// The three modes of the written-out example, mode 0 current.
std::vector<gop_mode> listed_modes() {
  return {bgr(1024, 768), blt_only(800, 600), bitmask(640, 480, masks_888)};
}

// The current and unusable marks have columns of their own, so neither shifts the text behind it.
// The suffix is the format name, or the depth for a bitmask mode: masks_888 adds up to 24.
const char *const list_text =
    "Available graphics modes are 0-2\r\n"
    "  * = current mode\r\n"
    "  - = unusable mode\r\n"
    "Mode   0 * : Resolution 1024x768-bgr\r\n"
    "Mode   1  -: Resolution 800x600-blt\r\n"
    "Mode   2   : Resolution 640x480-24\r\n"
    "\r\n"
    "Press any key to continue (or wait 10 seconds)\r\n";

TEST_F(display, list_prints_every_mode_and_waits_for_a_key) {
  struct row {
    const char *name;
    bool key;
    bool no_console_input;
    bool quiet;
    // Used only by the rows without a key. In the key row the expected time is 2'000'000, the
    // moment the key arrives, as the comparison below shows.
    uint64_t waited_us;
    const char *after;  // printed behind the list
  };
  const std::vector<row> rows = {
      {"key pressed", true, false, false, 0, ""},
      {"no key", false, false, false, 10'000'000, ""},
      {"no console input", false, true, false, 10'000'000,
       "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"},
      {"quiet hides the error, not the list", false, true, true, 10'000'000, ""},
  };
  for (const row &r : rows) {
    simfw::firmware &local = fresh();
    // Level 3 silences the error line only. The list is output the user asked for and must appear
    // at either level.
    stub_log_level = r.quiet ? 3 : 5;
    auto gop = simfw::install_gop(local, listed_modes(), 0);
    // The key comes two simulated seconds into the wait, so the row shows the wait being cut short
    // and not a key that was there from the start.
    if (r.key) local.push_key_after({0, u'x'}, 2'000'000);
    if (r.no_console_input) local.system_table()->ConIn = nullptr;
    video_request = {};
    parse_efifb_video_option("list");
    display_info record = blank();
    EXPECT_EQ(efi_configure_graphics(&record, nullptr), EFI_SUCCESS) << r.name;
    EXPECT_EQ(local.console_utf8(), std::string(list_text) + r.after) << r.name;
    // Without console input there is no key to wait for, so the ten seconds are spent in a single
    // Stall. In the other rows the wait must end early on a key, which a Stall could not do, so
    // none is allowed.
    EXPECT_EQ(local.call_count("Stall"), r.no_console_input ? 1u : 0u) << r.name;
    EXPECT_EQ(local.elapsed_microseconds(), r.key ? 2'000'000 : r.waited_us) << r.name;
    // Listing is no mode request: the current mode stays, and the record is filled from it once
    // the wait is over.
    EXPECT_TRUE(gop->set_mode_calls.empty()) << r.name;
    EXPECT_EQ(record.width, 1024) << r.name;
    if (r.key) {
      EFI_INPUT_KEY k;
      // A key left in the queue would be read by whatever asks for input next, so a second read
      // must find nothing.
      EXPECT_EQ(local.system_table()->ConIn->ReadKeyStroke(local.system_table()->ConIn, &k),
                EFI_NOT_READY)
          << "the key was consumed";
    }
    EXPECT_TRUE(local.outstanding().empty()) << r.name;
    EXPECT_EQ(local.open_events(), 0u) << r.name;
    EXPECT_TRUE(local.errors().empty()) << r.name;
  }
  stub_log_level = 5;
}

TEST_F(display, list_lines_for_every_format_and_failed_queries) {
  gop_mode odd = bgr(320, 200);
  // Above the blt-only value, so the mode is unusable and printed as "xxx", whereas negative
  // formats count as usable.
  odd.pixel_format = 7;
  simfw::install_gop(fw(),
                     {rgb(640, 480), bitmask(800, 600, {0, 0, 0, 0}), odd,
                      bitmask(1024, 768, masks_565), bgr(1280, 1024)},
                     3);
  // The list queries the modes once each in ascending order from 0, so the fifth query is the one
  // for mode 4. Mode 1 above has four empty masks: its depth text is empty, which leaves a bare
  // dash at the end of the line, but it is not marked unusable.
  fw().fail("GraphicsOutput.QueryMode", 5, EFI_DEVICE_ERROR);  // mode 4 is not listed
  parse_efifb_video_option("list");
  fw().push_key({0, u' '});
  EXPECT_EQ(efi_configure_graphics(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw().console_utf8(),
            "Available graphics modes are 0-4\r\n"
            "  * = current mode\r\n"
            "  - = unusable mode\r\n"
            "Mode   0   : Resolution 640x480-rgb\r\n"
            "Mode   1   : Resolution 800x600-\r\n"
            "Mode   2  -: Resolution 320x200-xxx\r\n"
            "Mode   3 * : Resolution 1024x768-16\r\n"
            "\r\n"
            "Press any key to continue (or wait 10 seconds)\r\n");
  expect_clean();
}

}  // namespace
}  // namespace zimg
