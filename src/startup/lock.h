// Byte spin locks and the program's two shared locks. Below every layer that
// takes them (error recording, messages, exception reports); the locks
// themselves are allocated from the coordination pool (control/coord.h's
// lock_allocate) once, at start-up.
#pragma once
#include <cstdint>

// The two spin locks; always taken report_lock first, then screen_lock.
// Null until allocated, which means no locking.
extern uint8_t* report_lock;
extern uint8_t* screen_lock;

// A null lock means no locking.
void lock_acquire(uint8_t* lock);
bool lock_try_acquire(uint8_t* lock);
void lock_release(uint8_t* lock);
