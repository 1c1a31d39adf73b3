// The simulated firmware's state and the helpers that its service groups
// share: memory (simfw_memory.cpp), boot services (simfw_boot.cpp), runtime
// services and variables (simfw_runtime.cpp) and console (simfw_console.cpp);
// simfw.cpp builds the tables and holds the call log and fault injection.
// Internal to the simulated firmware: tests include simfw.h.
#pragma once

#include "simulated_firmware/simfw.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace simfw {

// The firmware whose tables are live; its services find their state here.
extern firmware *live;

// The page arithmetic below masks with page - 1, which needs a power of two.
constexpr uint64_t page = EFI_PAGE_SIZE;
// The first key is this value and not 0, so a caller's zeroed key variable does not match it.
constexpr uint64_t map_key_origin = 0x5000;
constexpr uint8_t descriptor_fill = 0xA5;  // bytes of the stride past the 40-byte record
constexpr uint8_t pool_fill = 0xAF;        // fresh pool is not zeroed on real firmware either
constexpr uint64_t handle_magic = 0x454c444e4148u;  // "HANDLE"
constexpr uint64_t event_magic = 0x544e455645u;     // "EVENT"

inline std::string hex(uint64_t v) {
  // Large enough for the longest result: "0x", 16 digits and the terminator take 19 bytes.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The standard reflected CRC-32 that UEFI table headers use, computed a byte at a time through a
// lookup table built on the first call. For the text "123456789" it gives 0xCBF43926.
inline uint32_t crc32(const void *data, size_t size) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Works out the effect of one byte by shifting out its 8 bits, lowest first, and folding in
      // the polynomial for each 1 bit.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  uint32_t c = 0xFFFFFFFFu;
  auto p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < size; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  // Undoes the all-ones start value, so empty input gives 0.
  return c ^ 0xFFFFFFFFu;
}

template <class T>
void seal(T &table) {
  // The CRC field lies inside the bytes being hashed and counts as zero by definition; an old
  // value left here would change the result.
  table.Hdr.CRC32 = 0;
  // HeaderSize decides how many bytes are covered, so it must be set before sealing. Any later
  // change to the table needs another seal.
  table.Hdr.CRC32 = crc32(&table, table.Hdr.HeaderSize);
}

// Types a caller may allocate: not conventional/persistent/unaccepted memory and
// not in the reserved gap below the OEM range.
inline bool allocatable_type(EFI_MEMORY_TYPE t) {
  // Compared as a plain integer, because OEM and OS loader types lie outside the named
  // enumerators.
  uint32_t v = t;
  if (v == EfiConventionalMemory || v == EfiPersistentMemory || v == EfiUnacceptedMemoryType)
    return false;
  // So 0x6FFFFFFF is refused and 0x70000000 is accepted.
  return v < EfiMaxMemoryType || v >= 0x70000000u;
}

