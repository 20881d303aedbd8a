// CPU numbers, the barrier and lock pool, stack canaries, the shared big
// stack and the cache-flush rendezvous.
#include "control/coord.h"

#include "algorithms/env.h"
#include "control/main_loop.h"
#include "startup/image.h"
#include "startup/smp.h"
#include "control/window.h"
#include "platform/platform.h"
#include "startup/memmap.h"

uint8_t canary_armed[coord_max_cpus];
uint8_t big_stack_busy;
int32_t big_stack_overflow_cpu = -1;
uint16_t ap_stack_high_water[coord_max_cpus];

namespace {

uintptr_t pool_next;
uintptr_t pool_end;
uint32_t next_barrier_number = 1;

// The big stack lives in the image (it is copied along, and nobody waits on it).
alignas(16) uint8_t big_stack[big_stack_size];
void (*big_stack_function)();

uint32_t big_stack_entry() {
    big_stack_function();
    return 0;
}

void write_canary(uint8_t* bottom) { __atomic_store_n(reinterpret_cast<uint32_t*>(bottom), stack_canary, __ATOMIC_RELAXED); }
uint32_t read_canary(const uint8_t* bottom) {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(bottom), __ATOMIC_RELAXED);
}

// A CPU found overflowed by a check other than the tick's (-1: none yet).
int32_t overflowed_cpu = -1;
// The stacks of the running copy hold their guards and fill.
bool stacks_prepared = false;

uint32_t* stack_words(uintptr_t stacks, int cpu) {
    return reinterpret_cast<uint32_t*>(stacks + (cpu <= 0 ? 0 : 0x3800 + uintptr_t(cpu) * 0x800));
}
uint8_t* canary_of(int cpu) { return cpu_stack_bottom(cpu) + stack_guard_bytes; }
bool guard_intact(int cpu) {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(cpu_stack_bottom(cpu)), __ATOMIC_RELAXED) == stack_guard;
}
int stack_cpu_count() { return cpus_found > coord_max_cpus ? coord_max_cpus : cpus_found < 1 ? 1 : cpus_found; }

// Remembers an overflow that a check found before the canary is rewritten.
void note_overflow(int cpu) {
    int32_t none = -1;
    __atomic_compare_exchange_n(&overflowed_cpu, &none, cpu, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

void* pool_carve(uint32_t bytes, uint32_t align) {
    if (pool_next == 0) return nullptr;
    uintptr_t at = (pool_next + align - 1) & ~uintptr_t(align - 1);
    if (at < pool_next || at + bytes > pool_end || at + bytes < at) return nullptr;
    pool_next = at + bytes;
    return reinterpret_cast<void*>(at);
}

}  // namespace

void pool_init(uintptr_t start, uintptr_t end) {
    pool_next = start;
    pool_end = end;
}

uintptr_t pool_setup(uint32_t code_bytes) {
    uint64_t page = heap_take(low_heap, 4096, 4096);
    // Without a low heap page the start code goes to address 0, and the pool
    // follows it there.
    uintptr_t at = page_to_address(uint32_t(page >> 12));
    if (code_bytes > 4096) code_bytes = 4096;
    pool_init(at + code_bytes, at + 4096);
    return uintptr_t(page);
}

barrier* barrier_alloc(uint32_t count, int size) {
    if (count == 0 || next_barrier_number + count - 1 > max_barriers) return nullptr;
    auto* b = static_cast<barrier*>(pool_carve(count * sizeof(barrier), 4));
    if (!b) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        b[i].number = next_barrier_number++;
        barrier_setup(&b[i], size);
    }
    return b;
}

uint8_t* lock_allocate() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    auto* l = static_cast<uint8_t*>(pool_carve(1, 1));
    if (l) __atomic_store_n(l, 0, __ATOMIC_SEQ_CST);
    return l;
}

uint8_t* cpu_stack_bottom(int cpu) {
    uintptr_t base = program_stacks();
    if (cpu <= 0 || cpu >= coord_max_cpus) return reinterpret_cast<uint8_t*>(base);
    return reinterpret_cast<uint8_t*>(base + 0x3800 + uintptr_t(cpu) * 0x800);
}

void arm_canary(int cpu) {
    if (cpu < 0 || cpu >= coord_max_cpus) return;
    if (__atomic_load_n(&canary_armed[cpu], __ATOMIC_ACQUIRE) && read_canary(canary_of(cpu)) != stack_canary)
        note_overflow(cpu);
    write_canary(canary_of(cpu));
    __atomic_store_n(&canary_armed[cpu], 1, __ATOMIC_RELEASE);
}

