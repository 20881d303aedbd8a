// The formatting engine. One engine, two dialects:
//  - the screen dialect behind printf_at/vprintf_at (text/screen.h):
//    %c %s %i %u %x %k, flags "-", "S", "0", "*" or decimal widths;
//  - the field dialect of log_format (event log and results report):
//    %i %u %x %s %%, "0" plus a width of up to 20 digits, other letters
//    copied out as themselves.
// Neither allocates; numbers are built in a 64-byte buffer on the stack.
#pragma once
#include <cstddef>
#include <cstdint>

#include "support/varargs.h"

// Receives the formatted characters one at a time, in order.
struct format_sink {
    void (*put)(format_sink* self, char c);
};

// Screen dialect. Returns the number of characters produced (fill included).
uint32_t format_screen(format_sink* sink, const char* format, va_list_t args);

// Screen dialect into a plain buffer: stores at most size - 1 characters and a
// NUL (nothing when size is 0); returns the number the whole output has.
uint32_t format_to_buffer(char* buffer, uint32_t size, const char* format, ...);
uint32_t vformat_to_buffer(char* buffer, uint32_t size, const char* format, va_list_t args);

// Field dialect. Stores at most `limit` characters at `buffer` and then a NUL
// (so the buffer needs limit + 1 bytes), but keeps counting: the result is the
// length the whole output would have had. Callers that append compare it
// with the room they gave.
uint32_t log_format(char* buffer, uint32_t limit, const char* format, va_list_t args);
uint32_t log_formatf(char* buffer, uint32_t limit, const char* format, ...);
