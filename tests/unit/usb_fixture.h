// Shared by the USB controller tests: the screen as text, and the low memory
// a driver under test takes its pages from.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "text/screen.h"

// The screen model, one line of 80 characters per row.
inline std::string screen_text() {
    std::string text;
    for (int r = 0; r < screen_rows; r++) {
        for (int c = 0; c < screen_cols; c++) text += char(shadow_screen[r][c].ch);
        text += '\n';
    }
    return text;
}

// An arena the controller models reach directly: physical addresses are the
// host addresses here, so it must lie below 4 GB. nullptr when it could not
// be placed there.
inline uint8_t* map_low_arena(size_t size) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#endif
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (uint64_t(uintptr_t(p)) + size > 0x100000000ull) {
        munmap(p, size);
        return nullptr;
    }
    return static_cast<uint8_t*>(p);
}
