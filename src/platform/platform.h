// The platform seam: everything that touches the processor, the firmware or a
// device register. The image links src/platform/x86, host tests link the
// simulated PC in src/platform/hosted. Plain functions chosen at link time;
// test loops never call through here once per word.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// Port I/O.
uint8_t inb(uint16_t port);
uint16_t inw(uint16_t port);
uint32_t inl(uint16_t port);
void outb(uint16_t port, uint8_t value);
void outw(uint16_t port, uint16_t value);
void outl(uint16_t port, uint32_t value);

// Memory-mapped device registers (exact widths, never merged or split).
uint8_t mmio_read8(uintptr_t addr);
uint16_t mmio_read16(uintptr_t addr);
uint32_t mmio_read32(uintptr_t addr);
void mmio_write8(uintptr_t addr, uint8_t value);
void mmio_write16(uintptr_t addr, uint16_t value);
void mmio_write32(uintptr_t addr, uint32_t value);

// CPUID, MSRs, TSC, control registers.
struct cpuid_regs {
    uint32_t eax, ebx, ecx, edx;
};
cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf = 0);
bool cpuid_available();
// Returns false when the read faulted (the MSR does not exist).
bool rdmsr_safe(uint32_t msr, uint64_t* value);
void wrmsr(uint32_t msr, uint64_t value);
uint64_t rdtsc();
uint32_t read_cr0();
void write_cr0(uint32_t value);
uint32_t read_cr3();
void write_cr3(uint32_t value);
uint32_t read_cr4();
void write_cr4(uint32_t value);
uint32_t read_cr2();   // the faulting address of the last page fault

// Cache operations.
void wbinvd();
void clflush(const volatile void* p);
void mfence();
void lfence();
void sfence();
void cache_off();   // CR0.CD set, caches flushed
void cache_on();

// Halting and spinning.
void cpu_pause();
void cpu_halt();   // HLT with interrupts off: wakes only on NMI (or a hosted wake)
// Halts once unless *flag already reads 0 (the barrier's halting wait). The
// test and the HLT are adjacent (JE over HLT), so an NMI that lands between
// them is recognised by the NMI handler, which steps past the HLT.
void cpu_halt_while_set(const volatile uint8_t* flag);

// Local APIC (xAPIC by MMIO or x2APIC by MSR; chosen by the owner).
uint32_t lapic_id();

// Address space: the boot-parameter block (4 KB in the layout of the Linux
// zero page) and a reboot that does not return.
uint8_t* boot_params();

// Bytes at an address map_physical returned: the address itself in the
// image; on the host the simulated physical memory there (null outside RAM),
// so firmware tables a test builds in simulated memory read like real ones.
const uint8_t* mapped_bytes(uintptr_t mapped);
[[noreturn]] void reboot();

}  // namespace platform
