// The screen model, its region operations, screen_setup and the display back
// ends (VGA text memory and frame buffers of 1 to 4 bytes per pixel).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/hosted/sim.h"
#include "platform/hosted/vga_text.h"
#include "text/font.h"
#include "startup/boot_params.h"
#include "startup/paging.h"
#include "text/screen.h"

#ifndef MAP_32BIT
#define MAP_32BIT 0   // every address is 32-bit in the -m32 build
#endif

namespace {

// Memory that the boot parameters can point at: their address fields are 32
// bits wide, so on the 64-bit host it must lie below 4 GB.
struct low_memory {
    uint8_t* p = nullptr;
    size_t size = 0;
    explicit low_memory(size_t n) : size(n) {
        void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (m != MAP_FAILED) p = static_cast<uint8_t*>(m);
    }
    ~low_memory() {
        if (p) munmap(p, size);
    }
    uint32_t address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
};

void put_le(uint8_t* bp, uint32_t offset, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) bp[offset + static_cast<uint32_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

class Screen : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        screen_backend = display_backend::vga_text;
        vga_text = nullptr;
        screen_rotation = 0;
        text_attr = 0x17;
        colour_scheme = colour_scheme_normal;
        for (auto& row : shadow_screen)
            for (auto& cell : row) cell = {'.', 0x00};
    }
    void TearDown() override {
        screen_backend = display_backend::vga_text;
        vga_text = nullptr;
        screen_rotation = 0;
    }
    static int count_cells(uint8_t ch, uint8_t attr) {
        int n = 0;
        for (auto& row : shadow_screen)
            for (auto& cell : row) n += cell.ch == ch && cell.attr == attr;
        return n;
    }
};

TEST_F(Screen, ColourOperationsKeepTheOtherBits) {
    text_attr = 0x97;
    set_text_colour(0x1E);   // only the low four bits count
    EXPECT_EQ(text_attr, 0x9E);
    set_back_colour(0x0C);   // only three bits of background; bit 7 untouched
    EXPECT_EQ(text_attr, 0xCE);
    text_attr = 0x17;
    set_back_colour(colour_red);
    EXPECT_EQ(text_attr, 0x47);

    EXPECT_EQ(colour_scheme.main_back, 1);
    select_colour_scheme(true);
    EXPECT_EQ(colour_scheme.main_back, 0);
    EXPECT_EQ(colour_scheme.footer_fore, 0);
    EXPECT_EQ(colour_scheme.banner_back, 7);
    select_colour_scheme(false);
    EXPECT_EQ(colour_scheme.footer_fore, 1);
    EXPECT_EQ(colour_scheme.banner_back, 0);
}

TEST_F(Screen, RegionsAreClamped) {
    text_attr = 0x4E;
    clear_region(-3, -3, 30, 90);
    EXPECT_EQ(count_cells(' ', 0x4E), screen_rows * screen_cols);

    SetUp();
    clear_region(23, 75, 99, 99);   // bottom-right corner only
    EXPECT_EQ(count_cells(' ', 0x17), 2 * 5);
    EXPECT_EQ(shadow_screen[24][79].ch, ' ');
    EXPECT_EQ(shadow_screen[22][79].ch, '.');

    SetUp();
    clear_region(5, 10, 4, 20);   // empty: rows reversed
    clear_region(5, 10, 6, 9);    // empty: columns reversed
    clear_region(30, 0, 40, 79);  // entirely below the screen
    EXPECT_EQ(count_cells('.', 0x00), screen_rows * screen_cols);

    SetUp();
    screen_clear_all();
    EXPECT_EQ(count_cells(' ', 0x17), screen_rows * screen_cols);
}

TEST_F(Screen, PutCharRangeAndBackground) {
    clear_region(0, 0, 24, 79);   // blue background
    set_back_colour(colour_red);  // does not affect put_char's background
    set_text_colour(colour_white);
    put_char(2, 3, 'x');
    EXPECT_EQ(shadow_screen[2][3].ch, 'x');
    EXPECT_EQ(shadow_screen[2][3].attr, 0x1F);
    text_attr = 0x17;
    for (auto [r, c] : {std::pair{-1, 0}, {0, -1}, {25, 0}, {0, 80}, {-100, 79}}) put_char(r, c, 'Z');
    EXPECT_EQ(count_cells('Z', 0x17), 0);
    EXPECT_EQ(count_cells('Z', 0x1F), 0);

    EXPECT_EQ(draw_char(4, 79, 0xB3), 80);
    EXPECT_EQ(shadow_screen[4][79].ch, 0xB3);
    EXPECT_EQ(print_string(5, 76, "\x01" "bcdef"), 82);   // control characters are glyphs
    EXPECT_EQ(shadow_screen[5][76].ch, 0x01);
    EXPECT_EQ(shadow_screen[5][79].ch, 'd');
    EXPECT_EQ(shadow_screen[6][0].ch, ' ');   // no wrap
}

