// The PCI bus-master stop: which functions lose their drivers, which bridges
// stop mastering, and that every failure stays local to its handle.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "pci_io.h"
#include "services/services.h"

namespace zimg {
namespace {

constexpr uint16_t net = 0x0200, vga = 0x0300, other_display = 0x0380, bridge = 0x0604;

class pci_stop : public test::with_firmware {
 protected:
  void SetUp() override {
    with_firmware::SetUp();
    bus = simfw::install_pci_bus(fw);
  }
  size_t index_of(const std::string &service, bool last) const {
    const auto &calls = fw.calls();
    size_t found = calls.size();
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i] == service && (last || found == calls.size())) found = i;
    return found;
  }
  std::shared_ptr<simfw::pci_bus_sim> bus;
};

TEST_F(pci_stop, disconnects_off_bus_zero_then_clears_every_bridge) {
  struct row {
    const char *name;
    uint64_t bus;
    uint16_t class_code;
    uint16_t command;
    bool disconnected;
    uint16_t command_after;
  };
  const row rows[] = {
      {"network on bus 0", 0, net, 0x0006, false, 0x0006},
      {"VGA off bus 0 keeps its driver", 1, vga, 0x0007, false, 0x0007},
      {"other display off bus 0", 1, other_display, 0x0007, true, 0x0007},
      {"network off bus 0", 3, net, 0x0004, true, 0x0004},
      {"bridge off bus 0", 2, bridge, 0x0107, true, 0x0103},
      {"bridge on bus 0", 0, bridge, 0x0006, false, 0x0002},
      {"bridge without bus mastering", 0, bridge, 0x0403, false, 0x0403},
  };
  std::vector<std::shared_ptr<simfw::pci_function_sim>> functions;
  for (const row &r : rows) functions.push_back(bus->add(fw, r.bus, r.class_code, r.command));

  efi_stop_pci_bus_masters();

  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(bus->was_disconnected(functions[i]->handle), rows[i].disconnected);
    EXPECT_EQ(functions[i]->command(), rows[i].command_after);
    // Only a bridge whose bit was set is written, as one 16-bit word.
    const bool written = rows[i].command != rows[i].command_after;
    ASSERT_EQ(functions[i]->writes.size(), written ? 1u : 0u);
    if (written) {
      EXPECT_EQ(functions[i]->writes[0].offset, PCI_COMMAND_OFFSET);
      EXPECT_EQ(functions[i]->writes[0].width, EfiPciIoWidthUint16);
    }
  }
  EXPECT_EQ(bus->disconnected.size(), 3u);
  // Every driver is gone before the first bridge stops forwarding.
  EXPECT_LT(index_of("DisconnectController", true), index_of("PciIo.Pci.Write", false));
  EXPECT_EQ(fw.console_utf8(), "");
  EXPECT_TRUE(fw.outstanding().empty());
  EXPECT_TRUE(fw.errors().empty());
}

TEST_F(pci_stop, without_handles_reports_and_holds_nothing) {
  efi_stop_pci_bus_masters();  // the firmware answers EFI_NOT_FOUND for no handles
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
  EXPECT_EQ(fw.call_count("DisconnectController"), 0u);
  EXPECT_TRUE(fw.outstanding().empty());
}

// A failed search, and a success that lists no handles (a count without a
// buffer, or a buffer with a count of 0, which is still released), touch no
// function.
TEST_F(pci_stop, a_failed_or_empty_handle_search_touches_nothing) {
  struct row {
    const char *name;
    std::function<void(simfw::firmware &)> arrange;
    const char *console;
  };
  const row rows[] = {
      {"the search fails",
       [](simfw::firmware &f) { f.fail("LocateHandleBuffer", 1, EFI_OUT_OF_RESOURCES); },
       "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n"},
      {"a count without a buffer",
       [](simfw::firmware &f) { f.script_handle_buffer(1, 3, false); }, ""},
      {"a buffer with a count of 0",
       [](simfw::firmware &f) { f.script_handle_buffer(1, 0, true); }, ""},
  };
  auto b = bus->add(fw, 1, bridge, 0x0004);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fw.clear_console();
    r.arrange(fw);
    efi_stop_pci_bus_masters();
    EXPECT_EQ(fw.console_utf8(), r.console);
    EXPECT_TRUE(bus->disconnected.empty());
    EXPECT_EQ(b->command(), 0x0004);
    EXPECT_TRUE(fw.outstanding().empty());
    EXPECT_TRUE(fw.errors().empty());
  }
}

