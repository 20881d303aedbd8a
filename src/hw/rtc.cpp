// The CMOS real-time clock.
#include "hw/rtc.h"

#include "platform/platform.h"

namespace {

constexpr uint16_t cmos_index = 0x70;
constexpr uint16_t cmos_data = 0x71;

// Bit 7 of the index port masks NMI; it stays clear, since halted CPUs are
// woken by NMI.
uint8_t cmos_read(uint8_t reg) {
    platform::outb(cmos_index, reg & 0x7F);
    return platform::inb(cmos_data);
}

int32_t from_bcd(uint8_t v) { return (v >> 4) * 10 + (v & 0x0F); }

}  // namespace

bool rtc_read(rtc_time* time) {
    // Wait out an update in progress (register A bit 7), but never forever.
    for (int i = 0; i < 20000; i++)
        if ((cmos_read(0x0A) & 0x80) == 0) break;

    uint8_t status_b = cmos_read(0x0B);
    uint8_t raw[7] = {cmos_read(0x00), cmos_read(0x02), cmos_read(0x04), cmos_read(0x07),
                      cmos_read(0x08), cmos_read(0x09), cmos_read(0x32)};
    bool pm = (raw[2] & 0x80) != 0;
    raw[2] &= 0x7F;
    int32_t v[7];
    bool binary = (status_b & 0x04) != 0;
    for (int i = 0; i < 7; i++) v[i] = binary ? raw[i] : from_bcd(raw[i]);
    int32_t second = v[0], minute = v[1], hour = v[2], day = v[3], month = v[4], year = v[5], century = v[6];
    if ((status_b & 0x02) == 0) hour = hour % 12 + (pm ? 12 : 0);
    year = century != 0 ? century * 100 + year : 2000 + year;

    bool valid = day >= 1 && day <= 31 && month >= 1 && month <= 12 && hour >= 0 && hour <= 23 && minute >= 0 &&
                 minute <= 59 && second >= 0 && second <= 59 && year >= 1980 && year <= 2107;
    if (!valid) {
        *time = {2026, 12, 3, 12, 42, 27};
        return false;
    }
    *time = {year, month, day, hour, minute, second};
    return true;
}
