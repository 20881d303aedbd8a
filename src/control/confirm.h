// Confirmation: failing pages tested again, alone, on the CPU that found
// them, after the pass that found them (or from the menu). Each round writes
// and checks the page with the pattern that failed, its complement, all
// zeros, all ones and a walking bit; a round that sees any mismatch counts as
// reproduced. Pages whose failures looked like lost charge also get one
// retention round: write, wait two seconds, check. The re-test records only
// its own results (errors/diagnosis.h): nothing goes into the test
// statistics.
#pragma once
#include <cstdint>

#include "errors/diagnosis.h"

constexpr uint32_t confirm_page_words = 1024;
constexpr uint32_t confirm_retention_seconds = 2;

// One page seen through `Mem`: load(i), store(i, v) for word i of the page,
// settle() between the writes and the checks.
//
// Writes the whole page with `value_of(i)`, then checks it. Returns whether
// anything differed; sets *same_bit when the word `word` showed a bit of
// `bits` wrong.
template <class Mem, class Value>
bool confirm_write_check(Mem& m, Value value_of, uint32_t word, uint32_t bits, bool* same_bit) {
    for (uint32_t i = 0; i < confirm_page_words; i++) m.store(i, value_of(i));
    m.settle();
    bool failed = false;
    for (uint32_t i = 0; i < confirm_page_words; i++) {
        uint32_t got = m.load(i);
        uint32_t want = value_of(i);
        if (got == want) continue;
        failed = true;
        if (i == word && ((got ^ want) & bits) != 0) *same_bit = true;
    }
    return failed;
}

// One round of the five patterns.
template <class Mem>
bool confirm_round(Mem& m, uint32_t pattern, uint32_t round, uint32_t word, uint32_t bits, bool* same_bit) {
    bool failed = false;
    const uint32_t fixed[4] = {pattern, ~pattern, 0, 0xFFFFFFFFu};
    for (uint32_t v : fixed) failed |= confirm_write_check(m, [v](uint32_t) { return v; }, word, bits, same_bit);
    failed |= confirm_write_check(m, [round](uint32_t i) { return 1u << ((i + round) & 31); }, word, bits, same_bit);
    return failed;
}

// The retention round in two halves, so that one wait serves every page of
// a CPU: the page gets the value the failing bits held when written.
template <class Mem>
void confirm_retention_write(Mem& m, uint32_t pattern) {
    for (uint32_t i = 0; i < confirm_page_words; i++) m.store(i, pattern);
}
template <class Mem>
bool confirm_retention_check(Mem& m, uint32_t pattern, uint32_t word, uint32_t bits, bool* same_bit) {
    bool failed = false;
    for (uint32_t i = 0; i < confirm_page_words; i++) {
        uint32_t got = m.load(i);
        if (got == pattern) continue;
        failed = true;
        if (i == word && ((got ^ pattern) & bits) != 0) *same_bit = true;
    }
    return failed;
}

// The rounds of one page; fills rounds, reproduced and same_bit of `p`
// (the retention round, when the page has one, is left to the caller).
template <class Mem>
void confirm_page_rounds(Mem& m, confirm_page_record& p) {
    bool same = false;
    uint32_t word = (p.offset & 0xFFF) / 4;
    int reproduced = 0;
    for (int r = 0; r < confirm_rounds; r++)
        if (confirm_round(m, p.pattern, uint32_t(r), word, p.xor_bits, &same)) reproduced++;
    p.rounds = confirm_rounds;
    p.reproduced = uint16_t(reproduced);
    p.same_bit = same;
}

// ---- The run, from the control loop ----

// CPU 0 at the end of a pass: whether a confirmation step is due (enabled,
// pages waiting, pages the program sat on that it has left since); then picks at most confirm_pages_per_pass of them, the
// first found, and gives each to the CPU that found it.
bool confirm_due();
void confirm_select();
// CPU 0 while every CPU runs from the program's other copy: picks the pages
// that could not be re-tested because the program sat on them and that it
// has left now, as confirm_select does; returns whether there are any. The
// step then runs as at the end of a pass (confirm_run, confirm_finish), and
// its results go into the diagnosis of the next pass end.
bool confirm_select_moved_away();
// Every CPU, between the control loop's barriers: re-tests the selected
// pages that are its own, block by block. `wait_all` is the loop's barrier
// and is called the same number of times on every CPU.
void confirm_run(int cpu, void (*wait_all)());
// CPU 0 afterwards: the "confirm" lines and a fresh diagnosis.
void confirm_finish();

// The menu's "confirm now": the pending pages on the calling CPU alone
// (the others wait in the tick); returns the number re-tested, and the
// number that lie under the program (not re-tested) in *under_program.
int confirm_now(int* under_program = nullptr);
