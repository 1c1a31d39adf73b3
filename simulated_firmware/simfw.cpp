// The simulated firmware: boot services, runtime services, console and the
// Loaded Image protocol, following the UEFI specification's rules for
// arguments and statuses where the system could depend on them.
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
namespace {

firmware *live = nullptr;

constexpr uint64_t page = EFI_PAGE_SIZE;
constexpr uint64_t map_key_origin = 0x5000;
constexpr uint8_t descriptor_fill = 0xA5;  // bytes of the stride past the 40-byte record
constexpr uint8_t pool_fill = 0xAF;        // fresh pool is not zeroed on real firmware either
constexpr uint64_t handle_magic = 0x454c444e4148u;  // "HANDLE"
constexpr uint64_t event_magic = 0x544e455645u;     // "EVENT"

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

uint32_t crc32(const void *data, size_t size) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  uint32_t c = 0xFFFFFFFFu;
  auto p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < size; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

template <class T>
void seal(T &table) {
  table.Hdr.CRC32 = 0;
  table.Hdr.CRC32 = crc32(&table, table.Hdr.HeaderSize);
}

// Types a caller may allocate: not conventional/persistent/unaccepted memory and
// not in the reserved gap below the OEM range.
bool allocatable_type(EFI_MEMORY_TYPE t) {
  uint32_t v = t;
  if (v == EfiConventionalMemory || v == EfiPersistentMemory || v == EfiUnacceptedMemoryType)
    return false;
  return v < EfiMaxMemoryType || v >= 0x70000000u;
}

size_t utf16_length(const CHAR16 *s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Bytes of a device path instance up to and including its end node; 0 when a
// node is malformed (shorter than its header).
size_t device_path_size(const EFI_DEVICE_PATH_PROTOCOL *path) {
  auto p = reinterpret_cast<const uint8_t *>(path);
  size_t off = 0;
  for (;;) {
    uint16_t len = static_cast<uint16_t>(p[off + 2] | (p[off + 3] << 8));
    if (len < 4) return 0;
    uint8_t type = p[off];
    off += len;
    if (type == END_DEVICE_PATH_TYPE) return off;
  }
}

// Whose rules a call obeys: boot services end with the exit (and from the
// first ExitBootServices call only the map, the exit and the allocator are
// left), runtime services stay, console and protocol members end with a
// successful exit.
enum class service_kind : uint8_t { boot, runtime, other };

bool allowed_after_first_exit(std::string_view name) {
  return name == "GetMemoryMap" || name == "ExitBootServices" || name == "AllocatePages" ||
         name == "FreePages" || name == "AllocatePool" || name == "FreePool";
}

}  // namespace

enum class origin : uint8_t { free, firmware, caller, reserved };

struct block {
  uint32_t type;
  uint64_t pages;
  uint64_t attribute;
  origin from;
  size_t region;  // index of the configured region it came from; free blocks merge only within one
};

struct pool_block {
  uint64_t size;
  EFI_MEMORY_TYPE type;
};

struct handle_rec {
  uint64_t magic = handle_magic;
  std::vector<std::pair<EFI_GUID, void *>> protocols;
  std::vector<uint8_t> device_path;  // storage of the Device Path protocol, when set
};

struct event_rec {
  uint64_t magic = event_magic;
  uint32_t type = 0;
  bool firmware_owned = false;  // WaitForKey
  bool signalled = false;
  bool armed = false;
  uint64_t deadline = 0;  // 100 ns ticks
  uint64_t period = 0;
};

struct scripted_key {
  EFI_INPUT_KEY key;
  uint64_t arrival;  // 100 ns ticks
};

struct variable_rec {
  std::u16string name;
  EFI_GUID vendor;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

struct fault {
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

  std::map<uint64_t, block> memory;  // by start address
  uint64_t key_counter = 0;
  std::map<void *, pool_block> pool;
  void *load_options = nullptr;  // malloc'd, exact size, owned by the firmware
  std::vector<uint8_t> file_path;
  void *image_buffer = nullptr;  // ImageBase when the map has no image region

  std::vector<EFI_CONFIGURATION_TABLE> tables;

  std::vector<std::unique_ptr<handle_rec>> handles;  // in creation order
  handle_rec *image = nullptr;
  handle_rec *device = nullptr;
  handle_rec *console = nullptr;

  std::vector<std::unique_ptr<event_rec>> events;
  event_rec *wait_for_key = nullptr;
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
  std::optional<virtual_map_call> vmap;

  std::vector<std::string> calls;
  std::map<std::string, uint64_t, std::less<>> call_numbers;
  std::map<std::string, std::vector<fault>, std::less<>> faults;
  std::map<std::string, EFI_STATUS, std::less<>> always;
  std::vector<std::string> errors;
  std::vector<std::shared_ptr<void>> kept;

  // ---- helpers ----
  void changed() { ++key_counter; }
  uint64_t key() const { return map_key_origin + key_counter; }
  void error(std::string what) { errors.push_back(std::move(what)); }

