// Frame-buffer back ends: each cell drawn as an 8x16 glyph of the font, at
// 1, 2, 3 or 4 bytes per pixel, upright or turned a quarter either way.
#include "text/font.h"
#include "text/screen.h"

namespace {

constexpr int text_width = screen_cols * 8;    // 640
constexpr int text_height = screen_rows * 16;  // 400

template <int bytes>
inline void put_pixel(uint32_t line, uint32_t pixel, uint32_t value) {
    const frame_buffer_info& fb = frame_buffer;
    if constexpr (bytes == 1) {
        reinterpret_cast<volatile uint8_t*>(fb.base)[line * fb.stride + pixel] =
            static_cast<uint8_t>(value);
    } else if constexpr (bytes == 2) {
        reinterpret_cast<volatile uint16_t*>(fb.base)[line * fb.stride + pixel] =
            static_cast<uint16_t>(value);
    } else if constexpr (bytes == 3) {
        // Lowest byte first; the stride is in bytes here.
        volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(fb.base) + line * fb.stride + pixel * 3;
        p[0] = static_cast<uint8_t>(value);
        p[1] = static_cast<uint8_t>(value >> 8);
        p[2] = static_cast<uint8_t>(value >> 16);
    } else {
        reinterpret_cast<volatile uint32_t*>(fb.base)[line * fb.stride + pixel] = value;
    }
}

template <int bytes>
void fb_put_cell(int row, int col, uint8_t character, uint8_t attribute) {
    screen_cell& cell = shadow_screen[row][col];
    // Drawing a glyph costs 128 pixel writes to slow memory: callers repaint
    // whole lines freely, so unchanged cells are skipped.
    if (cell.ch == character && cell.attr == attribute) return;
    cell = {character, attribute};

    const frame_buffer_info& fb = frame_buffer;
    uint32_t fore_index = attribute & 0x0F;
    uint32_t back_index = attribute >> 4;
    uint32_t fore = bytes == 1 ? fore_index : fb.colour_table[fore_index];
    uint32_t back = bytes == 1 ? back_index : fb.colour_table[back_index];
    const uint8_t* glyph = font_8x16[character];
    const uint32_t rotation = static_cast<uint32_t>(screen_rotation);
    for (uint32_t y = 0; y < 16; ++y) {
        uint8_t bits = glyph[y];
        uint32_t ty = static_cast<uint32_t>(row) * 16 + y;
        for (uint32_t x = 0; x < 8; ++x) {
            uint32_t tx = static_cast<uint32_t>(col) * 8 + x;
            uint32_t line, pixel;
            if (rotation == 1) {
                line = tx;
                pixel = text_height - 1 - ty;
            } else if (rotation == 2) {
                line = text_width - 1 - tx;
                pixel = ty;
            } else {
                line = ty;
                pixel = tx;
            }
            // A display smaller than the text area shows what fits; nothing
            // is ever written outside the frame buffer.
            if (line >= fb.visible_lines || pixel >= fb.visible_pixels) continue;
            put_pixel<bytes>(line, pixel, (bits & (0x80 >> x)) ? fore : back);
        }
    }
}

}  // namespace

void fb8_put_cell(int row, int col, uint8_t character, uint8_t attribute) {
    fb_put_cell<1>(row, col, character, attribute);
}
void fb16_put_cell(int row, int col, uint8_t character, uint8_t attribute) {
    fb_put_cell<2>(row, col, character, attribute);
}
void fb24_put_cell(int row, int col, uint8_t character, uint8_t attribute) {
    fb_put_cell<3>(row, col, character, attribute);
}
void fb32_put_cell(int row, int col, uint8_t character, uint8_t attribute) {
    fb_put_cell<4>(row, col, character, attribute);
}