TEST_F(Screen, ScrollMovesCellsWithinTheRectangle) {
    for (int r = 0; r < screen_rows; ++r)
        for (int c = 0; c < screen_cols; ++c)
            shadow_screen[r][c] = {static_cast<uint8_t>('A' + r), static_cast<uint8_t>(c)};
    text_attr = 0x20;
    scroll_region_up(2, 10, 5, 12);
    for (int c = 10; c <= 12; ++c) {
        EXPECT_EQ(shadow_screen[2][c].ch, 'D');
        EXPECT_EQ(shadow_screen[2][c].attr, c);   // attributes move too
        EXPECT_EQ(shadow_screen[4][c].ch, 'F');
        EXPECT_EQ(shadow_screen[5][c].ch, ' ');
        EXPECT_EQ(shadow_screen[5][c].attr, 0x20);
    }
    EXPECT_EQ(shadow_screen[2][9].ch, 'C');    // outside the columns
    EXPECT_EQ(shadow_screen[2][13].ch, 'C');
    EXPECT_EQ(shadow_screen[1][10].ch, 'B');   // outside the rows
    EXPECT_EQ(shadow_screen[6][10].ch, 'G');

    scroll_region_up(20, 0, 40, 79);   // clamped to row 24
    EXPECT_EQ(shadow_screen[23][0].ch, 'Y');
    EXPECT_EQ(shadow_screen[24][0].ch, ' ');
    scroll_region_up(10, 5, 9, 6);     // reversed: nothing
    EXPECT_EQ(shadow_screen[9][5].ch, 'J');
}

TEST_F(Screen, SaveAndRestoreRoundTrip) {
    for (int r = 0; r < screen_rows; ++r)
        for (int c = 0; c < screen_cols; ++c)
            shadow_screen[r][c] = {static_cast<uint8_t>(r * 3 + c), static_cast<uint8_t>(r ^ c)};
    screen_cell before[screen_rows][screen_cols];
    memcpy(before, shadow_screen, sizeof before);

    // Clamped: only rows 20-24, columns 70-79 are saved (50 cells).
    std::vector<uint16_t> buffer(60, 0xEEEE);
    save_screen_area(20, 70, 40, 99, buffer.data());
    EXPECT_EQ(buffer[0], static_cast<uint16_t>((before[20][70].attr << 8) | before[20][70].ch));
    EXPECT_EQ(buffer[10], static_cast<uint16_t>((before[21][70].attr << 8) | before[21][70].ch));
    EXPECT_EQ(buffer[49], static_cast<uint16_t>((before[24][79].attr << 8) | before[24][79].ch));
    EXPECT_EQ(buffer[50], 0xEEEE);

    text_attr = 0x70;
    clear_region(0, 0, 24, 79);
    restore_screen_area(20, 70, 40, 99, buffer.data());
    for (int r = 0; r < screen_rows; ++r)
        for (int c = 0; c < screen_cols; ++c) {
            bool inside = r >= 20 && c >= 70;
            screen_cell want = inside ? before[r][c] : screen_cell{' ', 0x70};
            EXPECT_EQ(shadow_screen[r][c].ch, want.ch) << r << "," << c;
            EXPECT_EQ(shadow_screen[r][c].attr, want.attr) << r << "," << c;
        }
}

TEST_F(Screen, VgaTextBackEndAlwaysWrites) {
    std::vector<uint16_t> text(screen_rows * screen_cols, 0);
    vga_text = text.data();
    put_cell(3, 7, 'Q', 0x1E);
    EXPECT_EQ(text[3 * 80 + 7], 0x1E51);
    EXPECT_EQ(shadow_screen[3][7].ch, 'Q');
    text[3 * 80 + 7] = 0;   // someone else scribbled on text memory
    put_cell(3, 7, 'Q', 0x1E);
    EXPECT_EQ(text[3 * 80 + 7], 0x1E51);
    vga_text = nullptr;
    put_cell(24, 79, 'E', 0x07);   // no display: only the shadow
    EXPECT_EQ(shadow_screen[24][79].ch, 'E');
}

