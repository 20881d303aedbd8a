// The event log as a harness on the serial line sees it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "control/main_loop.h"
#include "state/test_table.h"
#include "errors/errors.h"
#include "output/event_log.h"
#include "hw/cpu.h"
#include "hw/imc.h"
#include "hw/smbios.h"
#include "hw/spd.h"
#include "platform/hosted/cmos.h"
#include "platform/hosted/sim.h"
#include "startup/memmap.h"
#include "ui/options.h"
#include "text/screen.h"
#include "ui/status.h"


namespace {

// The far end of the serial cable: a 16550 at 0x3F8 that is always ready
// and keeps what was sent (divisor bytes excluded).
struct serial_tap {
    // Holds only the bytes written to the data port while the divisor latch is off; lines() splits
    // it on CR LF.
    std::string sent;
    // Last value written to the line control register at offset 3; while its bit 7 (0x80) is set,
    // writes to offset 0 are divisor bytes rather than data.
    uint8_t lcr = 0;
};
// The one tap the port callbacks share through their context pointer; SetUp empties it before each
// test.
serial_tap tap;

// Offset 5 is the line status register: 0x60 sets bits 5 and 6 (transmit holding register and
// transmitter empty), so writes never wait. Every other port reads 0.
uint32_t tap_read(void*, uint16_t port, int) { return port == 0x3F8 + 5 ? 0x60 : 0; }
void tap_write(void*, uint16_t port, uint32_t value, int) {
    // Keeping the line control value lets the next data-port writes be sorted: from a write with
    // bit 7 set until one without it, they are not appended to sent.
    if (port == 0x3F8 + 3) tap.lcr = static_cast<uint8_t>(value);
    if (port == 0x3F8 && !(tap.lcr & 0x80)) {
        // Each data byte is appended as it is written, so sent holds the log text exactly, CR LF
        // included.
        tap.sent += static_cast<char>(value);
    }
}

// The reset control register (0xCF9): a hard reset writes bits 1 and 2.
int hard_resets = 0;
uint32_t reset_read(void*, uint16_t, int) { return 0; }
void reset_write(void*, uint16_t, uint32_t value, int) {
    // Counts a write only if both bits 1 and 2 are set: 0x06 and 0x0E count, 0x02 alone does not.
    if ((value & 6) == 6) hard_resets++;
}

// Only text ended by CR LF becomes a line; a trailing fragment is dropped, so "a\r\nb" gives
// {"a"}.
std::vector<std::string> lines() {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t end = tap.sent.find("\r\n", pos);
        if (end == std::string::npos) break;
        out.push_back(tap.sent.substr(pos, end - pos));
        // Skips the two-byte terminator so the next search starts at the following line.
        pos = end + 2;
    }
    return out;
}

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::set_tsc_khz(1000);   // 1 MHz counter: one tick a microsecond
        // Eight ports from 0x3F8 cover offsets 0 to 7, including the data, line control and line
        // status registers the callbacks test.
        sim::register_ports(0x3F8, 8, tap_read, tap_write, &tap);
        sim::cmos_install();
        // This clock is what the rtc identity line prints; later tests overwrite the month
        // register 0x08 to make it invalid.
        sim::cmos_set_time(0x02, 20, 26, 12, 13, 18, 45, 7);
        // Emptied after registering: the callbacks keep a pointer to tap, so only its contents are
        // reset.
        tap = {};
        // With no counter rate every timestamp stays at ts=0.0 and log_progress writes nothing, as
        // the tests below show.
        cpu_profile.tsc_rate_khz = 0;
        smbios_clear();
        cpu_name = "";
        for (spd_module& m : spd_modules) m = {};
        spd_summary = {0, 0, 0, 0, 0, 0, "N/A"};
        imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
        // 0x8000 pages of 4 KB are 128 MB, the mem_mb=128 identity line.
        total_pages = 0x8000;   // 128 MB
        // Two usable segments; the test range leaves out the first 16 MB.
        phys_segment_list[0] = {0x1, 0x9F};
        // Page numbers: 0x100 is 1 MB, so base memory is kept apart from the RAM above 1 MB.
        phys_segment_list[1] = {0x100, 0x8000};
        phys_segment_count = 2;
        // Pages 0x1000 to 0x8000 are 16 MB to 128 MB, so the identity line reads test_mb=112
        // range=0x1000000-0x8000000.
        lower_limit = 0x1000;
        upper_limit = 0x8000;
        // Active and found CPUs differ so the cpus line shows both figures apart (cpus=3 ...
        // cpus_found=4).
        num_active = 3;
        cpus_found = 4;
        cpu_seq_mode = cpu_seq_rr;
        log_enabled = true;
        console_enabled = false;
        max_passes = 0;
        serial_base_addr = 0x3F8;
        uart_init();
        // Drops whatever uart_init sent, so every test starts from an empty tap.
        tap.sent.clear();
        log_run_active = false;
        log_error_written = false;
        log_next_tick_tsc = 0;
        log_start_tsc = 0;
        test_table_restore_defaults();
        reset_errors();
        // The counts-only mode lets error reports change the counts without drawing the error
        // area.
        error_mode = error_mode_counts_only;
        pass_counter = 0;
        current_test = 0;
    }
    void TearDown() override {
        // Logging and the serial console are turned off again so later suites write nothing to the
        // cable.
        log_enabled = false;
        serial_console.enabled = false;
        log_run_active = false;
        sim::reset();
    }
    // Identity written: run events follow.
    void start_run() {
        // Sets log_run_active; its identity lines are then discarded so each test compares only
        // run events.
        log_run_info();
        tap.sent.clear();
    }
};

