// CPU numbers, canaries, the big stack and the flush rendezvous.
#include "control/coord.h"

#include "platform/platform.h"

barrier* all_cpus_barrier;
barrier* test_barrier;
uint8_t* report_lock;
uint8_t* screen_lock;
uint8_t canary_armed[coord_max_cpus];
uint8_t big_stack_busy;
int32_t big_stack_overflow_cpu = -1;

void pool_init(uintptr_t, uintptr_t) {}
barrier* barrier_alloc(uint32_t, int) { return nullptr; }
void barrier_setup(barrier*, int) {}
void barrier_wait_spin(barrier*) {}
void barrier_wait_halt(barrier*) {}
void test_barrier_wait() {}
uint8_t* barrier_flags(int) { return nullptr; }
uint8_t* lock_allocate() { return nullptr; }
void lock_acquire(uint8_t*) {}
bool lock_try_acquire(uint8_t*) { return true; }
void lock_release(uint8_t*) {}
int my_cpu_number() { return 0; }
void arm_canary(int) {}
void disarm_all_canaries() {}
int check_canaries() { return big_stack_overflow_cpu; }
uint8_t* cpu_stack_bottom(int) { return nullptr; }
uint8_t* big_stack_bottom() { return nullptr; }
void run_on_big_stack(void (*function)()) { function(); }
void flush_rendezvous_master(int cpu) {
    if (cpu >= 0) platform::wbinvd();
}
void flush_rendezvous_all(int cpu) {
    if (cpu >= 0) platform::wbinvd();
}
void coord_reset() {}
