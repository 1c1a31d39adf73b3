// The two ends of the kernel's life inside the system: making the freshly
// decompressed image executable (caches, then page protection), and the jump
// into it once boot services are gone.
#include "boot/boot.h"
#include "cpu/cpu.h"
#include "efi/memory_attribute.h"
#include "handoff/handoff.h"
#include "image/payload.h"

namespace zimg {

namespace {

// True when instruction fetch sees data writes without a data-cache clean:
// the processor says so directly (CTR_EL0.IDC), or its cache hierarchy has no
// level to clean to (no point of coherency, or no point of unification).
bool dcache_clean_unneeded(cpu::ctr_el0 ctr) {
  if (ctr.idc()) return true;
  const cpu::clidr_el1 clidr = cpu::read_clidr_el1();
  return (clidr.value & cpu::clidr_el1::loc_mask) == 0 ||
         (clidr.value & cpu::clidr_el1::lou_masks) == 0;
}

// Attributes are kept per UEFI page.
UINT64 round_up_to_page(UINT64 bytes) {
  return (bytes + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
}

// What the protection of this boot changed, so that a boot that fails later
// gives the kernel's pages back as the firmware lent them. The protocol is
// kept: the failure path may follow a refused ExitBootServices, after which
// looking it up again (a boot service) is not allowed.
struct applied_protection {
  EFI_MEMORY_ATTRIBUTE_PROTOCOL *protocol;
  UINT64 read_only_base;
  UINT64 read_only_size;
  UINT64 no_execute_base;   // made non-executable here
  UINT64 no_execute_size;
  UINT64 executable_base;   // lent non-executable, made executable here
  UINT64 executable_size;
};
applied_protection applied;

}  // namespace

void flush_kernel_image_caches(UINT64 base, UINT64 image_size) {
  // The image builder refuses a code part larger than the image; should one
  // slip through, neither the clean nor the protection may reach past the
  // pages that were allocated for the image.
  const UINT64 code_size = kernel_code_size < image_size ? kernel_code_size : image_size;

  const cpu::ctr_el0 ctr = cpu::read_ctr_el0();
  if (!dcache_clean_unneeded(ctr)) {
    const UINT64 line = static_cast<UINT32>(4u << ctr.dminline());
    // One operation per line from the base while any byte of
    // [base, base + code_size) is left: with the code size a multiple of the
    // line size that is exactly code_size / line lines, and an empty code part
    // cleans nothing instead of running off through memory.
    const UINT64 end = base + code_size;
    for (UINT64 address = base; address < end; address += line)
      cpu::dc_civac(address);
  }
  // The cleans must be complete before the instruction cache is invalidated,
  // or a fetch after the invalidate could still miss the new code.
  cpu::dsb_ish();
  cpu::ic_ialluis();
  cpu::dsb_ish();
  cpu::isb();

  // The trailer that gave image_size is 32 bits wide, so nothing is lost.
  efi_protect_kernel_image(base, static_cast<UINT32>(image_size), code_size);
}

void efi_protect_kernel_image(UINT64 base, UINT32 image_size, UINT64 code_size) {
  applied = {};
  EFI_MEMORY_ATTRIBUTE_PROTOCOL *protocol = nullptr;
  // A firmware without the protocol keeps the attributes it gave; one that
  // answers with no interface has no protocol either.
  if (efi_is_error(boot_services()->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
                                                   reinterpret_cast<void **>(&protocol))) ||
      protocol == nullptr)
    return;

  // The firmware takes whole pages only. The kernel's allocation is rounded
  // to 64 KiB, so the page holding the image's last bytes is the image's own;
  // a code part ending inside a page keeps that whole page executable.
  const UINT64 size = round_up_to_page(image_size);
  if (code_size > size) code_size = size;  // the data length below must not wrap
  code_size = round_up_to_page(code_size);

  UINT64 attributes = 0;
  EFI_STATUS status = protocol->GetMemoryAttributes(protocol, base, size, &attributes);
  if (efi_is_error(status)) {
    efi_log_printf(ZIMG_LOG_WARN
                   "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                   static_cast<unsigned long>(status));
    return;
  }

  status = protocol->SetMemoryAttributes(protocol, base, code_size, EFI_MEMORY_RO);
  if (efi_is_error(status)) {
    efi_log_printf(ZIMG_LOG_WARN "WARNING: Failed to remap code region read-only\n");
    return;
  }
  applied.protocol = protocol;
  applied.read_only_base = base;
  applied.read_only_size = code_size;

  if (attributes & EFI_MEMORY_XP) {
    // The whole region was already non-executable: only the code part changes.
    status = protocol->ClearMemoryAttributes(protocol, base, code_size, EFI_MEMORY_XP);
    if (efi_is_error(status)) {
      efi_log_printf(ZIMG_LOG_WARN "WARNING: Failed to remap code region executable\n");
    } else {
      applied.executable_base = base;
      applied.executable_size = code_size;
    }
  } else if (size > code_size) {  // an image of code alone has no data part to change
    status = protocol->SetMemoryAttributes(protocol, base + code_size, size - code_size,
                                           EFI_MEMORY_XP);
    if (efi_is_error(status)) {
      efi_log_printf(ZIMG_LOG_WARN "WARNING: Failed to remap data region non-executable\n");
    } else {
      applied.no_execute_base = base + code_size;
      applied.no_execute_size = size - code_size;
    }
  }
}

bool efi_unprotect_kernel_image() {
  const applied_protection was = applied;
  applied = {};
  if (was.protocol == nullptr) return true;
  // Once ExitBootServices has been called the firmware's protocols may be
  // gone: the pages stay allocated rather than go back changed.
  if (exit_boot_services_called != 0) return false;
  // Every change is undone even when one is refused: each one undone gives
  // those pages back as they were lent.
  bool lifted = true;
  // Code lent non-executable becomes so again before it becomes writable:
  // the pages are never writable and executable at once.
  if (was.executable_size != 0 &&
      efi_is_error(was.protocol->SetMemoryAttributes(was.protocol, was.executable_base,
                                                     was.executable_size, EFI_MEMORY_XP)))
    lifted = false;
  if (efi_is_error(was.protocol->ClearMemoryAttributes(was.protocol, was.read_only_base,
                                                       was.read_only_size, EFI_MEMORY_RO)))
    lifted = false;
  if (was.no_execute_size != 0 &&
      efi_is_error(was.protocol->ClearMemoryAttributes(was.protocol, was.no_execute_base,
                                                       was.no_execute_size, EFI_MEMORY_XP)))
    lifted = false;
  return lifted;
}

UINT64 kernel_entry_offset() { return 0; }

void jump_to_kernel(UINT64 kernel_base, UINT64 tree, UINT32 tree_size) {
  // The kernel learns the tree's size from the tree's own header.
  (void)tree_size;
  cpu::enter_kernel(kernel_base + kernel_entry_offset(), tree, 0, 0, 0);
}

}  // namespace zimg