// Counts 16-bit units, not characters: a surrogate pair counts as 2. The pointer must not be null;
// output_string checks that first.
inline size_t utf16_length(const CHAR16 *s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Bytes of a device path instance up to and including its end node; 0 when a
// node is malformed (shorter than its header).
inline size_t device_path_size(const EFI_DEVICE_PATH_PROTOCOL *path) {
  auto p = reinterpret_cast<const uint8_t *>(path);
  size_t off = 0;
  for (;;) {
    // The length is little-endian and read bytewise, since a node may start at an odd address.
    uint16_t len = static_cast<uint16_t>(p[off + 2] | (p[off + 3] << 8));
    // Apart from being malformed, a length of 0 would keep the loop on the same node for ever.
    if (len < 4) return 0;
    uint8_t type = p[off];
    // Advancing before the type test includes the end node: a 12-byte node and a 4-byte end node
    // give 16. The subtype is not looked at, so an end-of-instance node stops the walk too.
    off += len;
    if (type == END_DEVICE_PATH_TYPE) return off;
  }
}

// Whose rules a call obeys: boot services end with the exit (and from the
// first ExitBootServices call only the map, the exit and the allocator are
// left), runtime services stay, console and protocol members end with a
// successful exit.
enum class service_kind : uint8_t { boot, runtime, other };

// Compares against the names the services pass to enter_bs, so the spelling here must match theirs
// exactly.
inline bool allowed_after_first_exit(std::string_view name) {
  return name == "GetMemoryMap" || name == "ExitBootServices" || name == "AllocatePages" ||
         name == "FreePages" || name == "AllocatePool" || name == "FreePool";
}

// Says who may do what with pages: allocation takes `free` ones, and FreePages releases `caller`
// ones and no others.
enum class origin : uint8_t { free, firmware, caller, reserved };

// A run of pages with the same properties. Its start address is not stored here; it is the key in
// impl::memory.
struct block {
  uint32_t type;
  uint64_t pages;
  uint64_t attribute;
  origin from;
  size_t region;  // index of the configured region it came from; free blocks merge only within one
};

struct pool_block {
  // The size as requested: 0 stays 0 even though one byte is really allocated for it.
  uint64_t size;
  EFI_MEMORY_TYPE type;
};

// The record's address is the EFI_HANDLE value. Records are held by unique_ptr, so the handle
// stays valid as more are created.
struct handle_rec {
  uint64_t magic = handle_magic;
  std::vector<std::pair<EFI_GUID, void *>> protocols;
  std::vector<uint8_t> device_path;  // storage of the Device Path protocol, when set
};

// The record's address is the EFI_EVENT value. Timer state sits beside the signal flag because a
// timer firing does nothing but set that flag.
struct event_rec {
  uint64_t magic = event_magic;
  uint32_t type = 0;
  bool firmware_owned = false;  // WaitForKey
  bool signalled = false;
  bool armed = false;
  uint64_t deadline = 0;  // 100 ns ticks
  // 0 for a one-shot timer; otherwise the distance between deadlines, in the same ticks.
  uint64_t period = 0;
};

struct scripted_key {
  EFI_INPUT_KEY key;
  uint64_t arrival;  // 100 ns ticks
};

// Name and vendor GUID together identify a variable; the same name under another GUID is a
// different one.
struct variable_rec {
  std::u16string name;
  EFI_GUID vendor;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

struct fault {
  // Counts from 1, as enter increments the counter before comparing.
  uint64_t at;  // call number of the service that fails
  EFI_STATUS status;
};

struct firmware::impl {
  config cfg;
  void *arena = nullptr;

  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rs{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
  SIMPLE_TEXT_OUTPUT_MODE con_mode{};
  EFI_LOADED_IMAGE_PROTOCOL li{};
  std::u16string vendor = u"zimg simulated firmware";

  // Blocks do not overlap, and gaps are possible. The block holding an address is found by taking
  // upper_bound and stepping back one.
  std::map<uint64_t, block> memory;  // by start address
  // Goes up with each change to pages, pool or configuration tables; equal keys therefore mean
  // that nothing of these changed in between.
  uint64_t key_counter = 0;
  // Pool blocks come from the host heap and are tracked here, not in `memory`.
  std::map<void *, pool_block> pool;
  void *load_options = nullptr;  // malloc'd, exact size, owned by the firmware
  std::vector<uint8_t> file_path;
  void *image_buffer = nullptr;  // ImageBase when the map has no image region

  // The system table points straight into this vector, so each change to it must be followed by
  // reseal().
  std::vector<EFI_CONFIGURATION_TABLE> tables;

  std::vector<std::unique_ptr<handle_rec>> handles;  // in creation order
  handle_rec *image = nullptr;
  handle_rec *device = nullptr;
  handle_rec *console = nullptr;

  std::vector<std::unique_ptr<event_rec>> events;
  event_rec *wait_for_key = nullptr;
  // Arrival times never decrease from front to back; push_key_after sees to that.
  std::deque<scripted_key> keys;
  uint64_t clock = 0;  // 100 ns ticks
  uint64_t monotonic = 0;

  std::vector<std::u16string> outputs;
  std::u16string output_all;

  std::vector<variable_rec> variables;

  bool exited = false;
  bool exit_called = false;  // by the first ExitBootServices call, failed or not
  std::vector<std::string> after_first_exit;
  std::vector<uint64_t> stride_script;  // strides of the next GetMemoryMap calls
  uint64_t map_size_overstatement = 0;
  int overstatement_delay = 0;  // successful calls still answered truthfully
  std::function<void(std::vector<EFI_MEMORY_DESCRIPTOR> &)> map_edit;
  int stale_exits = 0;
  struct handle_buffer_answer {
    uint64_t at;  // call number of LocateHandleBuffer
    uint64_t count;
    bool with_buffer;
  };
  std::optional<handle_buffer_answer> handle_buffer_script;
  std::optional<uint64_t> tables_without_array;  // the count the system table shows
  std::optional<virtual_map_call> vmap;

  std::vector<std::string> calls;
  // std::less<> lets a string_view be looked up without first building a string.
  std::map<std::string, uint64_t, std::less<>> call_numbers;
  std::map<std::string, std::vector<fault>, std::less<>> faults;
  // Results for every call of a service; they come before the numbered entries in `faults`.
  std::map<std::string, EFI_STATUS, std::less<>> always;
  std::vector<std::string> errors;
  std::vector<std::shared_ptr<void>> kept;

  // ---- helpers ----
  void changed() { ++key_counter; }
  uint64_t key() const { return map_key_origin + key_counter; }
  void error(std::string what) { errors.push_back(std::move(what)); }

  // The gate each service passes first. It logs the name, records use after an exit as an error,
  // counts the call and returns a scripted status if one applies. Misuse is only recorded: the
  // service still runs, so one test can collect several errors.
  std::optional<EFI_STATUS> enter(std::string_view name, service_kind kind) {
    calls.emplace_back(name);
    if (exited && kind != service_kind::runtime)
      error(std::string(name) + " called after ExitBootServices");
    else if (exit_called && kind == service_kind::boot && !allowed_after_first_exit(name))
      error(std::string(name) + " called after a first ExitBootServices call");
    // Separate from the chain above, because a boot service called after a successful exit takes
    // the first branch there and would otherwise be missing from this list.
    if (exit_called && kind == service_kind::boot && !allowed_after_first_exit(name))
      after_first_exit.emplace_back(name);
    auto counter = call_numbers.find(name);
    if (counter == call_numbers.end()) counter = call_numbers.emplace(name, 0).first;
    // Counted before scripts are consulted, so calls that fail by script have numbers too.
    uint64_t n = ++counter->second;
    // Leaves numbered faults in place. The count still moves on, so a fault set for call 2 is
    // missed if this status answered call 2.
    if (auto a = always.find(name); a != always.end()) return a->second;
    if (auto f = faults.find(name); f != faults.end()) {
      auto &list = f->second;
      for (auto it = list.begin(); it != list.end(); ++it)
        if (it->at == n) {
          // Copied before the erase destroys the entry. A numbered fault fires once.
          EFI_STATUS s = it->status;
          list.erase(it);
          return s;
        }
    }
    return std::nullopt;
  }

  void reseal() {
    st.NumberOfTableEntries = tables.size();
    st.ConfigurationTable = tables.empty() ? nullptr : tables.data();
    if (tables_without_array) {
      st.NumberOfTableEntries = *tables_without_array;
      st.ConfigurationTable = nullptr;
    }
    seal(st);
  }

  // Splits so that a block starts at `address` (when it lies inside one).
  void split_at(uint64_t address) {
    auto it = memory.upper_bound(address);
    if (it == memory.begin()) return;
    --it;
    uint64_t start = it->first;
    block &b = it->second;
    // An address already on a block start, or in a gap after the block, needs no split.
    if (start == address || address >= start + b.pages * page) return;
    // The copy gives the tail the same type, attribute, origin and region. Its length must be
    // computed before b.pages shrinks. Splitting 8 pages at 0x10000 at address 0x13000 leaves 3
    // pages there and 5 in a new block at 0x13000.
    block tail = b;
    tail.pages = b.pages - (address - start) / page;
    b.pages = (address - start) / page;
    memory.emplace(address, tail);
  }

  // Is [start, start + pages) entirely covered by blocks that satisfy `want`?
  template <class F>
  bool covered(uint64_t start, uint64_t pages, F want) const {
    // Walks from block to block, moving `at` to the end of each. With 4 pages at 0x10000 and 4 at
    // 0x14000, a query for 6 pages from 0x12000 moves `at` to 0x14000, then to 0x18000, which is
    // the end.
    uint64_t end = start + pages * page;
    uint64_t at = start;
    auto it = memory.upper_bound(start);
    if (it == memory.begin()) return false;
    --it;
    while (at < end) {
      // The next block starts beyond `at`, so there is a gap in the range.
      if (it == memory.end() || it->first > at) return false;
      uint64_t bend = it->first + it->second.pages * page;
      if (bend <= at || !want(it->second)) return false;
      at = bend;
      ++it;
    }
    return true;
  }

  void merge_free() {
    for (auto it = memory.begin(); it != memory.end();) {
      auto next = std::next(it);
      if (next == memory.end()) break;
      block &a = it->second, &b = next->second;
      // Blocks join when both are free, come from the same configured region, share their
      // attribute and touch. The region test keeps two adjacent configured regions apart in the
      // map.
      if (a.from == origin::free && b.from == origin::free && a.region == b.region &&
          a.attribute == b.attribute && it->first + a.pages * page == next->first) {
        // `it` stays where it is, so a run of three or more free blocks collapses into one.
        a.pages += b.pages;
        memory.erase(next);
      } else {
        it = next;
      }
    }
  }

  // Marks free pages [start, start + pages) as allocated.
  void take(uint64_t start, uint64_t pages, uint32_t type, origin from) {
    // Both ends are split first so that the loop changes whole blocks and touches nothing outside
    // the range. Callers have already checked that the range is free.
    split_at(start);
    split_at(start + pages * page);
    // Allocated blocks never merge with their neighbours, so every allocation
    // (and every piece left of one) stays visible as its own descriptor.
    for (auto it = memory.find(start); it != memory.end() && it->first < start + pages * page;
         ++it) {
      it->second.type = type;
      it->second.from = from;
    }
    changed();
  }

  // Highest fit of `pages` free pages whose last byte is at or below `max`.
  std::optional<uint64_t> highest_fit(uint64_t pages, uint64_t max) const {
    // Goes from the highest block down and takes the first that fits, so allocations grow
    // downwards from the top of memory.
    for (auto it = memory.rbegin(); it != memory.rend(); ++it) {
      const block &b = it->second;
      if (b.from != origin::free || b.pages < pages) continue;
      uint64_t start = it->first;
      uint64_t last = start + b.pages * page - 1;
      // Cuts the block off at the limit, which is an inclusive address; a block wholly above it is
      // dropped by the next test.
      if (last > max) last = max;
      if (last < start) continue;
      // Exclusive, page-aligned end; no overflow: a region never reaches 2^64.
      uint64_t top = (last + 1) & ~(page - 1);
      // The cut may leave too few pages. For 8 pages at 0x10000 and max 0x12FFF, `top` is 0x13000
      // and 3 pages remain, so a request for 2 gets 0x11000. With max 0x12800, `top` rounds down
      // to 0x12000 and the same request gets 0x10000.
      if (top < start || (top - start) / page < pages) continue;
      return top - pages * page;
    }
    return std::nullopt;
  }

  // Serves both callers and the firmware itself; `from` records which, and so whether FreePages
  // will accept the pages. *memory_out is read for the address and maximum modes and written on
  // success alone.
  EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, uint64_t pages,
                            EFI_PHYSICAL_ADDRESS *memory_out, origin from) {
    if (how >= MaxAllocateType || !allocatable_type(type) || memory_out == nullptr || pages == 0)
      return EFI_INVALID_PARAMETER;
    // Keeps pages * page from overflowing in the code below.
    if (pages > (UINT64_MAX / page)) return EFI_OUT_OF_RESOURCES;
    uint64_t start;
    if (how == AllocateAddress) {
      start = *memory_out;
      // A misaligned address, or a range that wraps past the end of the address space, can match
      // no free range.
      if (start % page != 0 || start + pages * page < start) return EFI_NOT_FOUND;
      if (!covered(start, pages, [](const block &b) { return b.from == origin::free; }))
        return EFI_NOT_FOUND;
    } else {
      uint64_t max = how == AllocateMaxAddress ? *memory_out : UINT64_MAX;
      auto fit = highest_fit(pages, max);
      if (!fit) return EFI_OUT_OF_RESOURCES;
      start = *fit;
    }
    take(start, pages, type, from);
    *memory_out = start;
    return EFI_SUCCESS;
  }

  EFI_STATUS free_pages(uint64_t start, uint64_t pages) {
    // Excludes misalignment, multiplication overflow and wrap-around before the range is used.
    if (start % page != 0 || pages == 0 || pages > UINT64_MAX / page ||
        start + pages * page < start)
      return EFI_INVALID_PARAMETER;
    // The range need not be one whole allocation. Part of one, or several adjacent ones, can be
    // freed as long as each page belongs to the caller.
    if (!covered(start, pages, [](const block &b) { return b.from == origin::caller; }))
      return EFI_NOT_FOUND;
    split_at(start);
    split_at(start + pages * page);
    for (auto it = memory.find(start); it != memory.end() && it->first < start + pages * page;
         ++it) {
      it->second.type = EfiConventionalMemory;
      it->second.from = origin::free;
    }
    // Runs after the pages are marked free, so they rejoin free neighbours and a later large
    // request can be met again.
    merge_free();
    changed();
    return EFI_SUCCESS;
  }

  EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, uint64_t size, void **buffer) {
    if (!allocatable_type(type) || buffer == nullptr) return EFI_INVALID_PARAMETER;
    // The configured arena size also limits a single pool request, although the memory comes from
    // malloc.
    if (size > cfg.arena_size) return EFI_OUT_OF_RESOURCES;
    // Asking for at least one byte gives a zero-size request a real pointer that free_pool can
    // find later.
    void *p = std::malloc(size ? size : 1);
    if (p == nullptr) return EFI_OUT_OF_RESOURCES;
    std::memset(p, pool_fill, size);
    pool.emplace(p, pool_block{size, type});
    *buffer = p;
    changed();
    return EFI_SUCCESS;
  }

  EFI_STATUS free_pool(void *buffer) {
    // Looking the pointer up first keeps foreign pointers, null and repeated frees away from
    // std::free; they become recorded errors.
    auto it = pool.find(buffer);
    if (it == pool.end()) {
      error("FreePool of a pointer that is not a pool block: " +
            hex(reinterpret_cast<uint64_t>(buffer)));
      return EFI_INVALID_PARAMETER;
    }
    std::free(it->first);
    pool.erase(it);
    changed();
    return EFI_SUCCESS;
  }

  // Compares addresses without reading through `h`, so a stale or made-up handle just gives null.
  handle_rec *find_handle(EFI_HANDLE h) const {
    for (auto &r : handles)
      if (r.get() == h) return r.get();
    return nullptr;
  }

  // Returns the address of the interface slot, not the interface, so callers can replace it and
  // can tell an absent protocol from a null interface. The slot is valid until the handle's
  // protocol list changes.
  static void **find_protocol(handle_rec *h, const EFI_GUID &g) {
    for (auto &p : h->protocols)
      if (p.first == g) return &p.second;
    return nullptr;
  }

  handle_rec *make_handle() {
    handles.push_back(std::make_unique<handle_rec>());
    return handles.back().get();
  }

  void install(handle_rec *h, const EFI_GUID &g, void *iface) {
    if (void **slot = find_protocol(h, g))
      *slot = iface;
    else
      h->protocols.emplace_back(g, iface);
  }

  // `g` is read for ByProtocol alone and may be null for the other search types.
  std::vector<EFI_HANDLE> search(EFI_LOCATE_SEARCH_TYPE how, const EFI_GUID *g) const {
    std::vector<EFI_HANDLE> out;
    for (auto &r : handles) {
      // A handle without protocols does not exist as far as callers can tell, so even a search for
      // all handles leaves it out.
      if (r->protocols.empty()) continue;
      if (how == ByProtocol && find_protocol(r.get(), *g) == nullptr) continue;
      out.push_back(r.get());
    }
    return out;
  }

  event_rec *find_event(EFI_EVENT e) const {
    for (auto &r : events)
      if (r.get() == e) return r.get();
    return nullptr;
  }

  bool key_ready() const { return !keys.empty() && keys.front().arrival <= clock; }

  // Brings timers up to the clock; a due timer becomes signalled.
  void run_timers() {
    for (auto &e : events) {
      if (!e->armed || e->deadline > clock) continue;
      e->signalled = true;
      if (e->period != 0)
        e->deadline += ((clock - e->deadline) / e->period + 1) * e->period;
      else
        e->armed = false;
    }
  }

  void advance(uint64_t ticks) {
    clock += ticks;
    run_timers();
  }

  // Signalled state of an event, consuming it as WaitForEvent and CheckEvent do.
  bool take_signal(event_rec *e) {
    // Waiting does not consume a key: this event stays ready until ReadKeyStroke has removed the
    // arrived keys.
    if (e == wait_for_key) return key_ready();
    if (e->signalled) {
      e->signalled = false;
      return true;
    }
    return false;
  }

  // The pointer refers into the `variables` vector and is valid until entries are added or
  // removed.
  variable_rec *find_variable(std::u16string_view name, const EFI_GUID &g) {
    for (auto &v : variables)
      if (v.name == name && v.vendor == g) return &v;
    return nullptr;
  }
};

inline firmware::impl &fw() {
  // Aborts because there is no state to record an error in, and some services have no status to
  // return.
  if (live == nullptr) {
    std::fprintf(stderr, "simfw: a firmware service was called with no firmware alive\n");
    std::abort();
  }
  return live->state();
}

inline std::optional<EFI_STATUS> enter_bs(std::string_view name) {
  return fw().enter(name, service_kind::boot);
}
inline std::optional<EFI_STATUS> enter_rt(std::string_view name) {
  return fw().enter(name, service_kind::runtime);
}
// Console and protocol members: not boot services, but gone after a
// successful exit.
inline std::optional<EFI_STATUS> enter_other(std::string_view name) {
  return fw().enter(name, service_kind::other);
}

// The service functions, by group; the constructor puts them into the tables.
namespace services {

// Memory: AllocatePages, FreePages, GetMemoryMap, AllocatePool, FreePool (simfw_memory.cpp)
EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory);
EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
EFI_STATUS EFIAPI get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                 UINTN *descriptor_size, UINT32 *descriptor_version);
EFI_STATUS EFIAPI bs_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
EFI_STATUS EFIAPI free_pool(void *buffer);

