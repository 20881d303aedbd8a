/*
 * Fills the caller's rtc_time with one fixed time and always returns false.
 */
#include "output/rtc.h"

bool rtc_read(rtc_time* time) {
    *time = {2026, 12, 3, 12, 42, 27};
    return false;
}
