// The 32-bit entries of the image and the common start-up path that every
// CPU and every relocated copy goes through. The image is linked at 0 and
// runs wherever a loader put it: nothing here uses an absolute address
// before self_relocate has fixed the image; data is reached through the
// global-offset table (EBX) computed from a known code address.

// The start-up path's calls (the CPU's number from its local APIC) need 68
// bytes; the build checks that they fit (tools/check_stack.py).
#define STARTUP_STACK_SIZE 128
#define CPU0_STACK_SIZE 0x4000
#define AP_STACK_SIZE 0x800
#define MAX_CPUS 256
#define STACK_TOP_OFFSET 0x3FF0
#define MSR_EFER 0xC0000080
#define SEL_CODE64 0x08
#define SEL_CODE32 0x10
#define SEL_DATA32 0x18

    .section .text.startup32, "ax"
    .code32
    .globl startup32, _start, efi_handover, startup, efi_boot

// startup32: entered from the 16-bit set-up code (or a 32-bit boot-protocol
// loader) with ESI = boot-parameter block; code32_start in the block is the
// address this code was loaded at.
_start:
startup32:
    cli
    cld
    movl 0x214(%esi), %edi
    addl $(startup - startup32), %edi
    jmp *%edi

    .org 0x10, 0x90
// efi_handover(image handle, system table, boot-parameter block or null):
// the 32-bit EFI hand-over entry (cdecl). Boot services are still running.
efi_handover:
    cld
    call 1f
1:  popl %ebx
    addl $_GLOBAL_OFFSET_TABLE_ + [. - 1b], %ebx
    // Fix the image before any C++ code with pointer tables runs; the
    // start-up path below finds nothing left to do.
    call relocate_here
    pushl 12(%esp)
    pushl 12(%esp)
    pushl 12(%esp)
    call efi_setup        // never returns on failure
    addl $12, %esp
    cli
    // On through the block's code32_start: this image, or the copy the set-up
    // made below 2 GB.
    movl %eax, %esi
    jmp *0x214(%esi)

// efi_boot(image handle, system table): the PE entry point.
efi_boot:
    pushl $0
    pushl 12(%esp)
    pushl 12(%esp)
    call efi_handover

// startup: EDI = address of startup, ESI = boot-parameter block (first boot).
startup:
    cli
    cld
    movl %edi, %ebx
    addl $_GLOBAL_OFFSET_TABLE_ + [. - startup], %ebx
    // 1. One CPU at a time on the small start-up stack.
2:  lock btsl $0, startup_lock@GOTOFF(%ebx)
    jnc 3f
    pause
    jmp 2b
3:  leal _bss@GOTOFF + STARTUP_STACK_SIZE(%ebx), %esp
    xorl %ebp, %ebp               // EBP = 1 on the first boot
    // 2. First boot: remember the block and whether long mode exists.
    cmpb $0, first_boot_flag@GOTOFF(%ebx)
    je 5f
    incl %ebp
    movl %esi, boot_params_addr@GOTOFF(%ebx)
    call cpuid_present
    testl %eax, %eax
    jz 4f
    pushl %ebx                        // CPUID overwrites EBX (the GOT)
    movl $0x80000000, %eax
    cpuid
    xorl %edx, %edx
    cmpl $0x80000001, %eax
    jb 41f
    cmpl $0x8000FFFF, %eax
    ja 41f
    movl $0x80000001, %eax
    cpuid
41: popl %ebx
    btl $29, %edx
    jnc 4f
    movb $1, long_mode_flag@GOTOFF(%ebx)
4:  xorl %eax, %eax               // the first CPU is CPU 0
    jmp 6f
    // 3. Later entries: this CPU's number.
5:  call startup_cpu_number
6:  shll $11, %eax
    leal _stacks@GOTOFF + STACK_TOP_OFFSET(%ebx), %esp
    addl %eax, %esp
    // 4. Own GDT, code and data selectors.
    leal gdt@GOTOFF(%ebx), %eax
    movl %eax, gdt_descr@GOTOFF + 2(%ebx)
    lgdt gdt_descr@GOTOFF(%ebx)
    leal 7f@GOTOFF(%ebx), %eax
    pushl $SEL_CODE32
    pushl %eax
    lret
7:  movl $SEL_DATA32, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl %eax, %ss
    // 5. Interrupt gates for vectors 0..19.
    leal idt@GOTOFF(%ebx), %edi
    movl %edi, idt_descr@GOTOFF + 2(%ebx)
    xorl %ecx, %ecx
    cmpb $0, long_mode_flag@GOTOFF(%ebx)
    jne 9f
    movw $(20 * 8 - 1), idt_descr@GOTOFF(%ebx)
    leal stubs32@GOTOFF(%ebx), %edx
