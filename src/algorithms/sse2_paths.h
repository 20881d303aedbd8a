// SSE2 forms of the tests' inner loops, for processors that have it (chosen
// at start-up with the lane path, see lane_choose_path). Each works on whole
// 16-byte groups at 16-byte aligned addresses, visits them in the order the
// plain loop visits their words (upward, or downward from the highest), makes
// one 16-byte load and/or one 16-byte store per group, and reports a group
// that differs word by word in the plain loop's order with the values the one
// load returned, so memory and reports are the plain loop's. The callers
// handle the loose words before the first and after the last group.
#pragma once
#include <cstddef>
#include <cstdint>

namespace alg {

// True when the SSE2 paths may run on this processor now (the lane path is
// SSE2, and the SSE state is enabled on the calling processor).
bool sse2_usable();
// True when the AVX2 paths may run (the path is AVX2; CR4.OSXSAVE and XCR0
// are set on the calling processor). An AVX2 processor runs the SSE2 paths
// too wherever there is no AVX2 one.
bool avx2_usable();
// True on the SSE2 path of a processor with SSE4.1 (its 32-bit multiply).
bool sse41_usable();

// Loose words of a range of n words: those from first up to the first 16-byte
// boundary, and those from the last 16-byte boundary up to last (inclusive).
inline uintptr_t words_below_groups(uintptr_t first, uintptr_t n) {
    uintptr_t k = ((16 - (first & 15)) & 15) / 4;
    return k < n ? k : n;
}
inline uintptr_t words_above_groups(uintptr_t last, uintptr_t n) {
    uintptr_t k = ((last + 4) & 15) / 4;
    return k < n ? k : n;
}

#ifndef DRVK_FAULT_MODEL
// groups x (store v, v, v, v).
void sse2_fill(uintptr_t address, size_t groups, uint32_t v);
// Upward: each word expected `expect` (reported with admit 1), then `write`.
void sse2_check_up(uintptr_t address, size_t groups, uint32_t expect, uint32_t write);
// The same downward, from the highest group (words within a group high to low).
void sse2_check_down(uintptr_t address, size_t groups, uint32_t expect, uint32_t write);
// Upward: each word expected `expect`, nothing written (reported with admit).
void sse2_check(uintptr_t address, size_t groups, uint32_t expect, uint8_t admit);
// Rotating pattern upward: word i holds rotate_left(p, i); returns the
// pattern of the word after the last group. Non-temporal stores (a fill
// reads nothing), fenced before the return.
uint32_t sse2_rotate_fill(uintptr_t address, size_t groups, uint32_t p);
// Block-move pattern over 64-byte aligned blocks of 64 bytes: with a = h and
// b = ~h, words a a a a b b a a a a b b a a b b, h rotated left by one for
// each next block; returns the h of the block after the last. Non-temporal
// stores, fenced before the return.
uint32_t sse2_move_fill(uintptr_t address, size_t blocks, uint32_t h);
// Upward: expects rotate_left(p, i), writes its complement; returns as above.
uint32_t sse2_rotate_check_up(uintptr_t address, size_t groups, uint32_t p);
// Downward from the highest group: before each word p = rotate_right(p, 1),
// expects p, writes its complement; returns p after the lowest word.
uint32_t sse2_rotate_check_down(uintptr_t address, size_t groups, uint32_t p);
// Block-move pairs: words 2i and 2i + 1 of each group must be equal; a pair
// that differs is reported (first word's address, first, second, admit 0).
void sse2_pair_check(uintptr_t address, size_t groups);
// Own address: word i holds base + 4 i; the check reports with admit 1.
void sse2_own_fill(uintptr_t address, size_t groups, uint32_t base);
void sse2_own_check(uintptr_t address, size_t groups, uint32_t base);

// Modulo-20 background over n words upward from address (a word address):
// the first word has index k (0 .. mod - 1), each next word the index after
// it, wrapping at mod; every word whose index is not `mark` gets v. Runs of 8
// words or more between two marks take their whole 16-byte groups in one
// store each, the rest word by word, all in ascending order. The whole span
// goes in one call (a call per run cost as much as its stores).
void sse2_modulo_background(uintptr_t address, uintptr_t n, uint32_t k, uint32_t mark, uint32_t mod, uint32_t v);

// AVX2 (avx2_usable) and SSE4.1 (sse41_usable) forms, same rules.
// Hashed bit-fade pattern: the word at address a holds
// fmix32((a + offset) ^ h) ^ inv; the check reports with admit 1.
void avx2_fade_fill(uintptr_t address, size_t groups, uint32_t offset, uint32_t h, uint32_t inv);
void avx2_fade_check(uintptr_t address, size_t groups, uint32_t offset, uint32_t h, uint32_t inv);
void sse41_fade_fill(uintptr_t address, size_t groups, uint32_t offset, uint32_t h, uint32_t inv);
void sse41_fade_check(uintptr_t address, size_t groups, uint32_t offset, uint32_t h, uint32_t inv);
// The rotating fill and the block-move fill, as the SSE2 ones.
uint32_t avx2_rotate_fill(uintptr_t address, size_t groups, uint32_t p);
uint32_t avx2_move_fill(uintptr_t address, size_t blocks, uint32_t h);
// The rotating pattern's two walks, as sse2_rotate_check_up / _down.
uint32_t avx2_rotate_check_up(uintptr_t address, size_t groups, uint32_t p);
uint32_t avx2_rotate_check_down(uintptr_t address, size_t groups, uint32_t p);
#endif

}  // namespace alg