TEST_F(EventLogTest, StartLineAndTimestampsInTenths) {
    log_start();
    ASSERT_EQ(lines().size(), 1u);
    // The start line is written even before a run; log_source_revision must be seven characters
    // long.
    EXPECT_EQ(tap.sent, "DVLOG ts=0.0 ev=start version=9.10." + std::string(log_source_revision) + " arch=x32\r\n");
    EXPECT_EQ(std::string(log_source_revision).size(), 7u);

    cpu_profile.tsc_rate_khz = 1000;
    tap.sent.clear();
    log_start();   // with a known rate the clock starts here
    // 12 345 678 µs at one tick a microsecond is 12.345678 s, printed in tenths as 12.3.
    sim::advance_us(12345678);
    log_event("info", " x=%i", 1);
    EXPECT_EQ(lines().back(), "DVLOG ts=12.3 ev=info x=1");
}

TEST_F(EventLogTest, NothingIsWrittenWithoutTheLogOptionEvenWithConsole) {
    log_enabled = false;
    console_enabled = true;
    serial_console.enabled = true;
    cpu_profile.tsc_rate_khz = 1000;
    log_start();
    log_run_info();
    // Even with the console on and a run marked active, log_enabled false keeps every event off
    // the wire.
    log_run_active = true;   // even if a run were active
    log_pass_test_event(log_pass_start);
    log_pass_test_event(log_test_start);
    report_data_error(0x123454, 0, 4, 1);
    log_progress();
    log_pass_test_event(log_test_end);
    log_pass_test_event(log_pass_end);
    log_event("info", " x=1");
    EXPECT_EQ(tap.sent, "");
}

TEST_F(EventLogTest, OverlongLineIsCutAt253AndStillEndsTheLine) {
    std::string big(400, 'z');
    log_event("info", " note=\"%s\"", big.c_str());
    // 253 characters of text plus CR LF give 255 bytes.
    ASSERT_EQ(tap.sent.size(), 255u);
    EXPECT_EQ(tap.sent.substr(0, 30), "DVLOG ts=0.0 ev=info note=\"zzz");
    EXPECT_EQ(tap.sent.substr(251), "zz\r\n");
    // A line of exactly 253 characters is kept whole.
    tap.sent.clear();
    // Sized so the prefix plus this text come to exactly 253 characters.
    std::string fit(253 - std::string("DVLOG ts=0.0 ev=info ").size(), 'y');
    log_event("info", " %s", fit.c_str());
    EXPECT_EQ(tap.sent.size(), 255u);
    EXPECT_EQ(tap.sent.substr(250), "yyy\r\n");
}

