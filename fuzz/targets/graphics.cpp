// The graphics output devices as the firmware answers for them (the handle
// buffer, each device's Mode record, its QueryMode and SetMode answers, the
// console-out tag and the EDID protocols) and the text of "video=efifb:",
// through the boot road's three steps: the display-information table made,
// the graphics set up with the record filled, the table withdrawn when that
// fails. The mode list's key wait is reached too.
//
// Input:
//   u8   set-up: bits 0-1 LocateHandleBuffer's answer: as found; its count
//        with a null buffer; a count of 0 with a buffer; the handles
//        backwards, the last one twice and a handle the firmware never made;
//        bit 2 no record to fill; bit 3 a buffer for the EDID; bits 4-5 the
//        console input: a key already pressed, a key after 3 s, no key, no
//        console input
//   u8   a fault: bits 0-3 the service (1 AllocatePool, 2
//        InstallConfigurationTable, 3 LocateHandleBuffer, 4 HandleProtocol,
//        5 QueryMode, 6 SetMode, 7 CreateEvent, 8 SetTimer, 9 WaitForEvent,
//        10 ReadKeyStroke, 11 Stall; others none), bits 4-5 its call (1 to
//        4), bits 6-7 the status
//   u8   devices (value % 4, plus 1), in handle order, each:
//     u8   bit 0 the console-out tag; bit 1 the protocol's interface null;
//          bit 2 no Mode record; bit 3 the Mode record without its current
//          mode's information; bit 4 SetMode answers success and stays; bit
//          5 SetMode drops the information; bit 6 an active EDID; bit 7 a
//          discovered EDID
//     u8   the current mode (a number past the modes: a mode without a
//          framebuffer)
//     u8   MaxMode (255: the number of modes)
//     u8   modes (at most 8), each:
//          u32 width, u32 height,
//          u8 pixel format (value % 8: 0 to 4, -1, INT32_MIN, INT32_MAX),
//          u8 QueryMode's answer (value % 5: the information; a failure; a
//          failure with a buffer; success without information; success with
//          a size of 8 bytes),
//          u16 pixels per scan line (0: the width), u64 framebuffer base,
//          and for PixelBitMask the red, green, blue and reserved u32 masks
//     per EDID (active first): u8 its size, then its bytes; 255: a null
//     Edid that claims 200 bytes
//   ...  the text after "efifb:" (the rest, up to a NUL)
//
// Besides the harness's checks: SetMode only ever asks for a mode that
// QueryMode answered as usable, at most once and only on the device the
// choice rules pick; a successful setup describes that device's current
// mode in the record and copies its EDID; a failed one leaves nothing
// behind; the key wait's timer is closed.
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "efi/graphics_output.h"
#include "graphics_output.h"
#include "harness.h"
#include "services/services.h"
#include "zimg/records.h"

