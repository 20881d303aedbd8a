/*
 * Weak default definitions of text drawing and serial output; a strong definition linked in
 * replaces each, and these draw nothing and return the column unchanged.
 */
#include "errors/pending_text.h"

__attribute__((weak)) int printf_at(int, int col, const char*, ...) { return col; }
__attribute__((weak)) int print_string(int, int col, const char*) { return col; }
__attribute__((weak)) void clear_region(int, int, int, int) {}
__attribute__((weak)) void set_text_colour(int) {}
__attribute__((weak)) void serial_mirror_region(int, int, int, int) {}
__attribute__((weak)) void serial_write(const char*) {}
