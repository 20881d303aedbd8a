// The control loop as a whole, on the simulated PC, with the tests' routines
// replaced by recording doubles: who runs what, in which order, how the
// counting passes count, and what bad settings do.
#include <gtest/gtest.h>

#include <numeric>
#include <regex>
#include <set>
#include <sstream>

#include "control/window.h"
#include "platform/hosted/physmem.h"
#include "text/screen.h"
#include "whole_loop_doubles.h"
#include "whole_program.h"

namespace {

using doubles::execution;

// The screen model's text, one row of 80 characters and a newline each.
std::string screen_text();

// A table small enough to run quickly that still gives every test its own
// shape: iteration counts that shrink to 0, 1 or 2 in the first pass, two
// multi-stage tests, one single-CPU test of each policy.
void shrink_table() {
    test_table_restore_defaults();
    test_table[3].iterations = 4;
    test_table[5].iterations = 3;
    test_table[6].iterations = 3;
    test_table[7].iterations = 1;
    test_table[10].stages = 3;
    test_table[11].enabled = 1;
}

doubles::model_input model_for(int mode, int cpus, uint32_t passes) {
    doubles::model_input in{};
    in.mode = mode;
    in.cpus_found = cpus;
    for (int c = 0; c < cpus; c++) in.active.push_back(c);
    in.windows = {0, 0x400, 0x40000};   // RAM below 384 MB and a piece above 1 GB
    in.real_passes = passes;
    shrink_table();
    for (int t = 0; t < num_tests; t++)
        in.rows[t] = {test_table[t].enabled != 0, test_table[t].cpu_policy, test_table[t].stages,
                      test_table[t].iterations};
    test_table_restore_defaults();
    return in;
}

std::string describe(const std::vector<execution>& v, size_t from, size_t count) {
    std::ostringstream o;
    for (size_t i = from; i < v.size() && i < from + count; i++)
        o << "  [" << i << "] pass " << v[i].pass << (v[i].counting ? " counting" : "") << " test "
          << v[i].test << " stage " << v[i].stage << " page 0x" << std::hex << v[i].window_page
          << std::dec << " cpu " << v[i].cpu << " calls " << v[i].calls << " arg " << v[i].arg << "\n";
    return o.str();
}

void expect_same(std::vector<execution> got, const std::vector<execution>& want) {
    doubles::forget_unchecked_args(got, want);
    size_t first = 0;
    while (first < got.size() && first < want.size() && got[first] == want[first]) first++;
    EXPECT_EQ(got.size(), want.size());
    if (first < got.size() || first < want.size()) {
        ADD_FAILURE() << "first difference at " << first << "\nexpected:\n"
                      << describe(want, first, 4) << "got:\n" << describe(got, first, 4);
    }
}

struct run_case {
    const char* name;
    int cpus;
    int mode;
    const char* command_line;
    int policy1_test;   // a test whose policy is switched to 1 (-1: none)
    int disabled_test;  // a test switched off (-1: none)
    int testing_cpus;   // CPUs the run should use (0: all of them)
};

class WholeLoop : public ::testing::TestWithParam<run_case> {};

TEST_P(WholeLoop, RunsTheSequenceTheModeImplies) {
    const run_case& rc = GetParam();
    constexpr uint32_t passes = 2;
    doubles::model_input in = model_for(rc.mode, rc.testing_cpus ? rc.testing_cpus : rc.cpus, passes);
    if (rc.policy1_test >= 0) in.rows[rc.policy1_test].policy = 1;
    if (rc.disabled_test >= 0) in.rows[rc.disabled_test].enabled = false;

    whole_program::config cfg;
    cfg.cpus = rc.cpus;
    cfg.ram.push_back({0x40000000, 0x4000000});   // 64 MB at 1 GB: a third window
    cfg.command_line = rc.command_line;
    cfg.stop_after_passes = passes;
    cfg.before_start = [rc] {
        shrink_table();
        if (rc.policy1_test >= 0) test_table[rc.policy1_test].cpu_policy = 1;
        if (rc.disabled_test >= 0) test_table[rc.disabled_test].enabled = 0;
        doubles::install();
    };
    cfg.at_reboot = doubles::serialise;
    whole_program::result res = whole_program::run(cfg);
    ASSERT_FALSE(res.timed_out);
    ASSERT_TRUE(res.rebooted) << "exit " << res.exit_status;
    doubles::outcome out = doubles::parse(res.report);
    ASSERT_FALSE(out.calls.empty());

    std::vector<execution> want = doubles::expected(in);
    expect_same(doubles::observed(out.calls, passes), want);

    // The counting passes come first and touch nothing (CPU -1 only).
    size_t first_real = 0;
    while (first_real < out.calls.size() && out.calls[first_real].counting) first_real++;
    for (size_t i = first_real; i < out.calls.size(); i++) EXPECT_FALSE(out.calls[i].counting);
    for (size_t i = 0; i < first_real; i++) EXPECT_EQ(out.calls[i].cpu, -1);

    // What the counting passes counted is what the real passes then tick,
    // counted on the CPU that leads (the one the display follows).
    for (uint32_t p = 0; p < passes; p++) {
        uint32_t real = 0, per_test[num_tests] = {};
        for (const doubles::call& c : out.calls)
            if (!c.counting && c.pass == p && c.cpu == c.lead) {
                real += c.ticks;
                per_test[c.test] += c.ticks;
            }
        SCOPED_TRACE(p);
        EXPECT_EQ(res.pass_tick_counts[p], real);
        for (int t = 0; t < num_tests; t++) EXPECT_EQ(out.test_ticks[p][t], per_test[t]) << "test " << t;
        EXPECT_GT(real, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WholeLoop,
    ::testing::Values(run_case{"Par1", 1, cpu_seq_par, "", -1, -1},
                      run_case{"Par4", 4, cpu_seq_par, "", -1, -1},
                      run_case{"Seq4", 4, cpu_seq_seq, "cpuseqmode=seq", -1, -1},
                      // 11 enabled tests: each counting pass moves the lead 11 times, so
                      // the first real test runs on CPU 2, not 0.
                      run_case{"Rr4", 4, cpu_seq_rr, "cpuseqmode=rr", -1, 1},
                      run_case{"Par4Policy1", 4, cpu_seq_par, "", 4, -1},
                      run_case{"Seq3", 3, cpu_seq_seq, "cpuseqmode=seq", -1, -1},
                      run_case{"Par8", 8, cpu_seq_par, "", -1, -1},
                      run_case{"Rr8", 8, cpu_seq_rr, "cpuseqmode=rr", -1, -1},
                      // Without multiprocessing only the boot CPU runs, whatever was found.
                      run_case{"NoSmp4", 4, cpu_seq_seq, "cpuseqmode=seq nosmp", -1, -1, 1}),
    [](const ::testing::TestParamInfo<run_case>& info) { return info.param.name; });

// A window whose mapping fails is skipped, and only that window: the other
// windows of the same stage and the later stages (test 2's check, bit fade's
// wait and check) still run.
TEST(WholeLoopWindows, UnmappableWindowIsSkippedAlone) {
    constexpr uint32_t passes = 1;
    doubles::model_input in = model_for(cpu_seq_par, 2, passes);
    std::vector<execution> want;
    for (const execution& e : doubles::expected(in))
        if (e.counting || e.window_page != 0x400) want.push_back(e);

    whole_program::config cfg;
    cfg.cpus = 2;
    cfg.ram.push_back({0x40000000, 0x4000000});
    cfg.stop_after_passes = passes;
    cfg.before_start = [] {
        shrink_table();
        doubles::install();
        sim::physmem_refuse_windows(0x400, 0x401);
    };
    cfg.at_reboot = doubles::serialise;
    whole_program::result res = whole_program::run(cfg);
    ASSERT_FALSE(res.timed_out);
    ASSERT_TRUE(res.rebooted) << "exit " << res.exit_status;
    expect_same(doubles::observed(doubles::parse(res.report).calls, passes), want);
}

// The reset control register (0xCF9): the reset at the pass limit ends the
// machine.
uint32_t reset_read(void*, uint16_t, int) { return 0; }
void reset_write(void*, uint16_t, uint32_t value, int) {
    if ((value & 6) == 6) platform::reboot();
}
int reset_device;

// Memory in a window that cannot be mapped is never passed in silence: the
// status screen, the banner and the event log say how much was left out,
// and the pass is only a partial one.
TEST(WholeLoopWindows, UnmappableWindowIsReportedAndThePassIsPartial) {
    whole_program::config cfg;
    cfg.cpus = 2;
    cfg.command_line = "log=ttyS0 maxpasses=1";
    cfg.before_start = [] {
        shrink_table();
        doubles::install();
        sim::physmem_refuse_windows(0x400, 0x401);   // window 1: 4 MB to 1 GB
        sim::register_ports(0xCF9, 1, reset_read, reset_write, &reset_device);
    };
    cfg.at_reboot = [] {
        // The pages the window held, then the screen.
        return std::to_string(last_pass_untested_pages) + "\n" + screen_text();
    };
    whole_program::result res = whole_program::run(cfg);
    ASSERT_FALSE(res.timed_out);
    ASSERT_TRUE(res.rebooted) << "exit " << res.exit_status;
    const size_t nl = res.report.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const uint32_t pages = uint32_t(std::stoul(res.report.substr(0, nl)));
    const std::string screen = res.report.substr(nl + 1);
    // Window 1 holds the RAM from 4 MB to 192 MB and from 256 MB to 384 MB.
    EXPECT_EQ(pages, 0xBC00u + 0x8000u);
    const std::string mb = std::to_string(pages_to_mb_up(pages));
    const std::string warning = "ev=warning msg=\"" + mb + " MB not tested (no mapping)\" untested_mb=" + mb;
    const size_t at = res.serial.find(warning);
    EXPECT_NE(at, std::string::npos) << res.serial;
    EXPECT_LT(at, res.serial.find("ev=pass_end pass=0"));
    auto row = [&](int r) { return screen.substr(size_t(r) * (screen_cols + 1), screen_cols); };
    EXPECT_EQ(row(7).substr(68, 7), "Partial");
    EXPECT_EQ(row(20).substr(24, 16 + mb.size() + 14), "PASS (partial): " + mb + " MB not tested");
    // The message line, from column 4, left of the banner.
    bool message = false;
    for (int r = 10; r < 24; r++) message |= row(r).substr(4, mb.size() + 16) == mb + " MB not tested (";
    EXPECT_TRUE(message) << screen;
}

// A test list that selects nothing must never end in a passed run of no
// tests: the default list runs instead, and the screen and the event log say
// why. Each line is one way of selecting nothing.
TEST(WholeLoopEmpty, EmptyTestListRunsTheDefaultListAndSaysSo) {
    for (const char* list : {"testlist=12", "testlist=x"}) {
        whole_program::config cfg;
        cfg.cpus = 2;
        // No banner: the verdict would cover the message area at the reset.
        cfg.command_line = std::string("log=ttyS0 maxpasses=1 nobigstatus ") + list;
        cfg.before_start = [] {
            test_table_restore_defaults();
            doubles::install();
            sim::register_ports(0xCF9, 1, reset_read, reset_write, &reset_device);
        };
        cfg.at_reboot = [] {
            std::string screen;
            for (int r = 0; r < screen_rows; r++)
                for (int c = 0; c < screen_cols; c++) screen += char(shadow_screen[r][c].ch);
            return doubles::serialise() + screen;
        };
        whole_program::result res = whole_program::run(cfg);
        ASSERT_FALSE(res.timed_out) << list;
        ASSERT_TRUE(res.rebooted) << list;
        std::string screen = res.report.substr(res.report.size() - screen_rows * screen_cols);
        doubles::outcome out = doubles::parse(res.report.substr(0, res.report.size() - screen.size()));

        std::set<int> ran;
        for (const doubles::call& c : out.calls)
            if (!c.counting) ran.insert(c.test);
        EXPECT_EQ(ran, (std::set<int>{0, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << list;
        EXPECT_NE(res.pass_tick_counts[0], 0u) << list;
        EXPECT_NE(screen.find("testlist selects no test: running the default test list"), std::string::npos)
            << list;
        size_t warning = res.serial.find("ev=warning msg=\"testlist selects no test, default list kept\"");
        size_t first_test = res.serial.find("ev=test_start test=0 ");
        EXPECT_NE(warning, std::string::npos) << res.serial;
        EXPECT_LT(warning, first_test) << res.serial;
        EXPECT_NE(res.serial.find("ev=test_start test=10 "), std::string::npos) << res.serial;
    }
}

// ---------------------------------------------------------------------------
// Settings changed while running, as the menu does: a new range and a
// restart request, with the current test told to stop.

struct range_change {
    uint32_t lower, upper;
};
range_change pending_range;
bool range_applied = false;
int moves_at_restart = -1;
size_t calls_at_restart = 0;

uint32_t change_range_once(int cpu, int it, uint32_t p1, uint32_t p2) {
    if (!range_applied && !counting_run) {
        range_applied = true;
        moves_at_restart = hosted_move_count;
        {
            std::lock_guard<std::mutex> g(doubles::calls_mutex());
            calls_at_restart = doubles::calls().size() + 1;   // this call is the last before it
        }
        lower_limit = pending_range.lower;
        upper_limit = pending_range.upper;
        set_restart_requested(true);
        set_abort_test(true);
    }
    return doubles::mi_pattern(cpu, it, p1, p2);
}

std::string report_with_moves() {
    std::string out = doubles::serialise();
    std::ostringstream o;
    o << "\nmoves";
    for (int i = moves_at_restart; i >= 0 && i < hosted_move_count && i < hosted_move_log_size; i++)
        o << " " << std::hex << hosted_moves[i].target;
    o << "\nlow " << std::hex << low_load_addr << " high " << high_load_addr;
    o << "\nrestart " << std::dec << calls_at_restart;
    int32_t n = int32_t(out.size());
    return std::string(reinterpret_cast<const char*>(&n), sizeof n) + out + o.str();
}

struct range_result {
    whole_program::result res;
    doubles::outcome out;
    std::string moves;   // load addresses moved to after the restart
    size_t first_after_restart = 0;
};

range_result run_with_range(uint32_t lower, uint32_t upper) {
    whole_program::config cfg;
    cfg.cpus = 1;
    cfg.stop_after_passes = 3;
    cfg.before_start = [lower, upper] {
        test_table_restore_defaults();
        for (test_entry& t : test_table) t.enabled = 0;
        test_table[0].enabled = 1;   // single window tests: 0 and 4
        test_table[4].enabled = 1;
        doubles::install();
        test_routines.moving_inversions_pattern = change_range_once;
        pending_range = {lower, upper};
    };
    cfg.at_reboot = report_with_moves;
    range_result r;
    r.res = whole_program::run(cfg);
    int32_t n = 0;
    if (r.res.report.size() >= sizeof n) {
        std::memcpy(&n, r.res.report.data(), sizeof n);
        r.out = doubles::parse(r.res.report.substr(sizeof n, size_t(n)));
        r.moves = r.res.report.substr(sizeof n + size_t(n));
    }
    size_t at = r.moves.find("restart ");
    if (at != std::string::npos) r.first_after_restart = std::stoul(r.moves.substr(at + 8));
    return r;
}

TEST(WholeLoopSettings, LowerLimitAtFourMegabytesSkipsWindowZeroAndStaysLow) {
    range_result r = run_with_range(0x400, 0x18000);
    ASSERT_TRUE(r.res.rebooted) << "exit " << r.res.exit_status;
    ASSERT_GT(r.first_after_restart, 0u);
    size_t real_after = 0;
    for (size_t i = r.first_after_restart; i < r.out.calls.size(); i++) {
        EXPECT_NE(r.out.calls[i].window_page, 0u) << "window 0 tested at call " << i;
        if (!r.out.calls[i].counting) real_after++;
    }
    EXPECT_GT(real_after, 0u);
    // Before the restart the program went high for window 0 and back; after
    // it, it never goes high again.
    std::istringstream moves(r.moves);
    std::string word, line;
    std::getline(moves, line);
    std::getline(moves, line);
    std::string low_line;
    std::getline(moves, low_line);
    uint32_t low = 0, high = 0;
    std::sscanf(low_line.c_str(), "low %x high %x", &low, &high);
    ASSERT_NE(low, high);
    std::istringstream targets(line.substr(5));
    while (targets >> word) EXPECT_NE(std::stoul(word, nullptr, 16), high) << r.moves;
}

TEST(WholeLoopSettings, RangeInsideAHoleTestsNothingButPassesGoOn) {
    // 192 MB to 256 MB is the hole of the default RAM.
    range_result r = run_with_range(0xBF00 + 0x100, 0x10000);
    ASSERT_TRUE(r.res.rebooted) << "exit " << r.res.exit_status;
    ASSERT_GT(r.first_after_restart, 0u);
    EXPECT_EQ(r.out.calls.size(), r.first_after_restart) << "something was tested in the hole";
    EXPECT_GE(r.res.completed_passes, 3u);
}

// ---------------------------------------------------------------------------
// An image that fits nowhere: the message, then a reboot after a key.

struct key_after_polls {
    int status_reads = 0;
};
uint32_t keyboard_read(void* ctx, uint16_t port, int) {
    auto* k = static_cast<key_after_polls*>(ctx);
    if (port == 0x64) return k->status_reads++ > 0 ? 0x01 : 0x00;   // a byte waits
    return 0x1C;                                                   // Enter
}
void keyboard_write(void*, uint16_t, uint32_t, int) {}

std::string screen_text() {
    std::string s;
    for (int r = 0; r < screen_rows; r++) {
        for (int c = 0; c < screen_cols; c++) s += char(shadow_screen[r][c].ch);
        s += '\n';
    }
    return s;
}

TEST(WholeLoopSettings, ImageThatFitsNowhereAsksForAKeyAndReboots) {
    whole_program::config cfg;
    cfg.ram = {{0, 0x9F000}, {0x100000, 0x200000}};   // 3 MB in all
    cfg.image_length = 0x280000;                         // 2.5 MB does not fit below 4 MB
    cfg.command_line = "keyboard=legacy nopause";
    static key_after_polls keys;
    cfg.before_start = [] { sim::register_ports(0x60, 5, keyboard_read, keyboard_write, &keys); };
    cfg.at_reboot = screen_text;
    cfg.timeout_ms = 30000;
    whole_program::result res = whole_program::run(cfg);
    ASSERT_FALSE(res.timed_out);
    EXPECT_TRUE(res.rebooted);
    EXPECT_NE(res.report.find("Cannot relocate program. Press any key to reboot..."), std::string::npos)
        << res.report;
    // How much it needs, said before.
    EXPECT_NE(res.report.find("Not enough memory: "), std::string::npos) << res.report;
    EXPECT_EQ(res.completed_passes, 0u);

    // With the event log on, a harness reads the reason and the machine
    // resets without waiting for a key no one will press.
    cfg.command_line = "log=ttyS0 nopause";
    cfg.before_start = [] { sim::register_ports(0xCF9, 1, reset_read, reset_write, &reset_device); };
    res = whole_program::run(cfg);
    ASSERT_FALSE(res.timed_out);
    EXPECT_TRUE(res.rebooted);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(res.serial, m,
                                  std::regex(R"(ev=warning msg="Cannot relocate program: not enough memory" need_kb=(\d+)\r\n)")))
        << res.serial;
    if (!m.empty()) {
        EXPECT_GE(std::stoul(m[1]), 0x280000u / 1024);
    }
}

// A processor that accepts INIT and STARTUP and never comes up (a socket
// the firmware lists but that is empty, a virtual CPU not yet added): the
// run goes on with the processors that did start, and says so.
TEST(WholeLoopSettings, ACpuThatDoesNotStartIsLeftOutAndTheRunGoesOn) {
    constexpr uint32_t passes = 1;
    whole_program::config cfg;
    cfg.cpus = 3;
    cfg.dead_cpu = 2;
    cfg.ram.push_back({0x40000000, 0x4000000});   // the windows the model knows
    cfg.command_line = "log=ttyS0 maxpasses=1 nobigstatus";
    cfg.before_start = [] {
        shrink_table();
        doubles::install();
        sim::register_ports(0xCF9, 1, reset_read, reset_write, &reset_device);
    };
    cfg.at_reboot = [] { return doubles::serialise() + screen_text(); };
    cfg.timeout_ms = 60000;
    whole_program::result res = whole_program::run(cfg);
    ASSERT_FALSE(res.timed_out);
    ASSERT_TRUE(res.rebooted) << "exit " << res.exit_status;
    const size_t screen_size = size_t(screen_rows) * (screen_cols + 1);
    ASSERT_GE(res.report.size(), screen_size);
    std::string screen = res.report.substr(res.report.size() - screen_size);
    doubles::outcome out = doubles::parse(res.report.substr(0, res.report.size() - screen_size));
    ASSERT_FALSE(out.calls.empty());

    // CPUs 0 and 1 test exactly as a machine of two would; CPU 2 never.
    expect_same(doubles::observed(out.calls, passes), doubles::expected(model_for(cpu_seq_par, 2, passes)));
    EXPECT_NE(screen.find("CPU core 2 failed to start: testing without it"), std::string::npos) << screen;
    EXPECT_NE(res.serial.find("ev=warning msg=\"CPU 2 failed to start, left out\" cpu=2\r\n"), std::string::npos)
        << res.serial;
    EXPECT_NE(res.serial.find("ev=done passes=1 status=pass"), std::string::npos) << res.serial;
}

}  // namespace
