// A build of the whole program with a thirteenth test in the descriptor
// table (DRVK_EXTRA_TEST_FOR_TESTS): its row, its routine selector with the
// dispatch's case, and the routine below are all it adds. The control loop,
// the counting passes, the event log, the command line and the error
// summary take it up from the table alone.
#include <gtest/gtest.h>

#include <string>

#include "error_fixture.h"
#include "whole_loop_doubles.h"
#include "whole_program.h"

static_assert(num_tests == 13);

// The added test's own routine: a step that touches nothing.
uint32_t extra_test_routine(int, int, int) { return 1; }

namespace {

using doubles::execution;
constexpr int extra = num_tests - 1;

TEST(ExtraTest, TableAndRolesComeFromItsDescriptor) {
    test_table_restore_defaults();
    EXPECT_EQ(std::string(test_table[extra].name), "[Extra test of a test build]           ");
    EXPECT_EQ(test_table[extra].enabled, 1);
    EXPECT_EQ(test_table[extra].stages, 2);
    plain_name n = test_name_plain(extra);
    EXPECT_EQ(std::string(n.text, size_t(n.length)), "Extra test of a test build");
    for (uint8_t role : {test_role_address, test_role_transition, test_role_fade, test_role_hammer})
        EXPECT_FALSE(test_has_role(extra, role)) << int(role);
    EXPECT_FALSE(test_has_role(num_tests, test_role_address));
}

// Two real passes over the added test and one of the twelve, on two CPUs in
// PAR: the loop runs it where the model says (two stages, so never in the
// first window), counts its ticks for the display and logs it.
TEST(ExtraTest, APassRunsItCountsItAndLogsIt) {
    constexpr uint32_t passes = 2;
    whole_program::config cfg;
    cfg.cpus = 2;
    cfg.ram.push_back({0x40000000, 0x4000000});   // 64 MB at 1 GB: a third window
    cfg.command_line = "log=ttyS0 testlist=4,12";
    cfg.stop_after_passes = passes;
    cfg.before_start = [] { doubles::install(); };
    cfg.at_reboot = doubles::serialise;
    whole_program::result res = whole_program::run(cfg);
    ASSERT_FALSE(res.timed_out);
    ASSERT_TRUE(res.rebooted) << "exit " << res.exit_status;
    doubles::outcome out = doubles::parse(res.report);

    doubles::model_input in{};
    in.mode = cpu_seq_par;
    in.cpus_found = 2;
    in.active = {0, 1};
    in.windows = {0, 0x400, 0x40000};
    in.real_passes = passes;
    for (int t = 0; t < num_tests; t++)
        in.rows[t] = {t == 4 || t == extra, test_descriptors[t].cpu_policy, test_descriptors[t].stages,
                      test_descriptors[t].iterations};
    std::vector<execution> want = doubles::expected(in);
    std::vector<execution> got = doubles::observed(out.calls, passes);
    doubles::forget_unchecked_args(got, want);
    EXPECT_EQ(got, want);
    bool extra_ran = false;
    for (const execution& e : got) extra_ran |= !e.counting && e.test == extra;
    EXPECT_TRUE(extra_ran);

    for (uint32_t p = 0; p < passes; p++) {
        uint32_t ticks = 0;
        for (const doubles::call& c : out.calls)
            if (!c.counting && c.pass == p && c.cpu == c.lead && c.test == extra) ticks += c.ticks;
        EXPECT_GT(ticks, 0u);
        EXPECT_EQ(out.test_ticks[p][extra], ticks) << "pass " << p;
    }
    EXPECT_NE(res.serial.find("ev=test_start test=12 name=\"Extra test of a test build\"\r\n"), std::string::npos)
        << res.serial;
    EXPECT_NE(res.serial.find("ev=test_end test=12 errors=0\r\n"), std::string::npos);
}

// The error summary has a row for it, under the others and above the footer.
using errors_test::ErrorsTest;
TEST_F(ErrorsTest, SummaryShowsItsCountOnItsOwnRow) {
    error_mode = error_mode_summary;
    current_test = extra;
    report_data_error(errors_test::at(0x123, 0x454), 0, 4, 1);
    EXPECT_EQ(errors_test::cells(23, 65, 70), "12:  1");
    EXPECT_EQ(errors_test::cells(22, 65, 70), "11:  0");
}

}  // namespace
