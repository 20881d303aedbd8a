// Shared by the USB controller tests: the screen as text, and the low memory
// a driver under test takes its pages from.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "hw/cpu.h"
#include "platform/hosted/sim.h"
#include "startup/memmap.h"
#include "text/screen.h"
#include "usb/usb.h"
#include "usb/usb_keyboard.h"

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

// What every controller test sets up around its model: a clock of one
// time-stamp tick per microsecond, a low arena whose pages [first, end)
// are the low page heap (and the only memory segment), the screen and the
// stack's shared state cleared.
struct usb_driver_env {
    uint8_t* arena = nullptr;
    size_t size = 0;

    bool set_up(size_t arena_size, uint32_t first, uint32_t end) {
        sim::reset();
        sim::set_pause_ticks(10);
        cpu_profile.tsc_rate_khz = 1000;
        size = arena_size;
        arena = map_low_arena(arena_size);
        if (arena == nullptr) return false;
        uint32_t page = uint32_t(uintptr_t(arena) >> 12);
        phys_segment_count = 1;
        phys_segment_list[0] = {page + first, page + end};
        page_heaps[low_heap] = {0, page + first, page + end};
        page_heaps[high_heap] = {-1, 0, 0};
        low_heap_reserved = false;
        screen_clear_all();
        usb_log_row = 0;
        usb_log_silent = false;
        usb_storage_clear();
        usb_keyboards_total = 0;
        while (usb_take_notice()) {
        }
        return true;
    }
    void tear_down() {
        if (arena) munmap(arena, size);
        arena = nullptr;
        phys_segment_count = 0;
        page_heaps[low_heap] = {-1, 0, 0};
        cpu_profile.tsc_rate_khz = 0;
        usb_storage_clear();
        sim::reset();
    }
};
