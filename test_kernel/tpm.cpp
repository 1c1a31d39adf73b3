// A minimal TPM 2.0 client on the TIS interface (locality 0, MMIO): enough
// to read one PCR after the boot, so the tests can check what the firmware
// extended. Byte-wide FIFO accesses only; every wait is bounded by the
// generic timer.
#include "test_kernel.h"

namespace zimg::test_kernel {
namespace {

constexpr uint32_t tis_access = 0x00, tis_sts = 0x18, tis_fifo = 0x24;
constexpr uint8_t access_request_use = 0x02, access_active_locality = 0x20,
                  access_valid = 0x80;
constexpr uint8_t sts_valid = 0x80, sts_command_ready = 0x40, sts_go = 0x20,
                  sts_data_avail = 0x10, sts_expect = 0x08;
constexpr uint64_t failed = 1ull << 32;
constexpr uint32_t max_response = 128;

inline volatile uint8_t *reg8(uint64_t base, uint32_t offset) {
  return reinterpret_cast<volatile uint8_t *>(base + offset);
}
inline uint32_t read_sts(uint64_t base) {
  return *reinterpret_cast<volatile uint32_t *>(base + tis_sts);
}

uint64_t ticks() {
  uint64_t v;
  asm volatile("isb; mrs %0, cntpct_el0" : "=r"(v));
  return v;
}
uint64_t ticks_per_second() {
  uint64_t v;
  asm volatile("mrs %0, cntfrq_el0" : "=r"(v));
  return v != 0 ? v : 62500000;
}

// Waits until (STS & mask) == want; false after two seconds.
bool wait_sts(uint64_t base, uint32_t mask, uint32_t want) {
  const uint64_t end = ticks() + 2 * ticks_per_second();
  while ((read_sts(base) & mask) != want)
    if (ticks() > end) return false;
  return true;
}

uint32_t burst_count(uint64_t base) { return (read_sts(base) >> 8) & 0xffff; }

// Writes n bytes to the FIFO, honouring the burst count.
bool fifo_write(uint64_t base, const uint8_t *p, uint32_t n) {
  uint32_t done = 0;
  const uint64_t end = ticks() + 2 * ticks_per_second();
  while (done < n) {
    uint32_t burst = burst_count(base);
    if (burst == 0) {
      if (ticks() > end) return false;
      continue;
    }
    while (burst-- > 0 && done < n) *reg8(base, tis_fifo) = p[done++];
  }
  return true;
}

bool fifo_read(uint64_t base, uint8_t *p, uint32_t n) {
  uint32_t done = 0;
  const uint64_t end = ticks() + 2 * ticks_per_second();
  while (done < n) {
    uint32_t burst = burst_count(base);
    if (burst == 0) {
      if (ticks() > end) return false;
      continue;
    }
    while (burst-- > 0 && done < n) p[done++] = *reg8(base, tis_fifo);
  }
  return true;
}

}  // namespace

uint64_t tpm_read_pcr9_sha256(uint64_t base, uint8_t digest[32]) {
  // TPM2_PCR_Read: no sessions, one selection of the SHA-256 bank, PCR 9.
  static const uint8_t command[20] = {
      0x80, 0x01,              // TPM_ST_NO_SESSIONS
      0x00, 0x00, 0x00, 0x14,  // size
      0x00, 0x00, 0x01, 0x7e,  // TPM_CC_PCR_Read
      0x00, 0x00, 0x00, 0x01,  // TPML_PCR_SELECTION.count
      0x00, 0x0b,              // TPM_ALG_SHA256
      0x03, 0x00, 0x02, 0x00,  // sizeofSelect 3, PCR 9 = byte 1, bit 1
  };
  *reg8(base, tis_access) = access_request_use;
  const uint64_t end = ticks() + 2 * ticks_per_second();
  while ((*reg8(base, tis_access) & (access_valid | access_active_locality)) !=
         (access_valid | access_active_locality))
    if (ticks() > end) return failed | 1;

  *reg8(base, tis_sts) = sts_command_ready;
  if (!wait_sts(base, sts_command_ready, sts_command_ready)) return failed | 2;
  if (!fifo_write(base, command, sizeof command)) return failed | 3;
  if (!wait_sts(base, sts_valid | sts_expect, sts_valid)) return failed | 4;
  *reg8(base, tis_sts) = sts_go;
  if (!wait_sts(base, sts_valid | sts_data_avail, sts_valid | sts_data_avail)) return failed | 5;

  uint8_t response[max_response];
  if (!fifo_read(base, response, 10)) return failed | 6;
  const uint32_t size = be32(response + 2), rc = be32(response + 6);
  uint64_t result = rc;
  if (size < 10 || size > max_response || !fifo_read(base, response + 10, size - 10)) {
    result = failed | 7;
  } else if (rc == 0) {
    // pcrUpdateCounter (4), the selection echoed (4 + 6), TPML_DIGEST count
    // (4), then TPM2B_DIGEST: size (2) and the digest.
    constexpr uint32_t digest_at = 10 + 4 + 10 + 4;
    if (size < digest_at + 2 + 32 || be32(response + digest_at - 4) != 1 ||
        ((response[digest_at] << 8) | response[digest_at + 1]) != 32)
      result = failed | 8;
    else
      for (int i = 0; i < 32; ++i) digest[i] = response[digest_at + 2 + i];
  }
  *reg8(base, tis_sts) = sts_command_ready;
  *reg8(base, tis_access) = access_active_locality;  // relinquish
  return result;
}

}  // namespace zimg::test_kernel
