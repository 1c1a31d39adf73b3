// The initial RAM disk as the firmware offers it: the LoadFile2 devices and
// their device paths, LocateDevicePath's answer, the size probe's and the
// load's answers of any size, the page allocation and the two ceilings, and
// behind them the "initrd=" files of the image's volume.
//
// Input:
//   u8   set-up: bit 0 "noinitrd"; bit 1 a TPM; bit 2 the loaded image
//        null; bit 3 "initrd=a initrd=b" in the load options (files of 100
//        and 200 bytes on the image's volume); bit 4 the RAM disk device on
//        the vendor media path; bit 5 its protocol's interface null; bit 6 a
//        second LoadFile2 device whose path is the end node alone (a prefix
//        of every path); bit 7 a LoadFile2 device on another vendor's media
//        path
//   u8   LocateDevicePath's answer (value % 5): as found; success with a
//        null handle; success with the image's handle; success with the
//        path left where it was (when found); success with a null path
//        (when found)
//   u8   the probe's answer: bits 0-2 its status (EFI_BUFFER_TOO_SMALL,
//        EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_NOT_FOUND,
//        EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_OUT_OF_RESOURCES,
//        EFI_BUFFER_TOO_SMALL); bits 3-4 the size it reports: the disk's, a
//        u16, a u32 or a u64 (it follows)
//   u8   the load's answer: bits 0-2 its status (as the device answers;
//        then injected: EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL, EFI_NOT_FOUND,
//        EFI_INVALID_PARAMETER, EFI_SUCCESS without a load, EFI_ABORTED, as
//        the device answers); bits 3-4 the count it reports: the disk's, a
//        u16, a u32 or a u64 (it follows)
//   u8   the ceilings: bits 0-1 the hard one, bits 2-3 the preferred one:
//        all ones; in the arena (a u32 offset follows); a u32 (below the
//        arena); a u64 (follows)
//   u8   faults: bits 0-1 the first AllocatePages call's status (as it
//        comes, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND, EFI_DEVICE_ERROR); bit 2
//        every AllocatePool fails; bit 3 InstallConfigurationTable fails
//   u8   the disk's size in 64 KiB units (value % 16) when longer than its
//        bytes: zeros follow them
//   ...  the disk's bytes (the rest)
//
// Besides the harness's checks: a load is never given more room than the
// pages it goes to; a published RAM disk lies in pages held below the hard
// ceiling, holds what the device (or the files) delivered,
// is measured as a whole when a TPM is there, and nothing else is held; a
// failure leaves nothing and says so; the files are not looked at once the
// device was found; "noinitrd" calls nothing.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "efi/device_path.h"
#include "efi/load_file2.h"
#include "file_system.h"
#include "harness.h"
#include "load_file2.h"
#include "services/services.h"
#include "tcg2.h"
#include "zimg/globals.h"
#include "zimg/records.h"

namespace {

constexpr EFI_STATUS probe_statuses[] = {
    EFI_BUFFER_TOO_SMALL,  EFI_SUCCESS,     EFI_DEVICE_ERROR,     EFI_NOT_FOUND,
    EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_OUT_OF_RESOURCES, EFI_BUFFER_TOO_SMALL};
constexpr EFI_STATUS load_statuses[] = {
    EFI_SUCCESS,           EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL, EFI_NOT_FOUND,
    EFI_INVALID_PARAMETER, EFI_SUCCESS,      EFI_ABORTED,          EFI_SUCCESS};
constexpr EFI_STATUS allocation_statuses[] = {EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND,
                                              EFI_DEVICE_ERROR};
constexpr EFI_GUID other_vendor = {
    0x6b1f4c2d, 0x1a2b, 0x4c3d, {0x8e, 0x9f, 0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5}};

enum class path_answer { as_found, null_handle, image_handle, unmoved, null_path };

struct observed {
  simfw::firmware *fw = nullptr;
  path_answer answer = path_answer::as_found;
  decltype(EFI_BOOT_SERVICES::LocateDevicePath) locate_device_path = nullptr;
  decltype(EFI_LOAD_FILE2_PROTOCOL::LoadFile) load_file = nullptr;
} seen;

// The page allocation held that covers [address, address + size), if any.
const simfw::allocation *pages_holding(const std::vector<simfw::allocation> &held, uint64_t address,
                                       uint64_t size) {
  for (const auto &a : held)
    if (!a.pool && address >= a.address && size <= a.size && address - a.address <= a.size - size)
      return &a;
  return nullptr;
}

// The device writes as much as the caller says it has room for: that room
// must be pages the caller holds.
EFI_STATUS EFIAPI watched_load_file(EFI_LOAD_FILE2_PROTOCOL *self,
                                    EFI_DEVICE_PATH_PROTOCOL *file_path, BOOLEAN boot_policy,
                                    UINTN *buffer_size, void *buffer) {
  if (buffer != nullptr && buffer_size != nullptr &&
      pages_holding(seen.fw->outstanding(), reinterpret_cast<uint64_t>(buffer),
                    *buffer_size == 0 ? 1 : *buffer_size) == nullptr)
    fuzz::fail("a load was given more room than the pages it goes to");
  return seen.load_file(self, file_path, boot_policy, buffer_size, buffer);
}

EFI_STATUS EFIAPI answered_locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                              EFI_HANDLE *device) {
  EFI_DEVICE_PATH_PROTOCOL *const given = path != nullptr ? *path : nullptr;
  const EFI_STATUS status = seen.locate_device_path(guid, path, device);
  if (path == nullptr || device == nullptr) return status;
  switch (seen.answer) {
    case path_answer::as_found: return status;
    case path_answer::null_handle: *device = nullptr; return EFI_SUCCESS;
    case path_answer::image_handle: *device = seen.fw->image_handle(); return EFI_SUCCESS;
    case path_answer::unmoved:
      if (status == EFI_SUCCESS) *path = given;
      return status;
    case path_answer::null_path:
      if (status == EFI_SUCCESS) *path = nullptr;
      return status;
  }
  return status;
}

