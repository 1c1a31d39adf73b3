// SMBIOS record lookup and string access, and the Secure Boot mode from the
// firmware's and the first-stage loader's variables.
#include <optional>
#include <string>
#include <vector>

#include "efi/variables.h"
#include "fixture.h"
#include "services/services.h"
#include "smbios.h"

namespace zimg {
namespace {

using bytes = std::vector<uint8_t>;

// Only the lookup tests need `fw`, because they go through an installed protocol. The string tests
// work on plain bytes and use TEST without a fixture.
class smbios_lookup : public test::with_firmware {};

// A type-4 record cut to `fields` bytes after the header, its version string
// number (offset 0x10) set to 2 when the area reaches that far.
bytes processor_record(size_t fields, const std::vector<std::string> &strings) {
  bytes area(fields, 0);
  // `area` starts after the 4-byte record header, so record offset 0x10 is index 12 here. With
  // `fields` at 12 the area ends just before that index and the write must be skipped; 13 is the
  // smallest size that holds it.
  if (fields > 0x10 - 4) area[0x10 - 4] = 2;
  return simfw::smbios_record(4, area, strings);
}

TEST_F(smbios_lookup, finds_the_first_record_of_the_type_only) {
  EXPECT_EQ(efi_find_smbios_record(4), nullptr);  // no protocol
  auto smbios = simfw::install_smbios(fw);
  smbios->add(simfw::smbios_record(0, {1, 2}, {"firmware"}));
  EXPECT_EQ(efi_find_smbios_record(4), nullptr);
  const uint8_t *first = smbios->add(processor_record(0x2c, {"A", "first"}));
  smbios->add(processor_record(0x2c, {"B", "second"}));
  EXPECT_EQ(efi_find_smbios_record(4), first);
  // The two lookups made since the protocol was installed account for one call each, the miss as
  // well as the hit. A lookup that stepped over the type 0 record itself would need more.
  EXPECT_EQ(fw.call_count("Smbios.GetNext"), 2u);
  // A matching record is still installed, so the null result below comes from the failed call
  // alone.
  fw.fail("Smbios.GetNext", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(efi_find_smbios_record(4), nullptr);
  EXPECT_EQ(fw.console_utf8(), "");
  EXPECT_TRUE(fw.outstanding().empty());
}

// Unlike the lookup with no protocol at all, the GUID is found here but there is no interface to
// call through.
TEST_F(smbios_lookup, a_null_protocol_interface_finds_nothing) {
  fw.install_protocol(fw.new_handle(), EFI_SMBIOS_PROTOCOL_GUID, nullptr);
  EXPECT_EQ(efi_find_smbios_record(4), nullptr);
  EXPECT_EQ(fw.console_utf8(), "");
}

// A string set ends with an extra NUL. Walking one past the last string lands on that terminator
// and gives "", as number 4 of three strings does, or number 1 of an empty set. One further is
// outside the set and gives null.
TEST(smbios_strings, numbered_strings_of_the_set) {
  const bytes three = simfw::smbios_record(1, {1, 0, 0, 0, 0}, {"one", "two", "three"});
  const bytes none = simfw::smbios_record(1, {1, 0, 0, 0, 0}, {});
  struct row {
    const bytes *record;
    uint8_t number;
    std::optional<std::string> expected;  // none: null
  };
  const row rows[] = {
      {&three, 0, std::nullopt}, {&three, 1, "one"},         {&three, 3, "three"},
      {&three, 4, ""},           {&three, 5, std::nullopt}, {&none, 1, ""},
      {&none, 2, std::nullopt},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "strings " << (r.record == &three ? 3 : 0) << " number "
                                    << int(r.number));
    // The row's number goes into a copy, since several rows share the same source record.
    bytes record = *r.record;
    record[4] = r.number;
    const char *s = smbios_record_string(record.data(), record.data() + 4);
    if (!r.expected) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), *r.expected);
    // The result lies inside the string set.
    EXPECT_GE(s, reinterpret_cast<const char *>(record.data() + record[1]));
    EXPECT_LT(s, reinterpret_cast<const char *>(record.data() + record.size()));
  }
  EXPECT_EQ(smbios_record_string(nullptr, three.data() + 4), nullptr);
}

// An older revision of a structure ends before a field: the byte at the
// field's offset belongs to the strings and names nothing.
TEST(smbios_strings, field_beyond_a_short_record_is_absent) {
  // With 12 bytes the record length is 16, so offset 0x10 is the first string's leading \x02.
  // Reading it without checking the length would wrongly return "version". With 13 bytes the
  // length is 17 and the same offset is a real field holding 2.
  for (size_t fields : {size_t(0x10 - 4), size_t(0x10 - 4 + 1)}) {
    SCOPED_TRACE(testing::Message() << "length " << fields + 4);
    bytes record = processor_record(fields, {"\x02vendor", "version"});
    const char *s = smbios_record_string(record.data(), record.data() + 0x10);
    if (fields + 4 <= 0x10) {
      EXPECT_EQ(s, nullptr);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(std::string(s), "version");
    }
  }
  // The smallest case: the length is 4, so offset 4 is already the 'x' of the string set.
  const bytes header_only = simfw::smbios_record(4, {}, {"x"});
  EXPECT_EQ(smbios_record_string(header_only.data(), header_only.data() + 4), nullptr);
}

