// 64-bit division for the 32-bit image. The compiler turns 64-bit / and %
// into calls to __udivdi3, __umoddi3, __divdi3, __moddi3 and friends; the
// image links no libgcc, so arith64.cpp defines them (on i386 only) on top of
// these routines. Code may also call these directly.
#pragma once
#include <cstdint>

struct udivmod64_result {
    uint64_t quotient;
    uint64_t remainder;
};

// Division by 0 gives quotient 0 and remainder = dividend, never a trap: a
// fault in the display path must not stop a memory test, and a zero
// quotient cannot become an endless wait or a huge count (a rate over no
// time reads as none). startup_div64 (startup/div64.h) answers the same.
udivmod64_result udivmod64(uint64_t dividend, uint64_t divisor);
// Signed: quotient truncates toward zero, remainder takes the dividend's sign.
int64_t sdiv64(int64_t dividend, int64_t divisor);
int64_t smod64(int64_t dividend, int64_t divisor);
