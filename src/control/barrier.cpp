// Barriers: a group of CPUs meets, spinning or halted.
//
// A waiting CPU watches only its own flag byte (in the flag area at the top of
// its stack), so waiters never contend for one cache line; the last arriver
// resets the count before releasing anyone, so a released CPU may wait again
// on the same barrier at once.
#include "control/coord.h"
#include "control/main_loop.h"
#include "startup/image.h"
#include "startup/machine.h"
#include "startup/smp.h"
#include "platform/platform.h"

barrier* all_cpus_barrier;
barrier* test_barrier;

namespace {

uint8_t* flag_of(int cpu, const barrier* b) { return barrier_flags(cpu) + b->number; }

int cpu_count() {
    int n = cpus_found;
    if (n < 1) return 1;
    return n > coord_max_cpus ? coord_max_cpus : n;
}

// Common arrival; true when the caller is the last to arrive.
bool arrive(barrier* b, uint8_t* own) {
    __atomic_store_n(own, 1, __ATOMIC_SEQ_CST);
    if (__atomic_sub_fetch(&b->remaining, 1, __ATOMIC_ACQ_REL) != 0) return false;
    __atomic_store_n(&b->remaining, uint32_t(__atomic_load_n(&b->size, __ATOMIC_RELAXED)), __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return true;
}

}  // namespace

uint8_t* barrier_flags(int cpu) {
    if (cpu < 0 || cpu >= coord_max_cpus) cpu = 0;
    return reinterpret_cast<uint8_t*>(program_stacks()) + 0x4000 - barrier_flag_bytes + uintptr_t(cpu) * 0x800;
}

void barrier_setup(barrier* b, int size) {
    if (!b) return;
    __atomic_store_n(&b->size, size, __ATOMIC_RELAXED);
    __atomic_store_n(&b->remaining, uint32_t(size), __ATOMIC_RELAXED);
    int n = cpu_count();
    for (int c = 0; c < n; ++c) __atomic_store_n(flag_of(c, b), 0, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void barrier_wait_spin(barrier* b) {
    if (!b || __atomic_load_n(&b->size, __ATOMIC_RELAXED) <= 1) return;
    uint8_t* own = flag_of(my_cpu_number(), b);
    if (!arrive(b, own)) {
        while (__atomic_load_n(own, __ATOMIC_ACQUIRE) != 0) platform::cpu_pause();
        return;
    }
    int n = cpu_count();
    for (int c = 0; c < n; ++c) __atomic_store_n(flag_of(c, b), 0, __ATOMIC_RELEASE);
}

void barrier_wait_halt(barrier* b) {
    if (!b || __atomic_load_n(&b->size, __ATOMIC_RELAXED) <= 1) return;
    const int cpu = my_cpu_number();
    uint8_t* own = flag_of(cpu, b);
    // Armed before the arrival: the wake-up may come at any moment after it.
    const uint32_t seen = __atomic_load_n(&nmi_wakeups[cpu], __ATOMIC_ACQUIRE);
    __atomic_store_n(&nmi_wait_armed[cpu], 1, __ATOMIC_SEQ_CST);
    if (!arrive(b, own)) {
        // The last arriver clears the flag before it sends the wake-up, so a
        // stray NMI can never end the wait early; and the wait ends only
        // once that wake-up was taken, so it never lands in later code.
        while (__atomic_load_n(own, __ATOMIC_ACQUIRE) != 0) platform::cpu_halt_while_set(own);
        platform::await_wakeup(&nmi_wakeups[cpu], seen);
        __atomic_store_n(&nmi_wait_armed[cpu], 0, __ATOMIC_SEQ_CST);
        // Gave up on the wake-up (its sender was delayed): it may still come.
        if (__atomic_load_n(&nmi_wakeups[cpu], __ATOMIC_ACQUIRE) == seen)
            __atomic_add_fetch(&nmi_owed[cpu], 1, __ATOMIC_SEQ_CST);
        return;
    }
    __atomic_store_n(&nmi_wait_armed[cpu], 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(own, 0, __ATOMIC_RELEASE);
    int n = cpu_count();
    for (int c = 0; c < n; ++c) {
        uint8_t* f = flag_of(c, b);
        if (__atomic_load_n(f, __ATOMIC_ACQUIRE) == 0) continue;
        __atomic_store_n(f, 0, __ATOMIC_RELEASE);
        wake_cpu(c);
    }
}

void test_barrier_wait() { barrier_wait(test_barrier, power_saving == 2); }
