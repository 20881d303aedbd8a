// Simulated processors (see cpus.h).
#include "platform/hosted/cpus.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "startup/image.h"
#include "platform/hosted/sim.h"

namespace sim {
namespace {

struct cpu_slot {
    std::mutex m;
    std::condition_variable cv;
    bool pending = false;
    uint32_t apic_id = 0;
    uint32_t halts = 0;
    uint32_t wakes = 0;
};

cpu_slot slots[max_sim_cpus];
// Until a test says otherwise, CPU n has local APIC ID n.
const bool slots_numbered = [] {
    for (int i = 0; i < max_sim_cpus; ++i) slots[i].apic_id = uint32_t(i);
    return true;
}();
std::mutex threads_mutex;
std::vector<std::thread> threads;
std::atomic<uint32_t> halt_limit_ms{120000};
thread_local int this_cpu = 0;
std::atomic<int> cpu_threads{0};

// Sleeps until a wake-up arrives. `flag` (optional) is tested after earlier
// wake-ups are dropped and before sleeping, like CMP/JE/HLT with the NMI
// handler's step past the HLT.
void halt(const volatile uint8_t* flag) {
    cpu_slot& s = slots[this_cpu];
    std::unique_lock<std::mutex> g(s.m);
    s.pending = false;
    if (flag && __atomic_load_n(flag, __ATOMIC_ACQUIRE) == 0) return;
    s.halts++;
    advance_tsc(1000);
    uint32_t limit = halt_limit_ms;
    if (limit == 0) {
        s.cv.wait(g, [&] { return s.pending; });
    } else if (!s.cv.wait_for(g, std::chrono::milliseconds(limit), [&] { return s.pending; })) {
        std::fprintf(stderr, "simulated CPU %d halted and was never woken\n", this_cpu);
        std::abort();
    }
    s.pending = false;
}

}  // namespace

void start_cpu(int cpu, uint32_t apic_id, cpu_fn fn, void* ctx) {
    if (cpu < 0 || cpu >= max_sim_cpus) return;
    slots[cpu].apic_id = apic_id;
    std::lock_guard<std::mutex> g(threads_mutex);
    cpu_threads++;
    threads.emplace_back([cpu, fn, ctx] {
        this_cpu = cpu;
        fn(cpu, ctx);
        cpu_threads--;
    });
}

void join_cpus() {
    std::vector<std::thread> mine;
    {
        std::lock_guard<std::mutex> g(threads_mutex);
        mine.swap(threads);
    }
    for (std::thread& t : mine) t.join();
}

void run_cpus(int n, cpu_fn fn, void* ctx) {
    for (int i = 0; i < n; ++i) start_cpu(i, uint32_t(i), fn, ctx);
    join_cpus();
}

int current_cpu() { return this_cpu; }

void pause_hook() {
    // Often enough that a spinning CPU hands the host core to the one it waits
    // for, rarely enough that delays on virtual time stay cheap.
    thread_local uint32_t pauses = 0;
    if (cpu_threads.load(std::memory_order_relaxed) > 0 && (++pauses & 7) == 0) std::this_thread::yield();
}

uint32_t halt_count(int cpu) {
    std::lock_guard<std::mutex> g(slots[cpu].m);
    return slots[cpu].halts;
}
uint32_t wake_count(int cpu) {
    std::lock_guard<std::mutex> g(slots[cpu].m);
    return slots[cpu].wakes;
}

void set_halt_limit_ms(uint32_t ms) { halt_limit_ms = ms; }

void cpus_reset() {
    for (int i = 0; i < max_sim_cpus; ++i) {
        std::lock_guard<std::mutex> g(slots[i].m);
        slots[i].pending = false;
        slots[i].halts = 0;
        slots[i].wakes = 0;
        slots[i].apic_id = uint32_t(i);
    }
}

}  // namespace sim

namespace platform {

void cpu_halt() { sim::halt(nullptr); }
void cpu_halt_while_set(const volatile uint8_t* flag) { sim::halt(flag); }
void halt_wait_code(uintptr_t* check, uintptr_t* hlt) { *check = *hlt = 0; }
void await_wakeup(const volatile uint32_t*, uint32_t) {}
uint32_t lapic_id() { return sim::slots[sim::this_cpu].apic_id; }

// The simulated processors start where the local APIC model says; there is
// no real-mode code to copy.
uint32_t ap_start_code_size() { return 64; }
uint32_t install_ap_start_code(uintptr_t) { return ap_start_code_size(); }

}  // namespace platform

// The NMI of the simulated machine: it wakes the CPU that has this local
// APIC ID (the local APIC model delivers it here).
namespace sim {
bool deliver_nmi(uint32_t apic_id) {
    for (cpu_slot& s : slots) {
        std::lock_guard<std::mutex> g(s.m);
        if (s.apic_id != apic_id) continue;
        s.pending = true;
        s.wakes++;
        s.cv.notify_one();
        return true;
    }
    return false;
}
}  // namespace sim

// The running image's extent as start-up reports it. The host runs no image
// in simulated memory: its start and end are physical addresses a test sets
// (the memory map and the heaps keep clear of them), while the stacks are a
// real area so that barrier flags and canaries work.
namespace {
alignas(64) uint8_t stack_area[cpu0_stack_size + 255 * ap_stack_size];
std::atomic<uintptr_t> image_first{0x100000};
std::atomic<uintptr_t> image_end{0x1B8E00};
}  // namespace

namespace sim {
void set_program_extent(uintptr_t start, uintptr_t end) {
    image_first = start;
    image_end = end;
}
}  // namespace sim

uintptr_t program_start() { return image_first; }
uintptr_t program_stacks() { return reinterpret_cast<uintptr_t>(stack_area); }
uintptr_t program_end() { return image_end; }

// call_on_stack for the x86-64 host: the same job as the image's i386
// routine (control/call_on_stack.S, which the -m32 host build assembles
// itself), in the host's calling convention.
#if defined(__x86_64__)
asm(R"(
    .text
    .globl call_on_stack
    .type call_on_stack, @function
call_on_stack:
    pushq %rbp
    movq %rsp, %rbp
    movq %rsi, %rsp
    andq $-16, %rsp
    call *%rdi
    movq %rbp, %rsp
    popq %rbp
    ret
    .size call_on_stack, . - call_on_stack
)");
#endif
