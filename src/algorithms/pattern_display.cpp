// The "Pattern:" field of the status screen, as the tests fill it in.
#include "algorithms/env.h"

void show_pattern(int cpu, uint32_t pattern) {
    if (cpu < 0 || cpu != lead_cpu) return;
    const screen_field& f = status_layout::pattern;
    clear_region(f.row, f.col, f.row, f.last_col);
    printf_at(f.row, f.col, "0x%0*x", 8, pattern);
}

void show_pattern(int cpu, uint32_t pattern, int offset) {
    if (cpu < 0 || cpu != lead_cpu) return;
    const screen_field& f = status_layout::pattern;
    clear_region(f.row, f.col, f.row, f.last_col);
    printf_at(f.row, f.col, "0x%0*x - %i", 8, pattern, offset);
}

void show_pattern(int cpu, const char* text) {
    if (cpu < 0 || cpu != lead_cpu) return;
    const screen_field& f = status_layout::pattern;
    clear_region(f.row, f.col, f.row, f.last_col);
    print_string(f.row, f.col, text);
}