TEST(Font, GlyphsOfTheCharactersTheScreensUse) {
    for (int y = 0; y < 16; ++y) {
        EXPECT_EQ(font_8x16[0xDB][y], 0xFF) << y;   // full block
        EXPECT_EQ(font_8x16[' '][y], 0x00) << y;
        EXPECT_EQ(font_8x16[0x00][y], 0x00) << y;
        EXPECT_EQ(font_8x16[0xB3][y], 0x18) << y;   // vertical line through the middle
    }
    int full_rows = 0;
    for (int y = 0; y < 16; ++y) full_rows += font_8x16[0xC4][y] == 0xFF;
    EXPECT_EQ(full_rows, 1);   // horizontal line
    // 0xC1 and 0xC2: a horizontal line with a stub up or down.
    EXPECT_EQ(font_8x16[0xC1][0], 0x18);
    EXPECT_EQ(font_8x16[0xC1][15], 0x00);
    EXPECT_EQ(font_8x16[0xC2][0], 0x00);
    EXPECT_EQ(font_8x16[0xC2][15], 0x18);
    // The degree sign sits high in the cell.
    int top = 0, bottom = 0;
    for (int y = 0; y < 8; ++y) top += font_8x16[0xF8][y] != 0;
    for (int y = 8; y < 16; ++y) bottom += font_8x16[0xF8][y] != 0;
    EXPECT_GT(top, 0);
    EXPECT_EQ(bottom, 0);
    // Every printable character has its own, non-empty glyph.
    for (int a = 0x21; a < 0xFF; ++a) {
        if (a == 0x7F) continue;
        EXPECT_NE(memcmp(font_8x16[a], font_8x16[0], 16), 0) << std::hex << a;
        for (int b = a + 1; b < 0xFF; ++b)
            EXPECT_NE(memcmp(font_8x16[a], font_8x16[b], 16), 0) << std::hex << a << " " << b;
    }
}

// ---------------------------------------------------------------------------
// Frame buffers.

struct fb_geometry {
    uint32_t width, height, depth, line_length;
    uint8_t rs, rp, gs, gp, bs, bp;
};

class FrameBuffer : public Screen {
  protected:
    static constexpr uint8_t sentinel = 0xEE;
    std::unique_ptr<low_memory> mem;   // frame buffer, then a guard area
    size_t fb_bytes = 0;
    static constexpr size_t guard = 4096;
    low_memory cmd{4096};

    void set_up(const fb_geometry& g, const char* command_line = nullptr, uint8_t type = 0x70) {
        fb_bytes = static_cast<size_t>(g.line_length) * g.height;
        mem = std::make_unique<low_memory>(fb_bytes + guard);
        ASSERT_NE(mem->p, nullptr);
        memset(mem->p, sentinel, fb_bytes + guard);
        uint8_t* bp = sim::boot_params_block();
        bp[screen_info::video_type] = type;
        put_le(bp, screen_info::fb_width, g.width, 2);
        put_le(bp, screen_info::fb_height, g.height, 2);
        put_le(bp, screen_info::fb_depth, g.depth, 2);
        put_le(bp, screen_info::fb_base, mem->address(), 4);
        put_le(bp, screen_info::fb_size, static_cast<uint32_t>(fb_bytes), 4);
        put_le(bp, screen_info::fb_line_length, g.line_length, 2);
        bp[screen_info::red_size] = g.rs;
        bp[screen_info::red_pos] = g.rp;
        bp[screen_info::green_size] = g.gs;
        bp[screen_info::green_pos] = g.gp;
        bp[screen_info::blue_size] = g.bs;
        bp[screen_info::blue_pos] = g.bp;
        if (command_line) {
            ASSERT_NE(cmd.p, nullptr);
            strcpy(reinterpret_cast<char*>(cmd.p), command_line);
            auto* block = reinterpret_cast<boot_params_block*>(bp);
            block->cmd_line_ptr = cmd.address();
            block->cmdline_size = 0;   // 0 means 255
        }
        screen_setup();
    }

