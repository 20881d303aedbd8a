// The twelve memory tests and the generators they share.
//
// Calling contract of every test routine: the first argument is the calling
// CPU's number, or a negative number for a counting call that touches no
// memory, shows nothing and meets no barrier; the result is the number of
// progress ticks made (or, when counting, the number a real call would make on
// CPU 0's chunks with the same arguments). Routines tick once per block of at
// most block_limit bytes and return at once, with the ticks made so far, when
// abort_requested() is true after a tick.
#pragma once
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Shared walking rules, generators and cache helpers.

constexpr uint32_t block_limit = 0x20000000;   // bytes per tick at most
constexpr uint32_t block_groups = block_limit / 16;

// Four-lane random stream: one step yields a 16-byte group, lane 0 at the
// lowest address.
struct lane_state {
    uint32_t lane[4];
};

// Seeding keys, in lane order.
constexpr uint32_t lane_key[4] = {0x9E3779B9, 0xBF58476D, 0x94D049BB, 0x2545F491};

constexpr uint32_t xorshift_step(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Exact inverse of xorshift_step.
constexpr uint32_t xorshift_unstep(uint32_t x) {
    x ^= x << 5;
    x ^= x << 10;
    x ^= x << 20;
    x ^= x >> 17;
    x ^= x << 13;
    x ^= x << 26;
    return x;
}

// MurmurHash3's 32-bit finalizer.
constexpr uint32_t fmix32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return x;
}

constexpr uint32_t rotate_left(uint32_t x, int n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
constexpr uint32_t rotate_right(uint32_t x, int n) { return (x >> (n & 31)) | (x << ((32 - n) & 31)); }

void lane_seed(lane_state& state, uint32_t seed, bool equal);
// `cpu` is the calling CPU's number: the vector paths generate the stream in
// blocks of lane_block_groups groups into that CPU's own buffers (the
// remainder of a run, and a run on a number out of range, one group at a
// time). address is 16-byte aligned; returns the address after the last group.
constexpr uint32_t lane_block_groups = 96;
uintptr_t lane_fill(int cpu, lane_state& state, uintptr_t address, uint32_t groups, bool frozen);
// Checks groups upward against the stream, stores the complement, and leaves
// the state one step past the last group. Returns the address after the last group.
uintptr_t lane_check_up(int cpu, lane_state& state, uintptr_t address, uint32_t groups, bool frozen,
                        uint8_t admit);
// Walks the same groups downward, stepping the stream back: expects the
// complement, restores the stream's values. Returns address (the lowest group).
uintptr_t lane_check_down(int cpu, lane_state& state, uintptr_t address, uint32_t groups, bool frozen,
                          uint8_t admit);
// Bus stress's alternating bursts: at most `pairs` pairs of bursts while
// groups are left, each a lane_fill of min(d, wleft) groups of wr at wp and
// then a lane_check_up of min(d, cleft) groups of ck at cp (admit 0). Moves the
// states, addresses and counts on; returns the pairs done.
uint32_t lane_bursts(int cpu, lane_state& wr, uintptr_t& wp, uint32_t& wleft, lane_state& ck, uintptr_t& cp,
                     uint32_t& cleft, uint32_t d, uint32_t pairs);
// The end of the CPUs' block rooms in the running copy of the program, for
// `cpus` CPUs: they lie after the stacks of the CPUs found, in the stack
// area's unused part, and the program's size counts them. 0 when they do not
// fit there (the vector paths then generate one group at a time) and on the
// host (the rooms are the process's own data there).
uintptr_t lane_rooms_end(int cpus);

// Which code runs the vector paths: the plain 32-bit loops, SSE2 (the four
// lanes side by side in one register), or AVX2 (eight chains of the stream
// per block, 32-byte words of the hashed and rotating patterns). Every path
// writes the same values to the same addresses in the same order and reports
// the same errors. Chosen once at start-up from CPUID; plain until then.
// `multiply_sse41` adds the SSE4.1 32-bit multiply to the SSE2 path (the
// hashed bit-fade pattern) on processors that have it but not AVX2.
constexpr uint8_t lane_path_plain = 0;
constexpr uint8_t lane_path_sse2 = 1;
constexpr uint8_t lane_path_avx2 = 2;
extern uint8_t lane_path;
extern uint8_t multiply_sse41;
// CPUID leaf 1 EDX and ECX and leaf 7 EBX.
void lane_choose_path(uint32_t cpuid1_edx, uint32_t cpuid1_ecx = 0, uint32_t cpuid7_ebx = 0);
const char* lane_path_name();   // "AVX2", "SSE2" or "32-bit"

// Low 32 bits of the time-stamp counter when the processor has one, else
// pass_counter + 1.
uint32_t run_seed();

// Row 5 from column 39, lead_cpu only: "0x%08x", "0x%08x - %i", or a text.
void show_pattern(int cpu, uint32_t pattern);
void show_pattern(int cpu, uint32_t pattern, int offset);
void show_pattern(int cpu, const char* text);

// True when the processor reports CLFLUSH and SSE2; set by the rowhammer test.
extern uint8_t clflush_usable;

// Counter ticks of one uncached read of address (0 without clflush_usable).
uint64_t timed_access(uintptr_t address);
// rounds x (read each address, flush its line); WBINVD per round without CLFLUSH.
void hammer_loop(const uintptr_t* addresses, uint32_t n, uint64_t rounds);

// ---------------------------------------------------------------------------
// Address tests (tests 0, 1, 2). Single CPU, whole segments.

uint32_t address_walking_ones_test(int cpu);
uint32_t own_address_write(int cpu, uint32_t offset);
uint32_t own_address_check(int cpu, uint32_t offset);
// Offset of test 2 for the current window: the gigabyte number in which the
// window starts, raised to at least 2, minus 2.
uint32_t window_value_offset();
// Test 1's step: write, then check unless aborted.
uint32_t own_address_in_window_test(int cpu);
// Test 2's step for a stage: 0 writes, 1 checks, others do nothing.
uint32_t own_address_plus_window_test(int cpu, int stage);

// ---------------------------------------------------------------------------
// Moving inversions (tests 4, 5, 6, 9).

uint32_t moving_inversions_pattern(int cpu, int iterations, uint32_t p1, uint32_t p2);
uint32_t moving_inversions_random_sequence(int cpu, uint8_t equal);
uint32_t moving_inversions_32bit(int cpu, int iterations, int offset, int direction);

// ---------------------------------------------------------------------------
// Modulo 20, block move, bit fade (tests 7, 8, 10).

uint32_t modulo_20_pass(int cpu, int repeats, uint32_t p1, uint32_t p2, int modulus, int offset);
uint32_t block_move_test(int cpu, int iterations);
// Stage number of the last bit-fade call (-1 before the first).
extern int32_t last_fade_stage;
uint32_t bit_fade_stage(int cpu, int stage, int seconds);

// ---------------------------------------------------------------------------
// Bus stress (test 3).

uint32_t bus_stress_iteration(int cpu, int b);
uint32_t bus_stress_phase(int cpu, int b, int phase, uint32_t d, uint32_t e);

// ---------------------------------------------------------------------------
// Rowhammer (test 11). Single CPU; one tick per slice, 64 slices.

uint32_t rowhammer_test(int cpu, int seconds);
