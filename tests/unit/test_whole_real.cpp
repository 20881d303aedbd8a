// The whole program with the real test routines over simulated RAM: a clean
// machine passes, and a machine with a page wired to another one fails.
#include <gtest/gtest.h>

#include "platform/hosted/physmem.h"
#include "whole_program.h"

namespace {

whole_program::config small_machine(int cpus) {
    whole_program::config cfg;
    cfg.cpus = cpus;
    cfg.ram = {{0, 0x9F000}, {0x100000, 0x700000}};   // 8 MB
    cfg.command_line = "testlist=1,4,8";
    cfg.stop_after_passes = 1;
    cfg.timeout_ms = 240000;
    return cfg;
}

TEST(WholeReal, CleanMemoryPassesOnEveryCpuCount) {
    for (int cpus : {1, 3}) {
        SCOPED_TRACE(cpus);
        whole_program::result res = whole_program::run(small_machine(cpus));
        ASSERT_FALSE(res.timed_out);
        ASSERT_TRUE(res.rebooted) << "exit " << res.exit_status;
        EXPECT_GE(res.completed_passes, 1u);
        EXPECT_EQ(res.errors_total, 0u);
        EXPECT_GT(res.pass_tick_counts[1], 0u);
    }
}

TEST(WholeReal, AnAliasedPageIsFound) {
    whole_program::config cfg = small_machine(2);
    // Page 6 MB + 64 KB answers with the cells of page 5 MB: an address
    // decoder fault in the window tested from the low copy.
    cfg.before_start = [] { sim::physmem_alias_page(0x610000, 0x500000); };
    whole_program::result res = whole_program::run(cfg);
    ASSERT_FALSE(res.timed_out);
    ASSERT_TRUE(res.rebooted) << "exit " << res.exit_status;
    EXPECT_GT(res.errors_total, 0u);
}

}  // namespace
