// 64-bit division built from 32-bit operations only, so that it can stand in
// for libgcc's helpers in the image (where 64-bit / and % become calls to the
// routines at the bottom of this file).
#include "support/arith64.h"

namespace {

// 64 / 32 -> 64-bit quotient, 32-bit remainder.
inline uint64_t div64_32(uint64_t n, uint32_t d, uint32_t* rem) {
    uint32_t hi = static_cast<uint32_t>(n >> 32);
    uint32_t lo = static_cast<uint32_t>(n);
#if defined(__i386__)
    // Two hardware divides: the high word, then (remainder:low word). The
    // second cannot overflow because its remainder part is below d.
    uint32_t q_hi = hi / d;
    uint32_t r = hi % d;
    uint32_t q_lo;
    asm("divl %[d]" : "=a"(q_lo), "=d"(r) : "a"(lo), "d"(r), [d] "rm"(d));
    *rem = r;
    return (static_cast<uint64_t>(q_hi) << 32) | q_lo;
#else
    // Restoring division, one bit at a time, using 32-bit halves.
    uint32_t q_hi = hi / d;
    uint32_t r = hi % d;
    uint32_t q_lo = 0;
    for (int i = 31; i >= 0; --i) {
        uint32_t top = r >> 31;   // the bit shifted out of r
        r = (r << 1) | ((lo >> i) & 1);
        if (top || r >= d) {
            r -= d;
            q_lo |= 1u << i;
        }
    }
    *rem = r;
    return (static_cast<uint64_t>(q_hi) << 32) | q_lo;
#endif
}

}  // namespace

udivmod64_result udivmod64(uint64_t n, uint64_t d) {
    if (d == 0) return {0, n};   // see arith64.h
    if ((d >> 32) == 0) {
        uint32_t r;
        uint64_t q = div64_32(n, static_cast<uint32_t>(d), &r);
        return {q, r};
    }
    if (n < d) return {0, n};
    // The divisor has a non-zero high word, so the quotient fits in 32 bits:
    // shift-subtract over the at most 32 quotient bits.
    int shift = __builtin_clz(static_cast<uint32_t>(d >> 32)) -
                __builtin_clz(static_cast<uint32_t>(n >> 32) | 1u);
    if (shift < 0) shift = 0;
    uint64_t ds = d << shift;
    uint32_t q = 0;
    for (int i = shift; i >= 0; --i) {
        if (n >= ds) {
            n -= ds;
            q |= 1u << i;
        }
        ds >>= 1;
    }
    return {q, n};
}

int64_t sdiv64(int64_t a, int64_t b) {
    uint64_t ua = a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
    uint64_t ub = b < 0 ? 0 - static_cast<uint64_t>(b) : static_cast<uint64_t>(b);
    uint64_t q = udivmod64(ua, ub).quotient;
    return static_cast<int64_t>(((a < 0) != (b < 0)) ? 0 - q : q);
}

int64_t smod64(int64_t a, int64_t b) {
    uint64_t ua = a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
    uint64_t ub = b < 0 ? 0 - static_cast<uint64_t>(b) : static_cast<uint64_t>(b);
    uint64_t r = udivmod64(ua, ub).remainder;
    return static_cast<int64_t>(a < 0 ? 0 - r : r);
}

#if defined(__i386__)
// The compiler's helper names on i386. In the host32 build these replace
// libgcc's, so the unit tests run this code too.
extern "C" {

__attribute__((used)) uint64_t __udivdi3(uint64_t a, uint64_t b) {
    return udivmod64(a, b).quotient;
}
__attribute__((used)) uint64_t __umoddi3(uint64_t a, uint64_t b) {
    return udivmod64(a, b).remainder;
}
__attribute__((used)) uint64_t __udivmoddi4(uint64_t a, uint64_t b, uint64_t* rem) {
    udivmod64_result r = udivmod64(a, b);
    if (rem) *rem = r.remainder;
    return r.quotient;
}
__attribute__((used)) int64_t __divdi3(int64_t a, int64_t b) { return sdiv64(a, b); }
__attribute__((used)) int64_t __moddi3(int64_t a, int64_t b) { return smod64(a, b); }
__attribute__((used)) int64_t __divmoddi4(int64_t a, int64_t b, int64_t* rem) {
    int64_t q = sdiv64(a, b);
    if (rem) *rem = smod64(a, b);
    return q;
}
// Population count and parity: without POPCNT the compiler calls these for
// __builtin_popcount / std::popcount.
__attribute__((used)) int __popcountsi2(uint32_t x) {
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0Fu;
    return static_cast<int>((x * 0x01010101u) >> 24);
}
__attribute__((used)) int __popcountdi2(uint64_t x) {
    return __popcountsi2(static_cast<uint32_t>(x)) + __popcountsi2(static_cast<uint32_t>(x >> 32));
}
__attribute__((used)) int __paritysi2(uint32_t x) { return __popcountsi2(x) & 1; }
__attribute__((used)) int __paritydi2(uint64_t x) { return __popcountdi2(x) & 1; }

}  // extern "C"
#endif
