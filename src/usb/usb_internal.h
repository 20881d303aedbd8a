// Helpers shared by the USB stack's own files (not part of its interface).
#pragma once
#include <cstdint>

#include "usb/usb.h"

// A wait with a budget in microseconds, polled every 8 microseconds. Time is
// read from the time-stamp counter when its rate is known, so slow register
// reads do not stretch the budget; without a measured clock the polls are
// counted instead.
struct usb_wait {
    uint64_t start;
    uint64_t ticks;       // 0: count polls
    uint32_t polls_left;
};
usb_wait usb_wait_start(uint32_t budget_us);
// Waits 8 microseconds; false once the budget is spent.
bool usb_wait_more(usb_wait& w);
// True once the budget is spent, without waiting. Without a measured clock
// each look counts as `step_us` of the budget.
bool usb_wait_over(usb_wait& w, uint32_t step_us);

// How long a new connection is left to settle before its port is reset
// (USB 2.0 asks for at least 100 ms of debounce).
constexpr uint32_t usb_settle_us = 100000;

// Page-heap memory for a driver: physical address and where the program
// reaches it, cleared. False when the heap has no room or it cannot be mapped.
// In the low heap's reserve the pages are `owner`'s (see heap_take).
struct usb_memory {
    uint64_t phys;
    uintptr_t virt;
};
bool usb_take_memory(int heap, uint32_t size, uint32_t alignment, usb_memory* out, uint8_t owner = 0);

// Control requests built by the enumeration.
bool usb_control(usb_hc* hc, const usb_dev& dev, uint8_t type, uint8_t request, uint16_t value,
                 uint16_t index);
bool usb_control_in(usb_hc* hc, const usb_dev& dev, uint8_t type, uint8_t request,
                    uint16_t value, uint16_t index, void* buffer, uint16_t length);

// The two control entries of a driver (no data; IN data) over its one
// control-transfer routine, which takes a null buffer and length 0 for the
// first kind.
using usb_control_routine = bool (*)(usb_hc*, const usb_dev*, const usb_setup*, void*, uint32_t);
template <usb_control_routine transfer>
struct usb_control_entries {
    static bool control(usb_hc* hc, const usb_dev* dev, const usb_setup* setup) {
        return transfer(hc, dev, setup, nullptr, 0);
    }
    static bool control_in(usb_hc* hc, const usb_dev* dev, const usb_setup* setup, void* buffer,
                           uint32_t length) {
        if (buffer == nullptr || setup->length == 0) return false;
        return transfer(hc, dev, setup, buffer, length);
    }
};

// Message position helpers for the count-down (same row each second).
void usb_log_same_row(const char* format, ...);