    uint32_t pixel(uint32_t line, uint32_t x, uint32_t bpp, uint32_t line_length) const {
        const uint8_t* p = mem->p + line * line_length + x * bpp;
        uint32_t v = 0;
        for (uint32_t i = 0; i < bpp; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
        return v;
    }
};

// Where glyph pixel (x, y) of text cell (row, col) lands, in lines and pixels
// from the top-left of the text area.
void text_to_display(int rotation, int row, int col, int x, int y, uint32_t& line, uint32_t& px) {
    uint32_t tx = static_cast<uint32_t>(col * 8 + x), ty = static_cast<uint32_t>(row * 16 + y);
    if (rotation == 1) {
        line = tx;
        px = 399 - ty;
    } else if (rotation == 2) {
        line = 639 - tx;
        px = ty;
    } else {
        line = ty;
        px = tx;
    }
}

struct fb_case {
    const char* what;
    fb_geometry g;
    const char* command_line;
    int rotation;
    uint32_t bpp;
    uint8_t attr;
    uint32_t fore, back;   // expected pixel values
};

TEST_F(FrameBuffer, GlyphPixelsForEveryDepthAndRotation) {
    const fb_geometry g8 = {640, 400, 8, 648, 0, 0, 0, 0, 0, 0};
    const fb_geometry g16 = {640, 400, 16, 1290, 5, 11, 6, 5, 5, 0};           // RGB565, padded lines
    const fb_geometry g24 = {640, 400, 24, 1924, 8, 16, 8, 8, 8, 0};           // padded lines
    const fb_geometry g32 = {640, 400, 32, 2560, 8, 0, 8, 8, 8, 16};           // EFI RGB order
    const fb_geometry g32r = {400, 640, 32, 1600, 8, 16, 8, 8, 8, 0};          // turned display
    const fb_geometry g16r = {400, 640, 16, 800, 5, 11, 6, 5, 5, 0};
    const fb_geometry g24r = {400, 640, 24, 1200, 8, 16, 8, 8, 8, 0};
    const fb_geometry g8r = {400, 640, 8, 400, 0, 0, 0, 0, 0, 0};
    const fb_case cases[] = {
        {"8 bpp", g8, nullptr, 0, 1, 0x4E, 0x0E, 0x04},
        {"16 bpp", g16, nullptr, 0, 2, 0x1E, 0xFFEA, 0x0014},    // yellow on blue
        {"24 bpp", g24, nullptr, 0, 3, 0x69, 0x5555FF, 0xAA5500},   // light blue on brown
        {"32 bpp", g32, nullptr, 0, 4, 0x71, 0xAA0000, 0xAAAAAA},   // blue on light grey, RGB order
        {"32 bpp rhs-up", g32r, "quiet screen.rhs-up", 1, 4, 0x2C, 0xFF5555, 0x00AA00},
        {"32 bpp lhs-up", g32r, "screen.lhs-up", 2, 4, 0x2C, 0xFF5555, 0x00AA00},
        {"16 bpp rhs-up", g16r, "screen.rhs-up", 1, 2, 0x1E, 0xFFEA, 0x0014},
        {"24 bpp lhs-up", g24r, "screen.lhs-up nosmp", 2, 3, 0x69, 0x5555FF, 0xAA5500},
        {"8 bpp lhs-up", g8r, "screen.lhs-up", 2, 1, 0x4E, 0x0E, 0x04},
    };
    for (const auto& c : cases) {
        SetUp();
        set_up(c.g, c.command_line);
        SCOPED_TRACE(c.what);
        ASSERT_EQ(screen_rotation, c.rotation);
        ASSERT_EQ(frame_buffer.bytes_per_pixel, c.bpp);
        // Every line was cleared (its pixels; padding after them may stay),
        // and nothing beyond the frame buffer touched.
        const uint32_t line_bytes = c.g.width * c.bpp;
        for (uint32_t y = 0; y < c.g.height; ++y)
            for (uint32_t i = 0; i < line_bytes; ++i)
                ASSERT_EQ(mem->p[y * c.g.line_length + i], 0) << y << " " << i;
        for (size_t i = fb_bytes; i < fb_bytes + guard; ++i) ASSERT_EQ(mem->p[i], sentinel);

        const int row = 3, col = 5;
        put_cell(row, col, 'A', c.attr);
        const uint8_t* glyph = font_8x16['A'];
        int drawn = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 8; ++x) {
                uint32_t line, px;
                text_to_display(c.rotation, row, col, x, y, line, px);
                bool set = glyph[y] & (0x80 >> x);
                ASSERT_EQ(pixel(line, px, c.bpp, c.g.line_length), set ? c.fore : c.back)
                    << "x " << x << " y " << y;
                ++drawn;
            }
        EXPECT_EQ(drawn, 128);
        // Nothing else changed: count non-zero bytes in the frame buffer.
        size_t nonzero = 0;
        for (uint32_t y = 0; y < c.g.height; ++y)
            for (uint32_t i = 0; i < line_bytes; ++i) nonzero += mem->p[y * c.g.line_length + i] != 0;
        size_t expect_max = 128 * c.bpp;
        EXPECT_LE(nonzero, expect_max);
        EXPECT_GT(nonzero, 0u);
        for (size_t i = fb_bytes; i < fb_bytes + guard; ++i) ASSERT_EQ(mem->p[i], sentinel);
    }
}

