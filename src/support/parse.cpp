/*
 * Converts command-line and menu text to unsigned numbers with one digit mapper: hex_to_uint needs
 * a whole NUL-terminated hex string, while parse_decimal and parse_hex stop at the first
 * non-digit, saturate instead of wrapping, and report where they stopped.
 */
#include "support/parse.h"

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint32_t hex_to_uint(const char* text) {
    uint32_t v = 0;
    for (; *text; ++text) {
        int d = hex_digit_value(*text);
        if (d < 0) return 0;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    return v;
}

uint32_t parse_decimal(const char* text, const char** end) {
    while (*text == ' ' || *text == '\t') ++text;
    uint32_t v = 0;
    for (; is_decimal_digit(*text); ++text) {
        uint32_t d = static_cast<uint32_t>(*text - '0');
        // v * 10 + d fits only while v <= (0xFFFFFFFF - d) / 10; for "4294967296" v reaches
        // 429496729 with d = 6, the limit is 429496728, so the result sticks at 0xFFFFFFFF.
        v = (v > (0xFFFFFFFFu - d) / 10) ? 0xFFFFFFFFu : v * 10 + d;
    }
    if (end) *end = text;
    return v;
}

uint64_t parse_hex(const char* text, const char** end) {
    uint64_t v = 0;
    // Any bit in the top nibble would be lost by the next shift, so from then on the value stays
    // all ones.
    for (int d; (d = hex_digit_value(*text)) >= 0; ++text)
        v = (v >> 60) ? ~uint64_t{0} : (v << 4) | static_cast<uint64_t>(d);
    if (end) *end = text;
    return v;
}
