// Floating-point helpers shared by the SPD and memory-controller decoders,
// which turn times read from hardware into whole clocks.
#pragma once
#include <cstdint>

// Rounds to single precision even where the FPU computes wider (x87).
inline float single(float x) {
    volatile float v = x;
    return v;
}

// Truncates a non-negative value into 16 bits; NaN, negatives and overflow
// give 0 or 65535 instead of an undefined conversion.
inline uint16_t trunc16(double x) {
    if (!(x > 0)) return 0;
    if (x >= 65535.0) return 65535;
    return uint16_t(int32_t(x));
}
