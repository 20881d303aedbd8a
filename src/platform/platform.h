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
// Extended control register 0 (XCR0), the state XSAVE covers; only with
// CR4.OSXSAVE set. Image only: the simulated PC has no such register.
uint64_t read_xcr0();
void write_xcr0(uint64_t value);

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
// The addresses of cpu_halt_while_set's flag test and of its HLT (0 where
// no NMI handler runs), so the NMI handler knows a wake-up that came
// between the two.
void halt_wait_code(uintptr_t* check, uintptr_t* hlt);
// After a halting wait saw its flag clear: waits (bounded) until the
// wake-up NMI the clearing CPU sends has been taken, that is until *count
// differs from `seen`. The simulated PC has no NMI handler: it returns.
void await_wakeup(const volatile uint32_t* count, uint32_t seen);

// Local APIC (xAPIC by MMIO or x2APIC by MSR; chosen by the owner).
uint32_t lapic_id();

// Local APIC registers by their xAPIC offset: in x2APIC mode the MSR
// 0x800 + offset / 16, otherwise 32 bits at the mapped page (x2apic_mode
// and lapic, set by the processor discovery). Shared by both back ends
// (platform/local_apic.cpp), so the simulated local APIC checks the very
// register accesses the image makes.
namespace apic_reg {
constexpr uint32_t id = 0x20;
constexpr uint32_t version = 0x30;
constexpr uint32_t error_status = 0x280;
constexpr uint32_t icr_low = 0x300;
constexpr uint32_t icr_high = 0x310;
}  // namespace apic_reg
constexpr uint32_t icr_delivery_pending = 1u << 12;
uint32_t lapic_read(uint32_t offset);
void lapic_write(uint32_t offset, uint32_t value);

// Inter-processor interrupts. The command value is vector | mode << 8 |
// assert << 14 | level-triggered << 15 (modes: 4 NMI, 5 INIT, 6 STARTUP).
constexpr uint32_t icr_value(int level_triggered, int assert, int mode, int vector) {
    return uint32_t(vector & 0xFF) | uint32_t(mode & 7) << 8 | uint32_t(assert & 1) << 14 |
           uint32_t(level_triggered & 1) << 15;
}
void send_ipi(uint32_t apic_id, int level_triggered, int assert, int mode, int vector);
// send_ipi, wait delay_us, then up to 1,000 checks 100 us apart for the
// delivery-status bit; true once it is clear.
bool send_ipi_wait(uint32_t apic_id, int level_triggered, int assert, int mode, int vector,
                   uint32_t delay_us);
// Unless skip_write, writes 0 to the error-status register first (which
// latches the errors since the last write); returns its value.
uint32_t apic_error(bool skip_write);
// True while the last interrupt command is still being delivered.
bool ipi_pending();

// The start code of the other processors: copies it to `at` (the mapped
// address of a page below 1 MB), ready to enter the program's start-up.
// Returns its length; ap_start_code_size() gives it beforehand.
uint32_t ap_start_code_size();
uint32_t install_ap_start_code(uintptr_t at);

// Address space: the boot-parameter block (4 KB in the layout of the Linux
// zero page) and a reboot that does not return.
uint8_t* boot_params();

// Bytes at an address map_physical returned: the address itself in the
// image; on the host the simulated physical memory there (null outside RAM),
// so firmware tables a test builds in simulated memory read like real ones.
const uint8_t* mapped_bytes(uintptr_t mapped);
[[noreturn]] void reboot();

}  // namespace platform

// Local APIC mode and registers, chosen by the processor discovery and owned
// by platform/local_apic.cpp: x2APIC mode (registers as MSRs 0x800 and up),
// else the mapped xAPIC page (0 when not mapped).
extern uint8_t x2apic_mode;
extern uintptr_t lapic;

// The test windows' address space, provided by each back end: the image's
// movable view (startup/window_view.cpp), the host's simulated memory.
uintptr_t page_to_address(uint32_t page);
uint32_t address_to_page(uintptr_t address);
// Makes the 1 GB block holding `page` addressable as page_to_address says;
// false when it cannot be reached.
bool map_test_window(uint32_t page);

// Provided above the seam and used by it and by everything that prints:
// the delays, calibrated by start-up (startup/machine.cpp), and the mapping of
// a physical area into the address space (startup/paging.cpp).
void udelay(uint32_t us);
// Calls udelay(1000000) `seconds` times.
void sdelay(uint32_t seconds);
// Returns the address at which [address, address + size) can be accessed,
// or 0 when it cannot be mapped. `early` callers use the result only while
// the movable view still shows physical 2 - 3 GB.
uintptr_t map_physical(uint64_t address, uint64_t size, bool early);
