// Where the program runs from, and moving it there.
//
// The program keeps two load addresses: low_load_addr (below 4 MB), from
// which everything above 4 MB is tested, and high_load_addr (at or above
// 4 MB), from which the first 4 MB are tested. The decisions are portable;
// the copy and the jump into the copy exist only in the boot image. On the
// host the running base is tracked per CPU and a move re-enters main_loop.
#pragma once
#include <cstdint>

// Bytes the program needs: the image up to its stacks, CPU 0's 16 KB stack,
// 2 KB for every further CPU found, and the tests' block rooms that follow
// those stacks (lane_rooms_end).
uint32_t program_image_size(int cpus);

// Byte address at which the copy the CPU runs in starts.
uint32_t running_program_base(int cpu);

// Load addresses stay below this line (the place above 4 MB is searched up
// to it, and so is a place for the first move).
constexpr uint32_t highest_load_end = 0x80000000u;

// The first move's target: low_load_addr, unless that place overlaps the
// running image [base, base + size), then high_load_addr; when both overlap
// it, the first usable place in the memory map below highest_load_end that
// does not. 0 when there is none: the copy must never overlap the image and
// stacks it runs from.
uint32_t first_move_target(uint32_t base, uint32_t size, uint32_t low, uint32_t high);

// CPU 0 alone, before the other CPUs start: copies the image to `target`
// with cleared barrier flags and enters main_loop in the copy.
[[noreturn]] void move_before_starting_cpus(uint32_t target);

#ifdef DRVK_HOSTED
// The simulated image: where it starts for every CPU, and its length up to
// the stacks. Set by a whole-program run before main_loop starts.
void hosted_image_setup(uint32_t base, uint32_t length_to_stacks);
// Moves made so far (a host test reads them).
struct hosted_move {
    uint32_t target;
    int cpu;
    bool before_start;
};
constexpr int hosted_move_log_size = 64;
extern hosted_move hosted_moves[hosted_move_log_size];
extern int hosted_move_count;
#endif