TEST_F(EventLogTest, IdentityLinesInOrderAndOnlyWhenKnown) {
    cpu_name = "Test CPU @ 3.00GHz";
    // The SMBIOS strings as the start-up screen leaves them.
    snprintf(board_vendor, sizeof board_vendor, "Acme");
    snprintf(board_product, sizeof board_product, "Board 9");
    board_name_valid = true;
    snprintf(system_serial, sizeof system_serial, "SYS123");
    board_serial[0] = 0;   // empty counts as absent
    imc_timings = {"DDR4", 0x3000, 3200, 22, 0, 22, 22, 52};
    spd_summary = {2666, 19, 0, 19, 19, 43, "DDR4"};
    spd_modules[0] = {};
    spd_modules[0].present = 1;
    spd_modules[0].slot = 0;
    spd_modules[0].jedec_id = 0x004E;   // Samsung
    spd_modules[0].size_mb = 8192;
    snprintf(spd_modules[0].type_name, 6, "DDR4");
    snprintf(spd_modules[0].part_number, 31, "M378A1K43CB2-CTD");
    spd_modules[0].speed = 2666;
    spd_modules[2].present = 1;
    spd_modules[2].slot = 2;
    spd_modules[2].jedec_id = 0x0C45;   // not in the maker list
    spd_modules[2].size_mb = 4096;
    snprintf(spd_modules[2].type_name, 6, "DDR4");
    spd_modules[2].speed = 2400;
    spd_modules[2].ecc = 1;
    spd_modules[3].present = 1;
    spd_modules[3].slot = 3;
    spd_modules[3].size_mb = 2048;
    snprintf(spd_modules[3].type_name, 6, "DDR3");
    spd_modules[3].speed = 1600;
    snprintf(spd_modules[3].part_number, 31, "NONAME");

    // The expected lines show what is left out: the empty board serial, slot 1 with no module, mfg
    // for a zero maker id, and sku for an empty part number.
    log_run_info();
    EXPECT_TRUE(log_run_active);
    std::vector<std::string> expect = {
        "DVLOG ts=0.0 ev=info rtc=\"2026-12-13 18:45:07\"",
        "DVLOG ts=0.0 ev=info cpu=\"Test CPU @ 3.00GHz\"",
        "DVLOG ts=0.0 ev=info board=\"Acme Board 9\"",
        "DVLOG ts=0.0 ev=info sys_serial=\"SYS123\"",
        "DVLOG ts=0.0 ev=info mem_mb=128",
        "DVLOG ts=0.0 ev=info cpus=3 mode=RR cpus_found=4",
        "DVLOG ts=0.0 ev=info test_mb=112 range=0x1000000-0x8000000",
        "DVLOG ts=0.0 ev=info imc=DDR4-3200 cas=22-22-22-52",
        "DVLOG ts=0.0 ev=spd slot=0 size_mb=8192 type=DDR4 freq=2666 ecc=0 mfg=\"Samsung\" sku=\"M378A1K43CB2-CTD\"",
        "DVLOG ts=0.0 ev=spd slot=2 size_mb=4096 type=DDR4 freq=2400 ecc=1 mfg_id=0xc45",
        "DVLOG ts=0.0 ev=spd slot=3 size_mb=2048 type=DDR3 freq=1600 ecc=0 sku=\"NONAME\"",
    };
    EXPECT_EQ(lines(), expect);

    // Without controller values the SPD summary speaks; a half clock shows.
    tap.sent.clear();
    // A zero controller speed counts as no controller values, so the SPD summary gives the ram
    // line instead.
    imc_timings.speed = 0;
    // The second and third fields print together as a half clock: 2 and 5 give cas=2.5.
    spd_summary = {400, 2, 5, 3, 3, 8, "DDR"};
    for (spd_module& m : spd_modules) m = {};
    log_run_info();
    EXPECT_EQ(lines().back(), "DVLOG ts=0.0 ev=info ram=DDR-400 cas=2.5-3-3-8");

    // Nothing known but the memory size.
    tap.sent.clear();
    spd_summary = {0, 0, 0, 0, 0, 0, "N/A"};
    cpu_name = "";
    board_product[0] = 0;   // a board needs both names
    system_serial[0] = 0;
    sim::cmos_set(0x08, 0x13);   // month 13: no clock line
    // One CPU in the default mode over the whole map: the range reaches the
    // last segment's end.
    num_active = 1;
    cpus_found = 1;
    cpu_seq_mode = cpu_seq_par;
    // From page 0 the segments hold less than 128 MB (0x9E pages below 1 MB plus 0x7F00 above), so
    // test_mb reads 127 while the range ends at 0x8000000.
    lower_limit = 0;
    log_run_info();
    std::vector<std::string> bare = {
        "DVLOG ts=0.0 ev=info mem_mb=128",
        "DVLOG ts=0.0 ev=info cpus=1 mode=PAR cpus_found=1",
        "DVLOG ts=0.0 ev=info test_mb=127 range=0x0-0x8000000",
    };
    EXPECT_EQ(lines(), bare);
}

