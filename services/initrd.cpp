// The initial RAM disk: from a LoadFile2 device on a fixed vendor media path,
// else from the "initrd=" files of the load options; measured into the TPM and
// published to the kernel as a location record.
#include "boot/boot.h"
#include "efi/device_path.h"
#include "efi/load_file2.h"
#include "services/services.h"

namespace zimg {

namespace {

// The vendor media node a RAM disk provider publishes, then the end node.
constexpr VENDOR_MEDIA_DEVICE_PATH_WITH_END initrd_media_path = {
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}},
    ZAVRO_EFI_INITRD_MEDIA_GUID,
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}},
};
static_assert(offsetof(VENDOR_MEDIA_DEVICE_PATH_WITH_END, guid) == 4);
static_assert(offsetof(VENDOR_MEDIA_DEVICE_PATH_WITH_END, end) == 20);

constexpr CHAR16 initrd_option[] = u"initrd=";
constexpr UINT64 initrd_option_bytes = sizeof(initrd_option) - sizeof(CHAR16);
static_assert(initrd_option_bytes == 14);

struct ram_disk {
  UINT64 base;
  UINT64 size;       // bytes holding the RAM disk
  UINT64 allocated;  // bytes the pages were allocated for: what a release gives back
};

// The device road. EFI_NOT_FOUND from the lookup or the page allocation
// means "try the files"; any other failure is the caller's to report.
EFI_STATUS efi_load_initrd_from_device(UINT64 ceiling, ram_disk *out) {
  EFI_BOOT_SERVICES *bs = boot_services();
  // The firmware only reads the path; it moves our cursor, not the bytes.
  auto *path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_media_path.vendor);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
  if (efi_is_error(status)) return status;

  void *interface = nullptr;
  status = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
  if (efi_is_error(status)) return status;
  // A protocol answered without an interface is no device at all.
  if (interface == nullptr) return EFI_NOT_FOUND;
  auto *load_file = static_cast<EFI_LOAD_FILE2_PROTOCOL *>(interface);

  UINTN size = 0;
  status = load_file->LoadFile(load_file, path, 0, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;

  // An empty RAM disk needs no pages and no load into them; it is still
  // published, with size 0.
  UINT64 base = 0;
  const UINT64 allocated = size;
  if (allocated != 0) {
    status = efi_alloc_pages_below(allocated, &base, ceiling);
    if (efi_is_error(status)) return status;
    status = load_file->LoadFile(load_file, path, 0, &size, reinterpret_cast<void *>(base));
    // More bytes than the probe promised cannot be in the pages: publishing
    // or measuring that size would reach past them.
    if (efi_is_error(status) || size > allocated) {
      efi_release_pages(allocated, base);
      return EFI_LOAD_ERROR;
    }
  }
  efi_log_printf(ZIMG_LOG_INFO "Loaded initrd from ZAVRO_EFI_INITRD_MEDIA_GUID device path\n");
  *out = {base, size, allocated};
  return EFI_SUCCESS;
}

// Measures and publishes a loaded RAM disk; on failure its pages are released.
EFI_STATUS efi_publish_initrd(const ram_disk &disk, initrd_location **out) {
  if (disk.size != 0 &&
      efi_tpm_measure_buffer(reinterpret_cast<const void *>(disk.base), disk.size, 0) ==
          EFI_SUCCESS)
    efi_log_printf(ZIMG_LOG_INFO "Measured initrd data into PCR 9\n");
  // A failed measurement has been reported by the measurement itself (or there is no TPM).

  EFI_BOOT_SERVICES *bs = boot_services();
  void *block = nullptr;
  EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(initrd_location), &block);
  if (efi_is_error(status)) {
    efi_release_pages(disk.allocated, disk.base);
    return status;
  }
  auto *location = static_cast<initrd_location *>(block);
  location->base = disk.base;
  location->size = disk.size;
  status = bs->InstallConfigurationTable(&ZAVRO_EFI_INITRD_MEDIA_GUID, location);
  if (efi_is_error(status)) {
    (void)bs->FreePool(location);  // already failing with the install status
    efi_release_pages(disk.allocated, disk.base);
    return status;
  }
  if (out != nullptr) *out = location;
  return EFI_SUCCESS;
}

EFI_STATUS fail_initrd(EFI_STATUS status) {
  efi_log_printf(ZIMG_LOG_ERR "ERROR: Failed to load initrd: 0x%lx\n", status);
  return status;
}

}  // namespace

EFI_STATUS efi_acquire_initrd(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, UINT64 preferred_ceiling,
                              UINT64 hard_ceiling, initrd_location **out) {
  if (initrd_disabled) return EFI_SUCCESS;

  ram_disk disk = {};
  EFI_STATUS status = efi_load_initrd_from_device(hard_ceiling, &disk);
  if (status == EFI_NOT_FOUND) {
    // Only without a usable device do the "initrd=" files count.
    if (loaded_image == nullptr) return EFI_SUCCESS;
    status = efi_load_files_from_option(loaded_image, initrd_option, initrd_option_bytes,
                                        preferred_ceiling, hard_ceiling, &disk.base, &disk.size);
    // Nothing named, or nothing the image's volume can give: no RAM disk, no complaint here.
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
    if (efi_is_error(status)) return fail_initrd(status);
    disk.allocated = disk.size;
    efi_log_printf(ZIMG_LOG_INFO "Loaded initrd from command line option\n");
  } else if (efi_is_error(status)) {
    return fail_initrd(status);
  }

  status = efi_publish_initrd(disk, out);
  if (efi_is_error(status)) return fail_initrd(status);
  return EFI_SUCCESS;
}

}  // namespace zimg
