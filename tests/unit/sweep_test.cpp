// Fault sweep over whole boots: for every firmware call of a fault-free boot,
// the same boot again with that one call failing (a few statuses in turn),
// with each service failing on every call, with each protocol lookup
// succeeding with a null interface and with each handle search succeeding
// with a count and no buffer. The faulty boots run in child processes, so
// that a crash, a sanitizer report or a hang becomes one finding among the
// others instead of the end of the sweep. A boot must end
// in an error status or a valid jump, leave nothing allocated but what the
// kernel is handed (or, on failure, what the road's tables keep), leave no
// table of ours pointing at freed memory, and give the firmware no cause for
// complaint (fw.errors(): misuse such as a boot-service call after
// ExitBootServices).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "road_setups.h"

namespace zimg::test {
namespace {

std::string hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

std::string status_name(EFI_STATUS s) {
  switch (s) {
    case EFI_SUCCESS: return "EFI_SUCCESS";
    case EFI_LOAD_ERROR: return "EFI_LOAD_ERROR";
    case EFI_INVALID_PARAMETER: return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED: return "EFI_UNSUPPORTED";
    case EFI_BUFFER_TOO_SMALL: return "EFI_BUFFER_TOO_SMALL";
    case EFI_NOT_READY: return "EFI_NOT_READY";
    case EFI_DEVICE_ERROR: return "EFI_DEVICE_ERROR";
    case EFI_OUT_OF_RESOURCES: return "EFI_OUT_OF_RESOURCES";
    case EFI_NOT_FOUND: return "EFI_NOT_FOUND";
    case EFI_TIMEOUT: return "EFI_TIMEOUT";
    default: return hex(s);
  }
}

std::string describe(const simfw::allocation &a) {
  return std::string(a.pool ? "pool" : "pages") + " of type " + std::to_string(a.type) +
         ", " + std::to_string(a.size) + " bytes at " + hex(a.address);
}

bool inside(const simfw::allocation &a, uint64_t address, uint64_t size = 1) {
  return address >= a.address && size <= a.size && address - a.address <= a.size - size;
}

struct table_of_ours {
  const char *name;
  EFI_GUID guid;
};
const table_of_ours tables_of_ours[] = {
    {"display information", DISPLAY_INFO_TABLE_GUID},
    {"memory reservation", MEMRESERVE_TABLE_GUID},
    {"initrd location", ZAVRO_EFI_INITRD_MEDIA_GUID},
    {"final memory map", MEMORY_MAP_TABLE_GUID},
    {"event log", EVENT_LOG_TABLE_GUID},
    {"seed", SEED_TABLE_GUID},
};

uint64_t read_be64(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// Wrappers around a few boot services of the live firmware: they remember
// what the firmware refused to free (that memory stays allocated, through no
// fault of the caller), and can make one protocol lookup succeed with a null
// interface.
struct service_hooks {
  static inline service_hooks *live = nullptr;
  decltype(EFI_BOOT_SERVICES::FreePool) free_pool = nullptr;
  decltype(EFI_BOOT_SERVICES::FreePages) free_pages = nullptr;
  decltype(EFI_BOOT_SERVICES::HandleProtocol) handle_protocol = nullptr;
  decltype(EFI_BOOT_SERVICES::LocateProtocol) locate_protocol = nullptr;
  decltype(EFI_BOOT_SERVICES::InstallConfigurationTable) install_table = nullptr;
  std::vector<uint64_t> refused_frees;
  std::vector<EFI_GUID> refused_withdrawals;
  std::string null_service;  // "HandleProtocol" or "LocateProtocol": its call
  int null_nth = 0;          // number null_nth succeeds with a null interface
  int seen = 0;

  explicit service_hooks(simfw::firmware &fw) {
    EFI_BOOT_SERVICES *bs = fw.boot_services();
    free_pool = bs->FreePool;
    free_pages = bs->FreePages;
    handle_protocol = bs->HandleProtocol;
    locate_protocol = bs->LocateProtocol;
    install_table = bs->InstallConfigurationTable;
    bs->InstallConfigurationTable = hooked_install_table;
    bs->FreePool = hooked_free_pool;
    bs->FreePages = hooked_free_pages;
    bs->HandleProtocol = hooked_handle_protocol;
    bs->LocateProtocol = hooked_locate_protocol;
    live = this;
  }
  ~service_hooks() { live = nullptr; }
  service_hooks(const service_hooks &) = delete;
  service_hooks &operator=(const service_hooks &) = delete;

  bool null_now(const char *service) {
    return null_service == service && ++seen == null_nth;
  }
  static EFI_STATUS EFIAPI hooked_free_pool(void *buffer) {
    const EFI_STATUS s = live->free_pool(buffer);
    if (s != EFI_SUCCESS) live->refused_frees.push_back(reinterpret_cast<uint64_t>(buffer));
    return s;
  }
  static EFI_STATUS EFIAPI hooked_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    const EFI_STATUS s = live->free_pages(memory, pages);
    if (s != EFI_SUCCESS) live->refused_frees.push_back(memory);
    return s;
  }
  static EFI_STATUS EFIAPI hooked_install_table(const EFI_GUID *guid, void *table) {
    const EFI_STATUS s = live->install_table(guid, table);
    if (s != EFI_SUCCESS && table == nullptr && guid != nullptr)
      live->refused_withdrawals.push_back(*guid);
    return s;
  }
  static EFI_STATUS EFIAPI hooked_handle_protocol(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                  void **interface) {
    const EFI_STATUS s = live->handle_protocol(handle, protocol, interface);
    if (!live->null_now("HandleProtocol")) return s;
    if (interface != nullptr) *interface = nullptr;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI hooked_locate_protocol(const EFI_GUID *protocol, void *registration,
                                                  void **interface) {
    const EFI_STATUS s = live->locate_protocol(protocol, registration, interface);
    if (!live->null_now("LocateProtocol")) return s;
    if (interface != nullptr) *interface = nullptr;
    return EFI_SUCCESS;
  }
};

// Whether the attributes that the firmware accepted to change still differ,
// on any page, from those it reported before the first change.
bool attributes_changed(const std::vector<simfw::memory_attribute_request> &requests) {
  using k = simfw::memory_attribute_request;
  constexpr uint64_t protection = EFI_MEMORY_RP | EFI_MEMORY_RO | EFI_MEMORY_XP;
  std::optional<uint64_t> lent;
  std::map<uint64_t, uint64_t> pages;  // page -> its attributes now
  for (const auto &q : requests) {
    if (q.status != EFI_SUCCESS) continue;
    if (q.what == k::get) {
      if (!lent) lent = q.attributes & protection;
      continue;
    }
    for (uint64_t page = q.base; page - q.base < q.length; page += EFI_PAGE_SIZE) {
      uint64_t &now = pages.try_emplace(page, lent.value_or(0)).first->second;
      now = q.what == k::set ? now | q.attributes : now & ~q.attributes;
    }
  }
  for (const auto &[page, now] : pages)
    if (now != lent.value_or(0)) return true;
  return false;
}

// Everything wrong with the state a boot left behind. `before`: what was
// allocated (by the test's firmware set-up) before the boot began.
std::vector<std::string> inspect(road_firmware &r, const road_outcome &o,
                                 const std::vector<simfw::allocation> &before,
                                 const service_hooks *hooks) {
  std::vector<std::string> bad;
  simfw::firmware &fw = r.fw;
  for (const std::string &e : fw.errors()) bad.push_back("firmware saw misuse: " + e);

  const auto held = fw.outstanding();
  std::vector<bool> explained(held.size(), false);
  for (size_t i = 0; i < held.size(); ++i)
    for (const auto &b : before)
      if (b.address == held[i].address && b.size == held[i].size) explained[i] = true;
  // What the firmware refused to free stays, whoever asked.
  for (size_t i = 0; i < held.size(); ++i)
    for (uint64_t a : hooks ? hooks->refused_frees : std::vector<uint64_t>{})
      if (inside(held[i], a)) explained[i] = true;
  // Marks the allocation holding [address, address + size); false when none does.
  const auto claim = [&](uint64_t address, uint64_t size) {
    for (size_t i = 0; i < held.size(); ++i)
      if (inside(held[i], address, size == 0 ? 1 : size)) {
        explained[i] = true;
        return true;
      }
    return false;
  };

  // Our tables: each must point into live memory, which it then explains.
  for (const auto &t : tables_of_ours) {
    const void *p = fw.table(t.guid);
    if (p == nullptr) continue;
    if (!claim(reinterpret_cast<uint64_t>(p), 1)) {
      bad.push_back(std::string("the ") + t.name + " table points at freed memory " +
                    hex(reinterpret_cast<uint64_t>(p)));
      continue;
    }
    if (std::memcmp(&t.guid, &ZAVRO_EFI_INITRD_MEDIA_GUID, sizeof t.guid) == 0) {
      const auto *loc = static_cast<const initrd_location *>(p);
      // A RAM disk of 0 bytes needs no memory.
      if (loc->size != 0 && !claim(loc->base, loc->size))
        bad.push_back("the initrd record names " + std::to_string(loc->size) + " bytes at " +
                      hex(loc->base) + " that no allocation holds");
    }
  }

  if (o.entered) {
    const auto &k = *o.entered;
    if (!fw.boot_services_exited()) bad.push_back("jumped without leaving boot services");
    if (k.x[1] != 0 || k.x[2] != 0 || k.x[3] != 0) bad.push_back("jumped with x1..x3 not zero");
    const std::string line = simfw::to_utf8(r.options);
    bool kernel_pages = false;
    for (size_t i = 0; i < held.size(); ++i)
      if (held[i].type == EfiLoaderCode && !held[i].pool &&
          inside(held[i], k.entry, road_kernel_size)) {
        explained[i] = kernel_pages = true;
        if (std::memcmp(reinterpret_cast<const void *>(k.entry), road_kernel().data(),
                        road_kernel_size) != 0)
          bad.push_back("jumped into pages that do not hold the kernel");
      }
    if (!kernel_pages) bad.push_back("jumped to " + hex(k.entry) + ", not into kernel pages");
    const void *tree = reinterpret_cast<const void *>(k.x[0]);
    if (!claim(k.x[0], 0x200000)) {
      bad.push_back("the tree handed over (" + hex(k.x[0]) + ") is not a 2 MiB allocation");
    } else if (fdt_check_header(tree) != 0 || fdt_check_full(tree, fdt_totalsize(tree)) != 0) {
      bad.push_back("the tree handed over is not a sound tree");
    } else {
      const auto *record = static_cast<const memory_map_record *>(fw.table(MEMORY_MAP_TABLE_GUID));
      const int chosen = fdt_path_offset(tree, "/chosen");
      int length = 0;
      const void *start =
          chosen < 0 ? nullptr : fdt_getprop(tree, chosen, "zavro,uefi-mmap-start", &length);
      int args_length = 0;
      const auto *args = chosen < 0 ? nullptr
                                    : static_cast<const char *>(
                                          fdt_getprop(tree, chosen, "bootargs", &args_length));
      if (!line.empty() &&
          (args == nullptr || line != std::string(args, strnlen(args, size_t(args_length)))))
        bad.push_back("the tree's bootargs are not the command line");
      if (record == nullptr)
        bad.push_back("jumped without a published memory map");
      else if (start == nullptr || length != 8 ||
               read_be64(start) != reinterpret_cast<uint64_t>(record->descriptors))
        bad.push_back("the tree's memory map start is not the published map");
    }
    // Also the kernel's: the command line, the runtime map handed to
    // SetVirtualAddressMap (its first entry is the published map's first
    // runtime descriptor) and a "dtb=" file.
    std::optional<EFI_MEMORY_DESCRIPTOR> runtime;  // the first one
    if (const auto *record = static_cast<const memory_map_record *>(fw.table(MEMORY_MAP_TABLE_GUID));
        record != nullptr && record->descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR))
      for (uint64_t at = 0; at + record->descriptor_size <= record->map_size && !runtime;
           at += record->descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, record->descriptors + at, sizeof d);
        if (d.Attribute & EFI_MEMORY_RUNTIME) runtime = d;
      }
    bool runtime_map_seen = virtual_map_disabled != 0;
    for (size_t i = 0; i < held.size(); ++i) {
      if (explained[i] || held[i].type != EfiLoaderData) continue;
      const auto *p = reinterpret_cast<const uint8_t *>(held[i].address);
      if (held[i].pool && held[i].size >= line.size() + 1 &&
          std::memcmp(p, line.c_str(), line.size() + 1) == 0) {
        explained[i] = true;
      } else if (held[i].pool && !runtime_map_seen) {
        EFI_MEMORY_DESCRIPTOR d{};
        if (held[i].size >= sizeof d) std::memcpy(&d, p, sizeof d);
        if (!runtime || (d.Type == runtime->Type && d.PhysicalStart == runtime->PhysicalStart &&
                         d.NumberOfPages == runtime->NumberOfPages &&
                         d.Attribute == runtime->Attribute))
          explained[i] = runtime_map_seen = true;
      } else if (!held[i].pool && !r.dtb_file.empty() && held[i].size >= r.dtb_file.size() &&
                 std::memcmp(p, r.dtb_file.data(), r.dtb_file.size()) == 0) {
        explained[i] = true;
      }
    }
  } else {
    if (!efi_is_error(o.status))
      bad.push_back("returned " + status_name(o.status) + " without a jump");
    if (fw.boot_services_exited()) bad.push_back("returned after leaving boot services");
    // The display table goes on the failure road, unless the firmware refused
    // or ExitBootServices was already called (the table service is then off
    // limits, so the record stays installed).
    bool refused = fw.call_count("ExitBootServices") != 0;
    for (const EFI_GUID &g : hooks ? hooks->refused_withdrawals : std::vector<EFI_GUID>{})
      refused |= std::memcmp(&g, &DISPLAY_INFO_TABLE_GUID, sizeof g) == 0;
    if (fw.table(DISPLAY_INFO_TABLE_GUID) != nullptr && !refused)
      bad.push_back("the display information table stays installed after a failed boot");
    // The kernel pages go back only with the attributes they were lent with:
    // a change that was not undone (the undo refused, or not allowed after an
    // ExitBootServices call) keeps them allocated.
    if (r.attributes && attributes_changed(r.attributes->requests)) {
      bool kept = false;
      for (size_t i = 0; i < held.size(); ++i)
        if (held[i].type == EfiLoaderCode && !held[i].pool) explained[i] = kept = true;
      if (!kept) bad.push_back("kernel pages released with other attributes than they were lent");
    }
  }