// Fills the stack below the caller with `word`, as earlier calls may leave it
// for the next one's locals.
[[gnu::noinline]] void leave_on_stack(uint16_t word) {
  volatile uint16_t area[8192];
  for (auto &w : area) w = word;
}

// An answer that succeeds without writing its value decides nothing: the
// function is left as it is, whatever the stack held. The word 0x0604 read as
// a bus is not bus 0, as a class a bridge, as a command one with bus
// mastering on and memory decode off.
TEST_F(pci_stop, unwritten_answers_leave_the_function_alone) {
  struct row {
    const char *name;
    uint16_t class_code;
    bool location_unwritten;
    std::vector<uint32_t> unwritten_reads;
  };
  const row rows[] = {
      {"location unwritten", net, true, {}},
      {"class unwritten", net, false, {PCI_CLASS_DEVICE_OFFSET}},
      {"command unwritten on a bridge", bridge, false, {PCI_COMMAND_OFFSET}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    auto target = bus->add(fw, 0, r.class_code, 0x0006);
    target->location_unwritten = r.location_unwritten;
    target->unwritten_reads = r.unwritten_reads;
    leave_on_stack(0x0604);
    efi_stop_pci_bus_masters();
    EXPECT_FALSE(bus->was_disconnected(target->handle));
    EXPECT_TRUE(target->writes.empty());
    EXPECT_EQ(target->command(), 0x0006);
    EXPECT_EQ(fw.console_utf8(), "");
    EXPECT_TRUE(fw.outstanding().empty());
    // The next row walks its own function only.
    fw.uninstall_protocol(target->handle, EFI_PCI_IO_PROTOCOL_GUID);
  }
}

TEST_F(pci_stop, a_failed_write_is_reported_and_the_next_bridge_still_handled) {
  auto first = bus->add(fw, 0, bridge, 0x0006);
  auto second = bus->add(fw, 0, bridge, 0x0006);
  fw.fail("PciIo.Pci.Write", 1, EFI_DEVICE_ERROR);
  efi_stop_pci_bus_masters();
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
  EXPECT_EQ(first->command(), 0x0006);
  EXPECT_EQ(second->command(), 0x0002);
  EXPECT_TRUE(fw.outstanding().empty());
}

// A handle whose PCI I/O interface is null is skipped in both passes; the
// others are still handled.
TEST_F(pci_stop, a_null_pci_io_interface_skips_its_handle) {
  const EFI_HANDLE broken = fw.new_handle();
  fw.install_protocol(broken, EFI_PCI_IO_PROTOCOL_GUID, nullptr);
  auto b = bus->add(fw, 1, bridge, 0x0004);
  efi_stop_pci_bus_masters();
  EXPECT_FALSE(bus->was_disconnected(broken));
  EXPECT_TRUE(bus->was_disconnected(b->handle));
  EXPECT_EQ(b->command(), 0x0000);
  EXPECT_EQ(fw.console_utf8(), "");
  EXPECT_TRUE(fw.outstanding().empty());
}

// Per-handle failures skip that handle in that pass only, silently.
TEST_F(pci_stop, per_handle_failures_skip_only_that_step) {
  auto a = bus->add(fw, 1, bridge, 0x0004);
  auto b = bus->add(fw, 1, net, 0x0004);
  fw.fail("PciIo.GetLocation", 1, EFI_DEVICE_ERROR);   // a: no disconnection
  fw.fail("DisconnectController", 1, EFI_DEVICE_ERROR);  // b: refused, not noticed
  efi_stop_pci_bus_masters();
  EXPECT_FALSE(bus->was_disconnected(a->handle));
  EXPECT_FALSE(bus->was_disconnected(b->handle));
  EXPECT_EQ(fw.call_count("DisconnectController"), 1u);
  EXPECT_EQ(a->command(), 0x0000) << "the second pass needs no location";
  EXPECT_EQ(fw.console_utf8(), "");

  // A failing HandleProtocol or class read skips the bridge in the second pass.
  a->write16(PCI_COMMAND_OFFSET, 0x0004);
  fw.clear_calls();
  fw.fail_always("PciIo.Pci.Read", EFI_DEVICE_ERROR);
  efi_stop_pci_bus_masters();
  EXPECT_EQ(a->command(), 0x0004);
  EXPECT_EQ(fw.call_count("PciIo.Pci.Write"), 0u);
  fw.clear_faults();
  fw.fail_always("HandleProtocol", EFI_UNSUPPORTED);
  efi_stop_pci_bus_masters();
  EXPECT_EQ(a->command(), 0x0004);
  EXPECT_EQ(fw.console_utf8(), "");
  EXPECT_TRUE(fw.outstanding().empty());
}

}  // namespace
}  // namespace zimg
