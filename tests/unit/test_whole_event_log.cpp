// The event log of a whole run on the simulated PC, as a harness on the
// serial cable reads it: identity, one pass of the selected tests, the end of
// the run and the reset at the pass limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/hosted/cmos.h"
#include "platform/hosted/physmem.h"
#include "whole_program.h"

namespace {

// The reset control register (0xCF9): a hard reset ends the machine.
uint32_t reset_read(void*, uint16_t, int) { return 0; }
void reset_write(void*, uint16_t, uint32_t value, int) {
    if ((value & 6) == 6) platform::reboot();
}
int reset_device;

std::vector<std::string> log_lines(const std::string& serial) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t end = serial.find("\r\n", pos);
        if (end == std::string::npos) break;
        std::string l = serial.substr(pos, end - pos);
        // Drop the timestamp: "DVLOG ts=1.2 ev=..." -> "ev=...".
        size_t ev = l.find(" ev=");
        if (l.rfind("DVLOG ts=", 0) == 0 && ev != std::string::npos) out.push_back(l.substr(ev + 1));
        else out.push_back("?" + l);
        pos = end + 2;
    }
    return out;
}

whole_program::config healthy_run(int cpus) {
    whole_program::config cfg;
    cfg.cpus = cpus;
    cfg.ram = {{0, 0x9F000}, {0x100000, 0x3F00000}};   // 64 MB
    cfg.command_line = "log=ttyS0 maxpasses=1 testlist=4,8";
    cfg.before_start = [] {
        // No display: the screen lives only in the screen model.
        reinterpret_cast<boot_params_block*>(sim::boot_params_block())->video_type = video_type_none;
        sim::cmos_install();
        sim::cmos_set_time(0x02, 20, 26, 12, 13, 19, 5, 30);
        sim::register_ports(0xCF9, 1, reset_read, reset_write, &reset_device);
    };
    cfg.timeout_ms = 120000;
    return cfg;
}

TEST(WholeEventLog, HealthyRunLogsInOrderAndResetsAtThePassLimit) {
    for (int cpus : {2}) {
        whole_program::result r = whole_program::run(healthy_run(cpus));
        ASSERT_TRUE(r.rebooted) << "cpus " << cpus << " timed out " << r.timed_out << " status " << r.exit_status;
        std::vector<std::string> got = log_lines(r.serial);
        // Everything the serial line carried is log lines.
        EXPECT_EQ(r.serial.substr(0, 9), "DVLOG ts=");
        EXPECT_EQ(r.serial.substr(r.serial.size() - 2), "\r\n");
        ASSERT_GE(got.size(), 3u) << r.serial;
        EXPECT_EQ(got[0].substr(0, 22), "ev=start version=9.10.") << got[0];
        std::vector<std::string> expect = {
            "ev=info rtc=\"2026-12-13 19:05:30\"",
            // The simulated processor answers no CPUID leaf.
            "ev=info cpu=\"Unidentified Processor\"",
            "ev=info mem_mb=",   // compared by prefix below
            "ev=info cpus=2 mode=PAR cpus_found=2",
            "ev=info test_mb=",   // compared by prefix below
            "ev=pass_start pass=0",
            "ev=test_start test=4 name=\"Moving inversions, 1s & 0s\"",
            "ev=test_end test=4 errors=0",
            "ev=test_start test=8 name=\"Block move\"",
            "ev=test_end test=8 errors=0",
            "ev=pass_end pass=0 errors=0 status=pass",
            "ev=done passes=1 status=pass",
        };
        std::vector<std::string> rest;
        for (size_t i = 1; i < got.size(); i++)
            if (got[i].rfind("ev=tick ", 0) != 0) rest.push_back(got[i]);   // progress may come any time
        ASSERT_EQ(rest.size(), expect.size()) << r.serial;
        for (size_t i = 0; i < expect.size(); i++) {
            if (i == 2 || i == 4) EXPECT_EQ(rest[i].substr(0, expect[i].size()), expect[i]);
            else EXPECT_EQ(rest[i], expect[i]) << "line " << i;
        }
        // About 64 MB less what the firmware and the heaps keep.
        int mb = std::atoi(rest[2].substr(expect[2].size()).c_str());
        EXPECT_GE(mb, 60);
        EXPECT_LE(mb, 64);
        // The whole map is under test: the same size, and a range from 0.
        std::string tested = rest[4].substr(expect[4].size());
        EXPECT_EQ(tested.substr(0, tested.find(' ')), std::to_string(mb)) << rest[4];
        EXPECT_EQ(tested.substr(tested.find(' ')), " range=0x0-0x4000000") << rest[4];
        EXPECT_EQ(r.errors_total, 0u);
    }
}


