// Weak placeholders for the status display.
#include "algorithms/pending_status.h"

__attribute__((weak)) int test_ticks;
__attribute__((weak)) void progress_tick(int) { test_ticks++; }
