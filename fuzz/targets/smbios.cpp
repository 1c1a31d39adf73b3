// SMBIOS records as the firmware's SMBIOS protocol hands them out: the
// SetVirtualAddressMap decision reads the Processor Information record, and
// every string number of every record is looked up.
//
// Input: records until it ends, each
//   u8 type, u8 formatted length (the header's Length), u8 string-set bytes,
//   then the formatted area behind the 4-byte header (Length - 4 bytes, none
//   when Length < 4) and the string-set bytes.
// The string set always ends with two NULs: the protocol hands out whole
// records, and nothing else bounds one.
#include <cstring>

#include "boot/boot.h"
#include "handoff/handoff.h"
#include "harness.h"
#include "services/services.h"
#include "smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in(data, size);
  fuzz::session s;
  auto smbios = simfw::install_smbios(s.fw);
  while (in.left() >= 3) {
    const uint8_t type = in.u8();
    const uint8_t length = in.u8();
    const uint8_t strings = in.u8();
    std::vector<uint8_t> record = {type, length, 0, 0};
    const std::vector<uint8_t> formatted = in.bytes(length > 4 ? length - 4 : 0);
    record.insert(record.end(), formatted.begin(), formatted.end());
    record.resize(length > 4 ? length : 4, 0);
    const std::vector<uint8_t> set = in.bytes(strings);
    record.insert(record.end(), set.begin(), set.end());
    record.push_back(0);
    record.push_back(0);
    smbios->add(record);
  }

  if (zimg::efi_decide_vamap_use() != EFI_SUCCESS) fuzz::fail("the decision failed");
  for (const auto &record : smbios->records) {
    // Every byte of the record, and the first ones past its formatted area,
    // as a string number field.
    for (size_t field = 0; field < record.size(); ++field) {
      const char *text = zimg::smbios_record_string(record.data(), record.data() + field);
      if (text == nullptr) continue;
      const auto *begin = reinterpret_cast<const char *>(record.data());
      if (text < begin || text >= begin + record.size() ||
          std::memchr(text, 0, begin + record.size() - text) == nullptr)
        fuzz::fail("a string lies outside its record");
    }
  }
  for (int type = 0; type < 256; type += 37) (void)zimg::efi_find_smbios_record(type);
  fuzz::expect_held_only(s.fw, {});
  fuzz::expect_no_misuse(s.fw);
  return 0;
}
