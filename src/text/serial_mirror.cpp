// Repainting screen rectangles on a serial terminal with ANSI sequences.
#include "text/screen.h"

char serial_translate(uint8_t ch) {
    if (ch >= 0x20 && ch <= 0x7F) return static_cast<char>(ch);
    switch (ch) {
        case 0xB3: return '|';
        case 0xC1:
        case 0xC2:
        case 0xC4: return '-';
        case 0xF8: return '*';
        default: return '?';
    }
}

void serial_mirror_region(int row0, int col0, int row1, int col1) {
    if (static_cast<unsigned>(col0) >= screen_cols || static_cast<unsigned>(col1) >= screen_cols ||
        static_cast<unsigned>(row0) >= screen_rows || static_cast<unsigned>(row1) >= screen_rows)
        return;
    bool highlighted = false;   // no rendition in force at the start
    char line[screen_cols + 1];
    char position[16];
    for (int r = row0; r <= row1; ++r) {
        format_to_buffer(position, sizeof position, "\x1b[%u;%uH", r + 1, col0 + 1);
        serial_write(position);
        int n = 0;
        for (int c = col0; c <= col1; ++c) {
            screen_cell cell = shadow_screen[r][c];
            bool hl = ((cell.attr >> 4) & 7) != colour_scheme.main_back;
            if (hl != highlighted) {
                line[n] = 0;
                serial_write(line);
                n = 0;
                serial_write(hl ? "\x1b[7m" : "\x1b[0m");
                highlighted = hl;
            }
            line[n++] = serial_translate(cell.ch);
        }
        line[n] = 0;
        serial_write(line);
    }
    // The terminal keeps the last rendition; every repaint starts from plain
    // text, so none may end with reverse video still on.
    if (highlighted) serial_write("\x1b[0m");
    if (serial_newline) serial_write("\n");
}
