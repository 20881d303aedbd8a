// Text output used by the control loop, until the screen interface lands.
#pragma once

void screen_setup();
void uart_init();
void clear_region(int row0, int col0, int row1, int col1);
int print_string(int row, int col, const char* text);
int printf_at(int row, int col, const char* format, ...);
