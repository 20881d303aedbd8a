// Weak stand-ins for text output until the screen interface lands.
#include "control/pending_text.h"

__attribute__((weak)) void screen_setup() {}
__attribute__((weak)) void uart_init() {}
__attribute__((weak)) void clear_region(int, int, int, int) {}
__attribute__((weak)) int print_string(int, int, const char*) { return 0; }
__attribute__((weak)) int printf_at(int, int, const char*, ...) { return 0; }
