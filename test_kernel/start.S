// Entry of the test kernel: offset 0 of its flat image, entered with x0 = the
// device tree's address and x1..x3 expected to be zero. Everything here is
// PC-relative, so the image runs wherever it was placed.

        .section .text.start, "ax", %progbits
        .globl  _start
_start:
        msr     daifset, #0xf
        mov     x19, x0
        mov     x20, x1
        mov     x21, x2
        mov     x22, x3
        adr     x23, _start

        adrp    x9, __stack_top
        add     x9, x9, :lo12:__stack_top
        mov     sp, x9

        // Faults are reported on the console instead of hanging silently.
        adr     x9, exception_vectors
        mrs     x10, CurrentEL
        lsr     x10, x10, #2
        cmp     x10, #2
        b.eq    1f
        msr     vbar_el1, x9
        b       2f
1:      msr     vbar_el2, x9
2:      isb

        mov     x0, x19
        mov     x1, x20
        mov     x2, x21
        mov     x3, x22
        mov     x4, x23
        bl      zimg_test_kernel_main
3:      wfi
        b       3b

        .macro  vector index
        .balign 0x80
        mov     x0, #\index
        b       exception_common
        .endm

        .text
        .balign 0x800
exception_vectors:
        vector  0
        vector  1
        vector  2
        vector  3
        vector  4
        vector  5
        vector  6
        vector  7
        vector  8
        vector  9
        vector  10
        vector  11
        vector  12
        vector  13
        vector  14
        vector  15

exception_common:
        // The handler never returns: reusing the top of the stack is fine.
        adrp    x9, __stack_top
        add     x9, x9, :lo12:__stack_top
        mov     sp, x9
        bl      zimg_test_kernel_exception
4:      wfi
        b       4b

        // Keeps the data part a real (PROGBITS) section, so the stack behind
        // it is part of the flat file.
        .section .data.first, "aw", %progbits
        .globl  __data_marker
__data_marker:
        .quad   0x5a494d472d444154
