// Byte spin locks under contention from 2 to 8 CPU threads.
#include <gtest/gtest.h>

#include <atomic>

#include "coord_machine.h"

namespace {

// Shared by all CPU threads of one run: inside counts threads currently holding outer, and overlap
// records any entry made while another thread was already there.
struct counter_run {
    uint8_t* outer;
    uint8_t* inner;
    long plain_count = 0;    // guarded by outer
    long nested_count = 0;   // guarded by inner, taken inside outer
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
};

void counter_cpu(int, void* ctx) {
    auto* r = static_cast<counter_run*>(ctx);
    for (int i = 0; i < 2000; ++i) {
        lock_acquire(r->outer);
        // fetch_add returns the previous count, so any nonzero value means two threads hold outer
        // at once.
        if (r->inside.fetch_add(1) != 0) r->overlap++;
        r->plain_count++;
        if (i % 4 == 0) {
            // The report-then-screen order of the error path.
            lock_acquire(r->inner);
            r->nested_count++;
            lock_release(r->inner);
        }
        r->inside.fetch_sub(1);
        lock_release(r->outer);
        // This try-acquire may fail while another thread holds inner; a failure is just skipped.
        if (i % 8 == 0 && lock_try_acquire(r->inner)) {
            r->nested_count++;
            lock_release(r->inner);
        }
    }
}

TEST(SpinLock, MutualExclusionWithTwoToEightCpus) {
    for (int n : {2, 4, 8}) {
        coord_machine m(n);
        counter_run r;
        r.outer = lock_allocate();
        r.inner = lock_allocate();
        ASSERT_NE(r.outer, nullptr);
        ASSERT_NE(r.inner, r.outer);
        m.run(n, counter_cpu, &r);
        EXPECT_EQ(r.overlap.load(), 0);
        EXPECT_EQ(r.plain_count, 2000L * n);
        // Only a lower bound: i % 4 == 0 holds for 500 of 2000 iterations, so each CPU adds at
        // least 500, plus however many of its 250 try-acquires succeed.
        EXPECT_GE(r.nested_count, 500L * n);
        // Released locks read back as byte 0.
        EXPECT_EQ(*r.outer, 0);
        EXPECT_EQ(*r.inner, 0);
    }
}

TEST(SpinLock, TryAcquireFailsOnlyWhileHeld) {
    coord_machine m(1);
    uint8_t* l = lock_allocate();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(*l, 0);
    EXPECT_TRUE(lock_try_acquire(l));
    EXPECT_FALSE(lock_try_acquire(l));
    lock_release(l);
    EXPECT_TRUE(lock_try_acquire(l));
    lock_release(l);
    // A null lock is no locking: everything succeeds at once.
    lock_acquire(nullptr);
    EXPECT_TRUE(lock_try_acquire(nullptr));
    EXPECT_TRUE(lock_try_acquire(nullptr));
    lock_release(nullptr);
}

}  // namespace