TEST_F(FrameBuffer, CornersLandWhereTheRotationPutsThem) {
    // The top-left pixel of the text lands top-right on an rhs-up display
    // and bottom-left on an lhs-up one.
    const fb_geometry g = {400, 640, 32, 1600, 8, 16, 8, 8, 8, 0};
    set_up(g, "screen.rhs-up");
    put_cell(0, 0, 0xDB, 0x0F);   // full block, white
    EXPECT_EQ(pixel(0, 399, 4, 1600), 0xFFFFFFu);
    EXPECT_EQ(pixel(7, 384, 4, 1600), 0xFFFFFFu);   // 8 lines tall, 16 pixels wide
    EXPECT_EQ(pixel(8, 399, 4, 1600), 0u);
    EXPECT_EQ(pixel(0, 383, 4, 1600), 0u);

    SetUp();
    set_up(g, "screen.lhs-up");
    put_cell(0, 0, 0xDB, 0x0F);
    EXPECT_EQ(pixel(639, 0, 4, 1600), 0xFFFFFFu);
    EXPECT_EQ(pixel(632, 15, 4, 1600), 0xFFFFFFu);
    EXPECT_EQ(pixel(631, 0, 4, 1600), 0u);
    EXPECT_EQ(pixel(639, 16, 4, 1600), 0u);
}

TEST_F(FrameBuffer, CentredOnALargerDisplay) {
    const fb_geometry g = {1024, 768, 32, 4096, 8, 16, 8, 8, 8, 0};
    set_up(g);
    put_cell(0, 0, 0xDB, 0x0F);
    EXPECT_EQ(pixel(184, 192, 4, 4096), 0xFFFFFFu);
    EXPECT_EQ(pixel(199, 199, 4, 4096), 0xFFFFFFu);
    EXPECT_EQ(pixel(183, 192, 4, 4096), 0u);
    EXPECT_EQ(pixel(184, 191, 4, 4096), 0u);
    put_cell(24, 79, 0xDB, 0x0F);
    EXPECT_EQ(pixel(184 + 399, 192 + 639, 4, 4096), 0xFFFFFFu);
    EXPECT_EQ(pixel(184 + 400, 192 + 639, 4, 4096), 0u);

    // Turned, the text area is 400 x 640: (1024 - 400) / 2 and (768 - 640) / 2.
    SetUp();
    set_up(g, "screen.rhs-up");
    put_cell(0, 0, 0xDB, 0x0F);
    EXPECT_EQ(pixel(64, 312 + 399, 4, 4096), 0xFFFFFFu);
    EXPECT_EQ(pixel(63, 312 + 399, 4, 4096), 0u);
    EXPECT_EQ(pixel(64, 312 + 400, 4, 4096), 0u);
}

TEST_F(FrameBuffer, UnchangedCellsAreNotRedrawn) {
    const fb_geometry g = {640, 400, 32, 2560, 8, 16, 8, 8, 8, 0};
    set_up(g);
    put_cell(1, 1, 'B', 0x1F);
    uint32_t* first = reinterpret_cast<uint32_t*>(mem->p + 16 * 2560 + 8 * 4);
    const uint32_t mark = 0x12345678;
    *first = mark;                  // the display changed behind our back
    put_cell(1, 1, 'B', 0x1F);      // same cell: skipped
    EXPECT_EQ(*first, mark);
    put_cell(1, 1, 'B', 0x1E);      // attribute differs: drawn
    EXPECT_NE(*first, mark);
    *first = mark;
    put_cell(1, 1, 'C', 0x1E);      // character differs: drawn
    EXPECT_NE(*first, mark);
    // Text drawn through put_char and clear_region goes the same way.
    clear_region(0, 0, 24, 79);
    EXPECT_EQ(pixel(16, 8, 4, 2560), 0x0000AAu);   // blue background
}

