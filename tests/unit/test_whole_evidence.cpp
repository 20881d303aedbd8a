// What a person (or a harness) is told at the end of a whole run on the
// simulated PC: failures that a settings change interrupted stay the boot's
// record, the pass limit without the event log stops and keeps the verdict
// on the screen, and what the unattended save draws never damages it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "control/execute.h"
#include "output/report.h"
#include "platform/hosted/cmos.h"
#include "platform/hosted/physmem.h"
#include "platform/hosted/ps2.h"
#include "state/run_state.h"
#include "state/test_table.h"
#include "text/screen.h"
#include "whole_loop_doubles.h"
#include "whole_program.h"

namespace {

uint32_t reset_read(void*, uint16_t, int) { return 0; }
void reset_write(void*, uint16_t, uint32_t value, int) {
    if ((value & 6) == 6) platform::reboot();
}
int reset_device;

std::string screen_rows_text() { return whole_program::screen_text(); }
std::string row(const std::string& screen, int r) { return whole_program::screen_text_row(screen, r); }

// At the reset: the pass counter, the screen, then the report.
std::string findings() {
    static char report[report_buffer_size];
    report_compose(report);
    return std::to_string(pass_counter) + "\n" + screen_rows_text() + report;
}

struct parts {
    uint32_t pass_counter = 0;
    std::string screen, report;
};
parts split(const std::string& text) {
    parts p;
    const size_t nl = text.find('\n');
    if (nl == std::string::npos) return p;
    p.pass_counter = uint32_t(std::stoul(text.substr(0, nl)));
    p.screen = text.substr(nl + 1, size_t(screen_rows) * 81);
    if (text.size() > nl + 1 + p.screen.size()) p.report = text.substr(nl + 1 + p.screen.size());
    return p;
}

// The menu's change of the test list, made the way the menu makes it (on the
// CPU that tests, between two of its steps), once the first run has found
// the aliased page: test 4 off, test 8 on, and a restart.
bool list_changed = false;
uint32_t mi_then_change_list(int cpu, int iterations, uint32_t p1, uint32_t p2) {
    uint32_t ticks = real_test_routines.moving_inversions_pattern(cpu, iterations, p1, p2);
    if (!list_changed && !counting_run && errors_total != 0) {
        list_changed = true;
        test_table[4].enabled = 0;
        test_table[8].enabled = 1;
        // The new run's test finds nothing: a recording double.
        test_routines.block_move_test = doubles::block;
        set_restart_requested(true);
        set_abort_test(true);
    }
    return ticks;
}

TEST(WholeEvidence, ARestartAfterErrorsKeepsThemInTheScreenTheReportAndTheLog) {
    whole_program::config cfg;
    cfg.cpus = 1;
    cfg.ram = {{0, 0x9F000}, {0x100000, 0x3F00000}};   // 64 MB
    cfg.command_line = "log=ttyS0 maxpasses=1 testlist=4";
    cfg.before_start = [] {
        sim::cmos_install();
        sim::cmos_set_time(0x02, 20, 26, 12, 13, 19, 5, 30);
        sim::register_ports(0xCF9, 1, reset_read, reset_write, &reset_device);
        ASSERT_TRUE(sim::physmem_alias_page(0x3000000, 0x2000000));
        test_routines.moving_inversions_pattern = mi_then_change_list;
    };
    cfg.at_reboot = findings;
    cfg.timeout_ms = 180000;
    whole_program::result r = whole_program::run(cfg);
    ASSERT_TRUE(r.rebooted) << "timed out " << r.timed_out << " status " << r.exit_status;
    parts p = split(r.report);

    // The log: the restart with the first run's count, then a run that
    // found nothing, and still the boot fails.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.serial, m, std::regex(R"(ev=restart errors=(\d+)\r\n)"))) << r.serial;
    const std::string n = m[1];
    EXPECT_NE(n, "0");
    const size_t restart = size_t(m.position(0));
    EXPECT_LT(r.serial.find("ev=error type=data test=4 "), restart);
    EXPECT_GT(r.serial.find("ev=test_start test=8 "), restart);
    EXPECT_NE(r.serial.find("ev=pass_end pass=0 errors=0 status=fail earlier_errors=" + n + "\r\n"), std::string::npos)
        << r.serial;
    EXPECT_NE(r.serial.find("ev=done passes=1 status=fail\r\n"), std::string::npos) << r.serial;
    EXPECT_EQ(r.serial.find("status=pass"), std::string::npos) << r.serial;

    // The screen: the earlier run on the frame line, a FAIL banner that
    // says why, and the status.
    const std::string said = "earlier run had " + n + " errors";
    EXPECT_NE(row(p.screen, 9).find(" " + said + " "), std::string::npos) << p.screen;
    EXPECT_EQ(row(p.screen, 7).substr(68, 7), "Failed!") << p.screen;
    EXPECT_EQ(row(p.screen, 13).substr(23, 36), "#######     ##      ######   ##     ") << p.screen;
    EXPECT_NE(row(p.screen, 20).find(said), std::string::npos) << p.screen;

    // The report: how this run was set up, and the earlier run with its test
    // list, count and failing word.
    const std::string& t = p.report;
    EXPECT_NE(t.find("Boot options: nopause log=ttyS0 maxpasses=1 testlist=4\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Test list: 8\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("CPUs: 1 used of 1 found (parallel)\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Tested range: 0x0 - 0x4000000 ("), std::string::npos) << t;
    EXPECT_NE(t.find("Revision: 9.10."), std::string::npos) << t;
    EXPECT_NE(t.find("ECC Errors: not monitored\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Earlier runs (ended by a settings change): 1, " + n + " errors\r\n"
                     "  Run 1: tests 4; passes completed: 0; errors: " + n + "\r\n"
                     "    Test 04: Errors: " + n + "\r\n"),
              std::string::npos)
        << t;
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(    0x[23]000000: expected [0-9a-f]{8}, found [0-9a-f]{8} \(test 4, pass 1\)\r\n)")))
        << t;
    EXPECT_NE(t.find("Errors: 0\r\nErrors in earlier runs: " + n + "\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Final Result: FAIL ("), std::string::npos) << t;
}

// maxpasses without the event log: the run stops at the limit and the
// verdict stays until a key. The unattended save before it puts back every
// cell it drew on (the banner's sixth row is on its partition line), and its
// message goes beneath the banner without a CPU number in front.
TEST(WholeEvidence, PassLimitWithoutTheLogStopsAndKeepsTheVerdictWhole) {
    whole_program::config cfg;
    cfg.cpus = 1;
    cfg.ram = {{0, 0x9F000}, {0x100000, 0xF00000}};   // 16 MB
    cfg.command_line = "maxpasses=1 testlist=1 autosave";
    cfg.before_start = [] {
        ASSERT_TRUE(sim::physmem_alias_page(0xC00000, 0x800000));
        // The person at the screen reads it for a while, then presses a key.
        std::thread([] {
            timespec pause{0, 1000000};
            while (__atomic_load_n(&completed_passes, __ATOMIC_ACQUIRE) < 1) nanosleep(&pause, nullptr);
            timespec read{1, 0};
            nanosleep(&read, nullptr);
            for (;;) {
                if (sim::ps2::pending() == 0) sim::ps2::push_key(0x01);   // Escape
                nanosleep(&pause, nullptr);
            }
        }).detach();
    };
    cfg.at_reboot = findings;
    cfg.timeout_ms = 180000;
    whole_program::result r = whole_program::run(cfg);
    ASSERT_TRUE(r.rebooted) << "timed out " << r.timed_out << " status " << r.exit_status;
    parts p = split(r.report);
    EXPECT_EQ(r.completed_passes, 1u);
    EXPECT_EQ(p.pass_counter, 0u) << "a second pass started";
    EXPECT_EQ(r.serial.find("DVLOG"), std::string::npos);

    static constexpr const char* fail_rows[7] = {
        "#######     ##      ######   ##     ", "##         ####       ##     ##     ",
        "##        ##  ##      ##     ##     ", "#####    ##    ##     ##     ##     ",
        "##       ########     ##     ##     ", "##       ##    ##     ##     ##     ",
        "##       ##    ##   ######   ###### ",
    };
    for (int i = 0; i < 7; i++) EXPECT_EQ(row(p.screen, 13 + i).substr(23, 36), fail_rows[i]) << p.screen;
    EXPECT_NE(row(p.screen, 21).find(" Testing stopped: any key reboots "), std::string::npos) << p.screen;
    EXPECT_NE(row(p.screen, 22).find(" Report not saved: no_drive "), std::string::npos) << p.screen;
    EXPECT_EQ(row(p.screen, 7).substr(68, 7), "Failed!") << p.screen;
    bool message = false;
    for (int rr = 10; rr < 24; rr++) message |= row(p.screen, rr).substr(0, 18) == "    Report not sav";
    EXPECT_TRUE(message) << p.screen;

    // The report names the failing words with what was written and read.
    EXPECT_TRUE(std::regex_search(
        p.report, std::regex(R"(First failing words:\r\n  0x[8c]00[0-9a-f]{3}: expected [0-9a-f]{8}, found [0-9a-f]{8} \(test 1, pass 1\)\r\n)")))
        << p.report;
}

// "trace" with "nopause" (and the log): the trace scrolls on without
// waiting for Enter, and the run ends at its pass limit.
TEST(WholeEvidence, TraceWithNopauseNeverWaitsForAKey) {
    whole_program::config cfg;
    cfg.cpus = 2;
    cfg.ram = {{0, 0x9F000}, {0x100000, 0xF00000}};   // 16 MB
    cfg.command_line = "trace log=ttyS0 maxpasses=1 testlist=4";   // the harness adds "nopause"
    cfg.before_start = [] { sim::register_ports(0xCF9, 1, reset_read, reset_write, &reset_device); };
    cfg.timeout_ms = 60000;
    whole_program::result r = whole_program::run(cfg);
    ASSERT_FALSE(r.timed_out) << "waited for a key";
    EXPECT_TRUE(r.rebooted);
    EXPECT_NE(r.serial.find("ev=done passes=1 status=pass"), std::string::npos) << r.serial;
}

// The firmware lists one processor where CPUID counts four threads (no
// ACPI, an MP table of one): the screen says which count is which, and the
// log too. The memory size is rounded one way, as the log gives it.
TEST(WholeEvidence, DisagreeingCountsSayWhereTheyComeFrom) {
    whole_program::config cfg;
    cfg.cpus = 1;
    cfg.ram = {{0, 0x9F000}, {0x100000, 0x3F00000}};   // 63.6 MB
    cfg.command_line = "log=ttyS0 maxpasses=1 testlist=4 nobigstatus";
    cfg.before_start = [] {
        sim::set_cpuid(0, 0, {0xB, 0x756E6547, 0x6C65746E, 0x49656E69});   // GenuineIntel
        sim::set_cpuid(0xB, 0, {0, 1, 0x100, 0});   // one thread per core
        sim::set_cpuid(0xB, 1, {0, 4, 0x201, 0});   // four threads in the package
        sim::register_ports(0xCF9, 1, reset_read, reset_write, &reset_device);
    };
    cfg.at_reboot = findings;
    cfg.timeout_ms = 120000;
    whole_program::result r = whole_program::run(cfg);
    ASSERT_TRUE(r.rebooted) << "timed out " << r.timed_out << " status " << r.exit_status;
    parts p = split(r.report);
    EXPECT_NE(r.serial.find("ev=warning msg=\"firmware lists fewer CPUs than CPUID counts\" cpuid_threads=4 "
                            "cpus_found=1\r\n"),
              std::string::npos)
        << r.serial;
    EXPECT_NE(p.screen.find("CPU line from CPUID (4 threads); the firmware lists 1 CPU: testing with 1"),
              std::string::npos)
        << p.screen;
    // One CPU: the test that runs on all cores ran on core 0. The first
    // pass's "quick" note went when it ended.
    EXPECT_EQ(row(p.screen, 8).substr(0, 16), "Using: Core #  0") << p.screen;
    EXPECT_EQ(row(p.screen, 8).substr(44, 23), "Pass:  1        Errors:") << p.screen;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.serial, m, std::regex(R"(ev=info mem_mb=(\d+)\r\n)"))) << r.serial;
    EXPECT_EQ(row(p.screen, 5).substr(0, 16), "Memory  : " + std::string(4 - m[1].length(), ' ') + m[1].str() + "MB")
        << p.screen;
}

}  // namespace