namespace {

constexpr size_t most_devices = 4;
constexpr size_t most_modes = 8;
constexpr uint8_t null_edid = 255;
// The record's bytes that nothing fills: [from, to).
constexpr std::pair<int, int> unfilled_ranges[] = {{0x00, 0x0f}, {0x10, 0x12}, {0x20, 0x24},
                                                   {0x2e, 0x32}, {0x34, 0x36}, {0x3e, 0x40}};

constexpr int32_t pixel_formats[] = {0, 1, 2, 3, 4, -1, INT32_MIN, INT32_MAX};
constexpr const char *fault_services[] = {nullptr,
                                          "AllocatePool",
                                          "InstallConfigurationTable",
                                          "LocateHandleBuffer",
                                          "HandleProtocol",
                                          "GraphicsOutput.QueryMode",
                                          "GraphicsOutput.SetMode",
                                          "CreateEvent",
                                          "SetTimer",
                                          "WaitForEvent",
                                          "ReadKeyStroke",
                                          "Stall"};
constexpr EFI_STATUS fault_statuses[] = {EFI_DEVICE_ERROR, EFI_UNSUPPORTED, EFI_NOT_FOUND,
                                         EFI_INVALID_PARAMETER};

enum class handle_answer { as_found, null_buffer, count_zero, shuffled };

// What the code under test was told and asked, for the checks.
struct observed {
  simfw::firmware *fw = nullptr;
  handle_answer handles = handle_answer::as_found;
  std::vector<EFI_HANDLE> handed_out;  // the handle list as answered
  decltype(EFI_BOOT_SERVICES::LocateHandleBuffer) locate_handle_buffer = nullptr;
  decltype(EFI_GRAPHICS_OUTPUT_PROTOCOL::QueryMode) query_mode = nullptr;
  decltype(EFI_GRAPHICS_OUTPUT_PROTOCOL::SetMode) set_mode = nullptr;
  // (device, mode) pairs QueryMode answered with a usable mode's information.
  std::vector<std::pair<EFI_GRAPHICS_OUTPUT_PROTOCOL *, uint32_t>> usable_answers;
  std::vector<std::pair<EFI_GRAPHICS_OUTPUT_PROTOCOL *, uint32_t>> set_mode_calls;
} seen;

// A handle no firmware made: HandleProtocol refuses it.
uint64_t stranger_handle = 0x5354524e;

EFI_STATUS EFIAPI answered_locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE how, const EFI_GUID *guid,
                                                void *key, UINTN *count, EFI_HANDLE **buffer) {
  const EFI_STATUS status = seen.locate_handle_buffer(how, guid, key, count, buffer);
  if (status != EFI_SUCCESS) return status;
  // A null buffer or a count of 0 is the simulated firmware's own answer
  // (script_handle_buffer); only the odd order is made here.
  std::vector<EFI_HANDLE> list;
  if (*buffer != nullptr) list.assign(*buffer, *buffer + *count);
  switch (seen.handles) {
    case handle_answer::as_found:
    case handle_answer::null_buffer:
    case handle_answer::count_zero: break;
    case handle_answer::shuffled: {
      std::vector<EFI_HANDLE> odd(list.rbegin(), list.rend());
      odd.push_back(list.front());
      odd.push_back(reinterpret_cast<EFI_HANDLE>(&stranger_handle));
      (void)seen.fw->boot_services()->FreePool(*buffer);
      void *block = nullptr;
      if (seen.fw->allocate_pool(EfiBootServicesData, odd.size() * sizeof(EFI_HANDLE), &block) !=
          EFI_SUCCESS)
        fuzz::fail("no room for the handle buffer");
      std::memcpy(block, odd.data(), odd.size() * sizeof(EFI_HANDLE));
      *buffer = static_cast<EFI_HANDLE *>(block);
      *count = odd.size();
      list = odd;
      break;
    }
  }
  seen.handed_out = list;
  return status;
}

EFI_STATUS EFIAPI watched_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number, UINTN *size,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  const EFI_STATUS status = seen.query_mode(self, number, size, info);
  if (status == EFI_SUCCESS && info != nullptr && *info != nullptr && size != nullptr &&
      *size >= sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) &&
      int32_t((*info)->PixelFormat) <= PixelBitMask)
    seen.usable_answers.emplace_back(self, number);
  return status;
}

EFI_STATUS EFIAPI watched_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number) {
  seen.set_mode_calls.emplace_back(self, number);
  return seen.set_mode(self, number);
}

simfw::gop_mode read_mode(fuzz::input &in) {
  simfw::gop_mode m;
  m.width = in.u32();
  m.height = in.u32();
  m.pixel_format = pixel_formats[in.u8() % 8];
  switch (in.u8() % 5) {
    case 1: m.query_fails = true; break;
    case 2: m.query_fails_with_buffer = true; break;
    case 3: m.query_gives_null_info = true; break;
    case 4: m.query_reported_size = 8; break;
    default: break;
  }
  m.pixels_per_scan_line = in.u16();
  m.framebuffer_base = in.u64();
  if (m.pixel_format == PixelBitMask) m.masks = {in.u32(), in.u32(), in.u32(), in.u32()};
  return m;
}

void add_edid(fuzz::input &in, simfw::firmware &fw, simfw::gop_sim &gop, simfw::edid_kind kind) {
  const uint8_t size = in.u8();
  if (size == null_edid) {
    simfw::add_edid(fw, gop, kind, std::vector<uint8_t>(200, 0), true);
    return;
  }
  std::vector<uint8_t> bytes = in.bytes(size);
  bytes.resize(size, 0);
  simfw::add_edid(fw, gop, kind, bytes);
}

struct device {
  std::shared_ptr<simfw::gop_sim> gop;
  bool tagged = false;
  bool null_interface = false;
  bool usable = false;  // its current mode, before the setup
};

bool has_usable_current_mode(const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  return gop->Mode != nullptr && gop->Mode->Info != nullptr &&
         int32_t(gop->Mode->Info->PixelFormat) <= PixelBitMask;
}

