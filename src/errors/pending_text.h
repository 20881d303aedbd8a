// Text output operations used by the error display, until text output lands.
#pragma once
#include <cstdint>

int printf_at(int row, int col, const char* format, ...);
int print_string(int row, int col, const char* text);
void clear_region(int row0, int col0, int row1, int col1);
void set_text_colour(int colour);
void serial_mirror_region(int row0, int col0, int row1, int col1);
void serial_write(const char* text);

// Serial console switch (a weak stand-in is defined by the status display).
extern bool console_enabled;
