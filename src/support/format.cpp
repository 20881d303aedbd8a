// The formatting engine shared by printf_at (screen dialect) and log_format
// (field dialect). Numbers are built in a 64-byte buffer on the stack; the
// output goes to a sink one character at a time, so the engine never needs to
// know whether it is drawing on the screen or filling a bounded buffer.
#include "support/format.h"

namespace {

constexpr int number_limit = 64;   // characters produced for one number, at most
// A width beyond any screen or line; keeps an absurd width (or an INT_MIN "*"
// argument) from spinning for billions of fill characters.
constexpr int width_limit = 0xFFFF;

struct number_text {
    char text[number_limit];
    int length;
};

// Digits of `value` in `base`, at least `min_digits` of them (zeros in
// front), with a minus sign first when `negative`. Never longer than the
// buffer.
void make_number(number_text& out, uint32_t value, uint32_t base, bool negative, int min_digits) {
    char digits[number_limit];
    int n = 0;
    do {
        uint32_t d = value % base;
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
    } while (value);
    int room = number_limit - (negative ? 1 : 0);
    if (min_digits > room) min_digits = room;
    out.length = 0;
    if (negative) out.text[out.length++] = '-';
    for (int i = n; i < min_digits; ++i) out.text[out.length++] = '0';
    while (n) out.text[out.length++] = digits[--n];
}

// Minimum digit count for a number: the width when zero padding is on, the
// minus sign taking one of the places.
int min_digits_for(bool zero, int width, bool negative) {
    int m = (zero && width > 0) ? width : 1;
    if (negative && m > 1) --m;
    return m;
}

void put_string(format_sink* sink, const char* s, int n, uint32_t& count) {
    for (int i = 0; i < n; ++i) {
        sink->put(sink, s[i]);
        ++count;
    }
}

// A field padded with spaces to `width`, on the left unless left-justified.
void put_field(format_sink* sink, const char* s, int n, int width, bool left, uint32_t& count) {
    int fill = width > n ? width - n : 0;
    if (!left)
        for (int i = 0; i < fill; ++i) sink->put(sink, ' '), ++count;
    put_string(sink, s, n, count);
    if (left)
        for (int i = 0; i < fill; ++i) sink->put(sink, ' '), ++count;
}

int cstr_length(const char* s) {
    int n = 0;
    while (s[n]) ++n;
    return n;
}

// "%k": a size in KiB scaled to K, M, G or T with up to two decimals.
void make_size(number_text& out, uint32_t v, bool zero, int width, bool space) {
    static constexpr char units[] = {'K', 'M', 'G', 'T'};
    int unit = 0;
    uint32_t rem = 0;
    while (v > 1023 && unit < 3) {
        rem = v % 1024;
        v /= 1024;
        ++unit;
    }
    // Decimals from the last remainder.
    int decimals = 0;   // 0, 1 or 2 digits
    uint32_t dec_value = 0;
    if (v <= 9) {
        if (rem * 100 > 1023) {
            uint32_t h = rem * 100 / 1024;
            if (h % 10 != 0) {
                decimals = 2;
                dec_value = h;
            } else {
                decimals = 1;
                dec_value = h / 10;
            }
        }
    } else if (v <= 99) {
        if (rem * 100 > 10239) {
            decimals = 1;
            dec_value = rem * 100 / 10240;
        }
    }
    int min_digits = 1;
    if (zero) {
        if (v < 10 && rem != 0)
            min_digits = width - 4;
        else if (v >= 10 && v <= 99 && rem != 0)
            min_digits = width - 3;
        else
            min_digits = width - 1;
        if (min_digits < 1) min_digits = 1;
    }
    // Integer part, leaving room for ".dd", " " and the unit.
    if (min_digits > number_limit - 5) min_digits = number_limit - 5;
    make_number(out, v, 10, false, min_digits);
    if (decimals) {
        out.text[out.length++] = '.';
        if (decimals == 2) {
            out.text[out.length++] = static_cast<char>('0' + dec_value / 10);
            out.text[out.length++] = static_cast<char>('0' + dec_value % 10);
        } else {
            out.text[out.length++] = static_cast<char>('0' + dec_value);
        }
    }
    if (space) out.text[out.length++] = ' ';
    out.text[out.length++] = units[unit];
}

}  // namespace

