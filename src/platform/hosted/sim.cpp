// Core of the simulated PC: port and MMIO dispatch, virtual TSC, CPUID and MSR
// tables, boot-parameter block, reboot.
#include "platform/hosted/sim.h"

#include "platform/hosted/cpus.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace sim {
namespace {

// A claimed port range [first, first + count) and its model's callbacks; ctx is passed back to the
// callbacks and is also the key unregister_ports removes by.
struct port_range {
    uint16_t first;
    uint16_t count;
    port_read_fn rd;
    port_write_fn wr;
    void* ctx;
};
struct mmio_range {
    uintptr_t base;
    size_t size;
    mmio_read_fn rd;
    mmio_write_fn wr;
    void* ctx;
};

// Recursive, so a model callback that runs with the lock held can itself access ports or MMIO or
// register devices on the same thread without deadlocking.
std::recursive_mutex dev_mutex;
std::vector<port_range> ports;
std::vector<mmio_range> mmios;
// The virtual clock is atomic because several threads read and advance it without taking
// dev_mutex.
std::atomic<uint64_t> tsc{0};
std::atomic<uint64_t> khz{1000000};
std::atomic<uint64_t> pause_ticks{100};
// CPUID answers keyed by (leaf << 32) | subleaf; for example, leaf 7 subleaf 1 is key
// 0x0000000700000001.
std::map<uint64_t, platform::cpuid_regs> cpuid_table;
// Answers that differ between CPUs (a hybrid processor's core types).
std::map<std::tuple<int, uint32_t, uint32_t>, platform::cpuid_regs> cpu_cpuid_table;
std::map<uint32_t, uint64_t> msr_table;
// Page-aligned 4 KB block returned by both boot_params_block and platform::boot_params.
alignas(4096) uint8_t params[4096];
reboot_fn reboot_handler = nullptr;

// Searches newest-first, so a later claim over the same ports shadows an earlier one until it is
// unregistered.
const port_range* find_port(uint16_t port) {
    for (auto it = ports.rbegin(); it != ports.rend(); ++it)
        if (port >= it->first && port - it->first < it->count) return &*it;
    return nullptr;
}
// Also newest-first; the bound is written as addr - base < size, which cannot wrap where base +
// size could at the top of the address space.
const mmio_range* find_mmio(uintptr_t addr) {
    for (auto it = mmios.rbegin(); it != mmios.rend(); ++it)
        if (addr >= it->base && addr - it->base < it->size) return &*it;
    return nullptr;
}

uint32_t port_in(uint16_t port, int width) {
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    const port_range* r = find_port(port);
    // A read nobody decodes returns all ones of the requested width; for example, inw of an
    // unclaimed port gives 0xFFFF.
    if (!r || !r->rd) return width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFFu;
    return r->rd(r->ctx, port, width);
}
void port_out(uint16_t port, uint32_t value, int width) {
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    const port_range* r = find_port(port);
    // A write to an unclaimed port, or to a range without a write callback, is dropped.
    if (r && r->wr) r->wr(r->ctx, port, value, width);
}

template <typename T>
T mmio_in(uintptr_t addr) {
    {
        std::lock_guard<std::recursive_mutex> g(dev_mutex);
        // A claimed window answers through its model, or with all ones cast to T if it has no read
        // callback. Any other address is read as plain host memory after the lock is released.
        if (const mmio_range* r = find_mmio(addr))
            return static_cast<T>(r->rd ? r->rd(r->ctx, addr - r->base, sizeof(T)) : ~0u);
    }
    return *reinterpret_cast<volatile T*>(addr);
}
template <typename T>
void mmio_out(uintptr_t addr, T value) {
    {
        std::lock_guard<std::recursive_mutex> g(dev_mutex);
        if (const mmio_range* r = find_mmio(addr)) {
            // A window without a write callback swallows the write rather than falling through to
            // host memory.
            if (r->wr) r->wr(r->ctx, addr - r->base, value, sizeof(T));
            return;
        }
    }
    *reinterpret_cast<volatile T*>(addr) = value;
}

}  // namespace

void register_ports(uint16_t first, uint16_t count, port_read_fn rd, port_write_fn wr, void* ctx) {
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    ports.push_back({first, count, rd, wr, ctx});
}
void unregister_ports(void* ctx) {
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    // Removes every range registered with this ctx, so a model that claimed several ranges drops
    // them all in one call.
    std::erase_if(ports, [ctx](const port_range& r) { return r.ctx == ctx; });
}
void register_mmio(uintptr_t base, size_t size, mmio_read_fn rd, mmio_write_fn wr, void* ctx) {
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    mmios.push_back({base, size, rd, wr, ctx});
}
void unregister_mmio(void* ctx) {
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    std::erase_if(mmios, [ctx](const mmio_range& r) { return r.ctx == ctx; });
}

void set_tsc_khz(uint64_t k) { khz = k; }
uint64_t tsc_khz() { return khz; }
void advance_tsc(uint64_t ticks) { tsc += ticks; }
// Converts at us * khz / 1000 ticks; at the default 1000000 kHz, one microsecond is 1000 ticks.
void advance_us(uint64_t us) { tsc += us * khz / 1000; }
void set_pause_ticks(uint64_t t) { pause_ticks = t; }

void set_cpuid(uint32_t leaf, uint32_t subleaf, platform::cpuid_regs regs) {
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    cpuid_table[(uint64_t(leaf) << 32) | subleaf] = regs;
}
void set_cpuid_on_cpu(int cpu, uint32_t leaf, uint32_t subleaf, platform::cpuid_regs regs) {
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    cpu_cpuid_table[{cpu, leaf, subleaf}] = regs;
}
void clear_cpuid() {
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    cpuid_table.clear();
    cpu_cpuid_table.clear();
}
void set_msr(uint32_t msr, uint64_t value) {
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    msr_table[msr] = value;
}
uint64_t msr_value(uint32_t msr) {
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    auto it = msr_table.find(msr);
    return it == msr_table.end() ? 0 : it->second;
}
void clear_msrs() {
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    msr_table.clear();
}

