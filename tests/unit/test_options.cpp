// The boot command line: every option, the console specification, the test
// list and the in-place splitting, as one table of lines and the settings
// they must leave behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "control/main_loop.h"
#include "state/test_table.h"
#include "errors/errors.h"
#include "platform/hosted/sim.h"
#include "startup/boot_params.h"
#include "startup/memmap.h"
#include "ui/input.h"
#include "ui/options.h"
#include "text/screen.h"
#include "ui/status.h"

namespace {

// Everything the parser can change, with the values a fresh start has.
struct settings {
    bool console = false;
    bool log = false;
    uintptr_t base = 0x3F8;
    uint32_t baud = 115200;
    uint32_t spacing = 4;
    int refresh = 2;
    bool newline = false;
    int max_passes = 0;
    int seq = 0;
    uint32_t report = 2;
    int power = 2;
    uint8_t keyboard = 0;
    uint32_t usb = 0;
    uint32_t tests = 0xFFF;   // bit n: test n enabled
    bool ecc = false, dark = false, bench = true, bigstatus = true, imc = true;
    bool pause = true, meminfo = true, smp = true, exclude_smt = true, spdcrc = true;
    bool trace = false;
    bool refused = false;     // an empty test list was refused
    bool autosave = false;
    bool bootvol = false;
    uint32_t serial = 0;