uint32_t format_screen(format_sink* sink, const char* f, va_list_t args_in) {
    va_list_t args;
    drvk_va_copy(args, args_in);
    uint32_t count = 0;
    for (;;) {
        char c = *f++;
        if (!c) break;
        if (c != '%') {
            sink->put(sink, c);
            ++count;
            continue;
        }
        c = *f++;
        if (c == '%') {
            sink->put(sink, '%');
            ++count;
            continue;
        }
        bool left = false, space = false, zero = false;
        int width = 0;
        if (c == '-') left = true, c = *f++;
        if (c == 'S') space = true, c = *f++;
        if (c == '0') zero = true, c = *f++;
        if (c == '*') {
            int w = drvk_va_arg(args, int);
            if (w < 0) {
                left = true;
                w = w < -width_limit ? width_limit : -w;
            }
            width = w > width_limit ? width_limit : w;
            c = *f++;
        } else {
            while (c >= '0' && c <= '9') {
                width = width * 10 + (c - '0');
                if (width > width_limit) width = width_limit;
                c = *f++;
            }
        }
        if (left) zero = false;   // zeros are never put after a number
        number_text num;
        switch (c) {
            case 0:   // the format ended inside a conversion
                drvk_va_end(args);
                return count;
            case 'c': {
                char ch = static_cast<char>(drvk_va_arg(args, int));
                put_field(sink, &ch, 1, width, left, count);
                break;
            }
            case 's': {
                const char* s = drvk_va_arg(args, const char*);
                if (!s) s = "";
                put_field(sink, s, cstr_length(s), width, left, count);
                break;
            }
            case 'i': {
                int32_t v = drvk_va_arg(args, int32_t);
                bool neg = v < 0;
                uint32_t mag = neg ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
                make_number(num, mag, 10, neg, min_digits_for(zero, width, neg));
                put_field(sink, num.text, num.length, width, left, count);
                break;
            }
            case 'u':
            case 'x': {
                uint32_t v = drvk_va_arg(args, uint32_t);
                make_number(num, v, c == 'x' ? 16 : 10, false, min_digits_for(zero, width, false));
                put_field(sink, num.text, num.length, width, left, count);
                break;
            }
            case 'k': {
                uint32_t v = drvk_va_arg(args, uint32_t);
                make_size(num, v, zero, width, space);
                put_field(sink, num.text, num.length, width, left, count);
                break;
            }
            default:   // an unknown letter prints nothing and takes no argument
                break;
        }
    }
    drvk_va_end(args);
    return count;
}

// ---------------------------------------------------------------------------
// Field dialect.

namespace {

struct bounded_sink : format_sink {
    char* buffer;
    uint32_t limit;
    uint32_t count;
};

void put_bounded(format_sink* self, char c) {
    auto* s = static_cast<bounded_sink*>(self);
    if (s->count < s->limit) s->buffer[s->count] = c;
    ++s->count;
}

constexpr int log_width_limit = 20;

uint32_t format_fields(format_sink* sink, const char* f, va_list_t args_in) {
    va_list_t args;
    drvk_va_copy(args, args_in);
    uint32_t count = 0;
    for (;;) {
        char c = *f++;
        if (!c) break;
        if (c != '%') {
            sink->put(sink, c);
            ++count;
            continue;
        }
        c = *f++;
        bool zero = false;
        int width = 0;
        if (c == '0') zero = true, c = *f++;
        while (c >= '0' && c <= '9') {
            width = width * 10 + (c - '0');
            if (width > log_width_limit) width = log_width_limit;
            c = *f++;
        }
        number_text num;
        switch (c) {
            case 0:
                drvk_va_end(args);
                return count;
            case 'i': {
                int32_t v = drvk_va_arg(args, int32_t);
                bool neg = v < 0;
                uint32_t mag = neg ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
                make_number(num, mag, 10, neg, min_digits_for(zero, width, neg));
                put_string(sink, num.text, num.length, count);
                break;
            }
            case 'u':
            case 'x': {
                uint32_t v = drvk_va_arg(args, uint32_t);
                make_number(num, v, c == 'x' ? 16 : 10, false, min_digits_for(zero, width, false));
                put_string(sink, num.text, num.length, count);
                break;
            }
            case 's': {
                const char* s = drvk_va_arg(args, const char*);
                if (!s) s = "";
                put_string(sink, s, cstr_length(s), count);
                break;
            }
            default:   // "%%" and any other letter: the letter itself
                sink->put(sink, c);
                ++count;
                break;
        }
    }
    drvk_va_end(args);
    return count;
}

}  // namespace

uint32_t log_format(char* buffer, uint32_t limit, const char* format, va_list_t args) {
    bounded_sink sink;
    sink.put = put_bounded;
    sink.buffer = buffer;
    sink.limit = limit;
    sink.count = 0;
    uint32_t n = format_fields(&sink, format, args);
    buffer[n < limit ? n : limit] = 0;
    return n;
}

uint32_t log_formatf(char* buffer, uint32_t limit, const char* format, ...) {
    va_list_t args;
    drvk_va_start(args, format);
    uint32_t n = log_format(buffer, limit, format, args);
    drvk_va_end(args);
    return n;
}

uint32_t vformat_to_buffer(char* buffer, uint32_t size, const char* format, va_list_t args) {
    bounded_sink sink;
    sink.put = put_bounded;
    sink.buffer = buffer;
    sink.limit = size ? size - 1 : 0;
    sink.count = 0;
    uint32_t n = format_screen(&sink, format, args);
    if (size) buffer[n < sink.limit ? n : sink.limit] = 0;
    return n;
}

uint32_t format_to_buffer(char* buffer, uint32_t size, const char* format, ...) {
    va_list_t args;
    drvk_va_start(args, format);
    uint32_t n = vformat_to_buffer(buffer, size, format, args);
    drvk_va_end(args);
    return n;
}