void note_damaged_canaries() {
    const int n = stack_cpu_count();
    for (int c = 0; c < n; ++c)
        if (__atomic_load_n(&canary_armed[c], __ATOMIC_ACQUIRE) && read_canary(canary_of(c)) != stack_canary)
            note_overflow(c);
}

void disarm_all_canaries() {
    note_damaged_canaries();
    for (int i = 0; i < coord_max_cpus; ++i) __atomic_store_n(&canary_armed[i], 0, __ATOMIC_RELAXED);
}

int check_canaries() {
    const int n = stack_cpu_count();
    for (int c = 0; c < n; ++c)
        if (__atomic_load_n(&canary_armed[c], __ATOMIC_ACQUIRE) && read_canary(canary_of(c)) != stack_canary)
            return c;
    if (stacks_prepared)
        for (int c = 0; c < n; ++c)
            if (!guard_intact(c)) return c;
    const int32_t earlier = __atomic_load_n(&overflowed_cpu, __ATOMIC_RELAXED);
    if (earlier >= 0) return earlier;
    return __atomic_load_n(&big_stack_overflow_cpu, __ATOMIC_RELAXED);
}

void prepare_ap_stacks(uintptr_t stacks) {
    const int n = stack_cpu_count();
    for (int c = 0; c < n; ++c) {
        uint32_t* w = stack_words(stacks, c);
        w[0] = stack_guard;
        // A canary armed in the copy left behind stays armed in this one
        // (the armed flags travel with the program): it is written here, or
        // the next arming would take the stale word for an overflow.
        const bool armed = __atomic_load_n(&canary_armed[c], __ATOMIC_ACQUIRE) != 0;
        if (c == 0) {           // CPU 0 runs on its stack: guard and canary only
            if (armed) w[1] = stack_canary;
            continue;
        }
        w[1] = armed ? stack_canary : 0;
        for (uint32_t i = 2; i < (2048 - 16) / 4; ++i) w[i] = stack_fill;
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    stacks_prepared = true;
}

void fold_stack_high_water() {
    if (!stacks_prepared) return;
    const int n = stack_cpu_count();
    const uintptr_t stacks = program_stacks();
    for (int c = 1; c < n; ++c) {
        const volatile uint32_t* w = stack_words(stacks, c);
        uint32_t i = 2;
        while (i < (2048 - 16) / 4 && w[i] == stack_fill) ++i;
        const uint16_t used = uint16_t((2048 - 16) - i * 4);
        if (used > ap_stack_high_water[c]) ap_stack_high_water[c] = used;
        if (!guard_intact(c)) note_overflow(c);
    }
}

uint8_t* big_stack_bottom() { return big_stack; }

void run_on_big_stack(void (*function)()) {
    int cpu = my_cpu_number();
    // CPU 0 has a 16 KB stack of its own; a CPU finding the big stack taken
    // never waits for it.
    if (cpu == 0 || __atomic_exchange_n(&big_stack_busy, 1, __ATOMIC_ACQUIRE) != 0) {
        function();
        return;
    }
    write_canary(big_stack);
    big_stack_function = function;
    call_on_stack(big_stack_entry, reinterpret_cast<uintptr_t>(big_stack + big_stack_size));
    if (read_canary(big_stack) != stack_canary) __atomic_store_n(&big_stack_overflow_cpu, cpu, __ATOMIC_RELAXED);
    __atomic_store_n(&big_stack_busy, 0, __ATOMIC_RELEASE);
}

void flush_rendezvous_master(int cpu) {
    if (cpu < 0) return;
    test_barrier_wait();
    if (cpu == lead_cpu) platform::wbinvd();
    test_barrier_wait();
}

void flush_rendezvous_all(int cpu) {
    if (cpu < 0) return;
    test_barrier_wait();
    platform::wbinvd();
    test_barrier_wait();
}

void coord_reset() {
    all_cpus_barrier = nullptr;
    test_barrier = nullptr;
    report_lock = nullptr;
    screen_lock = nullptr;
    pool_next = pool_end = 0;
    next_barrier_number = 1;
    disarm_all_canaries();
    big_stack_busy = 0;
    big_stack_overflow_cpu = -1;
    overflowed_cpu = -1;
    stacks_prepared = false;
    for (uint16_t& h : ap_stack_high_water) h = 0;
}
