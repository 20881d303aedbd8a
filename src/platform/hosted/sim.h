// The simulated PC: the controls that host tests and device models use.
// Device models live in their own files in this directory and register the
// ports they decode; a port nobody decodes reads as a floating bus (all ones).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

#ifndef DRVK_HOSTED
#error "the simulated PC exists only in host builds"
#endif

namespace sim {

// width is 1, 2 or 4 bytes.
using port_read_fn = uint32_t (*)(void* ctx, uint16_t port, int width);
using port_write_fn = void (*)(void* ctx, uint16_t port, uint32_t value, int width);

// Claims ports [first, first + count). A later claim of the same ports wins.
void register_ports(uint16_t first, uint16_t count, port_read_fn rd, port_write_fn wr, void* ctx);
void unregister_ports(void* ctx);

// Memory-mapped registers: a window of the host address space decoded by a model.
using mmio_read_fn = uint32_t (*)(void* ctx, uintptr_t offset, int width);
using mmio_write_fn = void (*)(void* ctx, uintptr_t offset, uint32_t value, int width);
void register_mmio(uintptr_t base, size_t size, mmio_read_fn rd, mmio_write_fn wr, void* ctx);
void unregister_mmio(void* ctx);

// Virtual time: the TSC advances only when code waits (cpu_pause, cpu_halt,
// delays) or a test moves it, so time-dependent code is exact and fast.
void set_tsc_khz(uint64_t khz);     // rate used by advance_us
uint64_t tsc_khz();
void advance_tsc(uint64_t ticks);
void advance_us(uint64_t us);
void set_pause_ticks(uint64_t ticks);   // how far one cpu_pause moves the TSC (default 100)

// CPUID and MSR answers.
void set_cpuid(uint32_t leaf, uint32_t subleaf, platform::cpuid_regs regs);
// An answer only CPU `cpu` gives (it wins over set_cpuid for that leaf
// and subleaf exactly).
void set_cpuid_on_cpu(int cpu, uint32_t leaf, uint32_t subleaf, platform::cpuid_regs regs);
void clear_cpuid();
void set_msr(uint32_t msr, uint64_t value);   // an MSR never set faults on read
uint64_t msr_value(uint32_t msr);   // last value written or set (0 if none)
void clear_msrs();

// The boot-parameter block (4 KB), cleared by reset().
uint8_t* boot_params_block();

// Reboot: the handler runs and must not return (a whole-program run exits
// its child process there). Without a handler, reboot() calls _exit(77).
using reboot_fn = void (*)();
void set_reboot_handler(reboot_fn fn);
constexpr int reboot_exit_code = 77;

// Runs fn after every WBINVD (nullptr: nothing). Tests use it to change
// memory between a test's write and its check.
void set_wbinvd_hook(void (*fn)());

// Called by every cpu_pause: with several simulated CPU threads running it
// gives the host processor away, so that spinning CPUs do not starve the one
// they wait for when there are more CPU threads than host cores.
void pause_hook();

// Puts the simulated machine back to power-on: no devices, clock at 0,
// empty tables, cleared boot-parameter block.
void reset();

}  // namespace sim