// A page that the address decoder also reaches through another address: the
// moving-inversions test finds the cells changed behind its back.
TEST(WholeEventLog, DecoderFaultFailsTheRunAtTheRightAddress) {
    whole_program::config cfg = healthy_run(1);
    cfg.command_line = "log=ttyS0 maxpasses=1 testlist=4";
    auto base_setup = cfg.before_start;
    cfg.before_start = [base_setup] {
        base_setup();
        ASSERT_TRUE(sim::physmem_alias_page(0x3000000, 0x2000000));
    };
    whole_program::result r = whole_program::run(cfg);
    ASSERT_TRUE(r.rebooted) << "timed out " << r.timed_out << " status " << r.exit_status;
    // The diagnosis lines are checked apart; the others keep their order.
    std::vector<std::string> got, diagnosis;
    for (const std::string& l : log_lines(r.serial)) {
        if (l.rfind("ev=tick ", 0) == 0) continue;
        if (l.rfind("ev=confirm ", 0) == 0 || l.rfind("ev=diagnosis ", 0) == 0) diagnosis.push_back(l);
        else got.push_back(l);
    }
    // Tested alone the page holds what it is given: the alias shows only
    // when the other address is written, so the verdict is not
    // "intermittent". Many words in many bits, and no bit or lane: no
    // one bit explains them.
    // Whether the other page also failed by then depends on timing: one or
    // two pages, neither failing alone.
    ASSERT_GE(diagnosis.size(), 2u) << r.serial;
    EXPECT_EQ(diagnosis[0], "ev=confirm page=0x3000000 reproduced=0/8 same_bit=0 cpu=0");
    const std::string& last = diagnosis.back();
    EXPECT_EQ(last.substr(0, 47), "ev=diagnosis kind=scattered share=100 confirmed") << last;
    EXPECT_NE(last.find(" verdict=not_alone"), std::string::npos) << last;
    for (size_t i = 1; i + 1 < diagnosis.size(); i++)
        EXPECT_EQ(diagnosis[i], "ev=confirm page=0x2000000 reproduced=0/8 same_bit=0 cpu=0");
    ASSERT_GE(got.size(), 6u) << r.serial;
    size_t n = got.size();
    EXPECT_EQ(got[n - 5], "ev=test_start test=4 name=\"Moving inversions, 1s & 0s\"");
    EXPECT_EQ(got[n - 4], "ev=error type=data test=4 cpu=0 addr=0x3000000 expect=0x0 actual=0xffffffff");
    // Every failure counts, though only the first is logged.
    ASSERT_GE(r.errors_total, 1u);
    std::string count = std::to_string(r.errors_total);
    EXPECT_EQ(got[n - 3], "ev=test_end test=4 errors=" + count);
    EXPECT_EQ(got[n - 2], "ev=pass_end pass=0 errors=" + count + " status=fail");
    EXPECT_EQ(got[n - 1], "ev=done passes=1 status=fail");
}

// "autosave" on a machine without a USB stick: the save is tried after the
// first pass that found errors and again at the pass limit, never for a
// later failing pass in between, and each try says why it failed, between
// the pass's end and the run's end.
TEST(WholeEventLog, AutosaveTriesAfterTheFirstFailingPassAndAtTheLimit) {
    // Three short passes: 16 MB, the own-address test, which finds the
    // aliased page in every pass.
    whole_program::config cfg = healthy_run(1);
    cfg.ram = {{0, 0x9F000}, {0x100000, 0xF00000}};
    cfg.command_line = "log=ttyS0 maxpasses=3 testlist=1 autosave";
    cfg.timeout_ms = 300000;   // three passes under qemu-i386 on a busy machine
    auto base_setup = cfg.before_start;
    cfg.before_start = [base_setup] {
        base_setup();
        ASSERT_TRUE(sim::physmem_alias_page(0xC00000, 0x800000));
    };
    whole_program::result r = whole_program::run(cfg);
    ASSERT_TRUE(r.rebooted) << "timed out " << r.timed_out << " status " << r.exit_status;
    std::vector<std::string> got;
    for (const std::string& l : log_lines(r.serial))
        if (l.rfind("ev=pass_end ", 0) == 0 || l.rfind("ev=save", 0) == 0 || l.rfind("ev=done ", 0) == 0)
            got.push_back(l.substr(0, l.find(" errors=")));
    std::vector<std::string> expect = {
        "ev=pass_end pass=0",
        "ev=save_failed reason=no_drive",
        "ev=pass_end pass=1",
        "ev=pass_end pass=2",
        "ev=save_failed reason=no_drive",
        "ev=done passes=3 status=fail",
    };
    EXPECT_EQ(got, expect) << r.serial;
}

// The same fault in the memmap display mode: the list the user would copy
// to the kernel's command line covers the failing pages.
TEST(WholeEventLog, DecoderFaultEntersTheMemmapList) {
    whole_program::config cfg = healthy_run(1);
    cfg.command_line = "log=ttyS0 maxpasses=1 testlist=4 reportmode=memmap";
    auto base_setup = cfg.before_start;
    cfg.before_start = [base_setup] {
        base_setup();
        ASSERT_TRUE(sim::physmem_alias_page(0x3000000, 0x2000000));
    };
    cfg.at_reboot = [] {
        std::string text = std::to_string(bad_list.count);
        for (int i = 0; i < bad_list.count; i++) {
            char range[64];
            snprintf(range, sizeof range, " %llx-%llx", (unsigned long long)bad_list.entries[i].first,
                     (unsigned long long)bad_list.entries[i].second);
            text += range;
        }
        return text;
    };
    whole_program::result r = whole_program::run(cfg);
    ASSERT_TRUE(r.rebooted) << "timed out " << r.timed_out << " status " << r.exit_status;
    EXPECT_GE(r.errors_total, 1u);
    // Both pages fail: the one the test reaches twice, and the one it
    // reaches through the alias; every word of each is in one range.
    EXPECT_EQ(r.report, "2 2000000-2000ffc 3000000-3000ffc");
}

}  // namespace
