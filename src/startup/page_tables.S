// The page tables, page-aligned in the initialised data. The links between
// them are absolute addresses: the image's relocation fixes them wherever
// it runs. pd0..pd3 map the first 4 GB one to one with 2 MB pages
// (present, writable, large: 0x83).
    .section .data.page_tables, "aw"
    .balign 4096
    .globl pml4, pdp, pd0, pd1, pd2, pd3
pml4:
    .long pdp + 3, 0
    .fill 511, 8, 0
pdp:
    .long pd0 + 1, 0
    .long pd1 + 1, 0
    .long pd2 + 1, 0
    .long pd3 + 1, 0
    .fill 508, 8, 0
    .irp dir, 0, 1, 2, 3
pd\dir:
    .set page, 0
    .rept 512
    .long ((\dir * 512 + page) * 0x200000 & 0xFFFFFFFF) | 0x83
    .long 0
    .set page, page + 1
    .endr
    .endr

    .section .note.GNU-stack, "", @progbits