TEST_F(EventLogTest, InvalidClockLeavesTheRtcLineOut) {
    // 0x00 and 0x13 are both outside months 1 to 12, so the rtc line is left out and mem_mb comes
    // first.
    for (uint8_t month : {0x00, 0x13}) {
        tap.sent.clear();
        sim::cmos_set(0x08, month);
        log_run_info();
        for (const std::string& l : lines()) EXPECT_EQ(l.find("rtc="), std::string::npos) << l;
        EXPECT_EQ(lines().front(), "DVLOG ts=0.0 ev=info mem_mb=128");
    }
}

TEST_F(EventLogTest, RunEventsWaitForTheIdentity) {
    log_pass_test_event(log_pass_start);
    log_pass_test_event(log_test_start);
    log_progress();
    // log_run_active is still false here, so pass, test and tick events are withheld.
    EXPECT_EQ(tap.sent, "");
}

TEST_F(EventLogTest, PassAndTestEventsWithPlainNames) {
    start_run();
    log_pass_test_event(log_pass_start);
    current_test = 10;
    log_pass_test_event(log_test_start);
    log_pass_test_event(log_test_end);
    current_test = 8;
    log_pass_test_event(log_test_start);
    log_pass_test_event(log_pass_end);
    std::vector<std::string> expect = {
        "DVLOG ts=0.0 ev=pass_start pass=0",
        "DVLOG ts=0.0 ev=test_start test=10 name=\"Bit fade test, 0s, 1s, random\"",
        "DVLOG ts=0.0 ev=test_end test=10 errors=0",
        "DVLOG ts=0.0 ev=test_start test=8 name=\"Block move\"",
        "DVLOG ts=0.0 ev=pass_end pass=0 errors=0 status=pass",
    };
    EXPECT_EQ(lines(), expect);
}

TEST_F(EventLogTest, OneErrorLinePerTestHoweverManyErrors) {
    start_run();
    current_test = 4;
    log_pass_test_event(log_test_start);
    report_data_error(0x00123454, 0x00000000, 0x00000004, 1);
    // 999 further failures in the same test add to errors=1000 but write no more error lines.
    for (uint32_t i = 1; i < 1000; i++) report_data_error(0x00200000 + 4 * i, 0xFFFFFFFF, 0xFFFFFFFE, 1);
    log_pass_test_event(log_test_end);
    current_test = 5;
    log_pass_test_event(log_test_start);
    report_address_error(0x0000A000, 0x0000A000, 0x0000B000);
    log_pass_test_event(log_test_end);
    log_pass_test_event(log_pass_end);
    std::vector<std::string> expect = {
        "DVLOG ts=0.0 ev=test_start test=4 name=\"Moving inversions, 1s & 0s\"",
        "DVLOG ts=0.0 ev=error type=data test=4 cpu=0 addr=0x123454 expect=0x0 actual=0x4",
        "DVLOG ts=0.0 ev=test_end test=4 errors=1000",
        "DVLOG ts=0.0 ev=test_start test=5 name=\"Moving inversions, random sequence\"",
        "DVLOG ts=0.0 ev=error type=addr test=5 cpu=0 addr=0xa000 expect=0xa000 actual=0xb000",
        "DVLOG ts=0.0 ev=test_end test=5 errors=1",
        "DVLOG ts=0.0 ev=pass_end pass=0 errors=1001 status=fail",
    };
    EXPECT_EQ(lines(), expect);
}

TEST_F(EventLogTest, ErrorAddressKeepsThreeOffsetDigits) {
    start_run();
    log_error("data", 0x12345, 0x8, 0x1, 0x3);
    // Page 0x12345 and offset 0x8 join as page followed by three hex offset digits: 0x12345008.
    EXPECT_EQ(lines().back(), "DVLOG ts=0.0 ev=error type=data test=0 cpu=0 addr=0x12345008 expect=0x1 actual=0x3");
}

