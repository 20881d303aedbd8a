// Text output: the 25 x 80 screen model, the display back ends (VGA text
// memory, linear frame buffers of 8/16/24/32 bits per pixel, or none), the
// region operations, the formatted print and the serial console's transmit
// side (16550 UART, ANSI repaint).
//
// Everything is placed at an explicit row and column: there is no cursor and
// no wrapping. `shadow_screen` is the authoritative copy of the screen; every
// reader (scroll, save, serial repaint, put_char) reads it, never the display.
#pragma once
#include <cstddef>
#include <cstdint>

#include "support/format.h"
#include "support/string.h"
#include "support/varargs.h"

constexpr int screen_rows = 25;
constexpr int screen_cols = 80;

// ---------------------------------------------------------------------------
// Screen model.

// One character cell: code page 437 character and attribute, in the byte
// order of VGA text memory.
struct screen_cell {
    uint8_t ch;
    uint8_t attr;
};
static_assert(sizeof(screen_cell) == 2);

extern screen_cell shadow_screen[screen_rows][screen_cols];

// Attribute bits 0-3 foreground, 4-6 background, 7 untouched by the colour
// operations. Initially 0x17 (light grey on blue).
extern uint8_t text_attr;

// The 16 PC text colours.
constexpr uint8_t colour_black = 0;
constexpr uint8_t colour_blue = 1;
constexpr uint8_t colour_green = 2;
constexpr uint8_t colour_cyan = 3;
constexpr uint8_t colour_red = 4;
constexpr uint8_t colour_magenta = 5;
constexpr uint8_t colour_brown = 6;
constexpr uint8_t colour_light_grey = 7;
constexpr uint8_t colour_dark_grey = 8;
constexpr uint8_t colour_light_blue = 9;
constexpr uint8_t colour_light_green = 10;
constexpr uint8_t colour_light_cyan = 11;
constexpr uint8_t colour_light_red = 12;
constexpr uint8_t colour_light_magenta = 13;
constexpr uint8_t colour_yellow = 14;
constexpr uint8_t colour_white = 15;

// RGB value of each colour number (0xRRGGBB), used by the frame buffers.
extern const uint32_t colour_rgb[16];

// The colours the screens use instead of fixed ones.
struct colour_scheme_t {
    uint8_t main_back;
    uint8_t main_fore;
    uint8_t title_back;
    uint8_t title_fore;
    uint8_t footer_back;
    uint8_t footer_fore;
    uint8_t banner_back;
};
constexpr colour_scheme_t colour_scheme_normal = {1, 7, 7, 0, 7, 1, 0};
constexpr colour_scheme_t colour_scheme_dark = {0, 7, 7, 0, 7, 0, 7};
// Starts out as the normal variant.
extern colour_scheme_t colour_scheme;
void select_colour_scheme(bool dark);

// ---------------------------------------------------------------------------
// Display back ends.

// The back end chosen by screen_setup; initially VGA text. A selector, not a
// code pointer: the program moves itself while it runs, and a code address
// stored at run time would go on pointing into the copy it left behind.
enum class display_backend : uint8_t { vga_text, fb8, fb16, fb24, fb32 };
extern display_backend screen_backend;

// put_cell(row, col, character, attribute): the back-end operation. No range
// check (callers pass valid cells).
void put_cell(int row, int col, uint8_t character, uint8_t attribute);

// VGA text memory (0xB8000 mapped) or null when the display is not VGA text.
// Written through platform::mmio_write16.
extern volatile uint16_t* vga_text;

struct frame_buffer_info {
    uintptr_t base;             // top-left pixel of the (centred) text area
    uint32_t bytes_per_pixel;   // 1 to 4
    uint32_t stride;            // in pixels, but in bytes at 3 bytes per pixel
    uint32_t width;             // pixels (after the limits)
    uint32_t height;            // lines (after the limits)
    uint32_t line_length;       // bytes (after the limit)
    // Lines and pixels of the text area that the display really has (the
    // whole 640 x 400, or 400 x 640 turned, unless the display is smaller).
    uint32_t visible_lines;
    uint32_t visible_pixels;
    uint32_t colour_table[16];  // pixel value of each colour number
};
extern frame_buffer_info frame_buffer;

// 0 none, 1 rhs-up, 2 lhs-up. Set only by the command line.
extern int screen_rotation;

// The back ends themselves, for tests and for whoever must pick one.
void vga_text_put_cell(int row, int col, uint8_t character, uint8_t attribute);
void fb8_put_cell(int row, int col, uint8_t character, uint8_t attribute);
void fb16_put_cell(int row, int col, uint8_t character, uint8_t attribute);
void fb24_put_cell(int row, int col, uint8_t character, uint8_t attribute);
void fb32_put_cell(int row, int col, uint8_t character, uint8_t attribute);

// Called once by the main routine before anything is drawn: reads the
// "screen." words of the command line and the screen information block of
// the boot parameters, and chooses the back end. Video type 0xFF means no
// display (only shadow_screen is drawn); 0x23 and 0x70 a frame buffer; any
// other value VGA text memory at 0xB8000. On the simulated PC, host runs
// that call this either attach the text-memory model
// (platform/hosted/vga_text.h), set type 0xFF, or give a frame buffer (its
// base field is 32 bits: below 4 GB).
void screen_setup();
// screen_setup has run: the display the loader described is in use.
extern bool screen_set_up;

