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
#include "startup/smp.h"          // wake_cpu, trampoline_page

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
// Takes the 4 KB page below 1 MB from the low heap that also receives the
// processor start code (`code_bytes` long) and starts the pool after it.
// Returns the page's physical address (0 when the heap had none: the code
// and the pool then use page 0); the caller hands it to the processor start
// as trampoline_page.
uintptr_t pool_setup(uint32_t code_bytes);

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


// The lowest words of every CPU's stack area: a guard word, written when
// the stacks of a copy of the program are prepared and never again, then
// the canary, "Zarn" in memory order, written whenever the CPU's canary is
// armed. Below the guard lies the barrier-flag area of the CPU before it.
constexpr uint32_t stack_guard = 0x64726147;    // "Gard"
constexpr uint32_t stack_canary = 0x6E72615A;   // "Zarn"
constexpr uint32_t stack_guard_bytes = 4;
extern uint8_t canary_armed[coord_max_cpus];
// Arms a CPU's canary; a canary still armed from the window before is
// checked first, so that rewriting it never hides an overflow.
void arm_canary(int cpu);
// The same check for every armed canary, the overflows kept for
// check_canaries (before a move leaves the stacks behind).
void note_damaged_canaries();
// Disarms them all, after the same check.
void disarm_all_canaries();
// First armed CPU whose canary is damaged, else the first CPU whose guard
// word is damaged, else the first CPU found overflowed by an earlier check,
// else big_stack_overflow_cpu (-1 when nothing overflowed).
int check_canaries();
// Lowest address of a CPU's stack area (its guard word; the canary follows).
uint8_t* cpu_stack_bottom(int cpu);

// High-water marks of the 2 KB stacks of the other CPUs. Their unused words
// hold stack_fill from the time the stacks of a copy are prepared (before
// the CPUs start, and by the copy itself on each move), and the deepest use
// seen is kept across copies.
constexpr uint32_t stack_fill = 0x6C6C6946;   // "Fill"
// Bytes a CPU can use: its area less the guard, the canary and the flags.
constexpr uint32_t ap_stack_usable = 2048 - 16 - 2 * 4;
// Guard words of every CPU, the canaries armed so far, fill of the stacks of
// CPUs 1 to cpus_found - 1,
// in the stack area that starts at `stacks` (the running copy's, or the one
// a move is about to enter). Only while those CPUs run elsewhere.
void prepare_ap_stacks(uintptr_t stacks);
// Folds the running copy's stack use into ap_stack_high_water and checks
// the guard words.
void fold_stack_high_water();
extern uint16_t ap_stack_high_water[coord_max_cpus];   // bytes, CPU 0 unused

// The shared 8 KB stack for heavy routines on CPUs with a 2 KB stack.
constexpr uint32_t big_stack_size = 8 * 1024;
extern uint8_t big_stack_busy;
extern int32_t big_stack_overflow_cpu;
uint8_t* big_stack_bottom();
void run_on_big_stack(void (*function)());

// Runs `function` with the stack pointer at `stack_top` (16-byte aligned) and
// returns its result on the caller's stack.
extern "C" uint32_t call_on_stack(uint32_t (*function)(), uintptr_t stack_top);

// flush_rendezvous_master and flush_rendezvous_all, the tests' cache-flush
// meeting points: declared in algorithms/env.h.

// Back to power-on state (host tests and the whole-program run).
void coord_reset();