// Boot services: TPL, events, protocols, tables, images, exit, the rest (simfw_boot.cpp)
EFI_TPL EFIAPI raise_tpl(EFI_TPL);
void EFIAPI restore_tpl(EFI_TPL);
EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY, void *, EFI_EVENT *event);
EFI_STATUS EFIAPI create_event_ex(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY, const void *,
                                  const EFI_GUID *, EFI_EVENT *event);
EFI_STATUS EFIAPI set_timer(EFI_EVENT event, EFI_TIMER_DELAY how, UINT64 trigger);
EFI_STATUS EFIAPI wait_for_event(UINTN count, EFI_EVENT *list, UINTN *index);
EFI_STATUS EFIAPI signal_event(EFI_EVENT event);
EFI_STATUS EFIAPI close_event(EFI_EVENT event);
EFI_STATUS EFIAPI check_event(EFI_EVENT event);
// `handle` is read and written: null on entry asks for a new handle.
EFI_STATUS EFIAPI install_protocol_interface(EFI_HANDLE *handle, const EFI_GUID *g,
                                             EFI_INTERFACE_TYPE type, void *iface);
EFI_STATUS EFIAPI reinstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *g, void *old_if,
                                               void *new_if);
EFI_STATUS EFIAPI uninstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *g,
                                               void *iface);
EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID *g, void **iface);
EFI_STATUS EFIAPI register_protocol_notify(const EFI_GUID *, EFI_EVENT, void **);
EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE how, const EFI_GUID *g, void *,
                                UINTN *buffer_size, EFI_HANDLE *buffer);
// `path` is read and written: on success it points at the part that was not matched.
EFI_STATUS EFIAPI locate_device_path(const EFI_GUID *g, EFI_DEVICE_PATH_PROTOCOL **path,
                                     EFI_HANDLE *device);
EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *g, void *table);
EFI_STATUS EFIAPI load_image(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, void *, UINTN,
                             EFI_HANDLE *);
EFI_STATUS EFIAPI start_image(EFI_HANDLE, UINTN *, CHAR16 **);
EFI_STATUS EFIAPI exit_image(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *);
EFI_STATUS EFIAPI unload_image(EFI_HANDLE);
EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE image, UINTN key);
EFI_STATUS EFIAPI get_next_monotonic_count(UINT64 *count);
EFI_STATUS EFIAPI stall(UINTN microseconds);
EFI_STATUS EFIAPI set_watchdog_timer(UINTN, UINT64, UINTN, CHAR16 *);
EFI_STATUS EFIAPI connect_controller(EFI_HANDLE controller, EFI_HANDLE *,
                                     EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN);
EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE);
EFI_STATUS EFIAPI open_protocol(EFI_HANDLE handle, const EFI_GUID *g, void **iface, EFI_HANDLE,
                                EFI_HANDLE, UINT32 attributes);
EFI_STATUS EFIAPI close_protocol(EFI_HANDLE handle, const EFI_GUID *g, EFI_HANDLE, EFI_HANDLE);
EFI_STATUS EFIAPI open_protocol_information(EFI_HANDLE, const EFI_GUID *,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *);
EFI_STATUS EFIAPI protocols_per_handle(EFI_HANDLE, EFI_GUID ***, UINTN *);
EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE how, const EFI_GUID *g, void *,
                                       UINTN *count, EFI_HANDLE **buffer);
EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *g, void *, void **iface);
EFI_STATUS EFIAPI calculate_crc32(const void *data, UINTN size, UINT32 *crc);
// Returns nothing, so a scripted failure for this service or for set_mem cannot reach the caller.
void EFIAPI copy_mem(void *destination, const void *source, UINTN length);
void EFIAPI set_mem(void *buffer, UINTN size, UINT8 value);
EFI_STATUS EFIAPI loaded_image_unload(EFI_HANDLE);

// Runtime services and variables (simfw_runtime.cpp)
EFI_STATUS EFIAPI get_time(EFI_TIME *, void *);
EFI_STATUS EFIAPI set_time(EFI_TIME *);
EFI_STATUS EFIAPI get_wakeup_time(BOOLEAN *, BOOLEAN *, EFI_TIME *);
EFI_STATUS EFIAPI set_wakeup_time(BOOLEAN, EFI_TIME *);
EFI_STATUS EFIAPI set_virtual_address_map(UINTN map_size, UINTN descriptor_size,
                                          UINT32 descriptor_version,
                                          EFI_MEMORY_DESCRIPTOR *virtual_map);
