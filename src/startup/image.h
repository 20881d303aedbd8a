// The running program image as start-up laid it out: the symbols the
// linker keeps, the entries, and the relocation of absolute pointers.
#pragma once
#include <cstddef>
#include <cstdint>

// Byte addresses of the running copy of the program:
//   program_start()  first byte (_start, also startup32's page)
//   program_stacks() start of the per-CPU stacks (_stacks); the image copied
//                    on relocation runs from program_start() up to here
//   program_end()    end of everything the program occupies (_end)
//   startup_entry()  the common 32-bit entry `startup` (EDI = its address)
uintptr_t program_start();
uintptr_t program_stacks();
uintptr_t program_end();
uintptr_t startup_entry();

// Stack layout (shared with the CPU coordination code): CPU 0 owns the first
// 16 KB of the stack area, CPU n >= 1 the 2 KB from 14 KB + n x 2 KB.
// Every stack pointer starts 16 bytes below the top, above which lie the
// CPU's barrier flags.
constexpr uint32_t cpu0_stack_size = 16 * 1024;
constexpr uint32_t ap_stack_size = 2 * 1024;
constexpr uint32_t stack_flag_area = 16;
constexpr uintptr_t stack_top_offset(uint32_t cpu) {
    return cpu0_stack_size - stack_flag_area + uintptr_t(cpu) * ap_stack_size;
}

// Set at the first boot when the processor has long mode (CPUID
// 0x80000001 EDX bit 29).
extern "C" uint8_t long_mode_flag;

// ELF dynamic-relocation walk, shared by self_relocate and its host tests.
// Applies every R_386_RELATIVE entry of `table` (count entries of 8 bytes:
// offset, info) by adding `delta` to the 32-bit word at base + offset.
// Returns false at a relocation of any other kind than RELATIVE or NONE
// (the caller then stops with a breakpoint trap).
struct elf32_rel {
    uint32_t offset;
    uint32_t info;
};
static_assert(sizeof(elf32_rel) == 8);
constexpr uint32_t r_386_none = 0;
constexpr uint32_t r_386_relative = 8;
bool apply_relocations(uintptr_t base, const elf32_rel* table, uint32_t count, uint32_t delta);

// Reads the dynamic section at `dynamic` (an Elf32_Dyn array, link-time
// addresses relative to base 0), checks the entry size and PLT kind and
// applies the table for `delta`. False when the table is not as expected.
bool relocate_image(uintptr_t base, const uint32_t* dynamic, uint32_t delta);

// Fixes the running image's absolute pointers for where it runs now
// (no-op when it already ran here). `base` is the run-time address of
// _start, `dynamic` that of the dynamic section. Called by start-up.
extern "C" void self_relocate(uintptr_t base, const uint32_t* dynamic);