// ---- Secure Boot ----

// The information message is part of the answer: log at the debug level.
struct row_firmware : test::row_firmware {
  row_firmware() : test::row_firmware(10) {}
};

TEST(secure_boot, mode_from_the_variables) {
  constexpr uint32_t boot_runtime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  // Differs from `boot_runtime` in the non-volatile bit alone, so the loader rows with value 1
  // show the effect of that bit.
  constexpr uint32_t non_volatile = EFI_VARIABLE_NON_VOLATILE | boot_runtime;
  const std::string enabled = "EFI stub: UEFI Secure Boot is enabled.\r\n";
  const std::string undetermined =
      "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
  struct loader_state {
    uint8_t value;
    uint32_t attributes;
  };
  struct row {
    const char *name;
    // An empty optional leaves the variable unset. A byte vector, rather than one byte, lets a row
    // give a variable the wrong size.
    std::optional<bytes> secure_boot, setup_mode;
    std::optional<loader_state> loader;
    // Zero means no fault is injected.
    EFI_STATUS read_fault;  // of the first GetVariable
    secure_boot_mode mode;
    // Shows how far the query went: 1 stops at SecureBoot, 2 also reads SetupMode, 3 goes on to
    // the loader's variable.
    size_t reads;
    std::string console;
  };
  // A missing SecureBoot means disabled, while one that is oversized or unreadable means
  // undetermined and prints an error. SetupMode disables only at exactly 1, and its absence does
  // not disable. The loader's state disables only when its value is 1 and it is volatile; either
  // condition alone leaves the mode enabled.
  const row rows[] = {
      {"no SecureBoot", {}, bytes{0}, {}, 0, SECURE_BOOT_DISABLED, 1, ""},
      {"SecureBoot two bytes", bytes{1, 0}, bytes{0}, {}, 0, SECURE_BOOT_UNDETERMINED, 1,
       undetermined},
      {"SecureBoot unreadable", bytes{1}, bytes{0}, {}, EFI_DEVICE_ERROR,
       SECURE_BOOT_UNDETERMINED, 1, undetermined},
      {"SecureBoot 0", bytes{0}, bytes{0}, {}, 0, SECURE_BOOT_DISABLED, 2, ""},
      {"setup mode", bytes{1}, bytes{1}, {}, 0, SECURE_BOOT_DISABLED, 2, ""},
      {"setup mode, SecureBoot 2", bytes{2}, bytes{1}, {}, 0, SECURE_BOOT_DISABLED, 2, ""},
      {"SetupMode 2 is not setup mode", bytes{1}, bytes{2}, {}, 0, SECURE_BOOT_ENABLED, 3,
       enabled},
      {"enabled, no SetupMode, no loader state", bytes{1}, {}, {}, 0, SECURE_BOOT_ENABLED, 3,
       enabled},
      {"loader off, non-volatile", bytes{1}, bytes{0}, loader_state{1, non_volatile}, 0,
       SECURE_BOOT_ENABLED, 3, enabled},
      {"loader value 2, volatile", bytes{1}, bytes{0}, loader_state{2, boot_runtime}, 0,
       SECURE_BOOT_ENABLED, 3, enabled},
      {"loader off, volatile", bytes{1}, bytes{0}, loader_state{1, boot_runtime}, 0,
       SECURE_BOOT_DISABLED, 3, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Built anew for each row, so variables, injected faults, call counts and console text do not
    // carry over.
    row_firmware rf;
    simfw::firmware &fw = rf.fw;
    if (r.secure_boot)
      fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, boot_runtime, *r.secure_boot);
    if (r.setup_mode)
      fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, boot_runtime, *r.setup_mode);
    if (r.loader)
      fw.set_variable(u"MokSBStateRT", FIRST_STAGE_LOADER_GUID, r.loader->attributes,
                      {r.loader->value});
    if (r.read_fault) fw.fail("GetVariable", 1, r.read_fault);
    EXPECT_EQ(efi_query_secure_boot_mode(), r.mode);
    // Checked apart from the mode, because rows with the same mode can stop at different points:
    // disabled is reached after 1, 2 or 3 reads.
    EXPECT_EQ(fw.call_count("GetVariable"), r.reads);
    EXPECT_EQ(fw.console_utf8(), r.console);
    EXPECT_TRUE(fw.outstanding().empty());
  }
}

}  // namespace
}  // namespace zimg
