// The simulated firmware: the tables it builds, the call log and fault
// injection, and the text and device-path helpers. Its services, which follow
// the UEFI specification's rules for arguments and statuses where the system
// could depend on them, are grouped as UEFI groups them: simfw_memory.cpp,
// simfw_boot.cpp, simfw_runtime.cpp and simfw_console.cpp.
#include "simulated_firmware/simfw_internal.h"

namespace simfw {

// Builds a complete set of UEFI tables in host memory and gives tests the controls to script and
// inspect them. The constructor checks the configuration, lays out the memory map, maps the arena,
// then wires handles, protocols and service tables together, and only then publishes itself in
// `live`. Service functions get no context argument, so simulations reach the firmware through
// current(), which limits a process to one instance at a time. Most other members are thin access
// to the shared impl; the free functions at the end convert text and build device path bytes.
firmware *live = nullptr;

// ---------------- firmware ----------------

firmware::firmware() : firmware(config{}) {}

firmware::firmware(const config &cfg_in) : impl_(std::make_unique<impl>()) {
  using namespace services;
  impl &f = *impl_;
  f.cfg = cfg_in;
  if (f.cfg.arena_size == 0 || f.cfg.arena_size % (64 * 1024) != 0)
    throw std::invalid_argument("simfw: arena_size must be a non-zero multiple of 64 KiB");
  // Any stride from the structure's size up: one that is not a multiple of 8
  // shows walks that read descriptors through misaligned pointers.
  if (f.cfg.descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR))
    throw std::invalid_argument("simfw: descriptor_size must be at least 40");
  // Checked before the arena is mapped, since the arena has one fixed address and two instances
  // would compete for it.
  if (live != nullptr) throw std::logic_error("simfw: only one firmware may exist at a time");