  std::optional<EFI_STATUS> enter(std::string_view name, service_kind kind) {
    calls.emplace_back(name);
    if (exited && kind != service_kind::runtime)
      error(std::string(name) + " called after ExitBootServices");
    else if (exit_called && kind == service_kind::boot && !allowed_after_first_exit(name))
      error(std::string(name) + " called after a first ExitBootServices call");
    if (exit_called && kind == service_kind::boot && !allowed_after_first_exit(name))
      after_first_exit.emplace_back(name);
    auto counter = call_numbers.find(name);
    if (counter == call_numbers.end()) counter = call_numbers.emplace(name, 0).first;
    uint64_t n = ++counter->second;
    if (auto a = always.find(name); a != always.end()) return a->second;
    if (auto f = faults.find(name); f != faults.end()) {
      auto &list = f->second;
      for (auto it = list.begin(); it != list.end(); ++it)
        if (it->at == n) {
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
    seal(st);
  }

  // Splits so that a block starts at `address` (when it lies inside one).
  void split_at(uint64_t address) {
    auto it = memory.upper_bound(address);
    if (it == memory.begin()) return;
    --it;
    uint64_t start = it->first;
    block &b = it->second;
    if (start == address || address >= start + b.pages * page) return;
    block tail = b;
    tail.pages = b.pages - (address - start) / page;
    b.pages = (address - start) / page;
    memory.emplace(address, tail);
  }

  // Is [start, start + pages) entirely covered by blocks that satisfy `want`?
  template <class F>
  bool covered(uint64_t start, uint64_t pages, F want) const {
    uint64_t end = start + pages * page;
    uint64_t at = start;
    auto it = memory.upper_bound(start);
    if (it == memory.begin()) return false;
    --it;
    while (at < end) {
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
      if (a.from == origin::free && b.from == origin::free && a.region == b.region &&
          a.attribute == b.attribute && it->first + a.pages * page == next->first) {
        a.pages += b.pages;
        memory.erase(next);
      } else {
        it = next;
      }
    }
  }

  // Marks free pages [start, start + pages) as allocated.
  void take(uint64_t start, uint64_t pages, uint32_t type, origin from) {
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
    for (auto it = memory.rbegin(); it != memory.rend(); ++it) {
      const block &b = it->second;
      if (b.from != origin::free || b.pages < pages) continue;
      uint64_t start = it->first;
      uint64_t last = start + b.pages * page - 1;
      if (last > max) last = max;
      if (last < start) continue;
      // Exclusive, page-aligned end; no overflow: a region never reaches 2^64.
      uint64_t top = (last + 1) & ~(page - 1);
      if (top < start || (top - start) / page < pages) continue;
      return top - pages * page;
    }
    return std::nullopt;
  }

  EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, uint64_t pages,
                            EFI_PHYSICAL_ADDRESS *memory_out, origin from) {
    if (how >= MaxAllocateType || !allocatable_type(type) || memory_out == nullptr || pages == 0)
      return EFI_INVALID_PARAMETER;
    if (pages > (UINT64_MAX / page)) return EFI_OUT_OF_RESOURCES;
    uint64_t start;
    if (how == AllocateAddress) {
      start = *memory_out;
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
    if (start % page != 0 || pages == 0 || pages > UINT64_MAX / page ||
        start + pages * page < start)
      return EFI_INVALID_PARAMETER;
    if (!covered(start, pages, [](const block &b) { return b.from == origin::caller; }))
      return EFI_NOT_FOUND;
    split_at(start);
    split_at(start + pages * page);
    for (auto it = memory.find(start); it != memory.end() && it->first < start + pages * page;
         ++it) {
      it->second.type = EfiConventionalMemory;
      it->second.from = origin::free;
    }
    merge_free();
    changed();
    return EFI_SUCCESS;
  }

  EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, uint64_t size, void **buffer) {
    if (!allocatable_type(type) || buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (size > cfg.arena_size) return EFI_OUT_OF_RESOURCES;
    void *p = std::malloc(size ? size : 1);
    if (p == nullptr) return EFI_OUT_OF_RESOURCES;
    std::memset(p, pool_fill, size);
    pool.emplace(p, pool_block{size, type});
    *buffer = p;
    changed();
    return EFI_SUCCESS;
  }

  EFI_STATUS free_pool(void *buffer) {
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

  handle_rec *find_handle(EFI_HANDLE h) const {
    for (auto &r : handles)
      if (r.get() == h) return r.get();
    return nullptr;
  }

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

  std::vector<EFI_HANDLE> search(EFI_LOCATE_SEARCH_TYPE how, const EFI_GUID *g) const {
    std::vector<EFI_HANDLE> out;
    for (auto &r : handles) {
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
    if (e == wait_for_key) return key_ready();
    if (e->signalled) {
      e->signalled = false;
      return true;
    }
    return false;
  }

  variable_rec *find_variable(std::u16string_view name, const EFI_GUID &g) {
    for (auto &v : variables)
      if (v.name == name && v.vendor == g) return &v;
    return nullptr;
  }
};

namespace {

firmware::impl &fw() {
  if (live == nullptr) {
    std::fprintf(stderr, "simfw: a firmware service was called with no firmware alive\n");
    std::abort();
  }
  return live->state();
}

std::optional<EFI_STATUS> enter_bs(std::string_view name) {
  return fw().enter(name, service_kind::boot);
}
std::optional<EFI_STATUS> enter_rt(std::string_view name) {
  return fw().enter(name, service_kind::runtime);
}
// Console and protocol members: not boot services, but gone after a
// successful exit.
std::optional<EFI_STATUS> enter_other(std::string_view name) {
  return fw().enter(name, service_kind::other);
}

// ---------------- Boot services ----------------

EFI_TPL EFIAPI raise_tpl(EFI_TPL) {
  (void)enter_bs("RaiseTPL");
  return TPL_APPLICATION;
}

void EFIAPI restore_tpl(EFI_TPL) { (void)enter_bs("RestoreTPL"); }

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory) {
  if (auto s = enter_bs("AllocatePages")) return *s;
  return fw().allocate_pages(how, type, pages, memory, origin::caller);
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (auto s = enter_bs("FreePages")) return *s;
  return fw().free_pages(memory, pages);
}

EFI_STATUS EFIAPI get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                 UINTN *descriptor_size, UINT32 *descriptor_version) {
  if (auto s = enter_bs("GetMemoryMap")) return *s;
  auto &f = fw();
  if (map_size == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t stride = f.cfg.descriptor_size;
  if (!f.stride_script.empty()) {
    stride = f.stride_script.front();
    f.stride_script.erase(f.stride_script.begin());
  }
  if (descriptor_size != nullptr) *descriptor_size = stride;
  if (descriptor_version != nullptr) *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  std::vector<EFI_MEMORY_DESCRIPTOR> list;
  for (auto &[start, b] : f.memory) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = b.type;
    d.PhysicalStart = start;
    d.VirtualStart = 0;
    d.NumberOfPages = b.pages;
    d.Attribute = b.attribute;
    list.push_back(d);
  }
  if (f.map_edit) f.map_edit(list);
  uint64_t needed = list.size() * stride;
  if (*map_size < needed) {
    *map_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  auto out = reinterpret_cast<uint8_t *>(map);
  for (const auto &d : list) {
    // A scripted stride below the structure cuts each descriptor short.
    std::memcpy(out, &d, std::min<uint64_t>(stride, sizeof d));
    if (stride > sizeof d) std::memset(out + sizeof d, descriptor_fill, stride - sizeof d);
    out += stride;
  }
  *map_size = needed;
  if (f.map_size_overstatement != 0) {
    if (f.overstatement_delay > 0)
      --f.overstatement_delay;
    else
      *map_size += f.map_size_overstatement;
  }
  if (map_key != nullptr) *map_key = f.key();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (auto s = enter_bs("AllocatePool")) return *s;
  return fw().allocate_pool(type, size, buffer);
}

EFI_STATUS EFIAPI free_pool(void *buffer) {
  if (auto s = enter_bs("FreePool")) return *s;
  return fw().free_pool(buffer);
}

EFI_STATUS create_event_common(UINT32 type, EFI_EVENT *event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  constexpr uint32_t known = EVT_TIMER | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  if ((type & ~known) != 0 || ((type & EVT_NOTIFY_WAIT) && (type & EVT_NOTIFY_SIGNAL)))
    return EFI_INVALID_PARAMETER;
  auto &f = fw();
  f.events.push_back(std::make_unique<event_rec>());
  f.events.back()->type = type;
  *event = f.events.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY, void *, EFI_EVENT *event) {
  if (auto s = enter_bs("CreateEvent")) return *s;
  return create_event_common(type, event);
}

EFI_STATUS EFIAPI create_event_ex(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY, const void *,
                                  const EFI_GUID *, EFI_EVENT *event) {
  if (auto s = enter_bs("CreateEventEx")) return *s;
  return create_event_common(type, event);
}

EFI_STATUS EFIAPI set_timer(EFI_EVENT event, EFI_TIMER_DELAY how, UINT64 trigger) {
  if (auto s = enter_bs("SetTimer")) return *s;
  auto &f = fw();
  event_rec *e = f.find_event(event);
  if (e == nullptr || !(e->type & EVT_TIMER) || how > TimerRelative) return EFI_INVALID_PARAMETER;
  if (how == TimerCancel) {
    e->armed = false;
    return EFI_SUCCESS;
  }
  // A zero relative trigger fires at the next tick; a zero period likewise.
  uint64_t ticks = trigger == 0 ? 1 : trigger;
  e->armed = true;
  e->deadline = f.clock + ticks;
  e->period = how == TimerPeriodic ? ticks : 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI wait_for_event(UINTN count, EFI_EVENT *list, UINTN *index) {
  if (auto s = enter_bs("WaitForEvent")) return *s;
  auto &f = fw();
  if (count == 0 || list == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<event_rec *> evs;
  for (UINTN i = 0; i < count; ++i) {
    event_rec *e = f.find_event(list[i]);
    if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL)) {
      *index = i;
      return EFI_INVALID_PARAMETER;
    }
    evs.push_back(e);
  }
  for (;;) {
    f.run_timers();
    for (UINTN i = 0; i < count; ++i)
      if (f.take_signal(evs[i])) {
        *index = i;
        return EFI_SUCCESS;
      }
    // Nothing is signalled: jump the clock to the first thing that can happen.
    std::optional<uint64_t> next;
    for (auto *e : evs) {
      if (e == f.wait_for_key && !f.keys.empty()) next = std::min(next.value_or(UINT64_MAX),
                                                                   f.keys.front().arrival);
      if (e->armed) next = std::min(next.value_or(UINT64_MAX), e->deadline);
    }
    if (!next) {
      f.error("WaitForEvent would wait forever: no key scripted and no timer armed");
      return EFI_DEVICE_ERROR;
    }
    if (*next > f.clock) f.clock = *next;
  }
}

EFI_STATUS EFIAPI signal_event(EFI_EVENT event) {
  if (auto s = enter_bs("SignalEvent")) return *s;
  event_rec *e = fw().find_event(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  e->signalled = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI close_event(EFI_EVENT event) {
  if (auto s = enter_bs("CloseEvent")) return *s;
  auto &f = fw();
  event_rec *e = f.find_event(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  if (e->firmware_owned) {
    f.error("CloseEvent of the firmware's WaitForKey event");
    return EFI_INVALID_PARAMETER;
  }
  f.events.erase(std::find_if(f.events.begin(), f.events.end(),
                              [e](auto &p) { return p.get() == e; }));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI check_event(EFI_EVENT event) {
  if (auto s = enter_bs("CheckEvent")) return *s;
  auto &f = fw();
  event_rec *e = f.find_event(event);
  if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  f.run_timers();
  return f.take_signal(e) ? EFI_SUCCESS : EFI_NOT_READY;
}

EFI_STATUS EFIAPI install_protocol_interface(EFI_HANDLE *handle, const EFI_GUID *g,
                                             EFI_INTERFACE_TYPE type, void *iface) {
  if (auto s = enter_bs("InstallProtocolInterface")) return *s;
  auto &f = fw();
  if (handle == nullptr || g == nullptr || type != EFI_NATIVE_INTERFACE)
    return EFI_INVALID_PARAMETER;
  handle_rec *h = nullptr;
  if (*handle == nullptr) {
    h = f.make_handle();
  } else {
    h = f.find_handle(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    if (firmware::impl::find_protocol(h, *g)) return EFI_INVALID_PARAMETER;
  }
  h->protocols.emplace_back(*g, iface);
  *handle = h;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI reinstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *g, void *old_if,
                                               void *new_if) {
  if (auto s = enter_bs("ReinstallProtocolInterface")) return *s;
  handle_rec *h = fw().find_handle(handle);
  if (h == nullptr || g == nullptr) return EFI_INVALID_PARAMETER;
  void **slot = firmware::impl::find_protocol(h, *g);
  if (slot == nullptr || *slot != old_if) return EFI_NOT_FOUND;
  *slot = new_if;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI uninstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *g,
                                               void *iface) {
  if (auto s = enter_bs("UninstallProtocolInterface")) return *s;
  handle_rec *h = fw().find_handle(handle);
  if (h == nullptr || g == nullptr) return EFI_INVALID_PARAMETER;
  auto it = std::find_if(h->protocols.begin(), h->protocols.end(),
                         [&](auto &p) { return p.first == *g && p.second == iface; });
  if (it == h->protocols.end()) return EFI_NOT_FOUND;
  h->protocols.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS open_common(EFI_HANDLE handle, const EFI_GUID *g, void **iface, bool iface_needed) {
  handle_rec *h = fw().find_handle(handle);
  if (h == nullptr || g == nullptr || (iface_needed && iface == nullptr))
    return EFI_INVALID_PARAMETER;
  void **slot = firmware::impl::find_protocol(h, *g);
  if (slot == nullptr) {
    if (iface != nullptr) *iface = nullptr;
    return EFI_UNSUPPORTED;
  }
  if (iface != nullptr) *iface = *slot;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID *g, void **iface) {
  if (auto s = enter_bs("HandleProtocol")) return *s;
  return open_common(handle, g, iface, true);
}

EFI_STATUS EFIAPI register_protocol_notify(const EFI_GUID *, EFI_EVENT, void **) {
  if (auto s = enter_bs("RegisterProtocolNotify")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE how, const EFI_GUID *g, void *,
                                UINTN *buffer_size, EFI_HANDLE *buffer) {
  if (auto s = enter_bs("LocateHandle")) return *s;
  if (buffer_size == nullptr || how > ByProtocol || (how == ByProtocol && g == nullptr))
    return EFI_INVALID_PARAMETER;
  if (how == ByRegisterNotify) return EFI_NOT_FOUND;  // no registrations exist
  auto found = fw().search(how, g);
  if (found.empty()) return EFI_NOT_FOUND;
  uint64_t needed = found.size() * sizeof(EFI_HANDLE);
  if (*buffer_size < needed) {
    *buffer_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, found.data(), needed);
  *buffer_size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_device_path(const EFI_GUID *g, EFI_DEVICE_PATH_PROTOCOL **path,
                                     EFI_HANDLE *device) {
  if (auto s = enter_bs("LocateDevicePath")) return *s;
  auto &f = fw();
  if (g == nullptr || path == nullptr || *path == nullptr || device == nullptr)
    return EFI_INVALID_PARAMETER;
  auto src = reinterpret_cast<const uint8_t *>(*path);
  size_t src_size = device_path_size(*path);
  if (src_size == 0) return EFI_INVALID_PARAMETER;
  // Node boundaries of the given path: a match must end on one.
  std::vector<size_t> bounds{0};
  for (size_t off = 0; src[off] != END_DEVICE_PATH_TYPE;) {
    off += static_cast<uint16_t>(src[off + 2] | (src[off + 3] << 8));
    bounds.push_back(off);
  }
  handle_rec *best = nullptr;
  size_t best_len = 0;
  for (auto &h : f.handles) {
    if (h->device_path.empty() || !firmware::impl::find_protocol(h.get(), *g)) continue;
    size_t len = h->device_path.size() - 4;  // without its end node
    if (len > src_size - 4 || std::memcmp(h->device_path.data(), src, len) != 0) continue;
    if (std::find(bounds.begin(), bounds.end(), len) == bounds.end()) continue;
    if (best == nullptr || len > best_len) {
      best = h.get();
      best_len = len;
    }
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(src) + best_len);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *g, void *table) {
  if (auto s = enter_bs("InstallConfigurationTable")) return *s;
  auto &f = fw();
  if (g == nullptr) return EFI_INVALID_PARAMETER;
  auto it = std::find_if(f.tables.begin(), f.tables.end(),
                         [&](auto &t) { return t.VendorGuid == *g; });
  if (it == f.tables.end()) {
    if (table == nullptr) return EFI_NOT_FOUND;
    f.tables.push_back({*g, table});
  } else if (table == nullptr) {
    f.tables.erase(it);
  } else {
    it->VendorTable = table;
  }
  f.reseal();
  f.changed();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI load_image(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, void *, UINTN,
                             EFI_HANDLE *) {
  if (auto s = enter_bs("LoadImage")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI start_image(EFI_HANDLE, UINTN *, CHAR16 **) {
  if (auto s = enter_bs("StartImage")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI exit_image(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) {
  if (auto s = enter_bs("Exit")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI unload_image(EFI_HANDLE) {
  if (auto s = enter_bs("UnloadImage")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE image, UINTN key) {
  auto &f = fw();
  // A real firmware may shut parts down on a call it then refuses.
  f.exit_called = true;
  if (auto s = enter_bs("ExitBootServices")) return *s;
  if (f.stale_exits > 0) {
    --f.stale_exits;
    // Something in the firmware allocated behind the caller's back.
    EFI_PHYSICAL_ADDRESS a = 0;
    if (f.allocate_pages(AllocateAnyPages, EfiBootServicesData, 1, &a, origin::firmware) !=
        EFI_SUCCESS)
      f.changed();
  }
  if (f.exited || image != f.image || key != f.key()) return EFI_INVALID_PARAMETER;
  f.exited = true;
  f.st.BootServices = nullptr;
  seal(f.st);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_next_monotonic_count(UINT64 *count) {
  if (auto s = enter_bs("GetNextMonotonicCount")) return *s;
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  *count = ++fw().monotonic;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI stall(UINTN microseconds) {
  if (auto s = enter_bs("Stall")) return *s;
  fw().advance(microseconds * 10);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_watchdog_timer(UINTN, UINT64, UINTN, CHAR16 *) {
  if (auto s = enter_bs("SetWatchdogTimer")) return *s;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI connect_controller(EFI_HANDLE controller, EFI_HANDLE *,
                                     EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
  if (auto s = enter_bs("ConnectController")) return *s;
  return fw().find_handle(controller) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE) {
  if (auto s = enter_bs("DisconnectController")) return *s;
  return fw().find_handle(controller) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI open_protocol(EFI_HANDLE handle, const EFI_GUID *g, void **iface, EFI_HANDLE,
                                EFI_HANDLE, UINT32 attributes) {
  if (auto s = enter_bs("OpenProtocol")) return *s;
  constexpr UINT32 test_protocol = 0x04, by_child = 0x08, by_driver = 0x10, exclusive = 0x20;
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case by_child:
    case by_driver:
    case exclusive:
    case by_driver | exclusive:
      return open_common(handle, g, iface, true);
    case test_protocol:
      return open_common(handle, g, nullptr, false);
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS EFIAPI close_protocol(EFI_HANDLE handle, const EFI_GUID *g, EFI_HANDLE, EFI_HANDLE) {
  if (auto s = enter_bs("CloseProtocol")) return *s;
  handle_rec *h = fw().find_handle(handle);
  if (h == nullptr || g == nullptr) return EFI_INVALID_PARAMETER;
  return firmware::impl::find_protocol(h, *g) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI open_protocol_information(EFI_HANDLE, const EFI_GUID *,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *) {
  if (auto s = enter_bs("OpenProtocolInformation")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI protocols_per_handle(EFI_HANDLE, EFI_GUID ***, UINTN *) {
  if (auto s = enter_bs("ProtocolsPerHandle")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE how, const EFI_GUID *g, void *,
                                       UINTN *count, EFI_HANDLE **buffer) {
  if (auto s = enter_bs("LocateHandleBuffer")) return *s;
  auto &f = fw();
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  if (how > ByProtocol || (how == ByProtocol && g == nullptr)) return EFI_INVALID_PARAMETER;
  if (how == ByRegisterNotify) return EFI_NOT_FOUND;
  auto found = f.search(how, g);
  if (found.empty()) return EFI_NOT_FOUND;
  void *p = nullptr;
  if (EFI_STATUS s = f.allocate_pool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &p);
      s != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  std::memcpy(p, found.data(), found.size() * sizeof(EFI_HANDLE));
  *count = found.size();
  *buffer = static_cast<EFI_HANDLE *>(p);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *g, void *, void **iface) {
  if (auto s = enter_bs("LocateProtocol")) return *s;
  if (g == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
  for (auto &h : fw().handles)
    if (void **slot = firmware::impl::find_protocol(h.get(), *g)) {
      *iface = *slot;
      return EFI_SUCCESS;
    }
  *iface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI calculate_crc32(const void *data, UINTN size, UINT32 *crc) {
  if (auto s = enter_bs("CalculateCrc32")) return *s;
  if (data == nullptr || crc == nullptr || size == 0) return EFI_INVALID_PARAMETER;
  *crc = crc32(data, size);
  return EFI_SUCCESS;
}

void EFIAPI copy_mem(void *destination, const void *source, UINTN length) {
  (void)enter_bs("CopyMem");  // cannot fail
  if (length != 0) std::memmove(destination, source, length);
}

void EFIAPI set_mem(void *buffer, UINTN size, UINT8 value) {
  (void)enter_bs("SetMem");  // cannot fail
  if (size != 0) std::memset(buffer, value, size);
}

// ---------------- Runtime services ----------------

EFI_STATUS EFIAPI get_time(EFI_TIME *, void *) {
  if (auto s = enter_rt("GetTime")) return *s;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI set_time(EFI_TIME *) {
  if (auto s = enter_rt("SetTime")) return *s;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI get_wakeup_time(BOOLEAN *, BOOLEAN *, EFI_TIME *) {
  if (auto s = enter_rt("GetWakeupTime")) return *s;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI set_wakeup_time(BOOLEAN, EFI_TIME *) {
  if (auto s = enter_rt("SetWakeupTime")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI set_virtual_address_map(UINTN map_size, UINTN descriptor_size,
                                          UINT32 descriptor_version,
                                          EFI_MEMORY_DESCRIPTOR *virtual_map) {
  if (auto s = enter_rt("SetVirtualAddressMap")) return *s;
  auto &f = fw();
  if (!f.exited || f.vmap) return EFI_UNSUPPORTED;
  if (descriptor_version != EFI_MEMORY_DESCRIPTOR_VERSION ||
      descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || map_size % descriptor_size != 0 ||
      (map_size != 0 && virtual_map == nullptr))
    return EFI_INVALID_PARAMETER;
  firmware::virtual_map_call call{map_size, descriptor_size, descriptor_version, {}};
  auto p = reinterpret_cast<const uint8_t *>(virtual_map);
  call.map.assign(p, p + map_size);
  f.vmap = std::move(call);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI convert_pointer(UINTN, void **) {
  if (auto s = enter_rt("ConvertPointer")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI get_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
                               UINTN *data_size, void *data) {
  if (auto s = enter_rt("GetVariable")) return *s;
  auto &f = fw();
  if (name == nullptr || vendor == nullptr || data_size == nullptr) return EFI_INVALID_PARAMETER;
  variable_rec *v = f.find_variable(std::u16string_view(name, utf16_length(name)), *vendor);
  if (v == nullptr || (f.exited && !(v->attributes & EFI_VARIABLE_RUNTIME_ACCESS)))
    return EFI_NOT_FOUND;
  if (attributes != nullptr) *attributes = v->attributes;
  if (*data_size < v->data.size()) {
    *data_size = v->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr && !v->data.empty()) return EFI_INVALID_PARAMETER;
  if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
  *data_size = v->data.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_next_variable_name(UINTN *, CHAR16 *, EFI_GUID *) {
  if (auto s = enter_rt("GetNextVariableName")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI rt_set_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes,
                               UINTN data_size, const void *data) {
  if (auto s = enter_rt("SetVariable")) return *s;
  auto &f = fw();
  if (name == nullptr || vendor == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  std::u16string_view n(name, utf16_length(name));
  variable_rec *v = f.find_variable(n, *vendor);
  if (v != nullptr && f.exited && !(v->attributes & EFI_VARIABLE_RUNTIME_ACCESS)) v = nullptr;
  if (data_size == 0 || (attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                       EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    if (v == nullptr) return EFI_NOT_FOUND;
    f.variables.erase(f.variables.begin() + (v - f.variables.data()));
    return EFI_SUCCESS;
  }
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  if (f.exited && !(attributes & EFI_VARIABLE_RUNTIME_ACCESS)) return EFI_INVALID_PARAMETER;
  if (v != nullptr && v->attributes != attributes) return EFI_INVALID_PARAMETER;
  auto p = static_cast<const uint8_t *>(data);
  if (v != nullptr)
    v->data.assign(p, p + data_size);
  else
    f.variables.push_back({std::u16string(n), *vendor, attributes, {p, p + data_size}});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_next_high_monotonic_count(UINT32 *) {
  if (auto s = enter_rt("GetNextHighMonotonicCount")) return *s;
  return EFI_UNSUPPORTED;
}

void EFIAPI reset_system(EFI_RESET_TYPE, EFI_STATUS, UINTN, const void *) {
  (void)enter_rt("ResetSystem");  // a test sees it in calls(); nothing resets
}

EFI_STATUS EFIAPI update_capsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
  if (auto s = enter_rt("UpdateCapsule")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI query_capsule_capabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *,
                                             EFI_RESET_TYPE *) {
  if (auto s = enter_rt("QueryCapsuleCapabilities")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI query_variable_info(UINT32, UINT64 *, UINT64 *, UINT64 *) {
  if (auto s = enter_rt("QueryVariableInfo")) return *s;
  return EFI_UNSUPPORTED;
}

// ---------------- Console ----------------

EFI_STATUS EFIAPI con_in_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
  if (auto s = enter_other("ConIn.Reset")) return *s;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
  if (auto s = enter_other("ReadKeyStroke")) return *s;
  auto &f = fw();
  if (key == nullptr) return EFI_INVALID_PARAMETER;
  if (!f.key_ready()) return EFI_NOT_READY;
  *key = f.keys.front().key;
  f.keys.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI con_out_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  if (auto s = enter_other("ConOut.Reset")) return *s;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  if (auto s = enter_other("OutputString")) return *s;
  auto &f = fw();
  if (text == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string t(text, utf16_length(text));
  f.output_all += t;
  f.outputs.push_back(std::move(t));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) {
  if (auto s = enter_other("TestString")) return *s;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns,
                             UINTN *rows) {
  if (auto s = enter_other("QueryMode")) return *s;
  if (mode != 0) return EFI_UNSUPPORTED;
  if (columns != nullptr) *columns = 80;
  if (rows != nullptr) *rows = 25;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode) {
  if (auto s = enter_other("SetMode")) return *s;
  return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN attribute) {
  if (auto s = enter_other("SetAttribute")) return *s;
  fw().con_mode.Attribute = static_cast<INT32>(attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  if (auto s = enter_other("ClearScreen")) return *s;
  fw().con_mode.CursorColumn = 0;
  fw().con_mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN column, UINTN row) {
  if (auto s = enter_other("SetCursorPosition")) return *s;
  if (column >= 80 || row >= 25) return EFI_UNSUPPORTED;
  fw().con_mode.CursorColumn = static_cast<INT32>(column);
  fw().con_mode.CursorRow = static_cast<INT32>(row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible) {
  if (auto s = enter_other("EnableCursor")) return *s;
  fw().con_mode.CursorVisible = visible;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI loaded_image_unload(EFI_HANDLE) {
  if (auto s = enter_other("LoadedImage.Unload")) return *s;
  return EFI_UNSUPPORTED;
}

}  // namespace

// ---------------- firmware ----------------

firmware::firmware() : firmware(config{}) {}

firmware::firmware(const config &cfg_in) : impl_(std::make_unique<impl>()) {
  impl &f = *impl_;
  f.cfg = cfg_in;
  if (f.cfg.arena_size == 0 || f.cfg.arena_size % (64 * 1024) != 0)
    throw std::invalid_argument("simfw: arena_size must be a non-zero multiple of 64 KiB");
  // Any stride from the structure's size up: one that is not a multiple of 8
  // shows walks that read descriptors through misaligned pointers.
  if (f.cfg.descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR))
    throw std::invalid_argument("simfw: descriptor_size must be at least 40");
  if (live != nullptr) throw std::logic_error("simfw: only one firmware may exist at a time");

  // The memory map.
  uint64_t image_base = 0, image_size = 0;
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
    if (r.start % page != 0 || r.pages == 0 || r.start + r.pages * page < r.start)
      throw std::invalid_argument("simfw: region " + std::to_string(i) + " is malformed");
    block b{r.type, r.pages, r.attribute,
            r.type == EfiConventionalMemory ? origin::free : origin::firmware, i};
    if (!f.memory.emplace(r.start, b).second)
      throw std::invalid_argument("simfw: regions overlap");
  }
  for (auto it = f.memory.begin(); std::next(it) != f.memory.end(); ++it)
    if (it->first + it->second.pages * page > std::next(it)->first)
      throw std::invalid_argument("simfw: regions overlap");
  void *arena = mmap(reinterpret_cast<void *>(arena_base), f.cfg.arena_size,
                     PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (arena != MAP_FAILED && arena != reinterpret_cast<void *>(arena_base)) {
    munmap(arena, f.cfg.arena_size);  // a kernel that ignores MAP_FIXED_NOREPLACE
    arena = MAP_FAILED;
    errno = EEXIST;
  }
  if (arena == MAP_FAILED)
    throw std::runtime_error(std::string("simfw: cannot map the arena: ") + std::strerror(errno));
  f.arena = arena;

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
  f.wait_for_key = f.events.back().get();
  f.wait_for_key->type = EVT_NOTIFY_WAIT;
  f.wait_for_key->firmware_owned = true;

  f.con_in = {con_in_reset, read_key_stroke, f.wait_for_key};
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
  bs.InstallMultipleProtocolInterfaces = nullptr;
  bs.UninstallMultipleProtocolInterfaces = nullptr;
  bs.CalculateCrc32 = calculate_crc32;
  bs.CopyMem = copy_mem;
  bs.SetMem = set_mem;
  bs.CreateEventEx = create_event_ex;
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
  st.StdErr = &f.con_out;
  st.RuntimeServices = &f.rs;
  st.BootServices = &f.bs;
  f.reseal();

  live = this;
}

firmware::~firmware() {
  impl &f = *impl_;
  for (auto &[p, b] : f.pool) std::free(p);
  std::free(f.load_options);
  std::free(f.image_buffer);
  if (f.arena != nullptr) munmap(f.arena, f.cfg.arena_size);
  if (live == this) live = nullptr;
}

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

void firmware::set_load_options(std::u16string_view text) {
  std::vector<uint8_t> bytes(text.size() * 2);
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
  set_load_options_bytes(std::move(bytes));
}

void firmware::set_load_options_bytes(std::vector<uint8_t> bytes) {
  impl &f = *impl_;
  std::free(f.load_options);
  // Exactly the bytes given, so that reading past LoadOptionsSize trips ASan.
  f.load_options = std::malloc(bytes.size());
  if (!bytes.empty()) std::memcpy(f.load_options, bytes.data(), bytes.size());
  f.li.LoadOptions = f.load_options;
  f.li.LoadOptionsSize = static_cast<uint32_t>(bytes.size());
}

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
  f.li.FilePath = f.file_path.empty()
                      ? nullptr
                      : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(f.file_path.data());
}

std::vector<EFI_MEMORY_DESCRIPTOR> firmware::memory_map() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  for (auto &[start, b] : impl_->memory)
    out.push_back({b.type, 0, start, 0, b.pages, b.attribute});
  return out;
}

void firmware::script_descriptor_sizes(std::vector<uint64_t> sizes) {
  impl_->stride_script = std::move(sizes);
}
void firmware::overstate_map_size(uint64_t extra_bytes, int from_nth) {
  impl_->map_size_overstatement = extra_bytes;
  impl_->overstatement_delay = from_nth > 1 ? from_nth - 1 : 0;
}
void firmware::edit_reported_map(std::function<void(std::vector<EFI_MEMORY_DESCRIPTOR> &)> edit) {
  impl_->map_edit = std::move(edit);
}

uint64_t firmware::map_key() const { return impl_->key(); }

std::vector<allocation> firmware::outstanding() const {
  std::vector<allocation> out;
  for (auto &[start, b] : impl_->memory)
    if (b.from == origin::caller)
      out.push_back({start, b.pages * page, static_cast<EFI_MEMORY_TYPE>(b.type), false});
  for (auto &[p, b] : impl_->pool)
    out.push_back({reinterpret_cast<uint64_t>(p), b.size, b.type, true});
  return out;
}

std::vector<allocation> firmware::outstanding(EFI_MEMORY_TYPE type) const {
  auto all = outstanding();
  std::erase_if(all, [type](const allocation &a) { return a.type != type; });
  return all;
}

void firmware::reserve(uint64_t address, uint64_t pages, EFI_MEMORY_TYPE type) {
  impl &f = *impl_;
  if (address % page != 0 || pages == 0 ||
      !f.covered(address, pages, [](const block &b) { return b.from == origin::free; }))
    throw std::invalid_argument("simfw: reserve() needs free conventional pages");
  f.take(address, pages, type, origin::reserved);
}

EFI_STATUS firmware::allocate_pool(EFI_MEMORY_TYPE type, uint64_t size, void **buffer) {
  return impl_->allocate_pool(type, size, buffer);
}

const std::vector<std::string> &firmware::calls() const { return impl_->calls; }

std::vector<std::string> firmware::calls_of(std::string_view service) const {
  std::vector<std::string> out;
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
  uint64_t done = f.call_numbers[service];
  f.faults[std::move(service)].push_back({done + static_cast<uint64_t>(nth), status});
}

void firmware::fail_always(std::string service, EFI_STATUS status) {
  impl_->always[std::move(service)] = status;
}

void firmware::clear_faults() {
  impl_->faults.clear();
  impl_->always.clear();
}

std::optional<EFI_STATUS> firmware::enter(std::string_view service) {
  return impl_->enter(service, service_kind::other);
}

const std::vector<std::string> &firmware::errors() const { return impl_->errors; }
void firmware::clear_errors() { impl_->errors.clear(); }
const std::vector<std::string> &firmware::calls_after_first_exit() const {
  return impl_->after_first_exit;
}
void firmware::keep(std::shared_ptr<void> object) { impl_->kept.push_back(std::move(object)); }

void *firmware::table(const EFI_GUID &guid) const {
  for (auto &t : impl_->tables)
    if (t.VendorGuid == guid) return t.VendorTable;
  return nullptr;
}

void firmware::install_table(const EFI_GUID &guid, void *table) {
  impl &f = *impl_;
  auto it = std::find_if(f.tables.begin(), f.tables.end(),
                         [&](auto &t) { return t.VendorGuid == guid; });
  if (it != f.tables.end()) {
    if (table == nullptr)
      f.tables.erase(it);
    else
      it->VendorTable = table;
  } else if (table != nullptr) {
    f.tables.push_back({guid, table});
  }
  f.reseal();
  f.changed();
}

EFI_HANDLE firmware::new_handle() { return impl_->make_handle(); }

void firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  handle_rec *h = impl_->find_handle(handle);
  if (h == nullptr) throw std::invalid_argument("simfw: install_protocol on an unknown handle");
  impl_->install(h, guid, interface);
}

void firmware::uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  handle_rec *h = impl_->find_handle(handle);
  if (h == nullptr) throw std::invalid_argument("simfw: uninstall_protocol on an unknown handle");
  std::erase_if(h->protocols, [&](auto &p) { return p.first == guid; });
}

std::vector<EFI_HANDLE> firmware::handles_with(const EFI_GUID &guid) const {
  return impl_->search(ByProtocol, &guid);
}

void firmware::set_device_path(EFI_HANDLE handle, std::vector<uint8_t> path) {
  handle_rec *h = impl_->find_handle(handle);
  if (h == nullptr) throw std::invalid_argument("simfw: set_device_path on an unknown handle");
  if (path.size() < 4 ||
      device_path_size(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data())) != path.size())
    throw std::invalid_argument("simfw: a device path is nodes ending in one end node");
  h->device_path = std::move(path);
  impl_->install(h, device_path_protocol_guid, h->device_path.data());
}

std::u16string firmware::console_utf16() const { return impl_->output_all; }
std::string firmware::console_utf8() const { return to_utf8(impl_->output_all); }
const std::vector<std::u16string> &firmware::output_calls() const { return impl_->outputs; }

void firmware::clear_console() {
  impl_->outputs.clear();
  impl_->output_all.clear();
}

void firmware::push_key(EFI_INPUT_KEY key) { push_key_after(key, 0); }

void firmware::push_key_after(EFI_INPUT_KEY key, uint64_t microseconds) {
  impl &f = *impl_;
  uint64_t arrival = f.clock + microseconds * 10;
  if (!f.keys.empty()) arrival = std::max(arrival, f.keys.back().arrival);  // keys stay in order
  f.keys.push_back({key, arrival});
}

uint64_t firmware::elapsed_microseconds() const { return impl_->clock / 10; }

size_t firmware::open_events() const {
  size_t n = 0;
  for (auto &e : impl_->events)
    if (!e->firmware_owned) ++n;
  return n;
}

void firmware::set_variable(std::u16string name, const EFI_GUID &vendor, uint32_t attributes,
                            std::vector<uint8_t> data) {
  impl &f = *impl_;
  if (variable_rec *v = f.find_variable(name, vendor)) {
    v->attributes = attributes;
    v->data = std::move(data);
  } else {
    f.variables.push_back({std::move(name), vendor, attributes, std::move(data)});
  }
}

std::optional<std::vector<uint8_t>> firmware::variable(std::u16string_view name,
                                                       const EFI_GUID &vendor) const {
  for (auto &v : impl_->variables)
    if (v.name == name && v.vendor == vendor) return v.data;
  return std::nullopt;
}

std::optional<uint32_t> firmware::variable_attributes(std::u16string_view name,
                                                      const EFI_GUID &vendor) const {
  for (auto &v : impl_->variables)
    if (v.name == name && v.vendor == vendor) return v.attributes;
  return std::nullopt;
}

bool firmware::boot_services_exited() const { return impl_->exited; }
void firmware::stale_key_on_exit(int times) { impl_->stale_exits = times; }

const std::optional<firmware::virtual_map_call> &firmware::virtual_map() const {
  return impl_->vmap;
}

// ---------------- Text helpers ----------------

std::string to_utf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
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
    if (i + n > text.size()) {
      out += u'\uFFFD';
      break;
    }
    bool ok = true;
    for (size_t k = 1; k < n; ++k) {
      if ((at(i + k) & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (at(i + k) & 0x3F);
    }
    i += ok ? n : 1;
    if (!ok) {
      out += u'\uFFFD';
    } else if (c >= 0x10000) {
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
  size_t len = 4 + payload.size();
  if (len > 0xFFFF) throw std::invalid_argument("simfw: device path node too long");
  std::vector<uint8_t> out{type, subtype, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> device_path_end() {
  return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
}

}  // namespace simfw
