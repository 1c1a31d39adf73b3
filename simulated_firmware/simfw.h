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
// like physical ones and stay inside the ceilings the system applies.
inline constexpr uint64_t arena_base = 0x100000000000ull;  // 16 TiB

class firmware {
 public:
  // Default map: the whole arena as EfiConventionalMemory (EFI_MEMORY_WB),
  // with a small EfiBootServicesData region and a runtime-code region at its
  // start.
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

  // Load options as UTF-16 text (no terminator added) or as raw bytes.
  void set_load_options(std::u16string_view text);
  void set_load_options_bytes(std::vector<uint8_t> bytes);
  void set_load_options_null(uint32_t size);  // LoadOptions null, LoadOptionsSize as given

  // ---- Memory ----
  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;
  uint64_t map_key() const;                 // changes with every change to the map
  std::vector<allocation> outstanding() const;  // what the code under test still holds
  std::vector<allocation> outstanding(EFI_MEMORY_TYPE type) const;
  // Makes `pages` pages at `address` look allocated by someone else (not accounted).
  void reserve(uint64_t address, uint64_t pages, EFI_MEMORY_TYPE type);

  // ---- Calls and faults ----
  // Services are named as in the UEFI tables ("AllocatePages", "OutputString",
  // "GetVariable", ...); protocol members added later use "Protocol.Member".
  const std::vector<std::string> &calls() const;
  std::vector<std::string> calls_of(std::string_view service) const;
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

  // ---- Configuration tables ----
  void *table(const EFI_GUID &guid) const;  // null when absent
  void install_table(const EFI_GUID &guid, void *table);

  // ---- Protocol database ----
  EFI_HANDLE new_handle();
  void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  void uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &guid);
  std::vector<EFI_HANDLE> handles_with(const EFI_GUID &guid) const;

  // ---- Console ----
  std::u16string console_utf16() const;       // everything OutputString received
  std::string console_utf8() const;           // the same, converted
  const std::vector<std::u16string> &output_calls() const;  // one entry per OutputString
  void clear_console();
  void push_key(EFI_INPUT_KEY key);           // for ReadKeyStroke, in order

  // ---- Time ----
  uint64_t elapsed_microseconds() const;      // advanced by Stall and by timers waited on

  // ---- Variables ----
  void set_variable(std::u16string name, const EFI_GUID &vendor, uint32_t attributes,
                    std::vector<uint8_t> data);
  std::optional<std::vector<uint8_t>> variable(std::u16string_view name,
                                               const EFI_GUID &vendor) const;

  // ---- Exit and virtual map ----
  bool boot_services_exited() const;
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

}  // namespace simfw