  for (size_t i = 0; i < held.size(); ++i)
    if (!explained[i]) bad.push_back("left allocated: " + describe(held[i]));
  return bad;
}

// ---- Running boots in a child process ----

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The first line of the last sanitizer report in the child's error output
// (or its last line).
std::string report_line(int fd) {
  std::string text;
  char buffer[4096];
  (void)lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  const auto lines = split_lines(text);
  for (auto l = lines.rbegin(); l != lines.rend(); ++l)
    if (l->find("ERROR: AddressSanitizer") != std::string::npos ||
        l->find("runtime error:") != std::string::npos)
      return *l;
  return lines.empty() ? std::string() : lines.back();
}

// Runs body(i) for i from 0 to count - 1, each giving its findings, in child
// processes: one child runs case after case and reports each; when one
// crashes, hangs or dies, that is the case's finding and a new child goes on
// with the next. Returns the findings of every case.
std::vector<std::vector<std::string>> run_isolated(
    size_t count, const std::function<std::vector<std::string>(size_t)> &body) {
  std::vector<std::vector<std::string>> findings(count);
  size_t next = 0;
  while (next < count) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
      findings[next].push_back("cannot make a pipe");
      return findings;
    }
    char error_path[] = "/tmp/zimg-sweep-XXXXXX";
    const int error_fd = mkstemp(error_path);
    if (error_fd >= 0) unlink(error_path);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
      findings[next].push_back("cannot fork");
      return findings;
    }
    if (pid == 0) {
      close(pipe_fds[0]);
      if (error_fd >= 0) dup2(error_fd, STDERR_FILENO);
      const auto say = [&](const std::string &line) {
        for (size_t done = 0; done < line.size();) {
          const ssize_t n = write(pipe_fds[1], line.data() + done, line.size() - done);
          if (n <= 0) _exit(3);
          done += size_t(n);
        }
      };
      for (size_t i = next; i < count; ++i) {
        say("begin " + std::to_string(i) + "\n");
        alarm(30);  // a boot that runs this long is stuck
        std::vector<std::string> found;
        try {
          found = body(i);
        } catch (const std::exception &e) {
          found.push_back(std::string("threw ") + e.what());
        } catch (...) {
          found.push_back("threw an exception");
        }
        alarm(0);
        for (const std::string &f : found) say("finding " + f + "\n");
        say("end\n");
      }
      _exit(0);  // no test-framework or leak-check teardown in the child
    }
    close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer, size_t(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    size_t current = next;
    bool open = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("begin ", 0) == 0) {
        current = std::stoul(line.substr(6));
        open = true;
      } else if (line.rfind("finding ", 0) == 0) {
        findings[current].push_back(line.substr(8));
      } else if (line == "end") {
        open = false;
        next = current + 1;
      }
    }
    if (open || !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      const std::string how =
          WIFSIGNALED(status)
              ? (WTERMSIG(status) == SIGALRM ? std::string("hung")
                                             : "killed by signal " + std::to_string(WTERMSIG(status)))
              : "exited with " + std::to_string(WEXITSTATUS(status));
      const std::string report = error_fd >= 0 ? report_line(error_fd) : std::string();
      findings[current].push_back("crashed (" + how + ")" + (report.empty() ? "" : ": " + report));
      next = current + 1;
    }
    if (error_fd >= 0) close(error_fd);
  }
  return findings;
}

