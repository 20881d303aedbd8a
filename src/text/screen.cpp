// The screen model and the operations every screen is drawn with.
#include "text/screen.h"

#include "platform/platform.h"

screen_cell shadow_screen[screen_rows][screen_cols];
uint8_t text_attr = 0x17;

const uint32_t colour_rgb[16] = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

colour_scheme_t colour_scheme = colour_scheme_normal;

// Only screens drawn after this call use the new colours; cells already drawn keep the attributes
// stored in shadow_screen.
void select_colour_scheme(bool dark) { colour_scheme = dark ? colour_scheme_dark : colour_scheme_normal; }

display_backend screen_backend = display_backend::vga_text;
volatile uint16_t* vga_text = nullptr;
frame_buffer_info frame_buffer;
int screen_rotation = 0;

void vga_text_put_cell(int row, int col, uint8_t character, uint8_t attribute) {
    shadow_screen[row][col] = {character, attribute};
    // Always written, even when unchanged: text memory is cheap, and a
    // stray write by someone else gets repaired on the next draw.
    // Text memory is device memory: reached through the platform, so the
    // simulated PC can decode it like any other display.
    if (vga_text)
        platform::mmio_write16(reinterpret_cast<uintptr_t>(vga_text + row * screen_cols + col),
                               static_cast<uint16_t>(character | (static_cast<uint16_t>(attribute) << 8)));
}

// The frame-buffer back ends update shadow_screen themselves and skip cells that are unchanged.
// With VGA text chosen but vga_text null, only the shadow is written.
void put_cell(int row, int col, uint8_t character, uint8_t attribute) {
    switch (screen_backend) {
        case display_backend::vga_text: vga_text_put_cell(row, col, character, attribute); break;
        case display_backend::fb8: fb8_put_cell(row, col, character, attribute); break;
        case display_backend::fb16: fb16_put_cell(row, col, character, attribute); break;
        case display_backend::fb24: fb24_put_cell(row, col, character, attribute); break;
        case display_backend::fb32: fb32_put_cell(row, col, character, attribute); break;
    }
}

void set_text_colour(uint8_t colour) {
    // Bits 4-7 are kept: text_attr 0x17 with colour 14 gives 0x1E.
    text_attr = static_cast<uint8_t>((text_attr & 0xF0) | (colour & 0x0F));
}

void set_back_colour(uint8_t colour) {
    // Foreground and bit 7 are kept and only three bits of the colour are used: 0x17 with colour 4
    // gives 0x47, and colour 9 acts as 1.
    text_attr = static_cast<uint8_t>((text_attr & 0x8F) | ((colour & 7) << 4));
}

namespace {

// Clamps a rectangle; false when nothing of it is left.
bool clamp(int& row0, int& col0, int& row1, int& col1) {
    // Only the edges are cut. A reversed rectangle such as rows 5 to 3, or one lying wholly off
    // screen, fails the final test.
    if (row0 < 0) row0 = 0;
    if (col0 < 0) col0 = 0;
    if (row1 > screen_rows - 1) row1 = screen_rows - 1;
    if (col1 > screen_cols - 1) col1 = screen_cols - 1;
    return row0 <= row1 && col0 <= col1;
}

}  // namespace

void screen_clear_all() { clear_region(0, 0, screen_rows - 1, screen_cols - 1); }

void clear_region(int row0, int col0, int row1, int col1) {
    // Cleared cells take the whole text_attr, background included.
    if (!clamp(row0, col0, row1, col1)) return;
    for (int r = row0; r <= row1; ++r)
        for (int c = col0; c <= col1; ++c) put_cell(r, c, ' ', text_attr);
}

void scroll_region_up(int row0, int col0, int row1, int col1) {
    if (!clamp(row0, col0, row1, col1)) return;
    // Working from the top down reads row r + 1 before the next pass overwrites it. The bottom row
    // is then blanked, so a one-row rectangle is simply cleared.
    for (int r = row0; r < row1; ++r)
        for (int c = col0; c <= col1; ++c) {
            // Reading the shadow rather than the display lets scrolling work with every back end,
            // and with no display at all.
            screen_cell below = shadow_screen[r + 1][c];
            put_cell(r, c, below.ch, below.attr);
        }
    for (int c = col0; c <= col1; ++c) put_cell(row1, c, ' ', text_attr);
}

void save_screen_area(int row0, int col0, int row1, int col1, uint16_t* buffer) {
    if (!clamp(row0, col0, row1, col1)) return;
    // Rows 10-12 by columns 0-79 fill 3 x 80 = 240 buffer cells.
    for (int r = row0; r <= row1; ++r)
        for (int c = col0; c <= col1; ++c) {
            screen_cell cell = shadow_screen[r][c];
            *buffer++ = static_cast<uint16_t>(cell.ch | (static_cast<uint16_t>(cell.attr) << 8));
        }
}

// The buffer carries no size, so the rectangle must match the one given to save_screen_area.
void restore_screen_area(int row0, int col0, int row1, int col1, const uint16_t* buffer) {
    if (!clamp(row0, col0, row1, col1)) return;
    for (int r = row0; r <= row1; ++r)
        for (int c = col0; c <= col1; ++c) {
            uint16_t cell = *buffer++;
            put_cell(r, c, static_cast<uint8_t>(cell), static_cast<uint8_t>(cell >> 8));
        }
}

void put_char(int row, int col, uint8_t character) {
    // The unsigned casts turn negative positions into large values, so a single compare rejects
    // both sides.
    if (static_cast<unsigned>(row) >= screen_rows || static_cast<unsigned>(col) >= screen_cols) return;
    // Bits 4-7 come from the cell already on screen, so text written over a highlighted bar keeps
    // that bar's background.
    uint8_t attr = static_cast<uint8_t>((shadow_screen[row][col].attr & 0xF0) | (text_attr & 0x0F));
    put_cell(row, col, character, attr);
}

int draw_char(int row, int col, uint8_t character) {
    put_char(row, col, character);
    return col + 1;
}

int print_string(int row, int col, const char* text) {
    // col goes on counting past column 79 while put_char drops the characters.
    for (; *text; ++text) put_char(row, col++, static_cast<uint8_t>(*text));
    return col;
}
