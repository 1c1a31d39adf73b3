// The simulated firmware's other boot services: TPL, events and timers, the
// protocol database, configuration tables, images, ExitBootServices and the
// miscellaneous services (Stall, CopyMem, SetMem, ...).
#include "simulated_firmware/simfw_internal.h"

namespace simfw {

namespace services {

// An injected status is dropped here, because the return type has no room for an error. The
// simulation keeps no task priority level: the old level reported is TPL_APPLICATION whatever
// level was asked for.
EFI_TPL EFIAPI raise_tpl(EFI_TPL) {
  (void)enter_bs("RaiseTPL");
  return TPL_APPLICATION;
}

void EFIAPI restore_tpl(EFI_TPL) { (void)enter_bs("RestoreTPL"); }

namespace {

// Both creation services log themselves first and then come here, so a fault can be injected into
// one without touching the other. They drop the priority, notification function, context and event
// group, leaving only the type to check.
EFI_STATUS create_event_common(UINT32 type, EFI_EVENT *event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  constexpr uint32_t known = EVT_TIMER | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  // Bits outside the three known ones are refused, and so is an event that asks for both kinds of
  // notification. Type 0 passes and gives a plain event that cannot be armed as a timer.
  if ((type & ~known) != 0 || ((type & EVT_NOTIFY_WAIT) && (type & EVT_NOTIFY_SIGNAL)))
    return EFI_INVALID_PARAMETER;
  auto &f = fw();
  // The handle given to the caller is the address of the record itself. Each record has its own
  // heap block, so the handle stays valid when the vector grows.
  f.events.push_back(std::make_unique<event_rec>());
  f.events.back()->type = type;
  *event = f.events.back().get();
  return EFI_SUCCESS;
}

}  // namespace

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
  // Only events created with EVT_TIMER can be armed. The range check relies on TimerRelative being
  // the last of the three delay kinds.
  if (e == nullptr || !(e->type & EVT_TIMER) || how > TimerRelative) return EFI_INVALID_PARAMETER;
  if (how == TimerCancel) {
    // Cancelling stops future expiries but leaves `signalled` alone, so a signal already raised
    // can still be collected.
    e->armed = false;
    return EFI_SUCCESS;
  }
  // A zero relative trigger fires at the next tick; a zero period likewise.
  uint64_t ticks = trigger == 0 ? 1 : trigger;
  e->armed = true;
  // Triggers and the clock both count 100 ns ticks. With the clock at 500, a trigger of 10,000
  // gives a deadline of 10,500. A periodic timer also stores 10,000 as its period, while a
  // relative one stores 0.
  e->deadline = f.clock + ticks;
  e->period = how == TimerPeriodic ? ticks : 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI wait_for_event(UINTN count, EFI_EVENT *list, UINTN *index) {
  if (auto s = enter_bs("WaitForEvent")) return *s;
  auto &f = fw();
  if (count == 0 || list == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  // The whole list is checked before any signal is taken. A bad entry at position 2 therefore
  // fails the call with *index = 2, even if entry 0 is already signalled, and that signal stays
  // pending.
  std::vector<event_rec *> evs;
  for (UINTN i = 0; i < count; ++i) {
    event_rec *e = f.find_event(list[i]);
    if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL)) {
      *index = i;
      return EFI_INVALID_PARAMETER;
    }
    evs.push_back(e);
  }
  // Each round first expires the timers that are due at the current clock and then polls the
  // events in list order, so the lowest index wins when several are ready. A round that finds
  // nothing moves the clock and tries again.
  for (;;) {
    f.run_timers();
    for (UINTN i = 0; i < count; ++i)
      if (f.take_signal(evs[i])) {
        *index = i;
        return EFI_SUCCESS;
      }
    // Nothing is signalled: jump the clock to the first thing that can happen.
    std::optional<uint64_t> next;
    // Only events in the caller's list can move the clock: an armed timer outside it is ignored,
    // and a scripted key counts only if WaitForKey is listed. With a key arriving at tick 5000 and
    // a listed timer due at 3000, `next` is 3000.
    for (auto *e : evs) {
      if (e == f.wait_for_key && !f.keys.empty()) next = std::min(next.value_or(UINT64_MAX),
                                                                   f.keys.front().arrival);
      if (e->armed) next = std::min(next.value_or(UINT64_MAX), e->deadline);
    }
    // Without this exit the loop would spin for good, since no later round could find anything
    // new.
    if (!next) {
      f.error("WaitForEvent would wait forever: no key scripted and no timer armed");
      return EFI_DEVICE_ERROR;
    }
    // The clock only ever moves forward here; a key or deadline that already lies in the past
    // leaves it as it is.
    if (*next > f.clock) f.clock = *next;
  }
}

EFI_STATUS EFIAPI signal_event(EFI_EVENT event) {
  if (auto s = enter_bs("SignalEvent")) return *s;
  event_rec *e = fw().find_event(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  // The signal is a flag and not a count, so signalling twice before a wait is the same as
  // signalling once.
  e->signalled = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI close_event(EFI_EVENT event) {
  if (auto s = enter_bs("CloseEvent")) return *s;
  auto &f = fw();
  event_rec *e = f.find_event(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  // The console's key event belongs to the firmware, and wait_for_event compares against its
  // address, so the caller may not destroy it.
  if (e->firmware_owned) {
    f.error("CloseEvent of the firmware's WaitForKey event");
    return EFI_INVALID_PARAMETER;
  }
  // Erasing the owning pointer frees the record, so neither `e` nor the caller's handle may be
  // used after this.
  f.events.erase(std::find_if(f.events.begin(), f.events.end(),
                              [e](auto &p) { return p.get() == e; }));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI check_event(EFI_EVENT event) {
  if (auto s = enter_bs("CheckEvent")) return *s;
  auto &f = fw();
  event_rec *e = f.find_event(event);
  if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  // Timers are brought up to date first, so one whose deadline was passed during a Stall reports
  // ready. Unlike wait_for_event, this function does not jump the clock when nothing is ready.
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
  // A null handle asks for a new one. It is made only after the arguments have passed, so a
  // refused call leaves no empty handle behind.
  if (*handle == nullptr) {
    h = f.make_handle();
  } else {
    h = f.find_handle(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    // A handle carries a protocol at most once through this service; replacing an interface is the
    // job of ReinstallProtocolInterface.
    if (firmware::impl::find_protocol(h, *g)) return EFI_INVALID_PARAMETER;
  }
  // Only the pointer is stored, so the interface must outlive its registration.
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
  // The caller must name the interface being replaced. A stale `old_if` gets the same answer as a
  // missing protocol and changes nothing.
  if (slot == nullptr || *slot != old_if) return EFI_NOT_FOUND;
  *slot = new_if;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI uninstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *g,
                                               void *iface) {
  if (auto s = enter_bs("UninstallProtocolInterface")) return *s;
  handle_rec *h = fw().find_handle(handle);
  if (h == nullptr || g == nullptr) return EFI_INVALID_PARAMETER;
  // Both the GUID and the interface pointer must match, whereas firmware::uninstall_protocol goes
  // by GUID alone. The handle stays in the database even after its last protocol is gone.
  auto it = std::find_if(h->protocols.begin(), h->protocols.end(),
                         [&](auto &p) { return p.first == *g && p.second == iface; });
  if (it == h->protocols.end()) return EFI_NOT_FOUND;
  h->protocols.erase(it);
  return EFI_SUCCESS;
}

namespace {

// Common lookup for HandleProtocol and OpenProtocol. `iface_needed` is false only for a presence
// test, where there is no output to fill.
EFI_STATUS open_common(EFI_HANDLE handle, const EFI_GUID *g, void **iface, bool iface_needed) {
  handle_rec *h = fw().find_handle(handle);
  if (h == nullptr || g == nullptr || (iface_needed && iface == nullptr))
    return EFI_INVALID_PARAMETER;
  void **slot = firmware::impl::find_protocol(h, *g);
  if (slot == nullptr) {
    // The output is cleared so that a caller who ignores the status does not go on with an old
    // pointer.
    if (iface != nullptr) *iface = nullptr;
    return EFI_UNSUPPORTED;
  }
  if (iface != nullptr) *iface = *slot;
  return EFI_SUCCESS;
}

}  // namespace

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
  // This is the size probe: a caller passing size 0 learns the size needed, for example 24 bytes
  // for three 8-byte handles. The null check on `buffer` comes later so that a probe may pass a
  // null buffer.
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
  // The size must be checked before the walk below, which follows the node lengths without any
  // bound of its own.
  size_t src_size = device_path_size(*path);
  if (src_size == 0) return EFI_INVALID_PARAMETER;
  // Node boundaries of the given path: a match must end on one.
  std::vector<size_t> bounds{0};
  // Bytes 2 and 3 of a node hold its length, low byte first. Nodes of 12 and 8 bytes before the
  // end node give the boundaries 0, 12 and 20.
  for (size_t off = 0; src[off] != END_DEVICE_PATH_TYPE;) {
    off += static_cast<uint16_t>(src[off + 2] | (src[off + 3] << 8));
    bounds.push_back(off);
  }
  handle_rec *best = nullptr;
  size_t best_len = 0;
  for (auto &h : f.handles) {
    // A handle takes part only if its record holds path bytes, as set_device_path stores them, and
    // it carries the wanted protocol. A Device Path interface installed through
    // InstallProtocolInterface fills no such bytes.
    if (h->device_path.empty() || !firmware::impl::find_protocol(h.get(), *g)) continue;
    size_t len = h->device_path.size() - 4;  // without its end node
    if (len > src_size - 4 || std::memcmp(h->device_path.data(), src, len) != 0) continue;
    if (std::find(bounds.begin(), bounds.end(), len) == bounds.end()) continue;
    // The longest prefix wins, and the earlier handle wins a tie. The null test lets a handle
    // whose path is just an end node (length 0) match when nothing longer does.
    if (best == nullptr || len > best_len) {
      best = h.get();
      best_len = len;
    }
  }
  // On success *path moves past the matched part: if 12 of 20 node bytes matched, it points at the
  // node at offset 12, and after a full match at the end node. On failure both outputs keep their
  // values.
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
    // A null table means removal, so removing a GUID that is not installed is an error.
    // firmware::install_table accepts the same request silently.
    if (table == nullptr) return EFI_NOT_FOUND;
    f.tables.push_back({*g, table});
  } else if (table == nullptr) {
    f.tables.erase(it);
  } else {
    it->VendorTable = table;
  }
  // Adding or erasing changes the entry count and can move the array, so the system table has to
  // be refreshed. changed() then makes earlier map keys stale, so the caller needs a new
  // GetMemoryMap before ExitBootServices.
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
  // exit_called is set before this line, so a call failed by injection still counts as the first
  // exit attempt.
  if (auto s = enter_bs("ExitBootServices")) return *s;
  // Calls failed by injection do not use up the count. After stale_key_on_exit(2), the next two
  // calls that get here are refused, and a third with a fresh key can succeed.
  if (f.stale_exits > 0) {
    --f.stale_exits;
    // Something in the firmware allocated behind the caller's back.
    EFI_PHYSICAL_ADDRESS a = 0;
    // The page is tagged as the firmware's own, which keeps it out of outstanding(). If no page
    // can be had, changed() still makes the key stale, so the scripted refusal does not depend on
    // free memory.
    if (f.allocate_pages(AllocateAnyPages, EfiBootServicesData, 1, &a, origin::firmware) !=
        EFI_SUCCESS)
      f.changed();
  }
  // The key must be compared after the step above, or the staged allocation would go unnoticed.
  if (f.exited || image != f.image || key != f.key()) return EFI_INVALID_PARAMETER;
  // The table's header checksum covers the BootServices field, so the table is sealed again after
  // the pointer is cleared.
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
  // One microsecond is ten clock ticks of 100 ns: Stall(1500) advances the clock by 15,000, and
  // elapsed_microseconds() divides by ten again.
  fw().advance(microseconds * 10);
  return EFI_SUCCESS;
}

// The request is accepted and forgotten; no watchdog ever fires.
EFI_STATUS EFIAPI set_watchdog_timer(UINTN, UINT64, UINTN, CHAR16 *) {
  if (auto s = enter_bs("SetWatchdogTimer")) return *s;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI connect_controller(EFI_HANDLE controller, EFI_HANDLE *,
                                     EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
  if (auto s = enter_bs("ConnectController")) return *s;
  // No drivers are bound or released; only the controller handle is checked.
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
  // The attributes are compared as a whole value, so a mix that is not listed, such as 0x02 |
  // 0x04, is refused. Agents and open modes are not recorded, so a second exclusive open succeeds
  // just like the first.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case by_child:
    case by_driver:
    case exclusive:
    case by_driver | exclusive:
      return open_common(handle, g, iface, true);
    case test_protocol:
      // A presence test passes null on purpose: the caller's `iface` is neither required nor
      // written.
      return open_common(handle, g, nullptr, false);
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS EFIAPI close_protocol(EFI_HANDLE handle, const EFI_GUID *g, EFI_HANDLE, EFI_HANDLE) {
  if (auto s = enter_bs("CloseProtocol")) return *s;
  handle_rec *h = fw().find_handle(handle);
  if (h == nullptr || g == nullptr) return EFI_INVALID_PARAMETER;
  // Since opens are not recorded, closing succeeds whenever the handle carries the protocol, even
  // if it was never opened.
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
  // Once both outputs are known to be usable they are cleared, so every later failure leaves a
  // count of 0 and a null buffer.
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  if (how > ByProtocol || (how == ByProtocol && g == nullptr)) return EFI_INVALID_PARAMETER;
  if (how == ByRegisterNotify) return EFI_NOT_FOUND;
  auto found = f.search(how, g);
  std::optional<firmware::impl::handle_buffer_answer> scripted;
  // The number of calls already includes this one, so the lookup always finds an entry. If fail()
  // stops the scripted call, its number passes by and the script never matches.
  if (f.handle_buffer_script &&
      f.handle_buffer_script->at == f.call_numbers.find("LocateHandleBuffer")->second) {
    scripted = f.handle_buffer_script;
    // The script is used once; later calls answer normally.
    f.handle_buffer_script.reset();
    if (!scripted->with_buffer) {
      *count = scripted->count;
      return EFI_SUCCESS;
    }
    // The null handle stands in for a result, so the scripted call still returns a buffer with one
    // entry.
    if (found.empty()) found.push_back(nullptr);
  }
  if (found.empty()) return EFI_NOT_FOUND;
  void *p = nullptr;
  // The buffer is pool memory that the caller must free, and it appears in outstanding() until
  // then.
  if (EFI_STATUS s = f.allocate_pool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &p);
      s != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  // All handles found are copied even when a script lowers the count. With three found, a scripted
  // count of 1 reports 1 and a scripted count of 10 reports 3, so the count never exceeds the
  // buffer.
  std::memcpy(p, found.data(), found.size() * sizeof(EFI_HANDLE));
  *count = scripted ? std::min<uint64_t>(scripted->count, found.size()) : found.size();
  *buffer = static_cast<EFI_HANDLE *>(p);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *g, void *, void **iface) {
  if (auto s = enter_bs("LocateProtocol")) return *s;
  if (g == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
  // Handles are searched in database order, so the first one with the protocol wins when several
  // carry it.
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
  // memmove is used because source and destination may overlap. A zero length skips the call,
  // since the C library wants valid pointers even then.
  if (length != 0) std::memmove(destination, source, length);
}

void EFIAPI set_mem(void *buffer, UINTN size, UINT8 value) {
  (void)enter_bs("SetMem");  // cannot fail
  // The UEFI order is size and then value, the reverse of memset.
  if (size != 0) std::memset(buffer, value, size);
}

EFI_STATUS EFIAPI loaded_image_unload(EFI_HANDLE) {
  // This is a protocol member and not a boot service, so it goes through the other entry check and
  // stays out of calls_after_first_exit().
  if (auto s = enter_other("LoadedImage.Unload")) return *s;
  return EFI_UNSUPPORTED;
}

}  // namespace services

void *firmware::table(const EFI_GUID &guid) const {
  // This reads the firmware's own list and not the system table. Neither install path stores a
  // null table, so null means absent.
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
  // This runs even when there was nothing to remove, so every call from a test makes earlier map
  // keys stale.
  f.reseal();
  f.changed();
}

EFI_HANDLE firmware::new_handle() { return impl_->make_handle(); }

void firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  handle_rec *h = impl_->find_handle(handle);
  // An unknown handle is a mistake in the test, so it throws instead of returning a status. These
  // helpers bypass the call log and injected faults.
  if (h == nullptr) throw std::invalid_argument("simfw: install_protocol on an unknown handle");
  impl_->install(h, guid, interface);
}

void firmware::uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  handle_rec *h = impl_->find_handle(handle);
  if (h == nullptr) throw std::invalid_argument("simfw: uninstall_protocol on an unknown handle");
  // Having no entry with this GUID is fine and changes nothing.
  std::erase_if(h->protocols, [&](auto &p) { return p.first == guid; });
}

std::vector<EFI_HANDLE> firmware::handles_with(const EFI_GUID &guid) const {
  return impl_->search(ByProtocol, &guid);
}

void firmware::set_device_path(EFI_HANDLE handle, std::vector<uint8_t> path) {
  handle_rec *h = impl_->find_handle(handle);
  if (h == nullptr) throw std::invalid_argument("simfw: set_device_path on an unknown handle");
  // The length test comes first because a node header takes four bytes. The sizes must be equal,
  // so bytes after the end node are refused too.
  if (path.size() < 4 ||
      device_path_size(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data())) != path.size())
    throw std::invalid_argument("simfw: a device path is nodes ending in one end node");
  h->device_path = std::move(path);
  // The interface points into the handle's own copy of the path. Replacing the path can move that
  // storage, so the pointer is installed again each time.
  impl_->install(h, device_path_protocol_guid, h->device_path.data());
}

// Part microseconds are dropped: 25 ticks read as 2.
uint64_t firmware::elapsed_microseconds() const { return impl_->clock / 10; }

size_t firmware::open_events() const {
  size_t n = 0;
  for (auto &e : impl_->events)
    if (!e->firmware_owned) ++n;
  return n;
}

bool firmware::boot_services_exited() const { return impl_->exited; }

// The count is replaced, not added to, so 0 cancels refusals still pending.
void firmware::stale_key_on_exit(int times) { impl_->stale_exits = times; }

void firmware::script_handle_buffer(int nth, uint64_t count, bool with_buffer) {
  if (nth < 1) throw std::invalid_argument("simfw: script_handle_buffer() counts calls from 1");
  impl &f = *impl_;
  // The position is stored as an absolute call number: after 3 calls, nth = 2 targets call 5.
  // Indexing creates a zero entry if the service has not been called yet. Only one script is held,
  // so a new one replaces the old.
  const uint64_t done = f.call_numbers["LocateHandleBuffer"];
  f.handle_buffer_script = impl::handle_buffer_answer{done + uint64_t(nth), count, with_buffer};
}

void firmware::null_configuration_table(uint64_t count) {
  impl_->tables_without_array = count;
  // Only the system table is refreshed; changed() is not called here, unlike when a table is
  // installed.
  impl_->reseal();
}

}  // namespace simfw
