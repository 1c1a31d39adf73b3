// A simulated UEFI firmware for host unit tests: a system table with boot
// services, runtime services and console protocols over a host memory arena.
// Host only: it may use the full C++ library. One firmware exists at a time;
// its services find it through simfw::current().
//
// A test sets one up in a few lines:
//
//   simfw::firmware fw;                       // default memory map, console, image
//   zimg::stub_system_table = fw.system_table();
//   fw.set_load_options(u"nokaslr quiet");
//   fw.fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES);   // 2nd call from now fails
//   ... run the code under test ...
//   EXPECT_EQ(fw.console_utf8(), "EFI stub: ...");
//   EXPECT_TRUE(fw.outstanding().empty());
//   EXPECT_TRUE(fw.errors().empty());         // no misuse seen by the firmware
//
// Adding a protocol (RNG, Graphics Output, LoadFile2, ...):
//   1. Its table goes in include/efi/<name>.h, member for member, with static_asserts.
//   2. Its simulation is a struct that begins with the protocol table (so the
//      interface pointer is the struct's address) and holds the scripted state.
//      Put it next to the tests that need it, or in simulated_firmware/<name>.cpp
//      (every .cpp in this folder is part of the library).
//   3. Every member is a static EFIAPI function that starts with
//        if (auto s = simfw::current().enter("Rng.GetRNG")) return *s;
//      ("Protocol.Member" names) so that calls are logged, faults injected with
//      fail("Rng.GetRNG", 1, EFI_DEVICE_ERROR) and calls after ExitBootServices
//      reported in errors(). Recover the struct from the `self` argument.
//   4. Install it:  EFI_HANDLE h = fw.new_handle();
//                   fw.install_protocol(h, EFI_RNG_PROTOCOL_GUID, &sim->table);
//      fw.keep(sim) hands a shared_ptr to the firmware when the simulation must
//      live as long as the firmware. Buffers the protocol returns to the caller
//      as pool memory come from fw.allocate_pool() so that leaks are accounted.
//      A device path for the handle: fw.set_device_path(h, bytes).
//
// Service names in calls(): the member names of the UEFI tables
// ("AllocatePages", "GetVariable", ...); console members by their names
// ("OutputString", "ReadKeyStroke", "SetAttribute", ...) except the two Resets,
// "ConIn.Reset" and "ConOut.Reset"; "LoadedImage.Unload".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "efi/loaded_image.h"
#include "efi/system_table.h"

