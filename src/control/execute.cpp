#include "control/main_loop.h"

uint32_t execute_test(int, int, int, int) { return 0; }
