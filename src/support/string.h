// String and memory routines of the program's own (no C library in the image).
#pragma once
#include <cstddef>
#include <cstdint>

// Length of a NUL-terminated string.
size_t str_len(const char* text);
// Compares two NUL-terminated strings like strcmp: <0, 0, >0.
int str_cmp(const char* a, const char* b);
// Compares at most n characters.
int str_ncmp(const char* a, const char* b, size_t n);
// True when text begins with prefix.
bool str_starts_with(const char* text, const char* prefix);
// Copies at most size - 1 characters and a NUL (nothing when size is 0);
// returns the length of source.
size_t str_copy(char* destination, const char* source, size_t size);
// The first occurrence of pattern in text, or null; an empty pattern matches
// at the start.
const char* str_find(const char* text, const char* pattern);
// Reverses a NUL-terminated string in place.
void string_reverse(char* text);

// Copies count bytes, correct for overlapping areas (forward when the
// destination is below the source, backward when above); returns destination.
void* mem_move(void* destination, const void* source, size_t count);
void* mem_copy(void* destination, const void* source, size_t count);
void* mem_set(void* destination, int value, size_t count);
int mem_compare(const void* a, const void* b, size_t count);

// Decimal text of a non-negative value, "0" for zero; returns buffer (which
// needs 11 bytes for any 32-bit value).
char* int_to_string(uint32_t value, char* buffer);
