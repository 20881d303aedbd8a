// Barriers with 2 to 8 CPU threads, spinning and halting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "algorithms/env.h"
#include "coord_machine.h"
#include "platform/hosted/sim.h"

namespace {

constexpr int rounds = 300;

struct round_trip {
    barrier* b;
    bool halt;
    int cpus;
    // Plain data: every CPU writes its own cell before the wait and reads all
    // cells after it, so a barrier that lets anyone through early is seen both
    // by the checks and by ThreadSanitizer.
    std::vector<int> cells;
    std::atomic<int> early{0};
    std::atomic<int> wrong_cpu{0};
};

void round_trip_cpu(int cpu, void* ctx) {
    auto* t = static_cast<round_trip*>(ctx);
    if (my_cpu_number() != cpu) t->wrong_cpu++;
    for (int r = 1; r <= rounds; ++r) {
        t->cells[cpu] = r;
        barrier_wait(t->b, t->halt);
        for (int c = 0; c < t->cpus; ++c)
            if (t->cells[c] < r) t->early++;
        // Nobody may overwrite a cell before everyone has read this round.
        barrier_wait(t->b, t->halt);
    }
}

TEST(Barrier, EveryCpuWaitsForAllInEveryRound) {
    for (bool halt : {false, true}) {
        for (int n : {2, 3, 5, 8}) {
            coord_machine m(n, 0x10);
            round_trip t;
            t.b = barrier_alloc(1, n);
            ASSERT_NE(t.b, nullptr);
            t.halt = halt;
            t.cpus = n;
            t.cells.assign(n, 0);
            m.run(n, round_trip_cpu, &t);
            EXPECT_EQ(t.early.load(), 0) << "halt " << halt << " cpus " << n;
            EXPECT_EQ(t.wrong_cpu.load(), 0);
            if (halt) {
                // Each meeting wakes exactly the n - 1 CPUs that wait; every
                // halt ends by a wake-up of its own.
                uint32_t wakes = 0;
                for (int c = 0; c < n; ++c) {
                    wakes += sim::wake_count(c);
                    EXPECT_LE(sim::halt_count(c), sim::wake_count(c));
                }
                EXPECT_EQ(wakes, uint32_t(2 * rounds * (n - 1)));
            } else {
                for (int c = 0; c < n; ++c) EXPECT_EQ(sim::wake_count(c), 0u);
            }
            for (int c = 0; c < n; ++c) EXPECT_EQ(barrier_flags(c)[t.b->number], 0);
        }
    }
}

struct subset {
    barrier* b;
    std::atomic<int> arrived{0};
    std::atomic<int> early{0};
};

void subset_cpu(int cpu, void* ctx) {
    auto* s = static_cast<subset*>(ctx);
    if (cpu == 3) return;   // not part of this barrier
    for (int r = 1; r <= 50; ++r) {
        s->arrived++;
        barrier_wait_halt(s->b);
        if (s->arrived.load() < 3 * r) s->early++;
        barrier_wait_halt(s->b);
    }
}

TEST(Barrier, HaltingWaitWakesOnlyTheCpusThatWait) {
    coord_machine m(4);
    subset s;
    s.b = barrier_alloc(1, 3);
    barrier_flags(3)[s.b->number] = 0;
    m.run(4, subset_cpu, &s);
    EXPECT_EQ(s.early.load(), 0);
    EXPECT_EQ(sim::wake_count(3), 0u);
    EXPECT_EQ(sim::halt_count(3), 0u);
    EXPECT_EQ(sim::wake_count(0) + sim::wake_count(1) + sim::wake_count(2), 2u * 100);
}

void stray_wake_cpu(int cpu, void* ctx) {
    auto* s = static_cast<subset*>(ctx);
    if (cpu == 1) {
        // CPU 1 arrives late; a stray wake-up sent to CPU 0 before must not
        // let it through.
        while (s->arrived.load() == 0) std::this_thread::yield();
        for (int i = 0; i < 200 && sim::halt_count(0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        wake_cpu(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s->arrived++;
        barrier_wait_halt(s->b);
        return;
    }
    s->arrived++;
    barrier_wait_halt(s->b);
    if (s->arrived.load() < 2) s->early++;
}

TEST(Barrier, StrayWakeUpDoesNotEndTheWait) {
    coord_machine m(2);
    subset s;
    s.b = barrier_alloc(1, 2);
    m.run(2, stray_wake_cpu, &s);
    EXPECT_EQ(s.early.load(), 0);
    EXPECT_GE(sim::halt_count(0), 2u);
}

TEST(Barrier, SizeOneOrNullNeverWaitsNorTouchesFlags) {
    coord_machine m(4);
    barrier* b = barrier_alloc(1, 1);
    ASSERT_NE(b, nullptr);
    for (int c = 0; c < 4; ++c) barrier_flags(c)[b->number] = 0x5A;
    barrier_wait_spin(b);
    barrier_wait_halt(b);
    barrier_wait_spin(nullptr);
    barrier_wait_halt(nullptr);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(barrier_flags(c)[b->number], 0x5A);
    EXPECT_EQ(b->remaining, 1u);
    EXPECT_EQ(sim::halt_count(0), 0u);
    // Set up again for a group: flags of every CPU found are cleared.
    barrier_setup(b, 3);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(barrier_flags(c)[b->number], 0);
    EXPECT_EQ(b->size, 3);
    EXPECT_EQ(b->remaining, 3u);
}

TEST(Barrier, PoolHandsOutFifteenNumberedBarriers) {
    {
        coord_machine m(2);
        barrier* two = barrier_alloc(2, 2);
        ASSERT_NE(two, nullptr);
        EXPECT_EQ(two[0].number, 1u);
        EXPECT_EQ(two[1].number, 2u);
        EXPECT_EQ(two[1].size, 2);
        barrier* rest = barrier_alloc(13, 1);
        ASSERT_NE(rest, nullptr);
        EXPECT_EQ(rest[12].number, 15u);
        EXPECT_EQ(barrier_alloc(1, 1), nullptr);   // no flag byte left
        // Records and lock bytes all come from the pool.
        uint8_t* l = lock_allocate();
        ASSERT_NE(l, nullptr);
        EXPECT_GE(l, m.pool);
        EXPECT_LT(l, m.pool + sizeof m.pool);
        EXPECT_GE(reinterpret_cast<uint8_t*>(two), m.pool);
    }
    // Before the pool exists nothing is handed out, and nothing then waits.
    coord_reset();
    EXPECT_EQ(barrier_alloc(1, 2), nullptr);
    EXPECT_EQ(lock_allocate(), nullptr);
    // A full pool refuses.
    alignas(4) uint8_t tiny[16];
    pool_init(reinterpret_cast<uintptr_t>(tiny), reinterpret_cast<uintptr_t>(tiny + sizeof tiny));
    EXPECT_NE(barrier_alloc(1, 2), nullptr);
    EXPECT_EQ(barrier_alloc(1, 2), nullptr);
    coord_reset();
}

// Each write-back takes a while and is counted only when it is over. A CPU
// leaving a rendezvous must find every write-back of that rendezvous done
// (the lead's for the master form, all four for the other) and none of the
// next one begun.
std::atomic<int> write_backs_done{0};

void slow_write_back() {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    write_backs_done++;
}

struct flush_run {
    std::atomic<int> done{0};
    std::atomic<int> out_of_step{0};
};

void flush_cpu(int cpu, void* ctx) {
    auto* f = static_cast<flush_run*>(ctx);
    for (int i = 0; i < 20; ++i) {
        flush_rendezvous_master(cpu);
        if (write_backs_done.load() != 5 * i + 1) f->out_of_step++;
        flush_rendezvous_all(cpu);
        if (write_backs_done.load() != 5 * i + 5) f->out_of_step++;
    }
    f->done++;
}

TEST(Barrier, FlushRendezvousLetNoCpuOutBeforeTheWriteBacksAreDone) {
    for (int ps : {0, 2}) {
        coord_machine m(4);
        power_saving = ps;
        test_barrier = barrier_alloc(1, 4);
        flush_run f;
        write_backs_done = 0;
        sim::set_wbinvd_hook(slow_write_back);
        m.run(4, flush_cpu, &f);
        sim::set_wbinvd_hook(nullptr);
        EXPECT_EQ(f.done.load(), 4);
        EXPECT_EQ(f.out_of_step.load(), 0) << "power saving " << ps;
        EXPECT_EQ(write_backs_done.load(), 100);
        if (ps == 2) { EXPECT_GT(sim::wake_count(1) + sim::wake_count(2) + sim::wake_count(3) + sim::wake_count(0), 0u); }
        // A counting caller (-1) never meets anyone: it would wait forever here.
        flush_rendezvous_master(-1);
        flush_rendezvous_all(-1);
        EXPECT_EQ(write_backs_done.load(), 100);
        power_saving = 2;
    }
}

}  // namespace