8:  movl %edx, %eax
    movw %ax, (%edi)                  // offset 15..0
    movw $SEL_CODE32, 2(%edi)
    movw $0x8E00, 4(%edi)             // present, DPL 0, 32-bit interrupt gate
    shrl $16, %eax
    movw %ax, 6(%edi)                 // offset 31..16
    addl $16, %edx
    addl $8, %edi
    incl %ecx
    cmpl $20, %ecx
    jb 8b
    jmp 11f
9:  movw $(20 * 16 - 1), idt_descr@GOTOFF(%ebx)
    leal stubs64@GOTOFF(%ebx), %edx
10: movl %edx, %eax
    movw %ax, (%edi)
    movw $SEL_CODE64, 2(%edi)
    movw $0x8E00, 4(%edi)             // present, DPL 0, 64-bit interrupt gate
    shrl $16, %eax
    movw %ax, 6(%edi)
    movl $0, 8(%edi)                  // offset 63..32
    movl $0, 12(%edi)
    addl $32, %edx
    addl $16, %edi
    incl %ecx
    cmpl $20, %ecx
    jb 10b
11: lidt idt_descr@GOTOFF(%ebx)
    // 6. First boot: clear the uninitialised data (loaders do not).
    testl %ebp, %ebp
    jz 12f
    leal _bss@GOTOFF + STARTUP_STACK_SIZE(%ebx), %edi
    leal _stacks@GOTOFF(%ebx), %ecx
    subl %edi, %ecx
    xorl %eax, %eax
    rep stosb
    movb $0, first_boot_flag@GOTOFF(%ebx)
12: // 7. FPU on (native error reporting), then fix the image.
    movl %cr0, %eax
    andl $~0x0C, %eax                 // EM, TS off
    orl $0x22, %eax                   // MP, NE on
    movl %eax, %cr0
    fninit
    call relocate_here
    // 8. Paging: PAE with the image's tables, under long mode when the
    // processor has it (the program then runs in compatibility mode).
    movl %cr0, %eax
    andl $~0x80010000, %eax           // PG, WP off
    movl %eax, %cr0
    movb $0, paging_mode@GOTOFF(%ebx)
    call cpuid_present
    testl %eax, %eax
    jz 14f
    pushl %ebx
    xorl %eax, %eax
    cpuid
    xorl %edx, %edx
    testl %eax, %eax
    jz 81f
    movl $1, %eax
    cpuid
81: popl %ebx
    btl $6, %edx
    jnc 14f
    movl %cr4, %eax
    orl $0x20, %eax                   // PAE
    movl %eax, %cr4
    leal pdp@GOTOFF(%ebx), %eax
    movl %eax, %cr3
    movb $1, paging_mode@GOTOFF(%ebx)
    cmpb $0, long_mode_flag@GOTOFF(%ebx)
    je 13f
    movl $MSR_EFER, %ecx
    rdmsr
    orl $0x100, %eax                  // LME
    wrmsr
    leal pml4@GOTOFF(%ebx), %eax
    movl %eax, %cr3
    movb $2, paging_mode@GOTOFF(%ebx)
13: movl %cr0, %eax
    orl $0x80000001, %eax             // PG, PE
    movl %eax, %cr0
    jmp 14f
14: // 9. Let the next CPU in and enter the program.
    movl $0, startup_lock@GOTOFF(%ebx)
    call _Z9main_loopv
16: cli
    hlt
    jmp 16b

// self_relocate(base, dynamic section) for where the image runs now.
// EBX = GOT, whose first entry is the link-time address of the dynamic
// section (the image is linked at 0, so that is its offset).
relocate_here:
    leal _start@GOTOFF(%ebx), %eax
    movl (%ebx), %ecx
    addl %eax, %ecx
    pushl %ecx
    pushl %eax
    call self_relocate
    addl $8, %esp
    ret

// EAX = 1 when CPUID exists (the ID flag, EFLAGS bit 21, can be toggled).
cpuid_present:
    pushfl
    popl %eax
    movl %eax, %ecx
    xorl $0x200000, %eax
    pushl %eax
    popfl
    pushfl
    popl %eax
    pushl %ecx
    popfl
    xorl %ecx, %eax
    shrl $21, %eax
    andl $1, %eax
    ret

// Interrupt entry stubs, 16 bytes apart (32-bit) and 32 bytes apart
// (64-bit). Each pushes a zero error code where the processor pushes
// none, then its vector.
#define HAS_ERROR_CODE(v) ((v) == 8 || ((v) >= 10 && (v) <= 14) || (v) == 17)
    .balign 16
stubs32:
    .irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19
    .balign 16
    .if !HAS_ERROR_CODE(\v)
    pushl $0
    .endif
    pushl $\v
    jmp common32
    .endr

