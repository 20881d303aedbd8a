// A small simulated memory with one injected fault, behind the test-memory
// access layer of the coverage build.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fault {

enum class kind {
    none,
    stuck_at_0,
    stuck_at_1,
    transition_up,       // the cell cannot rise from 0 to 1
    transition_down,     // the cell cannot fall from 1 to 0
    coupling_inversion,  // an aggressor transition inverts the victim
    coupling_idempotent, // an aggressor transition forces the victim to a value
    decoder_shared,      // address A reaches B's word (A's own word is unreachable)
    decoder_double,      // a write to A also lands in B's word
    retention,           // the cell decays when unwritten for longer than a set time
};

struct fault_spec {
    kind k = kind::none;
    uint32_t word = 0, bit = 0;        // victim (or address A for the decoder faults)
    uint32_t other = 0, other_bit = 0; // aggressor (or address B)
    bool rising = true;                // coupling trigger: aggressor rises (else falls)
    uint32_t value = 0;                // idempotent / retention: the forced or decayed value
};

// Memory of `words` 32-bit words at program address `base`.
void setup(uintptr_t base, uint32_t words, const fault_spec& f, uint32_t noise_seed);
uintptr_t base();
uint32_t words();

// Virtual time in nanoseconds: each access costs one, delays add theirs.
void advance_ns(uint64_t ns);
uint64_t now_ns();
// How long a retention cell holds an unwritten value.
constexpr uint64_t retention_ns = 10'000'000'000ull;   // 10 s

}  // namespace fault
