// CPU numbers, stack canaries and the shared big stack.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "startup/image.h"
#include "coord_machine.h"

namespace {

struct numbers {
    std::atomic<int> seen[8];
};

void number_cpu(int cpu, void* ctx) {
    static_cast<numbers*>(ctx)->seen[cpu] = my_cpu_number();
}

TEST(CpuNumber, IndexOfTheOwnApicIdInTheTable) {
    coord_machine m(6, 0x20);   // APIC IDs 0x20, 0x22, ... not equal to the numbers
    numbers s;
    for (auto& v : s.seen) v = -7;
    m.run(6, number_cpu, &s);
    for (int c = 0; c < 6; ++c) EXPECT_EQ(s.seen[c].load(), c);
    // A CPU whose ID is not in the table counts as CPU 0.
    sim::start_cpu(5, 0x99, number_cpu, &s);
    sim::join_cpus();
    EXPECT_EQ(s.seen[5].load(), 0);
    // With one CPU found the answer is 0 without asking the APIC.
    cpus_found = 1;
    sim::start_cpu(3, apic_ids[3], number_cpu, &s);
    sim::join_cpus();
    EXPECT_EQ(s.seen[3].load(), 0);
}

TEST(Canaries, DamagedArmedStackIsReported) {
    coord_machine m(4);
    EXPECT_EQ(check_canaries(), -1);
    for (int c = 0; c < 4; ++c) arm_canary(c);
    arm_canary(-1);    // a counting run arms nothing
    arm_canary(256);
    EXPECT_EQ(check_canaries(), -1);
    // The canary is the text "Zarn" just above the guard word at the lowest
    // address of each stack area.
    EXPECT_EQ(std::memcmp(cpu_stack_bottom(2) + stack_guard_bytes, "Zarn", 4), 0);
    EXPECT_EQ(cpu_stack_bottom(1), reinterpret_cast<uint8_t*>(program_stacks()) + 0x4000);
    EXPECT_EQ(cpu_stack_bottom(2) - cpu_stack_bottom(1), 0x800);
    // Stacks and the barrier flag areas above them do not overlap.
    EXPECT_EQ(barrier_flags(0) + 16, cpu_stack_bottom(1));
    EXPECT_EQ(barrier_flags(1) + 16, cpu_stack_bottom(2));

    cpu_stack_bottom(3)[5] ^= 0x10;
    cpu_stack_bottom(2)[4] = 0;
    EXPECT_EQ(check_canaries(), 2);   // the first damaged one
    // Re-arming (the next window) checks first: the overflow is kept.
    arm_canary(2);
    EXPECT_EQ(check_canaries(), 3);
    disarm_all_canaries();
    EXPECT_EQ(check_canaries(), 2);
}

TEST(Canaries, CpusBeyondThoseFoundAreNotChecked) {
    coord_machine m(4);
    arm_canary(3);
    cpu_stack_bottom(3)[4] ^= 1;
    cpus_found = 3;
    EXPECT_EQ(check_canaries(), -1);
    disarm_all_canaries();
    EXPECT_EQ(check_canaries(), -1);
}

// The guard words and the fill of the other CPUs' stacks: the deepest use
// is measured from the fill, kept across copies, and a damaged guard is an
// overflow even with no canary armed.
TEST(Canaries, GuardWordsAndHighWaterMarks) {
    coord_machine m(3);
    prepare_ap_stacks(program_stacks());
    EXPECT_EQ(check_canaries(), -1);
    fold_stack_high_water();
    EXPECT_EQ(ap_stack_high_water[1], 0u);
    // CPU 1 used 300 bytes below its flag area, CPU 2 all of its stack.
    uint8_t* top1 = barrier_flags(1);
    std::memset(top1 - 300, 0xA5, 300);
    std::memset(cpu_stack_bottom(2) + 8, 0, ap_stack_usable);
    fold_stack_high_water();
    EXPECT_EQ(ap_stack_high_water[1], 300u);
    EXPECT_EQ(ap_stack_high_water[2], ap_stack_usable);
    // A new copy's stacks are filled again; the marks stay.
    prepare_ap_stacks(program_stacks());
    std::memset(top1 - 100, 0xA5, 100);
    fold_stack_high_water();
    EXPECT_EQ(ap_stack_high_water[1], 300u);
    EXPECT_EQ(check_canaries(), -1);
    // One word further than the canary: the guard, the flags of CPU 1 next.
    cpu_stack_bottom(2)[0] ^= 0x40;
    EXPECT_EQ(check_canaries(), 2);
    fold_stack_high_water();
    cpu_stack_bottom(2)[0] ^= 0x40;
    EXPECT_EQ(check_canaries(), 2);   // found once, kept
}

// A move between two windows of one test: the canaries armed in the copy
// left behind are armed in the new one too, so the next window's arming
// finds them whole; one damaged before the move is still reported.
TEST(Canaries, ArmedCanariesTravelWithAMove) {
    coord_machine m(3);
    prepare_ap_stacks(program_stacks());
    for (int c = 0; c < 3; ++c) arm_canary(c);
    for (int c = 0; c < 3; ++c) std::memset(cpu_stack_bottom(c) + stack_guard_bytes, 0, 4);   // the new copy's stale words
    prepare_ap_stacks(program_stacks());
    for (int c = 0; c < 3; ++c) arm_canary(c);
    EXPECT_EQ(check_canaries(), -1);

    cpu_stack_bottom(1)[stack_guard_bytes] ^= 1;
    note_damaged_canaries();
    prepare_ap_stacks(program_stacks());
    arm_canary(1);
    EXPECT_EQ(check_canaries(), 1);
}

// Where did the routine run: records the address of one of its locals.
std::atomic<uintptr_t> local_of[4];
std::atomic<bool> first_inside{false};
std::atomic<bool> second_done{false};

void note_stack_and_hold() {
    volatile int here = 0;
    int cpu = my_cpu_number();
    local_of[cpu] = reinterpret_cast<uintptr_t>(&here);
    if (cpu == 1) {
        first_inside = true;
        while (!second_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool on_big_stack(uintptr_t a) {
    auto lo = reinterpret_cast<uintptr_t>(big_stack_bottom());
    return a >= lo && a < lo + big_stack_size;
}

void big_stack_cpu(int cpu, void*) {
    if (cpu == 2) {
        while (!first_inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        run_on_big_stack(note_stack_and_hold);
        second_done = true;
        return;
    }
    run_on_big_stack(note_stack_and_hold);
}

TEST(BigStack, SecondCpuFindingItBusyRunsOnItsOwnStack) {
    coord_machine m(3);
    m.run(3, big_stack_cpu, nullptr);
    EXPECT_FALSE(on_big_stack(local_of[0]));   // CPU 0 has a large stack of its own
    EXPECT_TRUE(on_big_stack(local_of[1]));
    EXPECT_FALSE(on_big_stack(local_of[2]));
    EXPECT_EQ(big_stack_busy, 0);
    EXPECT_EQ(big_stack_overflow_cpu, -1);
    EXPECT_EQ(check_canaries(), -1);
}

void smash_big_stack_bottom() {
    // What a too-deep routine would do to the lowest word of the stack.
    __atomic_store_n(reinterpret_cast<uint32_t*>(big_stack_bottom()), 0u, __ATOMIC_RELAXED);
}

void overflow_cpu(int cpu, void*) {
    if (cpu == 2) run_on_big_stack(smash_big_stack_bottom);
}

TEST(BigStack, OverflowIsRememberedAndReportedByTheCanaryCheck) {
    coord_machine m(3);
    m.run(3, overflow_cpu, nullptr);
    EXPECT_EQ(big_stack_overflow_cpu, 2);
    EXPECT_EQ(check_canaries(), 2);
    EXPECT_EQ(big_stack_busy, 0);
}

uint32_t answer() {
    volatile uint8_t deep[512];
    deep[0] = 42;
    return deep[0] + 1;
}

TEST(BigStack, CallOnStackRunsThereAndReturnsTheResult) {
    alignas(16) static uint8_t stack[4096];
    EXPECT_EQ(call_on_stack(answer, reinterpret_cast<uintptr_t>(stack + sizeof stack)), 43u);
}

}  // namespace
