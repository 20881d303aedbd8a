/*
 * String and memory helpers written as plain byte loops, with no C library. str_copy,
 * string_reverse and int_to_string build on str_len, and int_to_string writes its digits backwards
 * and then reverses them.
 */
#include "support/string.h"

size_t str_len(const char* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

int str_cmp(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    // Bytes are compared as unsigned, so characters above 0x7F sort after ASCII; the loop stops at
    // the first difference or at the end of a.
    return static_cast<int>(static_cast<uint8_t>(*a)) - static_cast<int>(static_cast<uint8_t>(*b));
}

int str_ncmp(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // A NUL shared by both strings ends with a difference of 0, so nothing past either
        // terminator is read.
        if (a[i] != b[i] || !a[i])
            return static_cast<int>(static_cast<uint8_t>(a[i])) -
                   static_cast<int>(static_cast<uint8_t>(b[i]));
    }
    return 0;
}

bool str_starts_with(const char* text, const char* prefix) {
    // A text shorter than the prefix fails at its NUL, which differs from the prefix character, so
    // nothing past it is read.
    while (*prefix)
        if (*text++ != *prefix++) return false;
    return true;
}

size_t str_copy(char* destination, const char* source, size_t size) {
    size_t n = str_len(source);
    if (size) {
        // "hello" with size 4 copies "hel" and a NUL but still returns 5, so a result of size or
        // more means truncation.
        size_t k = n < size - 1 ? n : size - 1;
        for (size_t i = 0; i < k; ++i) destination[i] = source[i];
        destination[k] = 0;
    }
    return n;
}

const char* str_find(const char* text, const char* pattern) {
    if (!*pattern) return text;
    for (; *text; ++text) {
        size_t i = 0;
        while (pattern[i] && text[i] == pattern[i]) ++i;
        if (!pattern[i]) return text;
    }
    return nullptr;
}

void string_reverse(char* text) {
    size_t n = str_len(text);
    // i + 1 < j leaves the middle character of an odd length alone and never runs for lengths 0
    // and 1.
    for (size_t i = 0, j = n; i + 1 < j; ++i, --j) {
        char t = text[i];
        text[i] = text[j - 1];
        text[j - 1] = t;
    }
}

void* mem_move(void* destination, const void* source, size_t count) {
    auto* d = static_cast<volatile uint8_t*>(destination);
    auto* s = static_cast<const volatile uint8_t*>(source);
    // Byte loops through volatile pointers: the compiler must not turn them
    // back into a call to memmove, which is built on this routine's cousins.
    if (d < s) {
        for (size_t i = 0; i < count; ++i) d[i] = s[i];
    } else if (d > s) {
        for (size_t i = count; i > 0; --i) d[i - 1] = s[i - 1];
    }
    return destination;
}

void* mem_copy(void* destination, const void* source, size_t count) {
    auto* d = static_cast<volatile uint8_t*>(destination);
    auto* s = static_cast<const volatile uint8_t*>(source);
    for (size_t i = 0; i < count; ++i) d[i] = s[i];
    return destination;
}

void* mem_set(void* destination, int value, size_t count) {
    auto* d = static_cast<volatile uint8_t*>(destination);
    for (size_t i = 0; i < count; ++i) d[i] = static_cast<uint8_t>(value);
    return destination;
}

int mem_compare(const void* a, const void* b, size_t count) {
    auto* p = static_cast<const uint8_t*>(a);
    auto* q = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < count; ++i)
        if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
    return 0;
}

char* int_to_string(uint32_t value, char* buffer) {
    size_t n = 0;
    do {
        // Digits come out least significant first: 120 gives "021", which is then reversed; the
        // do-while still writes one digit for zero.
        buffer[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    buffer[n] = 0;
    string_reverse(buffer);
    return buffer;
}
