// Simulated EFI_GRAPHICS_OUTPUT_PROTOCOL for host unit tests: a device with a
// list of modes, optionally tagged as a console-out device and carrying the
// EDID protocols on the same handle.
//
//   auto gop = simfw::install_gop(fw, {simfw::bgr(1024, 768), simfw::rgb(800, 600)});
//   simfw::tag_console_out(fw, *gop);
//   simfw::add_edid(fw, *gop, simfw::edid_kind::active, bytes);
//   fw.fail("GraphicsOutput.SetMode", 1, EFI_DEVICE_ERROR);
//   gop->modes[1].query_fails = true;    // QueryMode(1) fails, hands out nothing
//   ... code under test ...
//   EXPECT_EQ(gop->set_mode_calls, std::vector<uint32_t>{1});
//
// Member names for calls() and fail(): "GraphicsOutput.QueryMode",
// "GraphicsOutput.SetMode", "GraphicsOutput.Blt". QueryMode hands out its
// mode information as pool memory from the firmware, so a buffer the caller
// forgets shows in fw.outstanding().
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "efi/graphics_output.h"
#include "simfw.h"

namespace simfw {

struct gop_mode {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t pixel_format = PixelBlueGreenRedReserved8BitPerColor;
  EFI_PIXEL_BITMASK masks = {0, 0, 0, 0};
  uint32_t pixels_per_scan_line = 0;  // 0: the width
  uint64_t framebuffer_base = 0x80000000;
  // QueryMode of this mode fails with EFI_DEVICE_ERROR and hands out nothing.
  bool query_fails = false;
  // QueryMode of this mode fails with EFI_DEVICE_ERROR, yet hands out a
  // buffer, as some firmware does.
  bool query_fails_with_buffer = false;
  // QueryMode of this mode succeeds but leaves the info pointer null.
  bool query_gives_null_info = false;
  // The size QueryMode reports (the buffer is whole either way); 0: the
  // structure's size.
  uint64_t query_reported_size = 0;
};

// Shorthands for the common formats.
gop_mode rgb(uint32_t width, uint32_t height);
gop_mode bgr(uint32_t width, uint32_t height);
gop_mode blt_only(uint32_t width, uint32_t height);
gop_mode bitmask(uint32_t width, uint32_t height, EFI_PIXEL_BITMASK masks);

struct gop_sim {
  EFI_GRAPHICS_OUTPUT_PROTOCOL table;  // first: the interface pointer is the struct's address
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info;  // what mode.Info points to
  std::vector<gop_mode> modes;
  EFI_HANDLE handle = nullptr;
  std::vector<uint32_t> query_mode_calls;  // calls past fault injection, by mode number
  std::vector<uint32_t> set_mode_calls;
  // A successful SetMode leaves the Mode record without mode information.
  bool set_mode_drops_info = false;
  // SetMode answers success and leaves the Mode record as it was: a switch
  // the device claims and never made.
  bool set_mode_keeps_mode = false;
  // The EDID protocols, when added.
  EFI_EDID_ACTIVE_PROTOCOL edid_active = {0, nullptr};
  EFI_EDID_DISCOVERED_PROTOCOL edid_discovered = {0, nullptr};
  std::vector<uint8_t> edid_active_bytes, edid_discovered_bytes;
  uint8_t console_tag = 0;  // the tag protocol's (unused) interface
};

// The information QueryMode reports for `m`.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode_info(const gop_mode &m);

// A new handle with the protocol in mode `current`; MaxMode is modes.size().
// The firmware keeps the simulation alive.
std::shared_ptr<gop_sim> install_gop(firmware &fw, std::vector<gop_mode> modes,
                                     uint32_t current = 0);

// Marks the device's handle as a console output device.
void tag_console_out(firmware &fw, gop_sim &gop);

enum class edid_kind { active, discovered };
// Installs an EDID protocol on the device's handle. `null_edid`: the Edid
// pointer stays null while SizeOfEdid tells bytes.size().
void add_edid(firmware &fw, gop_sim &gop, edid_kind kind, std::vector<uint8_t> bytes,
              bool null_edid = false);

}  // namespace simfw