namespace simfw {

struct region {
  EFI_MEMORY_TYPE type;
  uint64_t start;   // physical (= host) address, 4 KiB aligned
  uint64_t pages;
  uint64_t attribute;
};

struct allocation {
  uint64_t address;
  uint64_t size;  // bytes (pages * 4096 for page allocations)
  EFI_MEMORY_TYPE type;
  bool pool;
};

struct config {
  // The memory map the firmware starts with. Regions inside the arena are
  // backed by host memory; regions outside it can be allocated but must not be
  // touched. Empty: the default map (see firmware()).
  std::vector<region> regions;
  // Bytes of backed host memory, mapped at arena_base.
  uint64_t arena_size = 512ull << 20;
  // Descriptor stride GetMemoryMap reports: larger than the 40-byte structure
  // so that a walk that uses sizeof instead of the stride goes wrong.
  uint64_t descriptor_size = 48;
};

// The arena is mapped at a fixed host address below 2^48, so addresses look
// like physical ones and stay inside the ceilings the system applies. It must
// lie in AddressSanitizer's high application memory (from 0x10007fff8000 on
// x86-64): 16 TiB would fall into its shadow.
inline constexpr uint64_t arena_base = 0x200000000000ull;  // 32 TiB

// GUIDs of the protocols the firmware itself installs.
inline constexpr EFI_GUID device_path_protocol_guid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID simple_text_input_protocol_guid = {
    0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID simple_text_output_protocol_guid = {
    0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

class firmware {
 public:
  // Default map (all EFI_MEMORY_WB): at arena_base 64 KiB of
  // EfiRuntimeServicesCode (also EFI_MEMORY_RUNTIME), 64 KiB of
  // EfiBootServicesData, 256 KiB of EfiLoaderCode holding the image
  // (ImageBase), then the rest of the arena as EfiConventionalMemory. With a
  // map of its own the image lives in host memory outside the map.
  // Free memory merges back only within the region it came from; allocated
  // pages never merge, so every allocation shows as its own descriptor(s).
  firmware();
  explicit firmware(const config &cfg);
  ~firmware();
  firmware(const firmware &) = delete;
  firmware &operator=(const firmware &) = delete;

  EFI_SYSTEM_TABLE *system_table();
  EFI_BOOT_SERVICES *boot_services();        // the table, even after ExitBootServices
  EFI_RUNTIME_SERVICES *runtime_services();
  EFI_HANDLE image_handle();                  // carries the Loaded Image protocol
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image();
  EFI_HANDLE device_handle();                 // the image's DeviceHandle (no protocols yet)
  EFI_HANDLE console_handle();                // ConsoleIn/ConsoleOut/StandardError handle

  // Load options as UTF-16 text (no terminator added) or as raw bytes.
  void set_load_options(std::u16string_view text);
  void set_load_options_bytes(std::vector<uint8_t> bytes);
  void set_load_options_null(uint32_t size);  // LoadOptions null, LoadOptionsSize as given
  // The image's FilePath (device path bytes, end node included; empty: null).
  void set_file_path(std::vector<uint8_t> path);

  // ---- Memory ----
  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;
  uint64_t map_key() const;                 // changes with every change to the map
  // Hostile answers of GetMemoryMap, for the checks of its callers:
  // the nth call from now (size probes included; calls failed by fail() do
  // not count) reports sizes[n-1] as its stride (below 40 cuts the
  // descriptors short); later calls the config's.
  void script_descriptor_sizes(std::vector<uint64_t> sizes);
  // Successful calls report this many bytes more than they wrote, from the
  // nth successful call from now on (size probes do not count).
  void overstate_map_size(uint64_t extra_bytes, int from_nth = 1);
  // Every call from now reports the map as `edit` leaves it (descriptors may
  // be changed, added or removed; the firmware's own memory is not).
  void edit_reported_map(std::function<void(std::vector<EFI_MEMORY_DESCRIPTOR> &)> edit);
  std::vector<allocation> outstanding() const;  // what the code under test still holds
  std::vector<allocation> outstanding(EFI_MEMORY_TYPE type) const;
  // Makes `pages` pages at `address` look allocated by someone else (not accounted).
  void reserve(uint64_t address, uint64_t pages, EFI_MEMORY_TYPE type);
  // Pool for protocol simulations that hand pool blocks to the caller
  // (accounted like AllocatePool, no call logged).
  EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, uint64_t size, void **buffer);

  // ---- Calls and faults ----
  // Services are named as in the UEFI tables ("AllocatePages", "OutputString",
  // "GetVariable", ...); protocol members added later use "Protocol.Member".
  const std::vector<std::string> &calls() const;
  // The entries of calls() equal to `service`; with a trailing '.' ("Rng."),
  // those that start with it.
  std::vector<std::string> calls_of(std::string_view service) const;
  size_t call_count(std::string_view service) const;
  void clear_calls();
  // The nth call (1 = the next one) of `service` from now returns `status`
  // without doing anything.
  void fail(std::string service, int nth, EFI_STATUS status);
  // Every call of `service` from now returns `status`.
  void fail_always(std::string service, EFI_STATUS status);
  void clear_faults();
  // For services that need to run a fault check themselves (protocols added by
  // later work): records the call and returns the injected status, if any.
  std::optional<EFI_STATUS> enter(std::string_view service);
  // Misuse the firmware saw: FreePool of an unknown pointer, a boot service or
  // console call after ExitBootServices, a wait that could never end, ...
  // Misuse includes every boot service other than GetMemoryMap,
  // ExitBootServices, AllocatePages, FreePages, AllocatePool and FreePool
  // called after a first ExitBootServices call, failed or not (console and
  // protocol members are not boot services).
  const std::vector<std::string> &errors() const;
  void clear_errors();
  // Just those boot-service calls, in order (clear_errors leaves them).
  const std::vector<std::string> &calls_after_first_exit() const;
  // Keeps a protocol simulation alive as long as the firmware.
  void keep(std::shared_ptr<void> object);

  // ---- Configuration tables ----
  void *table(const EFI_GUID &guid) const;  // null when absent
  void install_table(const EFI_GUID &guid, void *table);
  // From now on the system table counts `count` configuration tables behind
  // a null ConfigurationTable, whatever is installed (table() still finds
  // what was installed).
  void null_configuration_table(uint64_t count);

  // ---- Protocol database ----
  EFI_HANDLE new_handle();
  void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  void uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &guid);
  std::vector<EFI_HANDLE> handles_with(const EFI_GUID &guid) const;
  // The nth LocateHandleBuffer call from now (1 = the next one; calls failed
  // by fail() count) answers success with `count` and a null buffer, or,
  // `with_buffer` set, with a pool buffer of the handles it found (accounted;
  // one null handle when it found none) and `count` cut to that buffer.
  void script_handle_buffer(int nth, uint64_t count, bool with_buffer);
  // Installs (or replaces) the Device Path protocol of `handle` with a copy of
  // `path` (nodes up to and including the end node), for LocateDevicePath.
  void set_device_path(EFI_HANDLE handle, std::vector<uint8_t> path);

  // ---- Console ----
  std::u16string console_utf16() const;       // everything OutputString received
  std::string console_utf8() const;           // the same, converted
  const std::vector<std::u16string> &output_calls() const;  // one entry per OutputString
  void clear_console();
  void push_key(EFI_INPUT_KEY key);           // for ReadKeyStroke, in order
  // A key that arrives `microseconds` after now on the simulated clock; a
  // WaitForEvent on WaitForKey advances the clock to it (or to a timer first).
  void push_key_after(EFI_INPUT_KEY key, uint64_t microseconds);
  // ConIn.Reset keeps scripted keys: they stand for keys pressed after it.

  // ---- Time and events ----
  // Timers (relative, periodic, cancel) run on the simulated clock; WaitForEvent
  // jumps the clock to the first timer or scripted key that can end the wait
  // (a wait nothing can end returns EFI_DEVICE_ERROR and is listed in errors()).
  // Notification functions are never called.
  uint64_t elapsed_microseconds() const;      // advanced by Stall and by timers waited on
  size_t open_events() const;                 // events created by the caller, not yet closed

  // ---- Variables ----
  void set_variable(std::u16string name, const EFI_GUID &vendor, uint32_t attributes,
                    std::vector<uint8_t> data);
  std::optional<std::vector<uint8_t>> variable(std::u16string_view name,
                                               const EFI_GUID &vendor) const;
  std::optional<uint32_t> variable_attributes(std::u16string_view name,
                                              const EFI_GUID &vendor) const;

  // ---- Exit and virtual map ----
  bool boot_services_exited() const;
  // The next `times` ExitBootServices calls each first allocate a page behind
  // the caller's back (not accounted), so the key they are given is stale.
  void stale_key_on_exit(int times);
  // SetVirtualAddressMap's arguments, once it has been called.
  struct virtual_map_call {
    uint64_t map_size, descriptor_size;
    uint32_t descriptor_version;
    std::vector<uint8_t> map;
  };
  const std::optional<virtual_map_call> &virtual_map() const;

  struct impl;
  impl &state() { return *impl_; }

 private:
  std::unique_ptr<impl> impl_;
};

// The firmware whose tables are live (the one most recently constructed).
firmware &current();

// UTF-16 helpers for tests.
std::string to_utf8(std::u16string_view text);
std::u16string to_utf16(std::string_view text);

// Device path helpers: one node (header + payload), and the end node.
std::vector<uint8_t> device_path_node(uint8_t type, uint8_t subtype,
                                      const std::vector<uint8_t> &payload);
std::vector<uint8_t> device_path_end();

}  // namespace simfw
