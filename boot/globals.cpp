// The shared globals of include/zimg/globals.h, defined once. Zero at load
// except the log threshold.
#include "zimg/globals.h"

namespace zimg {

EFI_SYSTEM_TABLE *stub_system_table;
int32_t stub_log_level = 5;

uint8_t kaslr_disabled;
uint8_t virtual_map_disabled;
uint8_t soft_reserve_ignored;
uint8_t initrd_disabled;
uint8_t pci_dma_disable_requested;
uint8_t no_chunk_requested;
int32_t mem_encrypt_choice;

}  // namespace zimg
