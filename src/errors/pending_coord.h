// CPU coordination and address translation used by error recording, until
// their owner lands.
#pragma once
#include <cstdint>

extern uint8_t* report_lock;
extern uint8_t* screen_lock;
void lock_acquire(uint8_t* lock);
void lock_release(uint8_t* lock);
int my_cpu_number();
uint32_t address_to_page(uintptr_t address);
