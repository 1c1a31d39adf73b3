/* Flat test kernel: code and read-only data first, padded to CODE_SIZE bytes,
   then the data part (data, bss, stack), padded to 64 KiB. Linked at 0 as a
   position-independent executable; the build refuses any dynamic relocation,
   so nothing depends on the load address. */
ENTRY(_start)
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.srodata .srodata.*)
  }
  __code_used = .;
  ASSERT(__code_used <= CODE_SIZE, "test kernel: code part larger than CODE_SIZE")
  . = CODE_SIZE;
  .data : {
    __data_start = .;
    KEEP(*(.data.first))
    *(.data .data.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __stack_bottom = .;
    . += STACK_SIZE;
    __stack_top = .;
    . = ALIGN(0x10000);
    __image_end = .;
  }
  /* What a PIE link makes regardless; kept out of the flat file. */
  .dynsym : { *(.dynsym) }
  .gnu.hash : { *(.gnu.hash) }
  .hash : { *(.hash) }
  .dynstr : { *(.dynstr) }
  .rela.dyn : { *(.rela.dyn) *(.rela.*) }
  .got : { *(.got) *(.got.plt) }
  .dynamic : { *(.dynamic) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.interp) }
}
