// The SetVirtualAddressMap decision from the SMBIOS processor record: the ID
// word with its ignored bits, the version-string prefixes, and the absent
// record or string that switch the virtual map off.
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "handoff/handoff.h"
#include "smbios.h"

namespace zimg {
namespace {

const std::string warning = "EFI stub: WARNING: Working around broken SetVirtualAddressMap()\r\n";

// A type-4 record: socket string 1, Processor ID word at bytes 8 to 11,
// version string number at 0x10 (2 when there is a version string, else 0).
std::vector<uint8_t> processor(uint32_t id, std::optional<std::string> version) {
  std::vector<uint8_t> fields(0x2a - 4, 0);
  fields[0] = 1;  // socket designation
  for (int i = 0; i < 4; ++i) fields[4 + i] = uint8_t(id >> (8 * i));
  std::vector<std::string> strings{"CPU 0"};
  if (version) {
    fields[0x10 - 4] = 2;
    strings.push_back(*version);
  }
  return simfw::smbios_record(4, fields, strings);
}

class vamap : public test::with_firmware {
 protected:
  // Runs the decision and tells whether the virtual map was kept.
  bool kept() {
    EXPECT_EQ(efi_decide_vamap_use(), EFI_SUCCESS);
    const bool keep = virtual_map_disabled == 0;
    EXPECT_EQ(fw.console_utf8(), keep ? warning : "");
    return keep;
  }
};

TEST_F(vamap, no_processor_record_switches_the_map_off_silently) {
  EXPECT_FALSE(kept());  // no SMBIOS protocol
  auto smbios = simfw::install_smbios(fw);
  smbios->add(simfw::smbios_record(1, {1, 2, 3, 4}, {"board"}));
  EXPECT_FALSE(kept());  // SMBIOS without a type-4 record
}

TEST(vamap_processors, decision_table) {
  constexpr uint32_t other_id = 0x000806f0;
  const std::string altra = "Ampere(TM) Altra(TM) Processor";
  struct row {
    uint32_t id;
    std::optional<std::string> version;  // none: string number 0
    bool keep;
  };
  const row rows[] = {
      // The ID word decides first, bits 15 to 4 ignored, whatever the string says.
      {0x0a160001, "Other", true},
      {0x0a16fff2, "Other", true},
      {0x0a160ab1, std::nullopt, true},
      // No ID match: low nibble 3 or 0, another upper half. The string decides.
      {0x0a160003, "Other", false},
      {0x0a160000, "eMAG", true},
      {0x0b160001, "Other", false},
      // Name prefixes, case-sensitive, whole name required.
      {other_id, altra, true},
      {other_id, altra + " Q80-30", true},
      {other_id, "Ampere(TM) Altra(TM) Max Processor", false},  // same first 21 bytes
      {other_id, "Ampere(TM) Altra(TM) Processo", false},       // a proper beginning
      {other_id, "eMAG 8180", true},
      {other_id, "EMAG 8180", false},
      {other_id, "eMA", false},
      {other_id, "", false},
      {other_id, std::nullopt, false},  // string number 0
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << r.id << " version "
                                    << r.version.value_or("<none>"));
    host_reset_globals();
    simfw::firmware fw;
    stub_system_table = fw.system_table();
    simfw::install_smbios(fw)->add(processor(r.id, r.version));
    EXPECT_EQ(efi_decide_vamap_use(), EFI_SUCCESS);
    EXPECT_EQ(virtual_map_disabled, r.keep ? 0 : 1);
    EXPECT_EQ(fw.console_utf8(), r.keep ? warning : "");
  }
  host_reset_globals();
}

// A record cut short before the ID word (formatted area of 8 bytes) holds
// neither the ID nor the version field: both count as absent, even when the
// string set behind it happens to spell a recognised ID (0x0a16fff1).
TEST_F(vamap, short_record_has_no_id) {
  simfw::install_smbios(fw)->add(simfw::smbios_record(4, {1, 0, 0, 0}, {"\xf1\xff\x16\x0a"}));
  EXPECT_FALSE(kept());
}

TEST_F(vamap, novamap_stays_set_on_a_recognised_processor) {
  simfw::install_smbios(fw)->add(processor(0x0a160001, "eMAG"));
  virtual_map_disabled = 1;
  EXPECT_EQ(efi_decide_vamap_use(), EFI_SUCCESS);
  EXPECT_EQ(virtual_map_disabled, 1);
  EXPECT_EQ(fw.console_utf8(), warning);
}

}  // namespace
}  // namespace zimg
