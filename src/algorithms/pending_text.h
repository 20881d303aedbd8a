// Placeholders for text output until it lands.
#pragma once

void clear_region(int row0, int col0, int row1, int col1);
int print_string(int row, int col, const char* text);
int printf_at(int row, int col, const char* format, ...);
