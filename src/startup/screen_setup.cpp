// Finding the display the firmware left behind: VGA text memory, a linear
// frame buffer, or nothing at all.
#include "platform/platform.h"
#include "startup/boot_params.h"
#include "startup/paging.h"
#include "support/bytes.h"
#include "text/screen.h"

namespace {

constexpr uint32_t max_line_length = 32768;
constexpr uint32_t max_height = 8192;
constexpr uintptr_t vga_text_physical = 0xB8000;

// "screen.rhs-up" / "screen.lhs-up" among the command line's words.
void read_screen_words() {
    const char* line = boot_command_line();
    uint32_t i = 0;
    while (line[i]) {
        while (line[i] == ' ') ++i;
        uint32_t start = i;
        while (line[i] && line[i] != ' ') ++i;
        const char* word = line + start;
        if (i - start == 13 && str_ncmp(word, "screen.", 7) == 0) {
            if (str_ncmp(word + 7, "rhs-up", 6) == 0) screen_rotation = 1;
            if (str_ncmp(word + 7, "lhs-up", 6) == 0) screen_rotation = 2;
        }
    }
}

uint32_t field_value(uint32_t intensity, uint32_t size, uint32_t position) {
    if (size > 8) size = 8;
    if (position + size > 32) return 0;
    uint32_t max = (1u << size) - 1;
    return (intensity * max / 255) << position;
}

void set_up_frame_buffer(const uint8_t* bp) {
    frame_buffer_info& fb = frame_buffer;
    uint32_t width = le16(bp + screen_info::fb_width);
    uint32_t height = le16(bp + screen_info::fb_height);
    uint32_t depth = le16(bp + screen_info::fb_depth);
    uint32_t phys = le32(bp + screen_info::fb_base);
    uint32_t line_length = le16(bp + screen_info::fb_line_length);

    uint32_t bpp = depth <= 8 ? 1 : depth <= 16 ? 2 : depth <= 24 ? 3 : 4;
    if (line_length > max_line_length) {
        line_length = max_line_length;
        width = max_line_length / bpp;
    }
    if (height > max_height) height = max_height;
    // A line never holds more pixels than its length allows.
    if (width > line_length / bpp) width = line_length / bpp;

    if (!phys || !width || !height) return;   // no usable display: only shadow_screen is drawn
    uintptr_t base = map_physical(phys, static_cast<uint64_t>(line_length) * height, false);
    if (!base) return;

    // Clear the whole frame buffer, whole 32-bit words, one line length apart.
    uint32_t words = (width * bpp + 3) / 4;
    if (words > line_length / 4) words = line_length / 4;
    for (uint32_t y = 0; y < height; ++y) {
        uintptr_t line = base + y * line_length;
        if (line & 3) {
            // An odd line length leaves lines unaligned: clear those bytewise.
            volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(line);
            for (uint32_t i = 0; i < words * 4; ++i) p[i] = 0;
        } else {
            volatile uint32_t* p = reinterpret_cast<volatile uint32_t*>(line);
            for (uint32_t w = 0; w < words; ++w) p[w] = 0;
        }
    }

    uint32_t text_w = screen_rotation ? 400 : 640;
    uint32_t text_h = screen_rotation ? 640 : 400;
    if (width > text_w) base += (width - text_w) / 2 * bpp;
    if (height > text_h) base += (height - text_h) / 2 * line_length;

    fb.base = base;
    fb.bytes_per_pixel = bpp;
    fb.stride = bpp == 3 ? line_length : line_length / bpp;
    fb.width = width;
    fb.height = height;
    fb.line_length = line_length;
    fb.visible_pixels = width < text_w ? width : text_w;
    fb.visible_lines = height < text_h ? height : text_h;

    uint32_t rs = bp[screen_info::red_size], rp = bp[screen_info::red_pos];
    uint32_t gs = bp[screen_info::green_size], gp = bp[screen_info::green_pos];
    uint32_t bs = bp[screen_info::blue_size], bpos = bp[screen_info::blue_pos];
    for (int i = 0; i < 16; ++i) {
        uint32_t rgb = colour_rgb[i];
        fb.colour_table[i] = field_value((rgb >> 16) & 0xFF, rs, rp) |
                             field_value((rgb >> 8) & 0xFF, gs, gp) | field_value(rgb & 0xFF, bs, bpos);
    }

    // The display now shows black everywhere; the shadow says the same, so the
    // skip-unchanged rule cannot hide text drawn before the switch.
    for (auto& row : shadow_screen)
        for (auto& cell : row) cell = {0, 0};
    vga_text = nullptr;
    screen_backend = bpp == 1   ? display_backend::fb8
                     : bpp == 2 ? display_backend::fb16
                     : bpp == 3 ? display_backend::fb24
                                : display_backend::fb32;
}

}  // namespace

constinit bool screen_set_up = false;

void screen_setup() {
    const uint8_t* bp = platform::boot_params();
    screen_backend = display_backend::vga_text;
    vga_text = nullptr;
    screen_set_up = true;
    if (!bp) return;
    read_screen_words();
    uint8_t type = bp[screen_info::video_type];
    if (type == screen_info::video_vesa_lfb || type == screen_info::video_efi_fb) {
        set_up_frame_buffer(bp);
    } else if (type != screen_info::video_none) {
        // VGA text memory lies in the first megabyte, which is always mapped.
        vga_text = reinterpret_cast<volatile uint16_t*>(map_physical(vga_text_physical, 4000, false));
    }
}