// Boot-parameter offsets of the screen information block (Linux zero page).
namespace screen_info {
constexpr uint32_t video_type = 0x0F;      // u8: 0x23 VESA LFB, 0x70 EFI FB, 0xFF none
constexpr uint32_t fb_width = 0x12;        // u16
constexpr uint32_t fb_height = 0x14;       // u16
constexpr uint32_t fb_depth = 0x16;        // u16, bits per pixel
constexpr uint32_t fb_base = 0x18;         // u32
constexpr uint32_t fb_size = 0x1C;         // u32
constexpr uint32_t fb_line_length = 0x24;  // u16, bytes per line
constexpr uint32_t red_size = 0x26;        // u8 each: size, position
constexpr uint32_t red_pos = 0x27;
constexpr uint32_t green_size = 0x28;
constexpr uint32_t green_pos = 0x29;
constexpr uint32_t blue_size = 0x2A;
constexpr uint32_t blue_pos = 0x2B;
constexpr uint8_t video_vesa_lfb = 0x23;
constexpr uint8_t video_efi_fb = 0x70;
constexpr uint8_t video_none = 0xFF;
}  // namespace screen_info

// ---------------------------------------------------------------------------
// Colour and region operations. Rectangles are inclusive and clamped (row0
// and col0 below 0 become 0, row1 above 24 becomes 24, col1 above 79 becomes
// 79); an empty rectangle does nothing.

void set_text_colour(uint8_t colour);   // foreground, bits 0-3
void set_back_colour(uint8_t colour);   // background, bits 4-6
void screen_clear_all();
void clear_region(int row0, int col0, int row1, int col1);
void scroll_region_up(int row0, int col0, int row1, int col1);
// Buffer cells: character in the low byte, attribute in the high byte, row by
// row. The caller's buffer holds (rows x columns) cells of the clamped area.
void save_screen_area(int row0, int col0, int row1, int col1, uint16_t* buffer);
void restore_screen_area(int row0, int col0, int row1, int col1, const uint16_t* buffer);

// ---------------------------------------------------------------------------
// Character and text output.

// Draws nothing outside the screen. Keeps the cell's background and takes the
// foreground from text_attr.
void put_char(int row, int col, uint8_t character);
// put_char, then returns col + 1.
int draw_char(int row, int col, uint8_t character);
// Returns the column after the last byte (text past column 79 is lost but
// still counted).
int print_string(int row, int col, const char* text);
// Formatted print (%c %s %i %u %x %k; flags - S 0; * or decimal width).
// Returns the column after the last character written, fill included.
int printf_at(int row, int col, const char* format, ...);
int vprintf_at(int row, int col, const char* format, va_list_t args);

// ---------------------------------------------------------------------------
// Serial console (transmit side; the key reader uses the same UART).

// Settings filled by the command line ("console"/"log"). Defaults: port
// 0x3F8, 115200 baud, register spacing 4 (spacing used only for
// memory-mapped UARTs).
extern bool console_enabled;
extern bool log_enabled;   // the serial line carries the event log, not the screen
extern bool serial_newline;
extern uintptr_t serial_base_addr;
extern uint32_t serial_baud_rate;
extern uint32_t serial_reg_spacing;

struct serial_console_t {
    bool enabled;
    bool mmio;              // memory-mapped 16550
    uint32_t baud;
    uint32_t char_time_us;  // 10,000,000 / baud: one ten-bit character
    uint32_t reg_spacing;   // 1 for port I/O
    uint32_t clock_hz;      // UART input clock
    uintptr_t base;         // I/O port below 0x10000, else a memory address
};
extern serial_console_t serial_console;

// 16550 registers.
namespace uart_reg {
constexpr int data = 0;   // receive / transmit; divisor low with DLAB
constexpr int ier = 1;    // interrupt enable; divisor high with DLAB
constexpr int fcr = 2;    // FIFO control (write)
constexpr int lcr = 3;    // line control
constexpr int mcr = 4;
constexpr int lsr = 5;    // line status
constexpr int msr = 6;
constexpr int scratch = 7;
constexpr uint8_t lsr_data_ready = 0x01;
constexpr uint8_t lsr_thr_empty = 0x20;
constexpr uint8_t lsr_tx_empty = 0x40;
}  // namespace uart_reg

// Called once by the main routine after the command line; nothing happens
// unless the console or the event log is enabled.
void uart_init();
// 8-bit access to register 0-7 at base + register x spacing.
uint8_t uart_read_reg(int reg);
void uart_write_reg(int reg, uint8_t value);
// Sends a NUL-terminated string; nothing while the console is not enabled.
// Waits for the transmitter before each byte; a UART that stays busy for a
// thousand character times is given up (serial_console.enabled cleared).
void serial_write(const char* text);
// Repaints the inclusive rectangle of shadow_screen on the serial terminal.
void serial_mirror_region(int row0, int col0, int row1, int col1);
// The character the serial repaint sends for a screen character.
char serial_translate(uint8_t character);
