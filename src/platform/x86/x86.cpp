// The platform seam on the real processor.
#include "platform/platform.h"

#ifdef DRVK_HOSTED
#error "x86 platform code is for the boot image only"
#endif

namespace platform {

// The "Nd" constraint lets a constant port below 256 be encoded as an immediate; any other port
// goes through DX, and the value always travels in AL, AX or EAX.
uint8_t inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
uint16_t inw(uint16_t port) {
    uint16_t v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
uint32_t inl(uint16_t port) {
    uint32_t v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
void outw(uint16_t port, uint16_t v) { asm volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }
void outl(uint16_t port, uint32_t v) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }

uint8_t mmio_read8(uintptr_t a) { return *reinterpret_cast<volatile uint8_t*>(a); }
uint16_t mmio_read16(uintptr_t a) { return *reinterpret_cast<volatile uint16_t*>(a); }
uint32_t mmio_read32(uintptr_t a) { return *reinterpret_cast<volatile uint32_t*>(a); }
void mmio_write8(uintptr_t a, uint8_t v) { *reinterpret_cast<volatile uint8_t*>(a) = v; }
void mmio_write16(uintptr_t a, uint16_t v) { *reinterpret_cast<volatile uint16_t*>(a) = v; }
void mmio_write32(uintptr_t a, uint32_t v) { *reinterpret_cast<volatile uint32_t*>(a) = v; }

// The subleaf goes in ECX, which leaves such as 4 and 7 use to pick a sub-table; leaves without
// sub-tables ignore it.
cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf) {
    cpuid_regs r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

bool cpuid_available() {
    // The ID flag (EFLAGS bit 21) can be toggled only where CPUID exists.
    uint32_t before, after;
    // Reads EFLAGS, flips bit 21, writes it back and reads it again, then pops the original EFLAGS
    // so the probe leaves the flags as it found them.
    asm volatile(
        "pushfl\n\tpopl %0\n\tmovl %0, %1\n\txorl $0x200000, %1\n\t"
        "pushl %1\n\tpopfl\n\tpushfl\n\tpopl %1\n\tpushl %0\n\tpopfl"
        : "=&r"(before), "=&r"(after));
    // The bit differs only if the write took effect.
    return ((before ^ after) & 0x200000) != 0;
}

// The 64-bit value is split into EDX:EAX, high half in EDX.
void wrmsr(uint32_t msr, uint64_t value) {
    asm volatile("wrmsr" : : "c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)));
}

uint64_t rdtsc() {
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (uint64_t(hi) << 32) | lo;
}

uint32_t read_cr0() {
    uint32_t v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}
void write_cr0(uint32_t v) { asm volatile("movl %0, %%cr0" : : "r"(v) : "memory"); }
uint32_t read_cr3() {
    uint32_t v;
    asm volatile("movl %%cr3, %0" : "=r"(v));
    return v;
}
void write_cr3(uint32_t v) { asm volatile("movl %0, %%cr3" : : "r"(v) : "memory"); }
uint32_t read_cr4() {
    uint32_t v;
    asm volatile("movl %%cr4, %0" : "=r"(v));
    return v;
}
void write_cr4(uint32_t v) { asm volatile("movl %0, %%cr4" : : "r"(v) : "memory"); }
// XGETBV with ECX = 0 selects XCR0; it raises #UD unless CR4.OSXSAVE is set, and so does XSETBV.
uint64_t read_xcr0() {
    uint32_t lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t(hi) << 32) | lo;
}
void write_xcr0(uint64_t v) {
    asm volatile("xsetbv" : : "a"(uint32_t(v)), "d"(uint32_t(v >> 32)), "c"(0) : "memory");
}
uint32_t read_cr2() {
    uint32_t v;
    asm volatile("movl %%cr2, %0" : "=r"(v));
    return v;
}

void wbinvd() { asm volatile("wbinvd" : : : "memory"); }
void clflush(const volatile void* p) { asm volatile("clflush (%0)" : : "r"(p) : "memory"); }
void mfence() { asm volatile("mfence" : : : "memory"); }
void lfence() { asm volatile("lfence" : : : "memory"); }
void sfence() { asm volatile("sfence" : : : "memory"); }
// Sets CD (bit 30) first so no new lines are filled, then WBINVD writes back and drops what the
// caches already hold.
void cache_off() {
    write_cr0(read_cr0() | 0x40000000u);
    wbinvd();
}
// 0x60000000 clears both CD (bit 30) and NW (bit 29), giving normal write-back caching.
void cache_on() { write_cr0(read_cr0() & ~0x60000000u); }

// Meant for spin-wait loops: PAUSE hints the processor that it is waiting.
void cpu_pause() { asm volatile("pause" : : : "memory"); }
void cpu_halt() { asm volatile("hlt" : : : "memory"); }

// Addresses from the mapping are used directly as pointers.
const uint8_t* mapped_bytes(uintptr_t mapped) { return reinterpret_cast<const uint8_t*>(mapped); }

}  // namespace platform
