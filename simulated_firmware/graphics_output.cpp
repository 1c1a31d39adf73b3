// Simulated Graphics Output protocol: modes from a list, SetMode switching
// the Mode record over to the chosen one.
#include "graphics_output.h"

#include <cstring>

namespace simfw {

namespace {

// Answers Graphics Output calls from a scripted list of modes. Each protocol member casts the
// interface pointer back to its simulation, which works only while the table stays the first
// member of gop_sim. Queries build a fresh record in pool memory, while a mode switch rewrites the
// one Mode record in place through enter_mode(), which install_gop() also uses for the starting
// mode. The EDID and console tag helpers add to the handle that install_gop() created, so they
// come after it.
gop_sim &sim_of(EFI_GRAPHICS_OUTPUT_PROTOCOL *self) { return *reinterpret_cast<gop_sim *>(self); }

// Indexes the list unchecked, so callers test `number` first. MaxMode is left as install_gop() set
// it.
void enter_mode(gop_sim &sim, uint32_t number) {
  const gop_mode &m = sim.modes[number];
  sim.current_info = gop_mode_info(m);
  sim.mode.Mode = number;
  sim.mode.Info = &sim.current_info;
  sim.mode.SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  sim.mode.FrameBufferBase = m.framebuffer_base;
  // Widened to 64 bits before multiplying so large modes do not wrap; 1024 x 768 without padding
  // gives 3145728 bytes.
  sim.mode.FrameBufferSize =
      uint64_t(sim.current_info.PixelsPerScanLine) * m.height * 4;  // not read by the system
}

EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number, UINTN *size,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  if (auto s = current().enter("GraphicsOutput.QueryMode")) return *s;
  if (self == nullptr || size == nullptr || info == nullptr) return EFI_INVALID_PARAMETER;
  gop_sim &sim = sim_of(self);
  // Logged after fault injection and the null checks but before the range check, so a query for a
  // mode that does not exist still shows up here.
  sim.query_mode_calls.push_back(number);
  if (number >= sim.modes.size()) return EFI_INVALID_PARAMETER;
  const gop_mode &m = sim.modes[number];
  if (m.query_fails) return EFI_DEVICE_ERROR;
  // Only the size is written: *info keeps whatever the caller had in it.
  if (m.query_gives_null_info) {
    *size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
    return EFI_SUCCESS;
  }
  void *buffer = nullptr;
  if (EFI_STATUS s = current().allocate_pool(EfiBootServicesData,
                                             sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), &buffer);
      s != EFI_SUCCESS)
    return s;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mi = gop_mode_info(sim.modes[number]);
  std::memcpy(buffer, &mi, sizeof mi);
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(buffer);
  *size = m.query_reported_size != 0 ? m.query_reported_size : sizeof mi;
  // Both outputs are already set here, so even with the error status the caller holds a pool
  // buffer to free.
  return m.query_fails_with_buffer ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number) {
  if (auto s = current().enter("GraphicsOutput.SetMode")) return *s;
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  gop_sim &sim = sim_of(self);
  sim.set_mode_calls.push_back(number);
  if (number >= sim.modes.size()) return EFI_UNSUPPORTED;
  if (sim.set_mode_keeps_mode) return EFI_SUCCESS;
  enter_mode(sim, number);
  // Has to follow enter_mode(), which points Info at current_info again on every switch.
  if (sim.set_mode_drops_info) sim.mode.Info = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI gop_blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *,
                          EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN,
                          UINTN, UINTN) {
  if (auto s = current().enter("GraphicsOutput.Blt")) return *s;
  return EFI_UNSUPPORTED;
}

gop_mode with_format(uint32_t width, uint32_t height, int32_t format) {
  gop_mode m;
  m.width = width;
  m.height = height;
  m.pixel_format = format;
  return m;
}

}  // namespace

gop_mode rgb(uint32_t width, uint32_t height) {
  return with_format(width, height, PixelRedGreenBlueReserved8BitPerColor);
}
gop_mode bgr(uint32_t width, uint32_t height) {
  return with_format(width, height, PixelBlueGreenRedReserved8BitPerColor);
}
gop_mode blt_only(uint32_t width, uint32_t height) {
  return with_format(width, height, PixelBltOnly);
}
gop_mode bitmask(uint32_t width, uint32_t height, EFI_PIXEL_BITMASK masks) {
  gop_mode m = with_format(width, height, PixelBitMask);
  m.masks = masks;
  return m;
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode_info(const gop_mode &m) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.Version = 0;
  info.HorizontalResolution = m.width;
  info.VerticalResolution = m.height;
  info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(m.pixel_format);
  info.PixelInformation = m.masks;
  // A width of 1366 reports 1366 when the field is 0, and 1376 when the field says 1376.
  info.PixelsPerScanLine = m.pixels_per_scan_line != 0 ? m.pixels_per_scan_line : m.width;
  return info;
}

std::shared_ptr<gop_sim> install_gop(firmware &fw, std::vector<gop_mode> modes,
                                     uint32_t current_mode) {
  auto sim = std::make_shared<gop_sim>();
  sim->modes = std::move(modes);
  // The table points into the simulation itself, so a copy of a gop_sim would still refer to the
  // original's Mode record.
  sim->table = {gop_query_mode, gop_set_mode, gop_blt, &sim->mode};
  sim->mode = {};
  sim->mode.MaxMode = uint32_t(sim->modes.size());
  // An empty list takes the else branch (0 < 0 is false), and so does a starting mode past the end
  // of the list; Mode then stays 0.
  if (current_mode < sim->modes.size()) {
    enter_mode(*sim, current_mode);
  } else {
    // A device without modes still has a Mode record to read.
    sim->current_info = {};
    sim->current_info.PixelFormat = PixelBltOnly;
    sim->mode.Info = &sim->current_info;
  }
  sim->handle = fw.new_handle();
  fw.install_protocol(sim->handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &sim->table);
  fw.keep(sim);
  return sim;
}

void tag_console_out(firmware &fw, gop_sim &gop) {
  fw.install_protocol(gop.handle, EFI_CONSOLE_OUT_DEVICE_GUID, &gop.console_tag);
}

void add_edid(firmware &fw, gop_sim &gop, edid_kind kind, std::vector<uint8_t> bytes,
              bool null_edid) {
  const bool active = kind == edid_kind::active;
  std::vector<uint8_t> &store = active ? gop.edid_active_bytes : gop.edid_discovered_bytes;
  // The protocol hands out a raw pointer into this vector, so the bytes move into the simulation
  // before data() is taken.
  store = std::move(bytes);
  const UINT32 size = UINT32(store.size());
  UINT8 *data = null_edid ? nullptr : store.data();
  if (active) {
    gop.edid_active = {size, data};
    fw.install_protocol(gop.handle, EFI_EDID_ACTIVE_PROTOCOL_GUID, &gop.edid_active);
  } else {
    gop.edid_discovered = {size, data};
    fw.install_protocol(gop.handle, EFI_EDID_DISCOVERED_PROTOCOL_GUID, &gop.edid_discovered);
  }
}

}  // namespace simfw