  // The memory map.
  uint64_t image_base = 0, image_size = 0;
  // With a 1 MiB arena the default map is 64 KiB of runtime code, 64 KiB of boot services data, a
  // 256 KiB image and the remaining 640 KiB free.
  if (f.cfg.regions.empty()) {
    constexpr uint64_t k64 = 64 * 1024;
    if (f.cfg.arena_size < (1u << 20))
      throw std::invalid_argument("simfw: the default map needs an arena of 1 MiB or more");
    image_size = 256 * 1024;
    image_base = arena_base + 2 * k64;
    f.cfg.regions = {
        {EfiRuntimeServicesCode, arena_base, k64 / page, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
        {EfiBootServicesData, arena_base + k64, k64 / page, EFI_MEMORY_WB},
        {EfiLoaderCode, image_base, image_size / page, EFI_MEMORY_WB},
        {EfiConventionalMemory, image_base + image_size,
         (f.cfg.arena_size - 2 * k64 - image_size) / page, EFI_MEMORY_WB},
    };
  }
  for (size_t i = 0; i < f.cfg.regions.size(); ++i) {
    const region &r = f.cfg.regions[i];
    // The last condition catches a region whose end wraps past the top of the 64-bit address
    // space.
    if (r.start % page != 0 || r.pages == 0 || r.start + r.pages * page < r.start)
      throw std::invalid_argument("simfw: region " + std::to_string(i) + " is malformed");
    block b{r.type, r.pages, r.attribute,
            r.type == EfiConventionalMemory ? origin::free : origin::firmware, i};
    // The map is keyed by start address, so regions may be given in any order; a second region
    // with the same start fails to insert.
    if (!f.memory.emplace(r.start, b).second)
      throw std::invalid_argument("simfw: regions overlap");
  }
  // Entries are sorted by start, so comparing neighbours finds every remaining overlap. Gaps are
  // allowed. The map has at least one entry here, which keeps std::next(begin()) valid.
  for (auto it = f.memory.begin(); std::next(it) != f.memory.end(); ++it)
    if (it->first + it->second.pages * page > std::next(it)->first)
      throw std::invalid_argument("simfw: regions overlap");
  // The arena must sit at exactly arena_base, because addresses in the memory map are used
  // directly as host pointers. MAP_FIXED_NOREPLACE makes the call fail instead of replacing a
  // mapping already there.
  void *arena = mmap(reinterpret_cast<void *>(arena_base), f.cfg.arena_size,
                     PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (arena != MAP_FAILED && arena != reinterpret_cast<void *>(arena_base)) {
    munmap(arena, f.cfg.arena_size);  // a kernel that ignores MAP_FIXED_NOREPLACE
    arena = MAP_FAILED;
    // mmap itself succeeded on this path, so errno is set by hand for the message below.
    errno = EEXIST;
  }
  if (arena == MAP_FAILED)
    throw std::runtime_error(std::string("simfw: cannot map the arena: ") + std::strerror(errno));
  f.arena = arena;

  // image_size is still 0 only when the test supplied its own regions.
  if (image_size == 0) {
    // A map given by the test: the image lives in host memory outside it.
    image_size = 64 * 1024;
    f.image_buffer = std::calloc(1, image_size);
    image_base = reinterpret_cast<uint64_t>(f.image_buffer);
  }

  // Handles and protocols.
  f.image = f.make_handle();
  f.device = f.make_handle();
  f.console = f.make_handle();

  f.events.push_back(std::make_unique<event_rec>());
  // The raw pointer outlives growth of the vector, because the vector holds unique_ptrs and the
  // event itself does not move. It must be set before con_in copies it below.
  f.wait_for_key = f.events.back().get();
  f.wait_for_key->type = EVT_NOTIFY_WAIT;
  f.wait_for_key->firmware_owned = true;

  f.con_in = {con_in_reset, read_key_stroke, f.wait_for_key};
  // One text mode, selected, with the cursor visible at column 0, row 0.
  f.con_mode = {1, 0, 0x07, 0, 0, 1};
  f.con_out = {con_out_reset, output_string, test_string,        query_mode,   set_mode,
               set_attribute, clear_screen,  set_cursor_position, enable_cursor, &f.con_mode};
  f.install(f.console, simple_text_input_protocol_guid, &f.con_in);
  f.install(f.console, simple_text_output_protocol_guid, &f.con_out);

  f.li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  f.li.ParentHandle = nullptr;
  f.li.SystemTable = &f.st;
  f.li.DeviceHandle = f.device;
  f.li.ImageBase = reinterpret_cast<void *>(image_base);
  f.li.ImageSize = image_size;
  f.li.ImageCodeType = EfiLoaderCode;
  f.li.ImageDataType = EfiLoaderData;
  f.li.Unload = loaded_image_unload;
  f.install(f.image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &f.li);

  // Boot services.
  EFI_BOOT_SERVICES &bs = f.bs;
  // The revision packs the major number above the minor: (2 << 16) | 100 is 0x20064, UEFI 2.10.
  bs.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, (2u << 16) | 100u, sizeof(EFI_BOOT_SERVICES), 0, 0};
  bs.RaiseTPL = raise_tpl;
  bs.RestoreTPL = restore_tpl;
  bs.AllocatePages = allocate_pages;
  bs.FreePages = free_pages;
  bs.GetMemoryMap = get_memory_map;
  bs.AllocatePool = bs_allocate_pool;
  bs.FreePool = free_pool;
  bs.CreateEvent = create_event;
  bs.SetTimer = set_timer;
  bs.WaitForEvent = wait_for_event;
  bs.SignalEvent = signal_event;
  bs.CloseEvent = close_event;
  bs.CheckEvent = check_event;
  bs.InstallProtocolInterface = install_protocol_interface;
  bs.ReinstallProtocolInterface = reinstall_protocol_interface;
  bs.UninstallProtocolInterface = uninstall_protocol_interface;
  bs.HandleProtocol = handle_protocol;
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = register_protocol_notify;
  bs.LocateHandle = locate_handle;
  bs.LocateDevicePath = locate_device_path;
  bs.InstallConfigurationTable = install_configuration_table;
  bs.LoadImage = load_image;
  bs.StartImage = start_image;
  bs.Exit = exit_image;
  bs.UnloadImage = unload_image;
  bs.ExitBootServices = exit_boot_services;
  bs.GetNextMonotonicCount = get_next_monotonic_count;
  bs.Stall = stall;
  bs.SetWatchdogTimer = set_watchdog_timer;
  bs.ConnectController = connect_controller;
  bs.DisconnectController = disconnect_controller;
  bs.OpenProtocol = open_protocol;
  bs.CloseProtocol = close_protocol;
  bs.OpenProtocolInformation = open_protocol_information;
  bs.ProtocolsPerHandle = protocols_per_handle;
  bs.LocateHandleBuffer = locate_handle_buffer;
  bs.LocateProtocol = locate_protocol;
  // These two variadic members have no simulation and stay null, so code under test has to install
  // and remove interfaces one at a time.
  bs.InstallMultipleProtocolInterfaces = nullptr;
  bs.UninstallMultipleProtocolInterfaces = nullptr;
  bs.CalculateCrc32 = calculate_crc32;
  bs.CopyMem = copy_mem;
  bs.SetMem = set_mem;
  bs.CreateEventEx = create_event_ex;
  // Comes after the last member is assigned; put any new member above this call.
  seal(bs);

  // Runtime services.
  EFI_RUNTIME_SERVICES &rs = f.rs;
  rs.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, (2u << 16) | 100u, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  rs.GetTime = get_time;
  rs.SetTime = set_time;
  rs.GetWakeupTime = get_wakeup_time;
  rs.SetWakeupTime = set_wakeup_time;
  rs.SetVirtualAddressMap = set_virtual_address_map;
  rs.ConvertPointer = convert_pointer;
  rs.GetVariable = get_variable;
  rs.GetNextVariableName = get_next_variable_name;
  rs.SetVariable = rt_set_variable;
  rs.GetNextHighMonotonicCount = get_next_high_monotonic_count;
  rs.ResetSystem = reset_system;
  rs.UpdateCapsule = update_capsule;
  rs.QueryCapsuleCapabilities = query_capsule_capabilities;
  rs.QueryVariableInfo = query_variable_info;
  seal(rs);

  // System table.
  EFI_SYSTEM_TABLE &st = f.st;
  st.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, (2u << 16) | 100u, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  st.FirmwareVendor = f.vendor.data();
  st.FirmwareRevision = 0x10000;
  st.ConsoleInHandle = f.console;
  st.ConIn = &f.con_in;
  st.ConsoleOutHandle = f.console;
  st.ConOut = &f.con_out;
  st.StandardErrorHandle = f.console;
  // Standard error shares the output protocol instance, so text sent to either one arrives at the
  // same place.
  st.StdErr = &f.con_out;
  st.RuntimeServices = &f.rs;
  st.BootServices = &f.bs;
  f.reseal();

  // Set last, so a constructor that throws leaves no pointer to a half-built firmware behind.
  live = this;
}

firmware::~firmware() {
  impl &f = *impl_;
  // Frees the pool blocks that the code under test never gave back. Objects passed to keep() go
  // later, together with impl_, when `live` is already null, so their destructors must not call
  // current().
  for (auto &[p, b] : f.pool) std::free(p);
  std::free(f.load_options);
  std::free(f.image_buffer);
  if (f.arena != nullptr) munmap(f.arena, f.cfg.arena_size);
  if (live == this) live = nullptr;
}

// Callers use the reference unchecked, so a call with no firmware alive ends the process with a
// message instead of returning.
firmware &current() {
  if (live == nullptr) {
    std::fprintf(stderr, "simfw: no firmware is alive\n");
    std::abort();
  }
  return *live;
}

EFI_SYSTEM_TABLE *firmware::system_table() { return &impl_->st; }

EFI_BOOT_SERVICES *firmware::boot_services() { return &impl_->bs; }

EFI_RUNTIME_SERVICES *firmware::runtime_services() { return &impl_->rs; }

EFI_HANDLE firmware::image_handle() { return impl_->image; }

EFI_LOADED_IMAGE_PROTOCOL *firmware::loaded_image() { return &impl_->li; }

EFI_HANDLE firmware::device_handle() { return impl_->device; }

EFI_HANDLE firmware::console_handle() { return impl_->console; }

// Stores the text as UTF-16 units without adding a NUL: u"ab" becomes 4 bytes and LoadOptionsSize
// 4.
void firmware::set_load_options(std::u16string_view text) {
  std::vector<uint8_t> bytes(text.size() * 2);
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
  set_load_options_bytes(std::move(bytes));
}

// Frees the previous buffer, so a LoadOptions pointer read earlier is dangling after this call.
void firmware::set_load_options_bytes(std::vector<uint8_t> bytes) {
  impl &f = *impl_;
  std::free(f.load_options);
  // Exactly the bytes given, so that reading past LoadOptionsSize trips ASan.
  f.load_options = std::malloc(bytes.size());
  if (!bytes.empty()) std::memcpy(f.load_options, bytes.data(), bytes.size());
  f.li.LoadOptions = f.load_options;
  f.li.LoadOptionsSize = static_cast<uint32_t>(bytes.size());
}

// Allows a null pointer together with a non-zero size, a combination the other setters do not
// produce.
void firmware::set_load_options_null(uint32_t size) {
  impl &f = *impl_;
  std::free(f.load_options);
  f.load_options = nullptr;
  f.li.LoadOptions = nullptr;
  f.li.LoadOptionsSize = size;
}

void firmware::set_file_path(std::vector<uint8_t> path) {
  impl &f = *impl_;
  f.file_path = std::move(path);
  // FilePath points into the stored vector and stays valid until the next call replaces it; an
  // empty path becomes null.
  f.li.FilePath = f.file_path.empty()
                      ? nullptr
                      : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(f.file_path.data());
}

const std::vector<std::string> &firmware::calls() const { return impl_->calls; }

std::vector<std::string> firmware::calls_of(std::string_view service) const {
  std::vector<std::string> out;
  // A name ending in a dot selects a whole group: "File." matches "File.Open" and "File.Read",
  // while "File.Read" matches only itself.
  bool prefix = !service.empty() && service.back() == '.';
  for (auto &c : impl_->calls)
    if (prefix ? std::string_view(c).starts_with(service) : c == service) out.push_back(c);
  return out;
}

size_t firmware::call_count(std::string_view service) const { return calls_of(service).size(); }

void firmware::clear_calls() { impl_->calls.clear(); }

void firmware::fail(std::string service, int nth, EFI_STATUS status) {
  if (nth < 1) throw std::invalid_argument("simfw: fail() counts calls from 1");
  impl &f = *impl_;
  // `nth` counts from now, not from the start: after 3 calls, fail(service, 2, ...) hits the
  // fifth. The number is read before `service` is moved from on the next line.
  uint64_t done = f.call_numbers[service];
  f.faults[std::move(service)].push_back({done + static_cast<uint64_t>(nth), status});
}

void firmware::fail_always(std::string service, EFI_STATUS status) {
  // A second call for the same service replaces the status.
  impl_->always[std::move(service)] = status;
}

void firmware::clear_faults() {
  // Call numbers are kept, so a later fail() still counts from the calls already made.
  impl_->faults.clear();
  impl_->always.clear();
}

// The way in for protocol simulations. They test whether the optional holds a value, not the value
// itself, so a held EFI_SUCCESS also ends the call early.
std::optional<EFI_STATUS> firmware::enter(std::string_view service) {
  return impl_->enter(service, service_kind::other);
}

const std::vector<std::string> &firmware::errors() const { return impl_->errors; }

void firmware::clear_errors() { impl_->errors.clear(); }

const std::vector<std::string> &firmware::calls_after_first_exit() const {
  return impl_->after_first_exit;
}

// A shared_ptr<void> keeps the deleter of the original type, so the right destructor runs when the
// firmware goes.
void firmware::keep(std::shared_ptr<void> object) { impl_->kept.push_back(std::move(object)); }

// ---------------- Text helpers ----------------

std::string to_utf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra ++i skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // U+20AC takes this branch and becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  // Reads bytes as unsigned; where char is signed, bytes from 0x80 up would otherwise turn
  // negative and fail the mask tests.
  auto at = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  for (size_t i = 0; i < text.size();) {
    uint8_t b = at(i);
    uint32_t c;
    size_t n;
    if (b < 0x80) {
      c = b, n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, n = 4;
    } else {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    // A sequence cut off by the end of the text gives one U+FFFD for all its bytes and ends the
    // conversion.
    if (i + n > text.size()) {
      out += u'\uFFFD';
      break;
    }
    bool ok = true;
    for (size_t k = 1; k < n; ++k) {
      if ((at(i + k) & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (at(i + k) & 0x3F);
    }
    // After a bad sequence only the lead byte is skipped, so the bytes behind it are decoded
    // afresh: E2 41 42 gives U+FFFD, 'A', 'B'.
    i += ok ? n : 1;
    if (!ok) {
      out += u'\uFFFD';
    } else if (c >= 0x10000) {
      // The reverse of the join in to_utf8: 0x1F600 leaves 0xF600, which splits into D83D and
      // DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::vector<uint8_t> device_path_node(uint8_t type, uint8_t subtype,
                                      const std::vector<uint8_t> &payload) {
  // The length counts the 4-byte header and is stored low byte first: a 16-byte payload gives 20,
  // stored as 14 00. The 16-bit field limits a payload to 65531 bytes.
  size_t len = 4 + payload.size();
  if (len > 0xFFFF) throw std::invalid_argument("simfw: device path node too long");
  // Sized first and filled, for the reason given in smbios_record.
  std::vector<uint8_t> out(len);
  out[0] = type;
  out[1] = subtype;
  out[2] = static_cast<uint8_t>(len);
  out[3] = static_cast<uint8_t>(len >> 8);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

std::vector<uint8_t> device_path_end() {
  // Header only, so its length is 4. Append it after the last node, since path walks stop here.
  return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
}

}  // namespace simfw
