// Weak placeholders for error recording.
#include "algorithms/pending_errors.h"

__attribute__((weak)) void report_address_error(uintptr_t, uint32_t, uint32_t) {}
__attribute__((weak)) void report_data_error(uintptr_t, uint32_t, uint32_t, int) {}
