/*
 * Layout of the image, linked by ld.lld as a position-independent executable
 * and turned into the PE file by zimg-mkimage. Relative address = link
 * address (image base 0), and every section's file offset equals it.
 *
 *   0x1000      .text    code, then the zstd frame with its 4-byte size
 *                        trailer right behind it, then the read-only data
 *   next 4 KiB  .data    initialised data, then zero-initialised data
 *
 * The image builder hands in two binary files by name: zimg-payload.bin (the
 * frame followed by the trailer) and zimg-code-size.bin (kernel_code_size,
 * 4 bytes little-endian).
 *
 * Everything a run-time loader would need (GOT, PLT, dynamic tables,
 * constructor lists) goes far above the image: 8 GiB up, out of reach of an
 * ADRP from anywhere inside it. A GOT load the linker could not relax then
 * fails the link with a relocation-out-of-range error, and zimg-mkimage
 * refuses the rest after the link (a dynamic relocation inside the image, a
 * PLT, a constructor).
 */
ENTRY(efi_image_entry)

/* Two load segments keep the far part from stretching the ELF file. */
PHDRS
{
  image PT_LOAD;
  far PT_LOAD;
  dynamic PT_DYNAMIC;
}

SECTIONS
{
  . = 0x1000;
  __zimg_image_text_start = .;
  .text : {
    *(.text.efi_image_entry)
    *(.text .text.*)
  } :image
  .payload : {
    __zimg_payload_start = .;
    KEEP(*zimg-payload.bin(.data))
    __zimg_payload_trailer = . - 4;
  }
  .rodata : {
    . = ALIGN(4);
    kernel_code_size = .;
    KEEP(*zimg-code-size.bin(.data))
    *(.rodata .rodata.*)
    *(.data.rel.ro .data.rel.ro.*)
  }
  __zimg_image_text_end = .;

  . = ALIGN(0x1000);
  __zimg_image_data_start = .;
  .data : {
    *(.data .data.*)
    *(.sdata .sdata.*)
  }
  __zimg_image_data_file_end = .;
  .bss : {
    *(.sbss .sbss.* .bss .bss.*)
    *(COMMON)
  }
  __zimg_image_end = .;

  /* Outside the image: inspected by zimg-mkimage, never loaded. */
  . = 0x200000000;
  .got : { *(.got) } :far
  .got.plt : { *(.got.plt) }
  .plt : { *(.plt) *(.iplt) }
  .rela.dyn : { *(.rela.dyn) *(.rela.*) }
  .rela.plt : { *(.rela.plt) }
  .dynamic : { *(.dynamic) } :far :dynamic
  .dynsym : { *(.dynsym) } :far
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .init_array : { KEEP(*(.init_array .init_array.*)) KEEP(*(.ctors .ctors.*)) }
  .preinit_array : { KEEP(*(.preinit_array)) }
  .fini_array : { KEEP(*(.fini_array .fini_array.*)) KEEP(*(.dtors .dtors.*)) }
  .tdata : { *(.tdata .tdata.*) }
  .tbss : { *(.tbss .tbss.*) }

  .comment 0 : { *(.comment) }
  /DISCARD/ : {
    *(.eh_frame .eh_frame_hdr .gcc_except_table*)
    *(.note .note.*)
    *(.interp)
  }
}