TEST_F(EventLogTest, ProgressEveryTenSecondsWithPercentages) {
    start_run();
    log_progress();   // no counter rate: never
    EXPECT_EQ(tap.sent, "");

    cpu_profile.tsc_rate_khz = 1000;
    log_start_tsc = platform::rdtsc();
    tap.sent.clear();
    current_test = 3;
    // A zero count for this test in the first pass gives test_pct=0 rather than a division.
    test_tick_counts[0][3] = 0;   // not counted: 0 %
    pass_tick_counts[0] = 200;
    // 50 of the first pass's 200 ticks is pass_pct=25.
    pass_ticks = 50;
    test_ticks = 7;
    log_progress();
    EXPECT_EQ(lines().back(), "DVLOG ts=0.0 ev=tick pass=0 pass_pct=25 test=3 test_pct=0 errors=0");
    log_progress();
    // 9.999 s after the last tick: under ten seconds, so no line.
    sim::advance_us(9999000);
    log_progress();
    EXPECT_EQ(lines().size(), 1u);   // not yet due
    sim::advance_us(1000);
    pass_counter = 2;                // later passes use the full counts
    test_tick_counts[1][3] = 40;
    pass_tick_counts[1] = 1000;
    test_ticks = 40;                 // reached: 100 %
    // 999 of 1000 ticks gives 99.9 %, printed as 99.
    pass_ticks = 999;
    log_progress();
    EXPECT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines().back(), "DVLOG ts=10.0 ev=tick pass=2 pass_pct=99 test=3 test_pct=100 errors=0");
    test_ticks = 55;   // past the count: still 100
    // Each line comes ten seconds after the one before, here at ts=20.0.
    sim::advance_us(10000000);
    log_progress();
    EXPECT_EQ(lines().back(), "DVLOG ts=20.0 ev=tick pass=2 pass_pct=99 test=3 test_pct=100 errors=0");
}

TEST_F(EventLogTest, PassLimitWritesDoneAndResetsTheMachine) {
    start_run();
    hard_resets = 0;
    // Registering 0xCF9 lets the reset writes be counted in the test.
    sim::register_ports(0xCF9, 1, reset_read, reset_write, &hard_resets);
    cpu_profile.tsc_rate_khz = 1000;
    log_start_tsc = platform::rdtsc();
    max_passes = 2;
    pass_counter = 0;
    log_pass_test_event(log_pass_end);   // first of two passes: no end yet
    EXPECT_EQ(lines(), std::vector<std::string>{"DVLOG ts=0.0 ev=pass_end pass=0 errors=0 status=pass"});
    EXPECT_EQ(hard_resets, 0);
    tap.sent.clear();
    pass_counter = 1;
    uint64_t before = platform::rdtsc();
    log_pass_test_event(log_pass_end);
    std::vector<std::string> expect = {
        "DVLOG ts=0.0 ev=pass_end pass=1 errors=0 status=pass",
        "DVLOG ts=0.0 ev=done passes=2 status=pass",
    };
    EXPECT_EQ(lines(), expect);
    EXPECT_GE(hard_resets, 1);
    EXPECT_GE(platform::rdtsc() - before, 100000u);   // the line had 100 ms to leave
    // Rate back to 0: the later lines carry ts=0.0 again.
    cpu_profile.tsc_rate_khz = 0;

    tap.sent.clear();
    max_passes = 1;
    pass_counter = 0;
    // One error before the pass ends makes both the pass_end and done lines read status=fail.
    report_data_error(0x5000, 0, 1, 1);
    tap.sent.clear();
    log_pass_test_event(log_pass_end);
    expect = {
        "DVLOG ts=0.0 ev=pass_end pass=0 errors=1 status=fail",
        "DVLOG ts=0.0 ev=done passes=1 status=fail",
    };
    EXPECT_EQ(lines(), expect);

    // Without a limit the run goes on.
    tap.sent.clear();
    max_passes = 0;
    // With max_passes 0 even pass 500 writes only its pass_end line and no done line.
    pass_counter = 500;
    log_pass_test_event(log_pass_end);
    EXPECT_EQ(lines().size(), 1u);
}

}  // namespace
