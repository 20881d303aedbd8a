// The instrumented test-memory layer: every access of the tests lands here.
#include "tools/coverage/fault_model.h"

#include "algorithms/test_memory.h"

namespace fault {
namespace {

// The cell array starts at mem_base; written_at holds each cell's clock time of last write, and
// clock_ns advances 1 ns per access plus whatever the delays add.
uintptr_t mem_base;
std::vector<uint32_t> cells;
std::vector<uint64_t> written_at;
fault_spec spec;
uint64_t clock_ns;

inline uint32_t bitmask(uint32_t b) { return uint32_t{1} << b; }

// Word index an address decodes to (reads).
inline uint32_t decode(uintptr_t address) {
    // load32 and store32 both decode through here, so with decoder_shared the victim's address
    // reaches the other cell for writes as well as reads: word 5 with other 9 makes base + 20 act
    // on cell 9.
    uint32_t w = static_cast<uint32_t>((address - mem_base) / 4);
    if (spec.k == kind::decoder_shared && w == spec.word) return spec.other;
    return w;
}

// The value a cell takes when `v` is written over `old`.
uint32_t stored(uint32_t w, uint32_t old, uint32_t v) {
    if (w != spec.word) return v;
    uint32_t m = bitmask(spec.bit);
    switch (spec.k) {
    case kind::stuck_at_0: return v & ~m;
    case kind::stuck_at_1: return v | m;
    case kind::transition_up:
        // A 0 to 1 change on the faulty bit is dropped while the other bits take v: old bit 0 and
        // v bit 1 leave the bit at 0.
        if (!(old & m) && (v & m)) return v & ~m;
        return v;
    case kind::transition_down:
        if ((old & m) && !(v & m)) return v | m;
        return v;
    default: return v;
    }
}

void write_cell(uint32_t w, uint32_t v) {
    uint32_t old = cells[w];
    uint32_t now = stored(w, old, v);
    cells[w] = now;
    written_at[w] = clock_ns;
    // Only a write to the aggressor that moves its other_bit in the chosen direction disturbs the
    // victim, and the victim's written_at stays unchanged.
    if ((spec.k == kind::coupling_inversion || spec.k == kind::coupling_idempotent) && w == spec.other) {
        uint32_t am = bitmask(spec.other_bit);
        bool rose = !(old & am) && (now & am);
        bool fell = (old & am) && !(now & am);
        if ((spec.rising && rose) || (!spec.rising && fell)) {
            uint32_t vm = bitmask(spec.bit);
            if (spec.k == kind::coupling_inversion)
                cells[spec.word] ^= vm;
            else
                cells[spec.word] = (cells[spec.word] & ~vm) | (spec.value ? vm : 0);
        }
    }
}

uint32_t read_cell(uint32_t w) {
    // Decay happens on a read more than retention_ns after the last write, and it is stored back,
    // so later reads keep the decayed value.
    if (spec.k == kind::retention && w == spec.word && clock_ns - written_at[w] > retention_ns) {
        uint32_t m = bitmask(spec.bit);
        cells[w] = (cells[w] & ~m) | (spec.value ? m : 0);
    }
    return cells[w];
}

}  // namespace

void setup(uintptr_t b, uint32_t n, const fault_spec& f, uint32_t noise_seed) {
    mem_base = b;
    cells.assign(n, 0);
    written_at.assign(n, 0);
    spec = f;
    clock_ns = 0;
    // Or-ing in 1 keeps the xorshift state nonzero, since a zero state would stay zero and fill
    // the memory with zeros.
    uint32_t x = noise_seed | 1;
    for (auto& c : cells) {   // power-on contents: anything
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = x;
    }
    // A stuck cell shows its value from the start.
    if (f.k == kind::stuck_at_0) cells[f.word] &= ~bitmask(f.bit);
    if (f.k == kind::stuck_at_1) cells[f.word] |= bitmask(f.bit);
}

uintptr_t base() { return mem_base; }
uint32_t words() { return static_cast<uint32_t>(cells.size()); }
void advance_ns(uint64_t ns) { clock_ns += ns; }
uint64_t now_ns() { return clock_ns; }

}  // namespace fault

namespace tmem {

using namespace fault;

uint32_t load32(uintptr_t address) {
    // Each access costs 1 ns of the model clock.
    clock_ns++;
    return read_cell(decode(address));
}

void store32(uintptr_t address, uint32_t value) {
    clock_ns++;
    uint32_t w = decode(address);
    write_cell(w, value);
    // With decoder_double a store to the victim also lands in the other word, while a read of the
    // victim still sees only its own cell.
    if (spec.k == kind::decoder_double && w == spec.word) write_cell(spec.other, value);
}

void fill32(uintptr_t address, size_t n, uint32_t value) {
    for (; n; n--, address += 4) store32(address, value);
}

void move32(uintptr_t dst, uintptr_t src, size_t n) {
    for (; n; n--, dst += 4, src += 4) store32(dst, load32(src));
}

void flush_line(uintptr_t) {}

}  // namespace tmem
