// printf_at: the screen dialect of the formatting engine drawing with put_char.
#include "text/screen.h"

namespace {

// Adds the screen position that put_screen advances after each character.
struct screen_sink : format_sink {
    int row;
    int col;
};

void put_screen(format_sink* self, char c) {
    auto* s = static_cast<screen_sink*>(self);
    put_char(s->row, s->col++, static_cast<uint8_t>(c));
}

}  // namespace

int vprintf_at(int row, int col, const char* format, va_list_t args) {
    screen_sink sink;
    sink.put = put_screen;
    sink.row = row;
    sink.col = col;
    // format_screen sends each character through sink.put, so sink.col ends one past the output,
    // off-screen characters included.
    format_screen(&sink, format, args);
    return sink.col;
}

int printf_at(int row, int col, const char* format, ...) {
    va_list_t args;
    drvk_va_start(args, format);
    int r = vprintf_at(row, col, format, args);
    drvk_va_end(args);
    return r;
}
