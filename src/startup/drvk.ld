/* The protected-mode image: linked at 0, position-independent, fixed at
 * run time from its own R_386_RELATIVE table. In the file it starts at
 * offset 0x1000 (after the boot sector, set-up header and 16-bit set-up),
 * and the PE view maps file offset N to relative address N. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(startup32)

SECTIONS
{
    . = 0;
    _start = .;
    .text : {
        KEEP(*(.text.startup32))
        *(.text .text.*)
    }
    _etext = .;
    .rodata : { *(.rodata .rodata.*) }
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }
    .hash : { *(.hash) }
    .gnu.hash : { *(.gnu.hash) }
    .rel.dyn : { *(.rel.dyn) *(.rel.*) }
    _etext_ro = .;

    . = ALIGN(0x1000);
    _data = .;
    .data : {
        *(.data.page_tables)
        *(.data .data.*)
    }
    .dynamic : { *(.dynamic) }
    .got : { *(.got) }
    .got.plt : { *(.got.plt) }
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    . = ALIGN(16);
    _edata = .;

    .bss (NOLOAD) : {
        *(.bss.startup)
        *(.bss .bss.*)
        *(COMMON)
    }
    . = ALIGN(16);
    .stacks (NOLOAD) : { *(.stacks) }
    _end = .;

    /DISCARD/ : {
        *(.interp) *(.note*) *(.comment) *(.eh_frame*) *(.fini_array*)
        *(.dtors*) *(.plt*) *(.gnu.version*)
    }
}

ASSERT(SIZEOF(.init_array) == 0, "global constructors are not allowed")
ASSERT(startup32 == 0, "startup32 must be the image's first byte")
ASSERT(efi_handover == 0x10, "efi_handover must sit at startup32 + 0x10")
