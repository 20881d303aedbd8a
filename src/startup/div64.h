// 64-by-32-bit unsigned division by shifting, for the few start-up spots
// that must not depend on any other runtime (they run before anything
// else is set up, and on any processor). Division by 0 gives 0, as
// udivmod64 (support/arith64.h) does.
#pragma once
#include <cstdint>

inline uint64_t startup_div64(uint64_t n, uint32_t d) {
    if (d == 0) return 0;
    if ((n >> 32) == 0) return uint32_t(n) / d;
    uint64_t q = 0, r = 0;
    for (int i = 63; i >= 0; --i) {
        r = (r << 1) | ((n >> i) & 1);
        if (r >= d) {
            r -= d;
            q |= uint64_t(1) << i;
        }
    }
    return q;
}
