// The option scanner: reads the words of the command line and records what
// later steps of the boot need in the option globals. Unknown or malformed
// words are ignored silently; the only failure is the working copy.
#include "boot/boot.h"
#include "services/services.h"

namespace zimg {

namespace {

constexpr size_t max_scanned_length = 2047;

void apply_efi_list(const char *list) {
  no_chunk_requested = option_list_has(list, "nochunk") ? 1 : 0;
  if (option_list_has(list, "novamap")) virtual_map_disabled = 1;
  soft_reserve_ignored = option_list_has(list, "nosoftreserve") ? 1 : 0;
  // The negative item is tested last so that it wins when both are given.
  if (option_list_has(list, "disable_early_pci_dma")) pci_dma_disable_requested = 1;
  if (option_list_has(list, "no_disable_early_pci_dma")) pci_dma_disable_requested = 0;
  if (option_list_has(list, "debug")) stub_log_level = 10;
}

// Returns false when the word ends the scan.
bool apply_word(const char *name, const char *value) {
  if (value == nullptr && strcmp(name, "--") == 0) return false;
  if (strcmp(name, "nokaslr") == 0) {
    kaslr_disabled = 1;
  } else if (strcmp(name, "quiet") == 0) {
    stub_log_level = 3;
  } else if (strcmp(name, "noinitrd") == 0) {
    initrd_disabled = 1;
  } else if (strcmp(name, "mem_encrypt") == 0 && value != nullptr) {
    if (option_list_has(value, "on"))
      mem_encrypt_choice = 1;
    else if (option_list_has(value, "off"))
      mem_encrypt_choice = -1;
  } else if (strcmp(name, "efi") == 0 && value != nullptr) {
    apply_efi_list(value);
  } else if (strcmp(name, "video") == 0 && value != nullptr) {
    static constexpr char prefix[] = "efifb:";
    if (strncmp(value, prefix, sizeof prefix - 1) == 0)
      parse_efifb_video_option(value + (sizeof prefix - 1));
  }
  return true;
}

}  // namespace

int soft_reserve_honoured() { return (soft_reserve_ignored & 1) == 0 ? 1 : 0; }

EFI_STATUS efi_apply_command_line_options(const char *text) {
  if (text == nullptr) return EFI_SUCCESS;

  // Words are cut in place, so the scan works on a copy and the caller's
  // text (also what the kernel receives) stays whole.
  const size_t n = strnlen(text, max_scanned_length);
  void *block = nullptr;
  const EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, n + 1, &block);
  if (efi_is_error(status)) return status;
  char *copy = static_cast<char *>(block);
  memmove(copy, text, n);
  copy[n] = '\0';

  char *position = cmdline_skip_blanks(copy);
  while (*position != '\0') {
    char *name = nullptr;
    char *value = nullptr;
    position = cmdline_split_param(position, &name, &value);
    if (!apply_word(name, value)) break;
  }

  // Nothing to do if the firmware refuses the block back: the scan is done.
  (void)boot_services()->FreePool(copy);
  return EFI_SUCCESS;
}

}  // namespace zimg