uint8_t* boot_params_block() { return params; }
void set_reboot_handler(reboot_fn fn) { reboot_handler = fn; }

// Leaves the control registers, the WBINVD hook and each device file's own state alone; models
// such as ps2 keep their queues until they are attached again.
void reset() {
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    ports.clear();
    mmios.clear();
    tsc = 0;
    khz = 1000000;
    pause_ticks = 100;
    cpuid_table.clear();
    cpu_cpuid_table.clear();
    msr_table.clear();
    std::memset(params, 0, sizeof params);
    reboot_handler = nullptr;
}

}  // namespace sim

namespace sim {
// Called after every WBINVD: the moment written data sits in memory alone,
// where tests inject faults between a write and its check.
using hook_fn = void (*)();
// constinit makes the hook null before any dynamic initialisation runs, so a WBINVD during static
// construction finds no hook.
constinit hook_fn wbinvd_hook_fn = nullptr;
void set_wbinvd_hook(void (*fn)()) { wbinvd_hook_fn = fn; }
}  // namespace sim

namespace platform {

uint8_t inb(uint16_t port) { return static_cast<uint8_t>(sim::port_in(port, 1)); }
uint16_t inw(uint16_t port) { return static_cast<uint16_t>(sim::port_in(port, 2)); }
uint32_t inl(uint16_t port) { return sim::port_in(port, 4); }
void outb(uint16_t port, uint8_t v) { sim::port_out(port, v, 1); }
void outw(uint16_t port, uint16_t v) { sim::port_out(port, v, 2); }
void outl(uint16_t port, uint32_t v) { sim::port_out(port, v, 4); }

uint8_t mmio_read8(uintptr_t a) { return sim::mmio_in<uint8_t>(a); }
uint16_t mmio_read16(uintptr_t a) { return sim::mmio_in<uint16_t>(a); }
uint32_t mmio_read32(uintptr_t a) { return sim::mmio_in<uint32_t>(a); }
void mmio_write8(uintptr_t a, uint8_t v) { sim::mmio_out(a, v); }
void mmio_write16(uintptr_t a, uint16_t v) { sim::mmio_out(a, v); }
void mmio_write32(uintptr_t a, uint32_t v) { sim::mmio_out(a, v); }

// Lookup order is the per-CPU exact match, then the global exact (leaf, subleaf), then the global
// (leaf, 0), else all zeros. For example, after set_cpuid(4, 0, r), cpuid(4, 3) returns r.
cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf) {
    std::lock_guard<std::recursive_mutex> g(sim::dev_mutex);
    auto own = sim::cpu_cpuid_table.find({sim::current_cpu(), leaf, subleaf});
    if (own != sim::cpu_cpuid_table.end()) return own->second;
    auto it = sim::cpuid_table.find((uint64_t(leaf) << 32) | subleaf);
    if (it == sim::cpuid_table.end()) it = sim::cpuid_table.find(uint64_t(leaf) << 32);
    return it == sim::cpuid_table.end() ? cpuid_regs{0, 0, 0, 0} : it->second;
}
bool cpuid_available() { return true; }
// An MSR never set or written reports failure and leaves *value untouched.
bool rdmsr_safe(uint32_t msr, uint64_t* value) {
    std::lock_guard<std::recursive_mutex> g(sim::dev_mutex);
    auto it = sim::msr_table.find(msr);
    if (it == sim::msr_table.end()) return false;
    *value = it->second;
    return true;
}
// A write goes into the same table rdmsr_safe reads, so a written MSR becomes readable.
void wrmsr(uint32_t msr, uint64_t value) { sim::set_msr(msr, value); }
// Each read returns the clock and moves it one tick, so two reads by one thread always differ even
// when nothing waits.
uint64_t rdtsc() { return sim::tsc.fetch_add(1); }

namespace {
// Control registers are plain stored values; writing them changes nothing else in the simulation.
std::atomic<uint32_t> cr0{0x11}, cr3{0}, cr4{0};
}
uint32_t read_cr0() { return cr0; }
void write_cr0(uint32_t v) { cr0 = v; }
uint32_t read_cr3() { return cr3; }
void write_cr3(uint32_t v) { cr3 = v; }
uint32_t read_cr4() { return cr4; }
void write_cr4(uint32_t v) { cr4 = v; }

void wbinvd() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (auto fn = sim::wbinvd_hook_fn) fn();
}
// Only a fence: unlike wbinvd, it never runs the hook.
void clflush(const volatile void*) { std::atomic_thread_fence(std::memory_order_seq_cst); }
void mfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
void lfence() { std::atomic_thread_fence(std::memory_order_acquire); }
void sfence() { std::atomic_thread_fence(std::memory_order_release); }
// Only records the state in cr0; memory accesses behave the same either way.
void cache_off() { cr0 |= 0x40000000u; }
void cache_on() { cr0 &= ~0x40000000u; }

void cpu_pause() {
    // Each pause moves the clock by pause_ticks before pause_hook runs; at the default of 100, a
    // spin of 1000 pauses advances 100000 ticks.
    sim::tsc += sim::pause_ticks;
    sim::pause_hook();
}

uint8_t* boot_params() { return sim::params; }

[[noreturn]] void reboot() {
    if (sim::reboot_handler) sim::reboot_handler();
    // If the handler returns, the process still exits with reboot_exit_code.
    _exit(sim::reboot_exit_code);
}

}  // namespace platform
