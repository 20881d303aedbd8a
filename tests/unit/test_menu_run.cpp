// The testing form of the menu inside a real run: F1 from the tick, then F5
// skips the test that is running, and the run goes on with the next test,
// without starting over.
#include <gtest/gtest.h>

#include <unistd.h>

#include <utility>
#include <vector>

#include "algorithms/env.h"
#include "control/window.h"
#include "errors/errors.h"
#include "platform/hosted/ps2.h"
#include "ui/status.h"
#include "whole_loop_doubles.h"
#include "whole_program.h"

namespace {

// Scan codes the user types on the first real call of test 4.
std::vector<uint8_t> typed_keys;

// Moving inversions (test 4): on its first call of the first real pass the
// user types while the tick polls the keys.
uint32_t mi_with_keys(int cpu, int it, uint32_t p1, uint32_t p2) {
    static bool typed = false;
    uint32_t ticks = doubles::mi_pattern(cpu, it, p1, p2);
    if (!counting_run && !typed) {
        typed = true;
        for (uint8_t k : typed_keys) sim::ps2::push_key(k);
        progress_tick(cpu);
        progress_tick(cpu);
    }
    return ticks;
}

// The same, but a failure is reported between the key presses and the tick:
// the error path polls the keys while it holds the report and screen locks
// and other processors may be testing, so F1 read there must wait for the
// tick. The run goes on in a child process: a menu that already acted ends
// the child with status 42.
uint32_t mi_with_keys_and_error(int cpu, int it, uint32_t p1, uint32_t p2) {
    static bool typed = false;
    uint32_t ticks = doubles::mi_pattern(cpu, it, p1, p2);
    if (!counting_run && !typed) {
        typed = true;
        for (uint8_t k : typed_keys) sim::ps2::push_key(k);
        report_data_error(page_to_address(window_first_page) + 64, 0x12345678, 0x12345679, 1);
        if (abort_test) _exit(42);
        progress_tick(cpu);
        progress_tick(cpu);
    }
    return ticks;
}
uint32_t (*keys_routine)(int, int, uint32_t, uint32_t) = mi_with_keys;

struct run_calls {
    int real[2][num_tests] = {};     // real routine calls per pass and test, first run
    bool recounted = false;   // counting calls after real ones: a restart
    int after_restart[num_tests] = {};
};

run_calls run_with_keys(std::vector<uint8_t> keys, uint32_t passes, whole_program::result* res) {
    typed_keys = std::move(keys);
    whole_program::config cfg;
    cfg.command_line = "keyboard=legacy nopause testlist=3,4,5";
    cfg.stop_after_passes = passes;
    cfg.before_start = [] {
        sim::ps2::attach();
        doubles::install();
        test_routines.moving_inversions_pattern = keys_routine;
    };
    cfg.at_reboot = doubles::serialise;
    *res = whole_program::run(cfg);
    run_calls rc;
    doubles::outcome o = doubles::parse(res->report);
    bool real_seen = false;
    for (const doubles::call& c : o.calls) {
        if (c.counting) {
            rc.recounted |= real_seen;
            continue;
        }
        real_seen = true;
        if (c.test < 0 || c.test >= num_tests) continue;
        if (rc.recounted) rc.after_restart[c.test]++;
        else if (c.pass < 2) rc.real[c.pass][c.test]++;
    }
    return rc;
}

TEST(MenuInARun, F5SkipsTheCurrentTestAndTheRunGoesOn) {
    whole_program::result res;
    // F1 (typed as the "1" key: the same code), then the F5 key itself.
    run_calls rc = run_with_keys({0x02, 0x3F}, 2, &res);
    ASSERT_FALSE(res.timed_out);
    ASSERT_TRUE(res.rebooted) << "exit " << res.exit_status;
    EXPECT_FALSE(rc.recounted) << "the skip restarted the run";
    // Pass 0: test 4 stopped after its first routine call (of two per window,
    // over several windows); tests 3 and 5 ran before and after it.
    EXPECT_EQ(rc.real[0][4], 1);
    EXPECT_GT(rc.real[0][3], 0);
    EXPECT_GT(rc.real[0][5], 0);
    // Pass 1: test 4 runs whole again.
    EXPECT_GT(rc.real[1][4], 2);
    EXPECT_GE(res.completed_passes, 2u);
}

TEST(MenuInARun, ANewTestSelectionRestartsTheRun) {
    whole_program::result res;
    // F1, F1 (test selection), F2 "5" Enter (remove test 5), F10, F10.
    run_calls rc = run_with_keys({0x3B, 0x3B, 0x3C, 0x06, 0x1C, 0x44, 0x44}, 2, &res);
    ASSERT_FALSE(res.timed_out);
    ASSERT_TRUE(res.rebooted) << "exit " << res.exit_status;
    EXPECT_EQ(rc.real[0][4], 1);    // the test in progress stopped
    EXPECT_EQ(rc.real[0][5], 0);    // and the old run did not go on
    EXPECT_TRUE(rc.recounted);      // counting passes again, for the new set
    EXPECT_GT(rc.after_restart[3], 0);
    EXPECT_GT(rc.after_restart[4], 2);
    EXPECT_EQ(rc.after_restart[5], 0);
}

TEST(MenuInARun, F1ReadWhileAnErrorIsReportedOpensTheMenuAtTheTick) {
    keys_routine = mi_with_keys_and_error;
    whole_program::result res;
    run_calls rc = run_with_keys({0x02, 0x3F}, 1, &res);
    keys_routine = mi_with_keys;
    ASSERT_FALSE(res.timed_out);
    ASSERT_NE(res.exit_status, 42) << "the menu opened inside the error report";
    ASSERT_TRUE(res.rebooted) << "exit " << res.exit_status;
    EXPECT_EQ(rc.real[0][4], 1) << "F5 from the menu at the tick skipped the test";
    EXPECT_GT(rc.real[0][5], 0);
}

}  // namespace