// ---- The sweep ----

struct fault_case {
  size_t index;         // the call's place in the fault-free boot; SIZE_MAX: every call
  std::string service;
  int nth;              // that service's occurrence (1 = first)
  EFI_STATUS status;
  bool null_answer = false;  // instead: success with a null interface, or a count and no buffer
};

// Services whose success the sweep also answers with null: the protocol
// lookups (a null interface) and the handle search (a count, no buffer).
bool answers_null(const std::string &service) {
  return service == "HandleProtocol" || service == "LocateProtocol" ||
         service == "LocateHandleBuffer";
}

std::string describe(const fault_case &c) {
  const std::string answer =
      !c.null_answer                      ? status_name(c.status)
      : c.service == "LocateHandleBuffer" ? "success, a count and no buffer"
                                          : "success, null interface";
  if (c.index == SIZE_MAX) return "every " + c.service + " -> " + answer;
  return "call " + std::to_string(c.index) + " (" + c.service + " #" + std::to_string(c.nth) +
         ") -> " + answer;
}

// The statuses every call is failed with in turn.
const EFI_STATUS one_shot_statuses[] = {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR,
                                        EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER,
                                        EFI_NOT_FOUND};
const EFI_STATUS persistent_statuses[] = {EFI_DEVICE_ERROR, EFI_NOT_FOUND};

