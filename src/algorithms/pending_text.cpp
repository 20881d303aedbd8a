// Weak placeholders for text output.
#include "algorithms/pending_text.h"

__attribute__((weak)) void clear_region(int, int, int, int) {}
__attribute__((weak)) int print_string(int, int col, const char*) { return col; }
__attribute__((weak)) int printf_at(int, int col, const char*, ...) { return col; }