uint64_t read_size(fuzz::input &in, int form, uint64_t otherwise) {
  switch (form) {
    case 1: return in.u16();
    case 2: return in.u32();
    case 3: return in.u64();
    default: return otherwise;
  }
}

uint64_t read_ceiling(fuzz::input &in, int form) {
  switch (form) {
    case 1: return simfw::arena_base + in.u32() % fuzz::session::small_config().arena_size;
    case 2: return in.u32();
    case 3: return in.u64();
    default: return ~0ull;
  }
}

std::vector<uint8_t> pattern(uint8_t first, size_t count) {
  std::vector<uint8_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = uint8_t(first + i);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in(data, size);
  const uint8_t setup = in.u8();
  const auto answer = static_cast<path_answer>(in.u8() % 5);
  const uint8_t probe = in.u8();
  const uint8_t load = in.u8();
  const uint8_t ceilings = in.u8();
  const uint8_t faults = in.u8();
  const uint64_t scale = uint64_t(in.u8() % 16) << 16;
  // The sizes and ceilings come in the order of the bytes that announce them.
  const std::optional<uint64_t> probed =
      (probe >> 3) & 3 ? std::optional(read_size(in, (probe >> 3) & 3, 0)) : std::nullopt;
  const std::optional<uint64_t> delivered =
      (load >> 3) & 3 ? std::optional(read_size(in, (load >> 3) & 3, 0)) : std::nullopt;
  const uint64_t hard_ceiling = read_ceiling(in, ceilings & 3);
  const uint64_t preferred_ceiling = read_ceiling(in, (ceilings >> 2) & 3);
  std::vector<uint8_t> disk = in.rest();
  if (disk.size() < scale) disk.resize(scale, 0);

  fuzz::session s;
  seen = {};
  seen.fw = &s.fw;
  seen.answer = answer;
  zimg::initrd_disabled = setup & 1;
  std::shared_ptr<simfw::tcg2_sim> tpm;
  if (setup & 2) tpm = simfw::install_tcg2(s.fw);

  const std::vector<uint8_t> file_a = pattern(0x30, 100), file_b = pattern(0x90, 200);
  auto volume = simfw::install_file_system(s.fw, s.fw.device_handle());
  volume->add_file(u"a", file_a);
  volume->add_file(u"b", file_b);
  if (setup & 8) s.fw.set_load_options(u"initrd=a initrd=b");

  // Every device answers alike; each hands out its own bytes.
  std::vector<std::shared_ptr<simfw::load_file2_sim>> devices;
  const auto add_device = [&](std::vector<uint8_t> bytes, const EFI_GUID &vendor) {
    auto device = simfw::install_load_file2(s.fw, std::move(bytes), vendor);
    device->probe_status = probe_statuses[probe & 7];
    device->probed_size = probed;
    device->delivered_size = delivered;
    seen.load_file = device->table.LoadFile;
    device->table.LoadFile = watched_load_file;
    devices.push_back(device);
    return s.fw.handles_with(EFI_LOAD_FILE2_PROTOCOL_GUID).back();
  };
  if (setup & 16) {
    const EFI_HANDLE h = add_device(disk, zimg::ZAVRO_EFI_INITRD_MEDIA_GUID);
    if (setup & 32) s.fw.install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr);
  }
  if (setup & 64)
    s.fw.set_device_path(add_device({0xe0, 0xe1, 0xe2}, zimg::ZAVRO_EFI_INITRD_MEDIA_GUID),
                         simfw::device_path_end());
  if (setup & 128) (void)add_device({0x0e}, other_vendor);

  const int load_form = load & 7;
  if (load_form != 0 && load_form != 7)
    s.fw.fail("LoadFile2.LoadFile", 2, load_statuses[load_form]);
  if (faults & 3) s.fw.fail("AllocatePages", 1, allocation_statuses[faults & 3]);
  if (faults & 4) s.fw.fail_always("AllocatePool", EFI_OUT_OF_RESOURCES);
  if (faults & 8) s.fw.fail("InstallConfigurationTable", 1, EFI_DEVICE_ERROR);
  EFI_BOOT_SERVICES *bs = s.fw.boot_services();
  seen.locate_device_path = bs->LocateDevicePath;
  bs->LocateDevicePath = answered_locate_device_path;

  s.fw.clear_calls();
  s.fw.clear_console();
  zimg::initrd_location *out = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *image = (setup & 4) ? nullptr : s.fw.loaded_image();
  const EFI_STATUS status = zimg::efi_acquire_initrd(image, preferred_ceiling, hard_ceiling, &out);

  fuzz::expect_no_misuse(s.fw);
  if (volume->open_handles() != 0) fuzz::fail("a file was left open");
  if (!volume->misuse.empty()) fuzz::fail("the volume saw misuse: " + volume->misuse.front());
  if (zimg::initrd_disabled) {
    if (status != EFI_SUCCESS || !s.fw.calls().empty())
      fuzz::fail("\"noinitrd\" still called the firmware");
    return 0;
  }

  auto *record =
      static_cast<zimg::initrd_location *>(s.fw.table(zimg::ZAVRO_EFI_INITRD_MEDIA_GUID));
  const std::string console = s.fw.console_utf8();
  if (status != EFI_SUCCESS) {
    if (record != nullptr) fuzz::fail("a failed RAM disk was published");
    if (console.find("ERROR: Failed to load initrd: 0x") == std::string::npos)
      fuzz::fail("a failed RAM disk was not reported");
    fuzz::expect_held_only(s.fw, {});
    return 0;
  }
  if (record == nullptr) {
    if (out != nullptr) fuzz::fail("a record was handed out but not published");
    fuzz::expect_held_only(s.fw, {});
    return 0;
  }
  if (out != record) fuzz::fail("the record handed out is not the one published");

  const std::vector<simfw::allocation> held = s.fw.outstanding();
  std::vector<uint64_t> kept = {reinterpret_cast<uint64_t>(record)};
  bool record_block = false;
  for (const auto &a : held)
    record_block = record_block || (a.pool && a.address == kept[0] && a.size == sizeof *record &&
                                    a.type == EfiLoaderData);
  if (!record_block) fuzz::fail("the record is not a loader-data pool block of its size");
  const uint64_t base = record->base, length = record->size;
  const simfw::allocation *pages = pages_holding(held, base, length == 0 ? 1 : length);
  if (length != 0 && pages == nullptr) fuzz::fail("the RAM disk lies outside the pages held");
  if (pages != nullptr) {
    kept.push_back(pages->address);
    if (pages->type != EfiLoaderData) fuzz::fail("the RAM disk's pages are not loader data");
    if (base % 0x10000 != 0) fuzz::fail("the RAM disk is not 64 KiB aligned");
    if (pages->address + (pages->size - 1) > hard_ceiling)
      fuzz::fail("the RAM disk's pages reach above the hard ceiling");
  }
  fuzz::expect_held_only(s.fw, kept);

  const auto *bytes = reinterpret_cast<const uint8_t *>(base);
  const bool from_device =
      console.find("Loaded initrd from ZAVRO_EFI_INITRD_MEDIA_GUID device path") !=
      std::string::npos;
  if (from_device) {
    // The device that took the load (the probe alone is not one).
    const simfw::load_file2_sim *loaded = nullptr;
    for (const auto &d : devices)
      if (d->calls.size() >= 2) loaded = d.get();
    if (loaded != nullptr) {
      const uint64_t written = std::min<uint64_t>(
          loaded->delivered_size.value_or(loaded->data.size()), loaded->data.size());
      const uint64_t compared = std::min(written, length);
      if (compared != 0 && std::memcmp(bytes, loaded->data.data(), compared) != 0)
        fuzz::fail("the RAM disk does not hold what the device delivered");
    }
  } else {
    std::vector<uint8_t> both = file_a;
    both.insert(both.end(), file_b.begin(), file_b.end());
    if (length != both.size() || std::memcmp(bytes, both.data(), length) != 0)
      fuzz::fail("the RAM disk does not hold the \"initrd=\" files");
    // Once the device was found only a page allocation it could not get
    // lets the files count.
    bool loaded = false;
    for (const auto &d : devices) loaded = loaded || !d->calls.empty();
    if (loaded && allocation_statuses[faults & 3] != EFI_NOT_FOUND)
      fuzz::fail("the \"initrd=\" files were loaded although the device was found");
  }
  if (tpm) {
    if (length == 0 ? !tpm->events.empty()
                    : tpm->events.size() != 1 ||
                          tpm->events[0].data != std::vector<uint8_t>(bytes, bytes + length))
      fuzz::fail("the RAM disk was not measured as a whole");
  }
  return 0;
}
