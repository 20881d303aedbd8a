// Byte spin locks. A null lock (before the one-time initialisation allocates
// them) means no locking, which is right while only CPU 0 runs.
#include "startup/lock.h"

#include "platform/platform.h"

uint8_t* report_lock;
uint8_t* screen_lock;

bool lock_try_acquire(uint8_t* lock) {
    if (!lock) return true;
    uint8_t expected = 0;
    return __atomic_compare_exchange_n(lock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void lock_acquire(uint8_t* lock) {
    if (!lock) return;
    while (!lock_try_acquire(lock)) {
        // Spin on a plain read so the line stays shared until it is free.
        while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) platform::cpu_pause();
    }
}

void lock_release(uint8_t* lock) {
    if (!lock) return;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}
