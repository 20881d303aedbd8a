/*
 * Weak default definitions of locking, CPU number and page lookup; any strong definition linked in
 * replaces them, and these take no lock, report CPU 0 and shift the address right by 12.
 */
#include "errors/pending_coord.h"

__attribute__((weak)) uint8_t* report_lock = nullptr;
__attribute__((weak)) uint8_t* screen_lock = nullptr;
__attribute__((weak)) void lock_acquire(uint8_t*) {}
__attribute__((weak)) void lock_release(uint8_t*) {}
__attribute__((weak)) int my_cpu_number() { return 0; }
__attribute__((weak)) uint32_t address_to_page(uintptr_t address) { return static_cast<uint32_t>(address >> 12); }