// The device the choice rules pick from the handles as answered: the first
// usable one with the console-out tag, else the first usable one.
const device *expected_choice(const std::vector<device> &devices) {
  const device *first = nullptr;
  for (EFI_HANDLE h : seen.handed_out)
    for (const device &d : devices) {
      if (d.gop->handle != h || d.null_interface || !d.usable) continue;
      if (d.tagged) return &d;
      if (first == nullptr) first = &d;
    }
  return first;
}

// What the EDID copy must leave in the caller's 128 bytes.
std::vector<uint8_t> expected_edid(const simfw::gop_sim &gop, bool active, bool discovered) {
  const EFI_EDID_ACTIVE_PROTOCOL *found =
      active       ? &gop.edid_active
      : discovered ? reinterpret_cast<const EFI_EDID_ACTIVE_PROTOCOL *>(&gop.edid_discovered)
                   : nullptr;
  if (found == nullptr || found->Edid == nullptr || found->SizeOfEdid < 128)
    return std::vector<uint8_t>(128, 0);
  return std::vector<uint8_t>(found->Edid, found->Edid + 128);
}

void expect_record_describes(const zimg::display_info &record,
                             const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info = *gop->Mode->Info;
  const uint64_t base = gop->Mode->FrameBufferBase;
  if (record.display_type != zimg::display_type_efi_framebuffer ||
      record.width != uint16_t(info.HorizontalResolution) ||
      record.height != uint16_t(info.VerticalResolution) ||
      record.framebuffer_base_low != uint32_t(base) ||
      record.framebuffer_base_high != uint32_t(base >> 32))
    fuzz::fail("the record does not describe the chosen device's current mode");
  if (record.framebuffer_size != uint32_t(record.height) * record.line_length)
    fuzz::fail("the record's framebuffer size is not its height times its line length");
  const uint32_t caps =
      zimg::display_caps_always | (base >> 32 != 0 ? zimg::display_caps_base_above_4g : 0);
  if (record.capabilities != caps || record.constant_word != 1)
    fuzz::fail("the record's fixed fields are wrong");
  const auto *bytes = reinterpret_cast<const uint8_t *>(&record);
  for (const auto &[from, to] : unfilled_ranges)
    for (int i = from; i < to; ++i)
      if (bytes[i] != 0) fuzz::fail("a byte of the record that nothing fills is not zero");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in(data, size);
  const uint8_t setup = in.u8();
  const uint8_t fault = in.u8();
  const size_t device_count = in.u8() % most_devices + 1;

  fuzz::session s;
  seen = {};
  seen.fw = &s.fw;
  seen.handles = static_cast<handle_answer>(setup & 3);
  // The count of the devices with a null buffer, or a count of 0 with a buffer.
  if (seen.handles == handle_answer::null_buffer) s.fw.script_handle_buffer(1, device_count, false);
  if (seen.handles == handle_answer::count_zero) s.fw.script_handle_buffer(1, 0, true);

  std::vector<device> devices;
  std::vector<std::pair<bool, bool>> edids;  // active, discovered
  for (size_t d = 0; d < device_count; ++d) {
    const uint8_t flags = in.u8();
    const uint8_t current = in.u8();
    const uint8_t max_mode = in.u8();
    const size_t mode_count = in.u8() % (most_modes + 1);
    std::vector<simfw::gop_mode> modes;
    for (size_t m = 0; m < mode_count; ++m) modes.push_back(read_mode(in));

    device dev;
    dev.gop = simfw::install_gop(s.fw, modes, current);
    simfw::gop_sim &gop = *dev.gop;
    if (max_mode != 255) gop.mode.MaxMode = max_mode;
    if (flags & 1) {
      simfw::tag_console_out(s.fw, gop);
      dev.tagged = true;
    }
    if (flags & 4) gop.table.Mode = nullptr;
    if (flags & 8) gop.mode.Info = nullptr;
    gop.set_mode_keeps_mode = (flags & 16) != 0;
    gop.set_mode_drops_info = (flags & 32) != 0;
    if (flags & 64) add_edid(in, s.fw, gop, simfw::edid_kind::active);
    if (flags & 128) add_edid(in, s.fw, gop, simfw::edid_kind::discovered);
    edids.emplace_back((flags & 64) != 0, (flags & 128) != 0);
    seen.query_mode = gop.table.QueryMode;
    seen.set_mode = gop.table.SetMode;
    gop.table.QueryMode = watched_query_mode;
    gop.table.SetMode = watched_set_mode;
    if (flags & 2) {
      s.fw.install_protocol(gop.handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
      dev.null_interface = true;
    }
    dev.usable = has_usable_current_mode(&gop.table);
    devices.push_back(std::move(dev));
  }
  const std::vector<uint8_t> rest = in.rest();
  const std::string text(rest.begin(), rest.end());  // the parser stops at the first NUL

  switch ((setup >> 4) & 3) {
    case 0: s.fw.push_key({0, u'k'}); break;
    case 1: s.fw.push_key_after({0, u'k'}, 3'000'000); break;
    case 3: s.fw.system_table()->ConIn = nullptr; break;
    default: break;
  }
  EFI_BOOT_SERVICES *bs = s.fw.boot_services();
  seen.locate_handle_buffer = bs->LocateHandleBuffer;
  bs->LocateHandleBuffer = answered_locate_handle_buffer;
  const char *faulty =
      (fault & 15) < std::size(fault_services) ? fault_services[fault & 15] : nullptr;
  if (faulty != nullptr) s.fw.fail(faulty, ((fault >> 4) & 3) + 1, fault_statuses[fault >> 6]);

  zimg::parse_efifb_video_option(text.c_str());
  const bool with_record = (setup & 4) == 0;
  uint8_t edid[128];
  std::memset(edid, 0xee, sizeof edid);
  uint8_t *edid_buffer = (setup & 8) ? edid : nullptr;

  // The boot road's three steps.
  zimg::display_info *record = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  if (with_record) record = zimg::display_info_table_create();
  // Without the record it asked for, the road skips the setup.
  const bool set_up = record != nullptr || !with_record;
  if (set_up) {
    status = zimg::efi_configure_graphics(record, edid_buffer);
    if (status != EFI_SUCCESS) {
      zimg::efi_destroy_display_info_table(record);
      record = nullptr;
    }
  }
  fuzz::expect_no_misuse(s.fw);
  if (s.fw.open_events() != 0) fuzz::fail("the key wait left an event open");

  std::vector<uint64_t> kept;
  if (void *table = s.fw.table(zimg::DISPLAY_INFO_TABLE_GUID)) {
    // Only a refused withdrawal leaves the table of a failed setup.
    if (record != nullptr && table != record) fuzz::fail("the table is not the record filled");
    kept.push_back(reinterpret_cast<uint64_t>(table));
  }
  fuzz::expect_held_only(s.fw, kept);

  for (const auto &[gop, number] : seen.set_mode_calls) {
    bool answered = false;
    for (const auto &a : seen.usable_answers)
      answered = answered || (a.first == gop && a.second == number);
    if (!answered) fuzz::fail("SetMode asked for a mode QueryMode never answered as usable");
  }
  if (seen.set_mode_calls.size() > 1) fuzz::fail("SetMode was called more than once");

  // The choice rules hold while HandleProtocol answers as the protocol
  // database says.
  if (faulty != nullptr && std::strcmp(faulty, "HandleProtocol") == 0) return 0;
  if (!set_up) return 0;
  const device *chosen = expected_choice(devices);
  if (chosen == nullptr) {
    if (status == EFI_SUCCESS) fuzz::fail("a setup without a usable device succeeded");
    if (!seen.set_mode_calls.empty()) fuzz::fail("SetMode was called without a usable device");
    return 0;
  }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = &chosen->gop->table;
  for (const auto &call : seen.set_mode_calls)
    if (call.first != gop) fuzz::fail("SetMode was called on a device that was not chosen");
  if (status != EFI_SUCCESS) {
    // Only a failed handle search, or a Mode record that SetMode left
    // without a current mode, is no device.
    if (faulty != nullptr && std::strcmp(faulty, "LocateHandleBuffer") == 0) return 0;
    if (gop->Mode != nullptr && gop->Mode->Info != nullptr)
      fuzz::fail("the setup failed with a usable device chosen");
    return 0;
  }
  if (record != nullptr) expect_record_describes(*record, gop);
  if (edid_buffer != nullptr) {
    const auto &[active, discovered] = edids[chosen - devices.data()];
    if (std::vector<uint8_t>(edid, edid + 128) != expected_edid(*chosen->gop, active, discovered))
      fuzz::fail("the EDID copy is not the chosen device's");
  }
  return 0;
}
