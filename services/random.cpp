// Random bytes from the firmware's RNG, and the seed table handed to the
// kernel: RNG output, the "RandomSeed" variable (consumed) and whatever seed an
// earlier loader left behind.
#include "boot/boot.h"
#include "efi/rng.h"
#include "services/services.h"

namespace zimg {

namespace {

constexpr UINT32 rng_seed_size = 32;
// A seed table of an earlier loader is trusted only up to this length.
constexpr UINT32 previous_seed_limit = 512;
constexpr INT64 seed_count_limit = 0x7fffffff;  // the count is a signed 32-bit value

constexpr CHAR16 random_seed_name[] = u"RandomSeed";

EFI_RNG_PROTOCOL *efi_locate_rng(EFI_STATUS *status) {
  void *rng = nullptr;
  *status = boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &rng);
  if (efi_is_error(*status)) return nullptr;
  return static_cast<EFI_RNG_PROTOCOL *>(rng);
}

void warn_retaining_previous(const seed_table *previous) {
  if (previous != nullptr)
    efi_log_printf(ZIMG_LOG_WARN "WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace

EFI_STATUS efi_get_random_bytes(UINT64 size, void *out) {
  EFI_STATUS status;
  EFI_RNG_PROTOCOL *rng = efi_locate_rng(&status);
  if (efi_is_error(status)) return status;
  if (rng == nullptr) return EFI_NOT_FOUND;
  return rng->GetRNG(rng, nullptr, size, static_cast<UINT8 *>(out));
}

EFI_STATUS efi_publish_random_seed() {
  EFI_STATUS locate_status;
  EFI_RNG_PROTOCOL *rng = efi_locate_rng(&locate_status);
  const bool have_rng = !efi_is_error(locate_status) && rng != nullptr;

  // Only the size matters here: the probe's status tells nothing that a size
  // of 0 does not.
  UINTN var_size = 0;
  (void)runtime_services()->GetVariable(random_seed_name, &SEED_TABLE_GUID, nullptr, &var_size,
                                        nullptr);

  auto *previous = static_cast<seed_table *>(efi_find_configuration_table(SEED_TABLE_GUID));
  const UINT32 previous_length =
      previous != nullptr && previous->length <= previous_seed_limit ? previous->length : 0;

  // The count of seed bytes is a signed 32-bit value; a variable too large to
  // be counted in it counts as no variable, so it is never read into room
  // smaller than its size.
  const INT64 other_parts = (have_rng ? rng_seed_size : 0) + INT64(previous_length);
  if (var_size > UINT64(seed_count_limit - other_parts)) var_size = 0;

  if (!have_rng && var_size == 0)
    return efi_is_error(locate_status) ? locate_status : EFI_NOT_FOUND;

  const UINTN probed_size = var_size;
  const UINTN request = sizeof(seed_table) + UINTN(other_parts) + var_size;

  void *block = nullptr;
  EFI_STATUS status = boot_services()->AllocatePool(EfiACPIReclaimMemory, request, &block);
  if (efi_is_error(status)) {
    efi_log_printf(ZIMG_LOG_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
    warn_retaining_previous(previous);
    return status;
  }
  auto *seed = static_cast<seed_table *>(block);
  UINT32 filled = 0;
  status = EFI_SUCCESS;

  if (have_rng) {
    status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, rng_seed_size, seed->bits);
    // Firmware without a raw source still has its default generator.
    if (status == EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, rng_seed_size, seed->bits);
    if (!efi_is_error(status)) filled = rng_seed_size;
  }

  if (var_size != 0) {
    UINT8 *room = seed->bits + filled;
    EFI_STATUS read = runtime_services()->GetVariable(random_seed_name, &SEED_TABLE_GUID, nullptr,
                                                      &var_size, room);
    // The bytes count only once the variable is gone: a seed must never be
    // handed out twice.
    // More bytes than the probe counted do not fit the room: whatever the
    // firmware wrote, the read has failed.
    if (!efi_is_error(read) && var_size > probed_size) read = EFI_LOAD_ERROR;
    if (!efi_is_error(read))
      read = runtime_services()->SetVariable(random_seed_name, &SEED_TABLE_GUID, 0, 0, nullptr);
    if (!efi_is_error(read)) {
      filled += UINT32(var_size);
    } else {
      status = read;
      memset(room, 0, var_size < probed_size ? var_size : probed_size);
    }
  }

  if (filled != 0) {
    if (previous_length != 0) {
      memmove(seed->bits + filled, previous->bits, previous_length);
      filled += previous_length;
    }
    seed->length = filled;
    const EFI_STATUS install = boot_services()->InstallConfigurationTable(&SEED_TABLE_GUID, seed);
    if (!efi_is_error(install)) {
      if (previous_length != 0) {
        memset(previous->bits, 0, previous_length);
        // The earlier loader's block is already out of the table: nothing
        // useful remains to be done when the firmware refuses to free it.
        (void)boot_services()->FreePool(previous);
      }
      return EFI_SUCCESS;
    }
    status = install;
  }
  // Nothing was gathered although nothing failed (a variable that read as
  // 0 bytes): there is no seed all the same.
  if (!efi_is_error(status)) status = EFI_NOT_FOUND;

  memset(seed, 0, request);
  // The block was just allocated here: a refusal to free it changes nothing for the boot.
  (void)boot_services()->FreePool(seed);
  efi_log_printf(ZIMG_LOG_WARN
                 "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  warn_retaining_previous(previous);
  return status;
}

}  // namespace zimg