// Calls whose failure the firmware cannot report (void services).
bool cannot_fail(const std::string &service) {
  return service == "CopyMem" || service == "SetMem";
}

class sweep : public ::testing::TestWithParam<setup> {};

TEST_P(sweep, every_failed_call_ends_in_an_error_or_a_valid_jump) {
  const setup which = GetParam();

  // The fault-free boot: it must jump, and its calls are what is failed.
  std::vector<std::string> calls;
  {
    road_firmware r(which);
    const auto before = r.fw.outstanding();
    r.fw.clear_calls();
    const road_outcome o = r.run();
    calls = r.fw.calls();
    ASSERT_TRUE(o.entered) << "the fault-free boot returned " << status_name(o.status) << "\n"
                           << r.fw.console_utf8();
    const auto bad = inspect(r, o, before, nullptr);
    std::string all;
    for (const auto &b : bad) all += "  " + b + "\n";
    ASSERT_TRUE(bad.empty()) << "the fault-free boot:\n" << all;
  }

  std::vector<fault_case> cases;
  std::map<std::string, int> seen;
  std::vector<std::string> services;
  for (size_t k = 0; k < calls.size(); ++k) {
    const int nth = ++seen[calls[k]];
    if (nth == 1) services.push_back(calls[k]);
    if (cannot_fail(calls[k])) continue;
    for (EFI_STATUS s : one_shot_statuses) cases.push_back({k, calls[k], nth, s});
    if (answers_null(calls[k])) cases.push_back({k, calls[k], nth, EFI_SUCCESS, true});
  }
  for (const std::string &service : services) {
    if (cannot_fail(service)) continue;
    for (EFI_STATUS s : persistent_statuses) cases.push_back({SIZE_MAX, service, 0, s});
  }

  std::vector<std::string> report;
  const auto found = run_isolated(cases.size(), [&](size_t i) {
    const fault_case &c = cases[i];
    road_firmware r(which);
    service_hooks hooks(r.fw);
    const auto before = r.fw.outstanding();
    r.fw.clear_calls();
    if (c.null_answer && c.service == "LocateHandleBuffer") {
      r.fw.script_handle_buffer(c.nth, 1, false);
    } else if (c.null_answer) {
      hooks.null_service = c.service;
      hooks.null_nth = c.nth;
    } else if (c.index == SIZE_MAX) {
      r.fw.fail_always(c.service, c.status);
    } else {
      r.fw.fail(c.service, c.nth, c.status);
    }
    const road_outcome o = r.run();
    return inspect(r, o, before, &hooks);
  });
  for (size_t i = 0; i < cases.size(); ++i)
    for (const std::string &f : found[i])
      report.push_back(describe(cases[i]) + ": " + f);

  std::string text;
  for (const auto &line : report) text += "  " + line + "\n";
  EXPECT_TRUE(report.empty()) << report.size() << " findings over " << cases.size()
                              << " faulty boots of the set-up \"" << setup_name(which)
                              << "\":\n"
                              << text;
}

INSTANTIATE_TEST_SUITE_P(road, sweep,
                         ::testing::Values(setup::everything, setup::device_path_text,
                                           setup::minimal, setup::secure_boot_cc),
                         [](const ::testing::TestParamInfo<setup> &info) {
                           switch (info.param) {
                             case setup::everything: return std::string("everything");
                             case setup::device_path_text: return std::string("device_path_text");
                             case setup::minimal: return std::string("minimal");
                             case setup::secure_boot_cc: return std::string("secure_boot_cc");
                           }
                           return std::string("unknown");
                         });

}  // namespace
}  // namespace zimg::test