    bool operator==(const settings&) const = default;
};

void reset_settings() {
    const settings d;
    console_enabled = d.console;
    log_enabled = d.log;
    serial_base_addr = d.base;
    serial_baud_rate = d.baud;
    serial_reg_spacing = d.spacing;
    serial_refresh_interval = d.refresh;
    serial_newline = d.newline;
    max_passes = d.max_passes;
    cpu_seq_mode = d.seq;
    error_mode = d.report;
    power_saving = d.power;
    keyboard_mode = d.keyboard;
    usb_options = d.usb;
    for (int t = 0; t < num_tests; t++) test_table[t].enabled = 1;
    ecc_polling = d.ecc;
    dark_mode = d.dark;
    bench_enabled = d.bench;
    big_status = d.bigstatus;
    imc_enabled = d.imc;
    startup_pause = d.pause;
    memory_info_enabled = d.meminfo;
    multi_cpu_enabled = d.smp;
    exclude_smt = d.exclude_smt;
    spd_crc_check = d.spdcrc;
    trace_enabled = d.trace;
    test_list_refused = d.refused;
    autosave_enabled = d.autosave;
    boot_volume_given = d.bootvol;
    boot_volume_serial = d.serial;
}

settings current() {
    settings s;
    s.console = console_enabled;
    s.log = log_enabled;
    s.base = serial_base_addr;
    s.baud = serial_baud_rate;
    s.spacing = serial_reg_spacing;
    s.refresh = serial_refresh_interval;
    s.newline = serial_newline;
    s.max_passes = max_passes;
    s.seq = cpu_seq_mode;
    s.report = error_mode;
    s.power = power_saving;
    s.keyboard = keyboard_mode;
    s.usb = usb_options;
    s.tests = 0;
    for (int t = 0; t < num_tests; t++)
        if (test_table[t].enabled) s.tests |= 1u << t;
    s.ecc = ecc_polling;
    s.dark = dark_mode;
    s.bench = bench_enabled;
    s.bigstatus = big_status;
    s.imc = imc_enabled;
    s.pause = startup_pause;
    s.meminfo = memory_info_enabled;
    s.smp = multi_cpu_enabled;
    s.exclude_smt = exclude_smt;
    s.spdcrc = spd_crc_check;
    s.trace = trace_enabled;
    s.refused = test_list_refused;
    s.autosave = autosave_enabled;
    s.bootvol = boot_volume_given;
    s.serial = boot_volume_serial;
    return s;
}

std::string describe(const settings& s) {
    char buf[512];
    snprintf(buf, sizeof buf,
             "console=%d log=%d base=%#lx baud=%u spacing=%u refresh=%d newline=%d maxpasses=%d "
             "seq=%d report=%u power=%d keyboard=%u usb=%#x tests=%#x ecc=%d dark=%d bench=%d "
             "big=%d imc=%d pause=%d meminfo=%d smp=%d exsmt=%d spdcrc=%d trace=%d refused=%d autosave=%d "
             "bootvol=%d serial=%#x",
             s.console, s.log, static_cast<unsigned long>(s.base), s.baud, s.spacing, s.refresh,
             s.newline, s.max_passes, s.seq, s.report, s.power, s.keyboard, s.usb, s.tests, s.ecc,
             s.dark, s.bench, s.bigstatus, s.imc, s.pause, s.meminfo, s.smp, s.exclude_smt,
             s.spdcrc, s.trace, s.refused, s.autosave, s.bootvol, s.serial);
    return buf;
}

struct line_case {
    const char* line;
    settings want;
};

const line_case cases[] = {
    // Console specification: port by the fifth character, speed by the first
    // digits after the comma, the rest ignored.
    {"console=ttyS1,115200n8", {.console = true, .base = 0x2F8}},
    {"console=ttyS0,1200", {.console = true, .base = 0x3F8, .baud = 115200}},
    {"console=ttyS2,19200", {.console = true, .base = 0x3E8, .baud = 19200, .refresh = 4}},
    {"console=ttyS3,9600", {.console = true, .base = 0x2E8, .baud = 9600, .refresh = 5}},
    {"console=ttyS0,57600 console=ttyS0,38400", {.console = true, .baud = 38400, .refresh = 4}},
    {"console=ttyS0,230400", {.console = true, .baud = 230400}},
    {"console=ttyS0,76800", {.console = true, .baud = 76800, .refresh = 3}},
    {"console=ttyS1,4800", {.console = true, .base = 0x2F8}},   // 4: speed unchanged
    {"console=ttyS0,9600 console=ttyS1,", {.console = true, .base = 0x2F8, .baud = 9600, .refresh = 5}},
    {"console=ttyS7,9600", {.console = true}},   // unknown port: nothing changes
    {"console=ttyS", {.console = true}},
    {"console", {.console = true}},
    {"console=ttyS1 console", {.console = true, .base = 0x2F8}},
    // Memory-mapped UARTs: hex digits only, above 0xFFFF, rate untouched.
    {"console=mmio32,0xfe0300a0", {.console = true, .base = 0xFE0300A0, .spacing = 4}},
    {"console=ttyS0,9600 console=mmio16,0xFE0300A0",
     {.console = true, .base = 0xFE0300A0, .baud = 9600, .spacing = 2, .refresh = 5}},
    {"console=mmio,0x10000", {.console = true, .base = 0x10000, .spacing = 1}},
    {"console=mmio32,0xfe0300a0,", {}},
    {"console=mmio32,0xfe0300a0,115200", {}},
    {"console=mmio,0x3f8", {}},
    {"console=mmio,0xFFFF", {}},
    {"console=mmio32,0x", {}},
    {"console=mmio32,0x1fe0300a0", {}},   // beyond 32 bits: unreachable, refused
    {"console=mmio8,0xfe0300a0", {}},
    {"console=mmio32,0xfe0300a0 console=mmio,0x3f8", {.base = 0xFE0300A0}},
    {"console=ttyAMA,0x9000000", {.console = true, .base = 0x9000000, .spacing = 4}},
    {"console=mmio16,0x9000000 console=ttyAMA,0x9001000",
     {.console = true, .base = 0x9001000, .spacing = 2}},
    // The event log takes the serial line; the later word wins the port.
    {"log=ttyS0,115200 console=ttyS1", {.log = true, .base = 0x2F8}},
    {"console=ttyS1,9600 log", {.log = true, .base = 0x2F8, .baud = 9600, .refresh = 5}},
    {"log=mmio,0x3f8", {}},
    {"log=ttyS0 log=mmio,0x3f8", {}},
    // Test list.
    {"testlist=1,3,5", {.tests = 0b101010}},
    {"testlist=1,3 5", {.tests = 0b1010}},
    {"testlist=2,12,4", {.tests = 0b100}},
    // A list that selects nothing keeps the default selection (all but
    // tests 1 and 11) and is marked refused; a later list that selects
    // something clears the mark.
    {"testlist=", {.tests = 0x7FD, .refused = true}},
    {"testlist", {.tests = 0x7FD, .refused = true}},
    {"testlist=12", {.tests = 0x7FD, .refused = true}},
    {"testlist=x", {.tests = 0x7FD, .refused = true}},
    {"testlist=4 testlist=12", {.tests = 0x7FD, .refused = true}},
    {"testlist=12 testlist=4", {.tests = 0x10}},
    {"testlist=0,11", {.tests = 0x801}},
    {"testlist=4 testlist=7", {.tests = 0x80}},
    {"testlist=3x,5", {.tests = 0b1000}},
    {"testlist=1,,3,", {.tests = 0b1010}},
    {"testlist=99999999999999,1", {.tests = 0x7FD, .refused = true}},
    // Word lists.
    {"cpuseqmode=one", {.seq = 2}},
    {"cpuseqmode=seq", {.seq = 1}},
    {"cpuseqmode=seq cpuseqmode=bogus", {.seq = 1}},
    {"cpuseqmode=rr cpuseqmode=par", {.seq = 0}},
    {"reportmode=none", {.report = 0}},
    {"reportmode=memmap reportmode=bad", {.report = 4}},
    {"reportmode=pages", {.report = 5}},
    {"reportmode=map", {.report = 6}},
    {"keyboard=both", {.keyboard = 3}},
    {"keyboard=usb keyboard=ps2", {.keyboard = 2}},
    {"powersave=medium", {.power = 2}},
    {"powersave=low", {.power = 1}},
    {"powersave=off", {.power = 0}},
    {"usbdebug=kbd", {.usb = 0x28}},
    {"usbdebug=hub", {.usb = 0x18}},
    {"usbdebug", {.usb = 0x08}},
    {"usbinit=1", {.usb = 0x04}},
    {"usbinit=2 noehci", {.usb = 0x03}},
    {"usbinit=3", {.usb = 0x05}},
    {"usbinit=4", {.usb = 0}},
    // Numbers.
    {"maxpasses=5", {.max_passes = 5}},
    {"maxpasses=4 autosave", {.max_passes = 4, .autosave = true}},
    {"autosave=no", {.autosave = true}},   // a switch: its value is not read
    {"autosav autosaves", {}},
    // The volume the stick image's menu says it started from: XXXX-XXXX.
    {"bootvol=1234-ABcd", {.bootvol = true, .serial = 0x1234ABCD}},
    {"bootvol=1234ABCD bootvol=1234-ABC bootvol=1234-ABCDE bootvol=12G4-ABCD bootvol=", {}},
    {"maxpasses=12abc", {.max_passes = 12}},
    {"maxpasses=abc", {.max_passes = 0}},
    {"maxpasses=99999999999", {.max_passes = 0x7FFFFFFF}},
    // Switches.
    {"ecc dark nobench nobigstatus nomch nopause nosm nosmp smt nospdcrc trace newline",
     {.newline = true, .ecc = true, .dark = true, .bench = false, .bigstatus = false,
      .imc = false, .pause = false, .meminfo = false, .smp = false, .exclude_smt = false,
      .spdcrc = false, .trace = true}},
    // Words compare in full and with case.
    {"Console=ttyS1 DARK cpuseqmode=RR darkness dar nosmp2 screen.rhs-up efidebug", {}},
    {"  dark   ecc  ", {.ecc = true, .dark = true}},
    // Several "=": the name ends at the first, the value starts after the last.
    {"maxpasses==5", {.max_passes = 5}},
    {"reportmode=x=summary", {.report = 1}},
    {"cpuseqmode=seq= dark", {.dark = true}},
    {"=dark", {}},
};

TEST(Options, EveryLineLeavesTheExpectedSettings) {
    for (const line_case& c : cases) {
        reset_settings();
        std::string copy = c.line;
        apply_command_line(copy.data(), static_cast<uint32_t>(copy.size() + 1));
        EXPECT_EQ(describe(current()), describe(c.want)) << "line: \"" << c.line << "\"";
    }
}

// A loader may fill the whole buffer without a NUL: the scan stops at the
// size, and the word that was still open there is not applied. The byte just
// past the size is a NUL here, so a scanner that reads one byte too far, or
// applies the open word, turns off the benchmark.
TEST(Options, LineWithoutNulEndsAtTheSize) {
    char buf[300];
    memset(buf, ' ', sizeof buf);
    const char head[] = "maxpasses=7 dark";
    memcpy(buf, head, sizeof head - 1);
    const char tail[] = "nobench";   // bytes 248..254, then more text past the size
    memcpy(buf + 255 - (sizeof tail - 1), tail, sizeof tail - 1);
    buf[255] = 0;
    memcpy(buf + 256, "nosmp ecc", 9);
    buf[299] = 0;

    for (uint32_t size : {255u, 0u}) {   // 0 means 255
        char line[300];
        memcpy(line, buf, sizeof line);
        reset_settings();
        apply_command_line(line, size);
        EXPECT_EQ(describe(current()), describe(settings{.max_passes = 7, .dark = true}))
            << "size " << size;
        // Split in place: spaces and "=" inside the scanned part became NULs,
        // nothing past the size was touched.
        EXPECT_EQ(line[9], 0);
        EXPECT_EQ(line[11], 0);
        EXPECT_EQ(line[254], 'h');
        EXPECT_EQ(memcmp(line + 256, "nosmp ecc", 9), 0);
    }

    // The same word ended by a NUL inside the size is applied.
    char line[16] = "dark nobench";
    reset_settings();
    apply_command_line(line, sizeof line);
    EXPECT_EQ(describe(current()), describe(settings{.dark = true, .bench = false}));
}

TEST(Options, ConsoleSpecificationCanBeAppliedAlone) {
    reset_settings();
    parse_console_spec("ttyS1,9600");
    EXPECT_TRUE(console_enabled);
    EXPECT_EQ(serial_base_addr, 0x2F8u);
    EXPECT_EQ(serial_baud_rate, 9600u);
    EXPECT_EQ(serial_refresh_interval, 5);
    parse_console_spec("mmio,0x12");
    EXPECT_FALSE(console_enabled);
    apply_option("log", "ttyS0");
    EXPECT_TRUE(log_enabled);
    EXPECT_EQ(serial_base_addr, 0x3F8u);
}

// The whole start-up path: defaults first, then the line the loader left in
// physical memory (served here by a small memory model), read through the
// boot-parameter block.
struct line_memory {
    std::string bytes;
};
uint32_t line_read(void* ctx, uintptr_t offset, int) {
    auto* m = static_cast<line_memory*>(ctx);
    return offset < m->bytes.size() ? static_cast<uint8_t>(m->bytes[offset]) : 0x5A;
}
void line_write(void*, uintptr_t, uint32_t, int) {}

TEST(Options, ParseCommandLineSetsDefaultsThenReadsTheLoadersLine) {
    sim::reset();
    reset_settings();
    cpu_seq_mode = 2;
    error_mode = 5;
    power_saving = 0;
    cpu_run_state[3] = 0;
    lower_limit = 77;
    phys_segment_count = 2;
    phys_segment_list[0] = {0, 0x9F};
    phys_segment_list[1] = {0x100, 0x40000};

    constexpr uintptr_t line_at = 0x90000;
    line_memory mem{std::string("cpuseqmode=seq testlist=2,3 log=ttyS1,9600 console", 51)};
    sim::register_mmio(line_at, 4096, line_read, line_write, &mem);
    boot_block()->cmd_line_ptr = line_at;
    boot_block()->cmdline_size = 0;   // 0 means 255; the NUL ends the line
    parse_command_line();
    sim::unregister_mmio(&mem);

    EXPECT_EQ(lower_limit, 0u);
    EXPECT_EQ(upper_limit, 0x40000u);
    EXPECT_EQ(cpu_run_state[3], cpu_state_selected);
    EXPECT_EQ(describe(current()),
              describe(settings{.log = true, .base = 0x2F8, .baud = 9600, .refresh = 5, .seq = 1,
                                .tests = 0b1100}));

    // A line of exactly 255 characters (the most the loader may pass, its
    // NUL one byte further): its last word is whole and applies.
    reset_settings();
    std::string full(255, ' ');
    full.replace(0, 4, "dark");
    full.replace(255 - 7, 7, "nobench");
    line_memory longest{full + std::string(1, '\0')};
    sim::register_mmio(line_at, 4096, line_read, line_write, &longest);
    boot_block()->cmdline_size = 255;
    parse_command_line();
    sim::unregister_mmio(&longest);
    EXPECT_EQ(describe(current()), describe(settings{.dark = true, .bench = false}));

    // No line at all: only the defaults.
    reset_settings();
    cpu_seq_mode = 1;
    boot_block()->cmd_line_ptr = 0;
    parse_command_line();
    EXPECT_EQ(describe(current()), describe(settings{}));
    phys_segment_count = 0;
}

}  // namespace
