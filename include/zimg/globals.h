// The globals every subsystem shares: the system table and the option state
// the command line sets.
#pragma once

#include "efi/system_table.h"

namespace zimg {

// Set by the entry point before anything else; every firmware call goes
// through it.
extern EFI_SYSTEM_TABLE *stub_system_table;

// Console threshold: a message is shown when its level is below it.
extern int32_t stub_log_level;

// Option flags (0 or 1), set by the option scanner and a few later writers.
extern uint8_t kaslr_disabled;
extern uint8_t virtual_map_disabled;
extern uint8_t soft_reserve_ignored;
extern uint8_t initrd_disabled;
extern uint8_t pci_dma_disable_requested;
extern uint8_t no_chunk_requested;
extern int32_t mem_encrypt_choice;

// Set just before the first ExitBootServices call and never cleared: from
// then on the copy and fill routines no longer call the firmware.
extern uint8_t exit_boot_services_called;

// Host builds only: every global of the system back at its load value.
void host_reset_globals();

inline EFI_BOOT_SERVICES *boot_services() { return stub_system_table->BootServices; }
inline EFI_RUNTIME_SERVICES *runtime_services() { return stub_system_table->RuntimeServices; }

}  // namespace zimg
