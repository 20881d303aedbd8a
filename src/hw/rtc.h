// The CMOS real-time clock (index port 0x70, data port 0x71).
#pragma once
#include <cstdint>

struct rtc_time {
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
};

// Fills `time` and returns true when the reading is valid. An invalid reading
// returns false and leaves a fixed fallback date (2026-12-03 12:42:27) in
// `time`, which file time stamps then carry.
bool rtc_read(rtc_time* time);
