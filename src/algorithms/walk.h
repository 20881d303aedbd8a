// How every test walks memory: chunks of the window, blocks of at most
// block_limit bytes, one tick per block, the abort check after each tick.
#pragma once
#include <cstdint>

#include "algorithms/env.h"

namespace alg {

// Every tick of every test goes through here.
void tick(int cpu);

#ifdef DRVK_HOSTED
// Host tests watch what the tests do: every tick and every report.
extern uint32_t hosted_ticks;
using error_observer_fn = void (*)(int kind, uintptr_t address, uint32_t expected,
                                   uint32_t actual, int admit);
extern error_observer_fn error_observer;
#endif

// Counts ticks; in a real call also ticks the display and asks for abort.
struct ticker {
    int cpu;
    uint32_t ticks = 0;

    explicit ticker(int c) : cpu(c) {}
    bool counting() const { return cpu < 0; }

    // After a block of work: returns true when the routine must stop.
    bool block() {
        ticks++;
        if (cpu < 0) return false;
        tick(cpu);
        return abort_requested();
    }
    // Ticks that only real calls make (empty chunks, short chunks). They keep
    // the CPUs in step at the tick's barrier but are not part of the result,
    // so a real call returns what a counting call counts.
    bool real_only() {
        if (cpu < 0) return false;
        tick(cpu);
        return abort_requested();
    }
};

// First and last word of the calling CPU's part of segment i; false when empty.
inline bool chunk_of(int cpu, uint32_t i, uint32_t alignment, uintptr_t& first, uintptr_t& last) {
    window_chunk(cpu, i, alignment, &first, &last);
    return last >= first;
}

constexpr uintptr_t block_span = block_limit - 4;   // last word offset of a full block

// Number of words in first..last (last >= first).
inline uintptr_t words_between(uintptr_t first, uintptr_t last) { return (last - first) / 4 + 1; }

// Calls fn(start, last) for each block of first..last upward, ticking after
// each (fn is skipped in counting calls). An empty range ticks once in a real
// call. Returns true when aborted.
template <class Fn>
bool walk_up(ticker& t, uintptr_t first, uintptr_t last, Fn&& fn) {
    if (last < first) return t.real_only();
    uintptr_t s = first;
    for (;;) {
        uintptr_t e = (last - s > block_span) ? s + block_span : last;
        if (!t.counting()) fn(s, e);
        if (t.block()) return true;
        if (e == last) return false;
        s += block_limit;
    }
}

// The same walk downward: the first block ends at last, each next block ends
// block_limit below the previous one's end.
template <class Fn>
bool walk_down(ticker& t, uintptr_t first, uintptr_t last, Fn&& fn) {
    if (last < first) return t.real_only();
    uintptr_t e = last;
    for (;;) {
        uintptr_t s = (e - first > block_span) ? e - block_span : first;
        if (!t.counting()) fn(s, e);
        if (t.block()) return true;
        if (s == first) return false;
        e -= block_limit;
    }
}

// Number of blocks a walk over first..last makes (0 when empty).
inline uint32_t blocks_of(uintptr_t first, uintptr_t last) {
    return last < first ? 0 : static_cast<uint32_t>((last - first) / block_limit) + 1;
}

// Error entry points, kept out of line so the loops stay tight.
[[gnu::noinline, gnu::cold]] void data_error(uintptr_t address, uint32_t expected, uint32_t actual,
                                             int admit);
[[gnu::noinline, gnu::cold]] void address_error(uintptr_t address, uint32_t expected,
                                                uint32_t actual);

}  // namespace alg
