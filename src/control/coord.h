// What the CPUs share to work together without an operating system: each
// CPU's number, barriers (spinning or halted), byte spin locks, stack canaries,
// a larger shared stack and the cache-flush rendezvous of the tests.
//
// Barrier records and lock bytes live in a small pool below 1 MB outside the
// program image (the image is copied between two places while CPUs wait on
// them). The per-CPU barrier flags live in the 16 bytes at the top of each
// CPU's stack and travel with the image.
#pragma once
#include <cstddef>
#include <cstdint>

#include "startup/cpu_number.h"   // my_cpu_number
#include "startup/lock.h"         // spin locks, report_lock, screen_lock
#include "startup/smp.h"          // pool_setup

constexpr int coord_max_cpus = 256;
constexpr uint32_t max_barriers = 15;   // one flag byte each in the 16-byte area

// Fields in this order: the flag byte it uses, CPUs that must arrive,
// CPUs still to arrive (counted down atomically).
struct barrier {
    uint32_t number;
    int32_t size;
    uint32_t remaining;
};
static_assert(sizeof(barrier) == 12);

// The two barriers of the control loop (null until allocated: no waiting).
extern barrier* all_cpus_barrier;   // every started CPU
extern barrier* test_barrier;       // the CPUs running the current test


// The pool below 1 MB: [start, end) after the processor start code. Until it
// is set, allocations return null.
void pool_init(uintptr_t start, uintptr_t end);
// pool_setup (the pool after the processor start code): startup/smp.h.

// `count` consecutive barriers, numbered from the next free flag byte and set
// up for `size` CPUs; null when the pool or the flag bytes are exhausted.
barrier* barrier_alloc(uint32_t count, int size);
void barrier_setup(barrier* b, int size);
void barrier_wait_spin(barrier* b);
void barrier_wait_halt(barrier* b);
// The wait the caller's setting asks for.
inline void barrier_wait(barrier* b, bool halt) {
    if (halt) barrier_wait_halt(b);
    else barrier_wait_spin(b);
}
// Wait at test_barrier, halting when power_saving is 2 (the tests, the tick).
void test_barrier_wait();

// The flag area of a CPU (byte k: the CPU waits at barrier k).
uint8_t* barrier_flags(int cpu);
constexpr uint32_t barrier_flag_bytes = 16;

// A new spin lock from the pool (the operations: startup/lock.h).
uint8_t* lock_allocate();


// Stack canaries: "Zarn" in memory order at the lowest address of a stack.
constexpr uint32_t stack_canary = 0x6E72615A;
extern uint8_t canary_armed[coord_max_cpus];
void arm_canary(int cpu);
void disarm_all_canaries();
// First armed CPU whose canary is damaged, else big_stack_overflow_cpu (-1
// when nothing overflowed).
int check_canaries();
// Lowest address of a CPU's stack (where its canary lies).
uint8_t* cpu_stack_bottom(int cpu);

// The shared 8 KB stack for heavy routines on CPUs with a 2 KB stack.
constexpr uint32_t big_stack_size = 8 * 1024;
extern uint8_t big_stack_busy;
extern int32_t big_stack_overflow_cpu;
uint8_t* big_stack_bottom();
void run_on_big_stack(void (*function)());

// Runs `function` with the stack pointer at `stack_top` (16-byte aligned) and
// returns its result on the caller's stack.
extern "C" uint32_t call_on_stack(uint32_t (*function)(), uintptr_t stack_top);

// The tests' cache-flush meeting points; `cpu` negative (counting) does nothing.
void flush_rendezvous_master(int cpu);   // wait, lead_cpu writes back caches, wait
void flush_rendezvous_all(int cpu);      // wait, every CPU writes back caches, wait

// Back to power-on state (host tests and the whole-program run).
void coord_reset();