// Common 32-bit entry. Builds the frame interrupt_handler sees:
// DS ES SS EAX EBX ECX EDX EDI ESI, the far-call words, ESP, EBP,
// vector, error code, EIP CS EFLAGS.
common32:
    pushl %ebp
    leal 24(%esp), %ebp               // the interrupted ESP
    pushl %ebp
    movl 4(%esp), %ebp
    pushl %cs
    call common_handler               // a far call, as from the 64-bit stubs
    addl $4, %esp
    popl %ebp
    addl $8, %esp
    iret

// Entered by a far call: saves the rest, calls the handler, far-returns.
common_handler:
    pushl %esi
    pushl %edi
    pushl %edx
    pushl %ecx
    pushl %ebx
    pushl %eax
    xorl %eax, %eax
    movw %ss, %ax
    pushl %eax
    movw %es, %ax
    pushl %eax
    movw %ds, %ax
    pushl %eax
    movl $SEL_DATA32, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %esp, %eax
    pushl %eax
    cld
    call interrupt_handler
    addl $4, %esp
    popl %eax
    movl %eax, %ds
    popl %eax
    movl %eax, %es
    addl $4, %esp                     // SS stays
    popl %eax
    popl %ebx
    popl %ecx
    popl %edx
    popl %edi
    popl %esi
    lret

// 64-bit stubs: in long mode the gates lead here (selector 0x08). The stub
// builds the same 32-bit frame below the 64-bit one, far-calls the 32-bit
// handler in compatibility mode, copies back the (possibly advanced) EIP
// and returns with a 64-bit interrupt return.
    .code64
    .balign 32
stubs64:
    .irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19
    .balign 32
    .if !HAS_ERROR_CODE(\v)
    pushq $0
    .endif
    pushq $\v
    jmp common64
    .endr

common64:
    // 64-bit frame: vector, error, RIP, CS, RFLAGS, RSP, SS (8 bytes each)
    subq $28, %rsp
    movl %ebp, 4(%rsp)
    movl 28(%rsp), %ebp
    movl %ebp, 8(%rsp)                // vector
    movl 36(%rsp), %ebp
    movl %ebp, 12(%rsp)               // error code
    movl 44(%rsp), %ebp
    movl %ebp, 16(%rsp)               // EIP
    movl 52(%rsp), %ebp
    movl %ebp, 20(%rsp)               // CS
    movl 60(%rsp), %ebp
    movl %ebp, 24(%rsp)               // EFLAGS
    movl 68(%rsp), %ebp
    movl %ebp, 0(%rsp)                // the interrupted ESP
    movl 4(%rsp), %ebp
    lcall *common_far(%rip)
    movl 16(%rsp), %ebp
    movl %ebp, 44(%rsp)               // EIP as the handler left it
    movl 4(%rsp), %ebp
    addq $(28 + 16), %rsp
    iretq
    .code32

// self_relocate's breakpoint when the table is not as expected is raised
// from C++ (int3).

    .section .data.startup, "aw"
    .balign 8
    .globl gdt, gdt_end, idt, idt_descr, boot_params_addr, long_mode_flag
    .globl last_relocation_base
gdt:
    .quad 0
    .quad 0x00AF9A000000FFFF          // 0x08: 64-bit code
    .quad 0x00CF9A000000FFFF          // 0x10: flat 32-bit code
    .quad 0x00CF92000000FFFF          // 0x18: flat 32-bit data
gdt_end:
    .balign 4
    .word 0
gdt_descr:
    .word gdt_end - gdt - 1
    .long 0
    .word 0
idt_descr:
    .word 0
    .long 0
    .balign 4
common_far:
    .long common_handler
    .word SEL_CODE32
    .balign 4
boot_params_addr:
    .long 0
startup_lock:
    .long 0
// Where the image was last fixed for. Kept in the initialised data (0 in
// the file, the link address) so an early fix from the EFI entry and the
// later one in startup never apply the same delta twice.
last_relocation_base:
    .long 0
first_boot_flag:
    .byte 1
long_mode_flag:
    .byte 0
    .balign 16
idt:
    .skip 20 * 16

// The start-up stack: the first STARTUP_STACK_SIZE bytes of the
// uninitialised data.
    .section .bss.startup, "aw", @nobits
    .globl _bss
_bss:
    .skip STARTUP_STACK_SIZE

// The per-CPU stacks: 16 KB for CPU 0, 2 KB for each further CPU.
    .section .stacks, "aw", @nobits
    .balign 16
    .globl _stacks
_stacks:
    .skip CPU0_STACK_SIZE + (MAX_CPUS - 1) * AP_STACK_SIZE

    .section .note.GNU-stack, "", @progbits
