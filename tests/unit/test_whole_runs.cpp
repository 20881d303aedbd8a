// The two whole runs of the machine tests (tests/machine/test_whole_run.py)
// on the simulated PC with several CPU threads: healthy RAM ends PASS with
// the verdict on the screen when the pass limit resets the machine, and one
// bit flipped between a test's write and its check fails the run with an
// "error" line naming that cell.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "algorithms/algorithms.h"
#include "control/execute.h"
#include "control/window.h"
#include "errors/diagnosis.h"
#include "errors/errors.h"
#include "platform/hosted/cmos.h"
#include "platform/hosted/physmem.h"
#include "text/screen.h"
#include "whole_program.h"

namespace {

uint32_t reset_read(void*, uint16_t, int) { return 0; }
void reset_write(void*, uint16_t, uint32_t value, int) {
    if ((value & 6) == 6) platform::reboot();
}
int reset_device;

// Log events without their timestamps, progress ticks left out.
std::vector<std::string> events(const std::string& serial) {
    std::vector<std::string> out;
    std::regex line(R"(DVLOG ts=\d+\.\d (ev=[^\r\n]*)\r\n)");
    for (std::sregex_iterator it(serial.begin(), serial.end(), line), end; it != end; ++it) {
        std::string e = (*it)[1];
        if (e.rfind("ev=tick ", 0) != 0) out.push_back(e);
    }
    return out;
}

std::string screen_at_reset() { return whole_program::screen_text(); }
std::string row(const std::string& screen, int r) { return whole_program::screen_text_row(screen, r); }

whole_program::config run_64mb(int cpus, const char* tests) {
    whole_program::config cfg;
    cfg.cpus = cpus;
    cfg.ram = {{0, 0x9F000}, {0x100000, 0x3F00000}};
    cfg.command_line = std::string("log=ttyS0 maxpasses=1 testlist=") + tests;
    cfg.before_start = [] {
        sim::cmos_install();
        sim::cmos_set_time(0x02, 20, 26, 12, 13, 19, 5, 30);
        sim::register_ports(0xCF9, 1, reset_read, reset_write, &reset_device);
    };
    cfg.at_reboot = screen_at_reset;
    cfg.timeout_ms = 180000;
    return cfg;
}

// The events after "start" and the "info" lines.
std::vector<std::string> after_identity(const std::vector<std::string>& got) {
    size_t i = 1;
    while (i < got.size() && got[i].rfind("ev=info ", 0) == 0) i++;
    return {got.begin() + long(std::min(i, got.size())), got.end()};
}

TEST(WholeRuns, HealthyRamPassesWithTheVerdictOnScreenAtTheReset) {
    whole_program::result r = whole_program::run(run_64mb(4, "4,8"));
    ASSERT_TRUE(r.rebooted) << "timed out " << r.timed_out << " status " << r.exit_status;
    std::vector<std::string> got = events(r.serial);
    ASSERT_GE(got.size(), 3u) << r.serial;
    EXPECT_EQ(got[0].substr(0, 22), "ev=start version=9.10.");
    EXPECT_EQ(got[1], "ev=info rtc=\"2026-12-13 19:05:30\"");
    std::vector<std::string> expect = {
        "ev=pass_start pass=0",
        "ev=test_start test=4 name=\"Moving inversions, 1s & 0s\"",
        "ev=test_end test=4 errors=0",
        "ev=test_start test=8 name=\"Block move\"",
        "ev=test_end test=8 errors=0",
        "ev=pass_end pass=0 errors=0 status=pass",
        "ev=done passes=1 status=pass",
    };
    EXPECT_EQ(after_identity(got), expect) << r.serial;
    // The reset came right after "done": the screen must already say so.
    const std::string& s = r.report;
    EXPECT_EQ(row(s, 7).substr(68, 7), "Pass   ") << s;
    EXPECT_EQ(row(s, 8).substr(51, 1), "1") << s;
    EXPECT_EQ(row(s, 13).substr(23, 36), "######      ##      #####    #####  ") << s;
    EXPECT_EQ(row(s, 21).substr(23, 35), "Press any key to remove this banner") << s;
}

// Bit fade writes all 1s (stage 3), waits (stage 4), checks (stage 5): the
// cell is changed during the wait, when no CPU touches memory, so the check
// is certain to meet it.
constexpr uint64_t fault_addr = 0x3000000 + 0x5A4;
constexpr unsigned fault_bit = 13;

uint32_t fade_with_flip(int cpu, int stage, int seconds) {
    // The length of the waits is not under test here: one second each keeps
    // the run short (the simulated clock follows the host's while waiting).
    uint32_t ticks = bit_fade_stage(cpu, stage, stage % 3 == 1 ? 1 : seconds);
    static bool flipped = false;   // only CPU 0 looks at it
    if (cpu == 0 && stage == 4 && !flipped && sim::physmem_read32(fault_addr) == 0xFFFFFFFFu) {
        flipped = true;
        sim::physmem_flip_bit(fault_addr, fault_bit);
    }
    return ticks;
}

TEST(WholeRuns, AFlippedBitFailsTheRunAtItsAddress) {
    whole_program::config cfg = run_64mb(3, "10");
    auto setup = cfg.before_start;
    cfg.before_start = [setup] {
        setup();
        test_routines.bit_fade_stage = fade_with_flip;
    };
    whole_program::result r = whole_program::run(cfg);
    ASSERT_TRUE(r.rebooted) << "timed out " << r.timed_out << " status " << r.exit_status;
    std::vector<std::string> got = after_identity(events(r.serial));
    ASSERT_EQ(got.size(), 8u) << r.serial;
    EXPECT_EQ(got[0], "ev=pass_start pass=0");
    EXPECT_EQ(got[1], "ev=test_start test=10 name=\"Bit fade test, 0s, 1s, random\"");
    EXPECT_TRUE(std::regex_match(got[2], std::regex("ev=error type=data test=10 cpu=[0-2] addr=0x30005a4 "
                                                    "expect=0xffffffff actual=0xffffdfff")))
        << got[2];
    ASSERT_GE(r.errors_total, 1u);
    std::string n = std::to_string(r.errors_total);
    EXPECT_EQ(got[3], "ev=test_end test=10 errors=" + n);
    // The page is re-tested on the CPU that found it: eight rounds and the
    // retention round, none failing. The one flip is a retention-like fault
    // at bit 13 of the upper half of its 8-byte word, and intermittent.
    std::string cpu = got[2].substr(got[2].find(" cpu=") + 5, 1);
    EXPECT_EQ(got[4], "ev=confirm page=0x3000000 reproduced=0/9 same_bit=0 cpu=" + cpu);
    EXPECT_EQ(got[5], "ev=diagnosis kind=retention share=100 bit=45 lane=5 confirmed=0/1 addr=0x30005a4 "
                      "module=unknown verdict=intermittent");
    EXPECT_EQ(got[6], "ev=pass_end pass=0 errors=" + n + " status=fail");
    EXPECT_EQ(got[7], "ev=done passes=1 status=fail");
    const std::string& s = r.report;
    EXPECT_EQ(row(s, 7).substr(68, 7), "Failed!") << s;
    EXPECT_EQ(row(s, 13).substr(23, 36), "#######     ##      ######   ##     ") << s;
    // Error mode 2: the line is at the top of the message area; the banner
    // covers its middle, the start and the end show.
    EXPECT_EQ(row(s, 12).substr(0, 3), "  " + cpu) << s;
    // Under the banner's letters, the diagnosis in one line.
    EXPECT_NE(row(s, 20).find("retention, bit 45 lane 5: intermittent"), std::string::npos) << s;
    EXPECT_EQ(row(s, 12).substr(3, 15), "      0   10   ") << s;
    EXPECT_EQ(row(s, 12).substr(62, 10), "0002000  1") << s;
}

// A failure reported in a page the program sits on at the pass's end: the
// first 4 MB are tested from the upper load address, and the program moves
// back down before the pass ends. The page cannot be re-tested then, and the
// run says which and why, claiming no confirmation.
constexpr uint32_t under_program_page = 0x102;
uint32_t (*plain_moving_inversions)(int, int, uint32_t, uint32_t) = nullptr;
uint32_t moving_inversions_failing_low(int cpu, int iterations, uint32_t p1, uint32_t p2) {
    uint32_t ticks = plain_moving_inversions(cpu, iterations, p1, p2);
    static bool reported = false;
    if (cpu == 0 && !reported && window_first_page == 0) {
        reported = true;
        for (int i = 0; i < 3; i++)
            report_data_error(page_to_address(under_program_page) + 0x5A4, 0xFFFFFFFF, 0xFFFFDFFF, 1);
    }
    return ticks;
}

TEST(WholeRuns, AFailingPageUnderTheProgramIsNamedNotReTested) {
    whole_program::config cfg = run_64mb(1, "4");
    auto setup = cfg.before_start;
    cfg.before_start = [setup] {
        setup();
        plain_moving_inversions = test_routines.moving_inversions_pattern;
        test_routines.moving_inversions_pattern = moving_inversions_failing_low;
    };
    whole_program::result r = whole_program::run(cfg);
    ASSERT_TRUE(r.rebooted) << "timed out " << r.timed_out << " status " << r.exit_status;
    std::vector<std::string> got = after_identity(events(r.serial));
    std::vector<std::string> diagnosis;
    for (const std::string& e : got)
        if (e.rfind("ev=confirm ", 0) == 0 || e.rfind("ev=diagnosis ", 0) == 0) diagnosis.push_back(e);
    ASSERT_EQ(diagnosis.size(), 2u) << r.serial;
    EXPECT_EQ(diagnosis[0], "ev=confirm page=0x102000 skipped=under_program cpu=0");
    EXPECT_EQ(diagnosis[1], "ev=diagnosis kind=cell share=100 bit=45 lane=5 confirmed=0/0 addr=0x1025a4 "
                            "module=unknown verdict=unconfirmed");
    const std::string& s = r.report;
    EXPECT_NE(row(s, 20).find("one cell, bit 45 lane 5"), std::string::npos) << s;
    EXPECT_EQ(row(s, 20).find(": "), std::string::npos) << s;
}

// The same failure, two passes: in the second the program runs from the
// upper copy for the first 4 MB, and the page, left since, is re-tested
// there on the CPU that found it. The pass's end then counts it as
// re-tested: the simulated RAM is sound, so no round fails.
TEST(WholeRuns, AFailingPageUnderTheProgramIsReTestedOnceTheProgramHasMoved) {
    whole_program::config cfg = run_64mb(2, "4");
    cfg.command_line = "log=ttyS0 maxpasses=2 testlist=4";
    auto setup = cfg.before_start;
    cfg.before_start = [setup] {
        setup();
        plain_moving_inversions = test_routines.moving_inversions_pattern;
        test_routines.moving_inversions_pattern = moving_inversions_failing_low;
    };
    // The screen at the reset, then the summary the report gives.
    cfg.at_reboot = [] {
        char summary[96];
        confirm_summary_text(summary, sizeof summary);
        return screen_at_reset() + summary;
    };
    whole_program::result r = whole_program::run(cfg);
    ASSERT_TRUE(r.rebooted) << "timed out " << r.timed_out << " status " << r.exit_status;
    std::vector<std::string> got;
    for (const std::string& e : after_identity(events(r.serial)))
        if (e.rfind("ev=pass_", 0) == 0 || e.rfind("ev=confirm ", 0) == 0 || e.rfind("ev=diagnosis ", 0) == 0)
            got.push_back(e.substr(0, e.find(" errors=")));
    std::vector<std::string> expect = {
        "ev=pass_start pass=0",
        "ev=confirm page=0x102000 skipped=under_program cpu=0",
        "ev=diagnosis kind=cell share=100 bit=45 lane=5 confirmed=0/0 addr=0x1025a4 module=unknown "
        "verdict=unconfirmed",
        "ev=pass_end pass=0",
        "ev=pass_start pass=1",
        "ev=confirm page=0x102000 reproduced=0/8 same_bit=0 cpu=0",
        // Three reports of one bit of one word, and a clean re-test.
        "ev=diagnosis kind=cell share=100 bit=45 lane=5 confirmed=0/1 addr=0x1025a4 module=unknown "
        "verdict=recurring",
        "ev=pass_end pass=1",
    };
    EXPECT_EQ(got, expect) << r.serial;
    const std::string& s = r.report;
    EXPECT_NE(row(s, 20).find("one cell, bit 45 lane 5: recurring"), std::string::npos) << s;
    const std::string summary = s.substr(size_t(screen_rows) * 81);
    EXPECT_EQ(summary, "confirmed: 1 page failed again and again in one bit") << s;
}
}  // namespace