EFI_STATUS EFIAPI convert_pointer(UINTN, void **);
EFI_STATUS EFIAPI get_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
                               UINTN *data_size, void *data);
EFI_STATUS EFIAPI get_next_variable_name(UINTN *, CHAR16 *, EFI_GUID *);
EFI_STATUS EFIAPI rt_set_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes,
                               UINTN data_size, const void *data);
EFI_STATUS EFIAPI get_next_high_monotonic_count(UINT32 *);
void EFIAPI reset_system(EFI_RESET_TYPE, EFI_STATUS, UINTN, const void *);
EFI_STATUS EFIAPI update_capsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS);
EFI_STATUS EFIAPI query_capsule_capabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *,
                                             EFI_RESET_TYPE *);
EFI_STATUS EFIAPI query_variable_info(UINT32, UINT64 *, UINT64 *, UINT64 *);

// Console: Simple Text Input and Output (simfw_console.cpp)
EFI_STATUS EFIAPI con_in_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN);
EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key);
EFI_STATUS EFIAPI con_out_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN);
EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text);
EFI_STATUS EFIAPI test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *);
EFI_STATUS EFIAPI query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns,
                             UINTN *rows);
EFI_STATUS EFIAPI set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode);
EFI_STATUS EFIAPI set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN attribute);
EFI_STATUS EFIAPI clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *);
EFI_STATUS EFIAPI set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN column, UINTN row);
EFI_STATUS EFIAPI enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible);

}  // namespace services

}  // namespace simfw