TEST_F(FrameBuffer, SmallerDisplayShowsWhatFits) {
    // 320 x 200: the text area does not fit; drawing must stay inside.
    const fb_geometry g = {320, 200, 32, 1280, 8, 16, 8, 8, 8, 0};
    set_up(g);
    clear_region(0, 0, 24, 79);
    put_cell(24, 79, 0xDB, 0x0F);
    put_cell(12, 39, 0xDB, 0x0F);   // lines 192-207, pixels 312-319
    EXPECT_EQ(pixel(199, 319, 4, 1280), 0xFFFFFFu);
    EXPECT_EQ(pixel(0, 0, 4, 1280), 0x0000AAu);
    for (size_t i = fb_bytes; i < fb_bytes + guard; ++i) ASSERT_EQ(mem->p[i], sentinel) << i;
}

TEST_F(FrameBuffer, LineLengthAndHeightLimits) {
    // 9000 lines of 32 bytes: only 8192 are used (and cleared).
    const fb_geometry g = {8, 9000, 32, 32, 8, 16, 8, 8, 8, 0};
    set_up(g);
    EXPECT_EQ(frame_buffer.height, 8192u);
    EXPECT_EQ(mem->p[8191 * 32], 0);
    EXPECT_EQ(mem->p[8192 * 32], sentinel);
    EXPECT_EQ(frame_buffer.stride, 8u);

    // A line of 40000 bytes is cut to 32768 and the width to 8192 pixels.
    SetUp();
    const fb_geometry wide = {10000, 2, 32, 40000, 8, 16, 8, 8, 8, 0};
    // Line length is a 16-bit field: 40000 fits.
    set_up(wide);
    EXPECT_EQ(frame_buffer.line_length, 32768u);
    EXPECT_EQ(frame_buffer.width, 8192u);
    EXPECT_EQ(frame_buffer.stride, 8192u);
    // Centred in the width that is left: (8192 - 640) / 2 pixels.
    EXPECT_EQ(frame_buffer.base, reinterpret_cast<uintptr_t>(mem->p) + (8192 - 640) / 2 * 4);
}

TEST_F(FrameBuffer, DisplayTypes) {
    // No display: the shadow only.
    const fb_geometry g = {640, 400, 32, 2560, 8, 16, 8, 8, 8, 0};
    set_up(g, nullptr, 0xFF);
    EXPECT_EQ(screen_backend, display_backend::vga_text);
    EXPECT_EQ(vga_text, nullptr);
    // VESA linear frame buffer.
    SetUp();
    set_up(g, nullptr, 0x23);
    EXPECT_EQ(screen_backend, display_backend::fb32);
    // Any other type: VGA text memory at 0xB8000.
    SetUp();
    sim::vga_text_attach();
    sim::boot_params_block()[screen_info::video_type] = 0x03;
    screen_setup();
    EXPECT_EQ(screen_backend, display_backend::vga_text);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(vga_text), map_physical(0xB8000, 4000, false));
    text_attr = 0x1F;
    clear_region(0, 0, 24, 79);
    print_string(24, 75, "Hello");
    EXPECT_EQ(sim::vga_text_row(24).substr(75), "Hello");
    EXPECT_EQ(sim::vga_text_cell(24, 79), 0x1F6F);
    EXPECT_EQ(sim::vga_text_cell(0, 0), 0x1F20);
    vga_text = nullptr;
    // Words that only look like the rotation options change nothing.
    SetUp();
    set_up(g, "xscreen.rhs-up screen.rhs-upx screen.rhs screen.mode=bios");
    EXPECT_EQ(screen_rotation, 0);
    // Depth picks the back end.
    for (auto [depth, backend] : {std::pair{8u, display_backend::fb8}, {15u, display_backend::fb16},
                                  {16u, display_backend::fb16}, {24u, display_backend::fb24},
                                  {32u, display_backend::fb32}}) {
        SetUp();
        fb_geometry d = g;
        d.depth = depth;
        set_up(d);
        EXPECT_EQ(screen_backend, backend) << depth;
    }
}

}  // namespace
