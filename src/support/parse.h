// Number parsing for the command line and the menus.
#pragma once
#include <cstdint>

// Reads hex digits 0-9, a-f, A-F up to the NUL; any other character makes
// the whole result 0. Digits beyond 32 bits shift out at the top.
uint32_t hex_to_uint(const char* text);

// Skips leading spaces and tabs, then reads decimal digits until the first
// non-digit; no digits give 0. Saturates at 0xFFFFFFFF. When `end` is given
// it receives the position of the first character not consumed.
uint32_t parse_decimal(const char* text, const char** end = nullptr);

// Reads hexadecimal digits (no prefix, no skipping) until the first
// non-digit; no digits give 0. 64-bit result, saturating. `end` as above.
uint64_t parse_hex(const char* text, const char** end = nullptr);

bool is_decimal_digit(char c);
// The value of a hex digit, or -1.
int hex_digit_value(char c);
