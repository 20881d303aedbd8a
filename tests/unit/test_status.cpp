// The status screen: the start-up screen of a known machine cell for cell,
// the CPU and timing lines, the tick (progress, time, busy indicator, the
// once-a-second work), the message area with its scroll lock, the banner and
// the key handler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "algorithms/env.h"
#include "control/coord.h"
#include "coord_machine.h"
#include "control/main_loop.h"
#include "state/test_table.h"
#include "errors/errors.h"
#include "hw/cpu.h"
#include "output/event_log.h"
#include "platform/hosted/ps2.h"
#include "platform/hosted/sim.h"
#include "platform/hosted/uart16550.h"
#include "startup/memmap.h"
#include "ui/input.h"
#include "ui/options.h"
#include "hw/imc.h"
#include "hw/spd.h"
#include "hw/temperature.h"
#include "text/screen.h"
#include "ui/status.h"


namespace {

std::string cells(int row, int col0, int col1) {
    std::string s;
    for (int c = col0; c <= col1; c++) s += static_cast<char>(shadow_screen[row][c].ch);
    return s;
}
uint8_t attr(int row, int col) { return shadow_screen[row][col].attr; }

// The fixture text: the characters (box drawing and the degree sign as their
// Unicode forms), then the background and foreground colour of every cell
// as hex digits.
std::string dump_screen() {
    std::ostringstream out;
    out << "# characters\n";
    for (int r = 0; r < screen_rows; r++) {
        for (int c = 0; c < screen_cols; c++) {
            uint8_t ch = shadow_screen[r][c].ch;
            switch (ch) {
            case 0xB3: out << "\u2502"; break;
            case 0xC4: out << "\u2500"; break;
            case 0xC1: out << "\u2534"; break;
            case 0xC2: out << "\u252C"; break;
            case 0xF8: out << "\u00B0"; break;
            default:
                if (ch >= 0x20 && ch < 0x7F) out << static_cast<char>(ch);
                else out << "\u00BF";   // never drawn on this screen
            }
        }
        out << "\n";
    }
    static const char hex[] = "0123456789abcdef";
    out << "# background\n";
    for (int r = 0; r < screen_rows; r++) {
        for (int c = 0; c < screen_cols; c++) out << hex[(shadow_screen[r][c].attr >> 4) & 0xF];
        out << "\n";
    }
    out << "# foreground\n";
    for (int r = 0; r < screen_rows; r++) {
        for (int c = 0; c < screen_cols; c++) out << hex[shadow_screen[r][c].attr & 0xF];
        out << "\n";
    }
    return out.str();
}

std::string fixture_path(const char* name) {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../fixtures/" + name;
}

// The footer shows five digits of the source revision, which changes with
// every build: they are checked here and then stand as zeros in the fixture.
void expect_matches_fixture(const char* name) {
    EXPECT_EQ(cells(24, 69, 73), std::string(log_source_revision, 5));
    for (int c = 69; c <= 73; c++) shadow_screen[24][c].ch = '0';
    std::string actual = dump_screen();
    std::string path = fixture_path(name);
    if (getenv("DRVK_UPDATE_FIXTURES") != nullptr) {
        std::ofstream(path) << actual;
        return;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << "missing fixture " << path;
    std::stringstream want;
    want << in.rdbuf();
    if (want.str() != actual) {
        std::string out = std::string(name) + ".actual";
        std::ofstream(out) << actual;
        // Point at the first differing line.
        std::istringstream a(actual), w(want.str());
        std::string la, lw;
        int line = 1;
        while (std::getline(w, lw) && std::getline(a, la) && la == lw) line++;
        ADD_FAILURE() << name << " differs from the screen at line " << line << "\n want: " << lw
                      << "\n  got: " << la << "\n(whole screen written to " << out << ")";
    }
}

void reboot_fails() {
    fprintf(stderr, "unexpected reboot\n");
    _exit(3);
}

class StatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::set_tsc_khz(1000000);
        sim::set_reboot_handler(reboot_fails);
        sim::ps2::attach();
        keyboard_mode = 1;   // PS/2 only
        ps2_extended = false;

        text_attr = 0x17;
        select_colour_scheme(false);
        dark_mode = false;
        console_enabled = false;
        log_enabled = false;
        serial_refresh_interval = 2;

        test_table_restore_defaults();
        pass_counter = 0;
        current_test = 0;
        lead_cpu = 0;
        cpus_found = 1;
        num_active = 1;
        cpu_seq_mode = 0;
        power_saving = 0;
        trace_enabled = false;
        memory_info_enabled = true;
        errors_total = 0;
        corrected_ecc_total = 0;
        big_stack_overflow_cpu = -1;
        memset(test_tick_counts, 0, sizeof test_tick_counts);
        memset(pass_tick_counts, 0, sizeof pass_tick_counts);

        msg_row = 12;
        big_status = true;
        banner_shown = false;
        scroll_lock = false;
        single_step_wait = false;
        cpu_temp_shown = ram_temp_shown = true;
        cpu_temp_max = temp_invalid;
        last_overflow_cpu = -1;
        last_second = -1;
        second_done = false;
        spin_index = 0;

        cpu_profile = {};
        cpu_profile.cores = cpu_profile.threads = cpu_profile.ecores = cpu_profile.pcores = -1;
        cpu_profile.threads_per_core = 1;
        cpu_name = "";
        total_pages = 0;
        imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
        spd_summary = {0, 0, 0, 0, 0, 0, "N/A"};
        ecc_polling_active = false;
    }

    // A six-core, twelve-thread processor at 3 GHz with 4 GB, as the
    // processor identification and the memory map would leave it.
    void known_machine() {
        cpu_name = "Simulated Processor 3000 @ 3.00GHz";
        cpu_profile.tsc_rate_khz = 3000000;
        cpu_profile.features = (1u << 4) | cpu_feature_pae | cpu_feature_htt;
        cpu_profile.ext_features = cpu_ext_feature_lm;
        cpu_profile.l1_kb = 48;
        cpu_profile.l2_kb = 1280;
        cpu_profile.l3_kb = 12288;
        cpu_profile.speed_l1 = 190000000;
        cpu_profile.speed_l2 = 95000000;
        cpu_profile.speed_l3 = 48000000;
        cpu_profile.speed_mem = 14500000;
        cpu_profile.cores = 6;
        cpu_profile.threads = 12;
        cpu_profile.threads_per_core = 2;
        total_pages = 1048576 - 20000;
        cpus_found = 12;
        num_active = 12;
        sim::set_tsc_khz(3000000);
    }

    // The start-up sequence of the main routine, from the status screen on.
    void start_up_screen() {
        status_screen_init();
        clear_region(10, 0, 23, 79);
        msg_row = 11;
        display_cpu_line();
        display_temperatures();
        display_memory_info();
    }

    // A clock of 1 MHz keeps the arithmetic of the time tests readable.
    void slow_clock() {
        cpu_profile.tsc_rate_khz = 1000;
        sim::set_tsc_khz(1000);
        sim::set_pause_ticks(0);
    }
};

TEST_F(StatusTest, StartUpScreenMatchesTheFixtures) {
    known_machine();
    start_up_screen();
    expect_matches_fixture("status_start_normal.txt");

    SetUp();
    known_machine();
    dark_mode = true;
    start_up_screen();
    expect_matches_fixture("status_start_dark.txt");
}

// What the fixtures must show, checked against the layout rules themselves,
// so that a fixture regenerated from wrong code cannot pass unnoticed.
TEST_F(StatusTest, StartUpScreenFollowsTheLayout) {
    for (bool dark : {false, true}) {
        SetUp();
        known_machine();
        dark_mode = dark;
        start_up_screen();
        const uint8_t main = dark ? 0x07 : 0x17;
        EXPECT_EQ(cells(0, 0, 21), "      Dravikscan v9.10");
        EXPECT_EQ(attr(0, 14), 0x70);
        EXPECT_EQ(attr(0, 15), 0x74);   // the last letter of the name in red
        EXPECT_EQ(attr(0, 27), 0x70);
        EXPECT_EQ(attr(0, 28), main);
        EXPECT_EQ(cells(0, 30, 63), "Simulated Processor 3000 @ 3.00GHz");
        EXPECT_EQ(cells(1, 0, 38), "CLK/Temp: 3000MHz           \xB3 Pass   % ");
        EXPECT_EQ(cells(2, 0, 37), "L1 Cache:   48KB   181 GB/s \xB3 Test   %");
        EXPECT_EQ(cells(3, 0, 29), "L2 Cache: 1.25MB  90.5 GB/s \xB3 ");
        EXPECT_EQ(cells(4, 0, 29), "L3 Cache:   12MB  45.7 GB/s \xB3 ");
        EXPECT_EQ(cells(4, 75, 79), " [LM]");
        // 1028576 pages: 4114304 kB, to the nearest MB 4113408 kB.
        EXPECT_EQ(cells(5, 0, 29), "Memory  : 3.92GB  13.8 GB/s \xB3 ");
        EXPECT_EQ(cells(6, 26, 44), "\xC4\xC4\xC1\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC2\xC4\xC4");
        EXPECT_EQ(cells(7, 0, 72), "CPU: 6 Cores 12 Threads   SMP: 12T (PAR)  \xB3 Time:           Status: Init.");
        EXPECT_EQ(cells(8, 0, 49), "Using:                                    \xB3 Pass: ");
        EXPECT_EQ(shadow_screen[9][42].ch, 0xC1);
        EXPECT_EQ(cells(24, 0, 51), " <ESC> Exit  <F1> Configuration  <Space> Scroll Lock");
        EXPECT_EQ(cells(24, 64, 79), "9.10." + std::string(log_source_revision, 5) + ".x32  ");
        EXPECT_EQ(attr(24, 0), dark ? 0x70 : 0x71);
        EXPECT_EQ(attr(12, 40), main);
        EXPECT_EQ(msg_row, 11);
        EXPECT_EQ(timing_line, 0);
        EXPECT_FALSE(cpu_temp_shown);   // no sensor on this machine
    }
}

TEST_F(StatusTest, CpuLineCountsCoresThreadsAndPackages) {
    struct cpu_case {
        int found, active, mode;
        int cores, threads, tpc, hybrid, pcores, ecores;
        bool htt;
        const char* cores_text;   // columns 5-25
        const char* smp_text;     // columns 31-41
        int cores_after, threads_after, pcores_after;
    };
    const cpu_case cases[] = {
        // Unknown topology: taken from the processors found.
        {8, 8, 0, -1, -1, 1, 0, -1, -1, true, "4 Cores 8 Threads", "8T (PAR)", 4, 8, -1},
        {8, 8, 1, -1, -1, 1, 0, -1, -1, false, "8 Cores 8 Threads", "8T (SEQ)", 8, 8, -1},
        {3, 3, 2, -1, -1, 1, 0, -1, -1, true, "3 Cores 3 Threads", "3T (RR )", 3, 3, -1},
        {1, 1, 0, -1, -1, 1, 0, -1, -1, true, "1 Cores 1 Threads", "Disabled", 1, 1, -1},
        // Two packages of four cores and eight threads.
        {16, 16, 0, 4, 8, 2, 0, -1, -1, true, "2S / 8C / 16T", "16T (PAR)", 4, 8, -1},
        // Not a multiple: one package.
        {12, 1, 0, 4, 8, 2, 0, -1, -1, true, "4 Cores 8 Threads", "Disabled", 4, 8, -1},
        {128, 128, 0, 64, 128, 2, 0, -1, -1, true, "64 Cores (128T)", "128T (PAR)", 64, 128, -1},
        // Hybrid: performance cores counted as threads are halved.
        {24, 24, 0, 16, 24, 2, 1, 16, 8, true, "8P+8E-Cores (24T)", "24T (PAR)", 16, 24, 8},
        {24, 24, 0, 16, 24, 2, 1, 8, 8, true, "8P+8E-Cores (24T)", "24T (PAR)", 16, 24, 8},
        {16, 16, 0, 16, 16, 1, 1, 8, 8, true, "8P+8E-Cores (16T)", "16T (PAR)", 16, 16, 8},
        {10, 10, 0, 10, 10, 1, 1, 1, -1, false, "10 Threads (Hybrid)", "10T (PAR)", 10, 10, 1},
    };
    for (const cpu_case& c : cases) {
        SetUp();
        cpus_found = c.found;
        num_active = c.active;
        cpu_seq_mode = c.mode;
        cpu_profile.cores = c.cores;
        cpu_profile.threads = c.threads;
        cpu_profile.threads_per_core = c.tpc;
        cpu_profile.hybrid = c.hybrid;
        cpu_profile.pcores = c.pcores;
        cpu_profile.ecores = c.ecores;
        cpu_profile.features = c.htt ? cpu_feature_htt : 0;
        status_screen_init();
        print_string(7, 5, "xxxxxxxxxxxxxxxxxxxxx");   // an older, longer text
        display_cpu_line();
        std::string want_cores = std::string(c.cores_text) + std::string(21 - strlen(c.cores_text), ' ');
        std::string want_smp = std::string(c.smp_text) + std::string(11 - strlen(c.smp_text), ' ');
        EXPECT_EQ(cells(7, 5, 25), want_cores) << c.cores_text;
        EXPECT_EQ(cells(7, 31, 41), want_smp) << c.cores_text;
        EXPECT_EQ(cpu_profile.cores, c.cores_after) << c.cores_text;
        EXPECT_EQ(cpu_profile.threads, c.threads_after) << c.cores_text;
        EXPECT_EQ(cpu_profile.pcores, c.pcores_after) << c.cores_text;
    }
}

TEST_F(StatusTest, TimingLineShowsControllerThenSpdValues) {
    struct timing_case {
        imc_timings_record imc;
        spd_summary_record spd;
        const char* text;
        int line;
    };
    const timing_case cases[] = {
        {{"DDR5", 0, 4800, 40, 0, 39, 39, 77}, {}, "IMC: DDR5-4800 / CAS 40-39-39-77", 2},
        {{"DDR4", 0, 3200, 22, 0, 22, 22, 52}, {3200, 16, 0, 18, 18, 38, "DDR4"},
         "IMC: 1600MHz (DDR4-3200) CAS 22-22-22-52", 2},
        {{"DDR", 0, 400, 2, 5, 3, 3, 8}, {}, "IMC: 200MHz (DDR-400) CAS 2.5-3-3-8", 2},
        {{"UNDEF", 0, 0, 0, 0, 0, 0, 0}, {3200, 16, 0, 18, 18, 38, "DDR4"},
         "RAM: 1600MHz (DDR4-3200) CAS 16-18-18-38", 1},
        {{"UNDEF", 0, 0, 0, 0, 0, 0, 0}, {400, 2, 5, 3, 3, 8, "DDR"}, "RAM: 200MHz (DDR-400) CAS 2.5-3-3-8", 1},
        {{"UNDEF", 0, 0, 0, 0, 0, 0, 0}, {133, 3, 0, 3, 3, 6, "SDRAM"}, "RAM: 133MHz (SDRAM PC133) CAS 3-3-3-6", 1},
        // A speed without a CAS latency is not enough.
        {{"UNDEF", 0, 0, 0, 0, 0, 0, 0}, {3200, 0, 0, 0, 0, 0, "DDR4"}, "Using:", 0},
    };
    for (const timing_case& c : cases) {
        SetUp();
        imc_timings = c.imc;
        spd_summary = c.spd;
        status_screen_init();
        display_memory_info();
        EXPECT_EQ(cells(8, 0, static_cast<int>(strlen(c.text)) - 1), c.text);
        EXPECT_EQ(timing_line, c.line) << c.text;
    }
}

TEST_F(StatusTest, TickDrawsPercentagesAndBars) {
    status_screen_init();
    display_test_start_screen();
    current_test = 4;
    display_pass_start();
    display_test_start();
    EXPECT_EQ(cells(3, 36, 37), "4 ");
    EXPECT_EQ(cells(3, 39, 41), "[Mo");
    test_tick_counts[0][4] = 8;
    pass_tick_counts[0] = 32;

    struct step {
        int ticks;   // total after this step
        const char* test_pct;
        int test_bar;
        const char* pass_pct;
        int pass_bar;
    };
    const step steps[] = {
        {1, " 12", 4, "  3", 1},
        {2, " 25", 10, "  6", 2},
        {8, "100", 40, " 25", 10},
        {12, "100", 40, " 37", 14},   // more ticks than counted: held at 100
    };
    int done = 0;
    for (const step& s : steps) {
        for (; done < s.ticks; done++) progress_tick(0);
        EXPECT_EQ(cells(2, 34, 36), s.test_pct) << s.ticks;
        EXPECT_EQ(cells(1, 34, 36), s.pass_pct) << s.ticks;
        EXPECT_EQ(test_bar_len, s.test_bar);
        EXPECT_EQ(pass_bar_len, s.pass_bar);
        EXPECT_EQ(cells(2, 39, 39 + s.test_bar), std::string(s.test_bar, '#') + " ");
        EXPECT_EQ(cells(1, 39, 39 + s.pass_bar), std::string(s.pass_bar, '#') + " ");
    }

    // After the first pass the full counts apply; a count of 0 gives 0%.
    pass_counter = 1;
    display_pass_start();
    display_test_start();
    test_tick_counts[1][4] = 0;
    pass_tick_counts[1] = 4;
    progress_tick(0);
    EXPECT_EQ(cells(2, 34, 36), "  0");
    EXPECT_EQ(cells(2, 39, 40), "  ");
    EXPECT_EQ(cells(1, 34, 36), " 25");
    EXPECT_EQ(cells(1, 39, 49), "########## ");
}

TEST_F(StatusTest, ElapsedTimeAndBusyIndicator) {
    slow_clock();
    status_screen_init();
    display_test_start_screen();
    EXPECT_EQ(cells(7, 68, 74), "Testing");
    EXPECT_EQ(shadow_screen[7][77].ch, '-');

    // 60 ms per tick, one turn per 100 ms: at 120, 240, 300 and 420 ms.
    std::string turns;
    for (int i = 0; i < 8; i++) {
        sim::advance_us(60000);
        progress_tick(0);
        turns += static_cast<char>(shadow_screen[7][77].ch);
    }
    EXPECT_EQ(turns, "-//-\\\\||");
    EXPECT_EQ(cells(7, 49, 58), "  0:00:00 ");

    sim::advance_us(5000000 - 480000);
    progress_tick(0);
    EXPECT_EQ(cells(7, 49, 58), "  0:00:05 ");
    sim::advance_us((100 * 3600 + 60) * 1000000ull);
    progress_tick(0);
    EXPECT_EQ(cells(7, 49, 59), " 100:01:05 ");
}

// The frame line under the progress bars from column 42, with the estimate
// of the time left (or nothing) in it.
std::string time_left_line(const std::string& text) {
    if (text.empty()) return "\xC2" + std::string(37, '\xC4');
    return "\xC2\xC4" + text + std::string(80 - 44 - text.size(), '\xC4');
}

TEST_F(StatusTest, TimeLeftInThePassOnceATestHasEnded) {
    slow_clock();
    status_screen_init();
    display_test_start_screen();
    for (int t = 0; t < num_tests; t++) test_table[t].enabled = t == 4 || t == 6;
    test_tick_counts[0][4] = 10;
    test_tick_counts[0][6] = 30;
    pass_tick_counts[0] = 40;
    test_tick_counts[1][4] = 30;
    test_tick_counts[1][6] = 90;
    pass_tick_counts[1] = 120;
    auto second_tick = [] {
        sim::advance_us(1000000);
        progress_tick(0);
    };

    // The first test of the run, a second a tick: ticks are counted, yet
    // there is no measure of the speed until a test has ended.
    current_test = 4;
    display_pass_start();
    display_test_start();
    for (int i = 0; i < 10; i++) {
        second_tick();
        EXPECT_EQ(cells(6, 42, 79), time_left_line("")) << i;
    }
    // The next test: 11 s for 11 ticks, 29 of test 6's ticks to come. The
    // first pass says it is the quick one.
    current_test = 6;
    display_test_start();
    second_tick();
    EXPECT_EQ(cells(6, 42, 79), time_left_line(" about 0:00:29 left in quick pass "));
    second_tick();
    EXPECT_EQ(cells(6, 42, 79), time_left_line(" about 0:00:28 left in quick pass "));
    // The last counted tick: nothing left to estimate; the pass's end clears.
    for (int i = 0; i < 28; i++) second_tick();
    EXPECT_EQ(cells(6, 42, 79), time_left_line(""));

    // A full pass: its own counts, its own time from its start (the speed
    // measured in it from its first tick on, as a test of the run has ended).
    pass_counter = 1;
    current_test = 4;
    display_pass_start();
    EXPECT_EQ(cells(6, 42, 79), time_left_line(""));
    display_test_start();
    second_tick();
    EXPECT_EQ(cells(6, 42, 79), time_left_line(" about 0:01:59 left in this pass "));
    // Test 4 skipped after 2 ticks: its unrun part is not waited for.
    second_tick();
    current_test = 6;
    display_test_start();
    second_tick();
    EXPECT_EQ(cells(6, 42, 79), time_left_line(" about 0:01:29 left in this pass "));
    display_time_left_clear();
    EXPECT_EQ(cells(6, 42, 79), time_left_line(""));

    // A new run (a restart) has no measure again.
    display_test_start_screen();
    pass_counter = 0;
    current_test = 4;
    display_pass_start();
    display_test_start();
    second_tick();
    EXPECT_EQ(cells(6, 42, 79), time_left_line(""));
    test_table_restore_defaults();
}

TEST_F(StatusTest, WithoutAClockTheIndicatorTurnsEveryTick) {
    status_screen_init();
    display_test_start_screen();
    std::string turns;
    for (int i = 0; i < 5; i++) {
        progress_tick(0);
        turns += static_cast<char>(shadow_screen[7][77].ch);
    }
    EXPECT_EQ(turns, "/-\\|/");
    EXPECT_EQ(cells(7, 49, 58), "          ");   // the time stays empty
    EXPECT_EQ(cells(6, 42, 79), time_left_line(""));   // and so does the time left
}

TEST_F(StatusTest, CpuTemperatureEndsAtColumn26) {
    status_screen_init();
    struct temp_case {
        int reading;
        int first_col;
        const char* text;
    };
    const temp_case cases[] = {
        {45, 20, "45/45\xF8" "C"},
        {-5, 20, "-5/45\xF8" "C"},
        {-12, 19, "-12/45\xF8" "C"},
        {100, 18, "100/100\xF8" "C"},
    };
    for (const temp_case& c : cases) {
        EXPECT_TRUE(display_cpu_temperature(c.reading));
        EXPECT_EQ(cells(1, 18, 27), std::string(c.first_col - 18, ' ') + c.text + " ") << c.reading;
    }
    // An unreadable sensor leaves the last value where it was.
    EXPECT_FALSE(display_cpu_temperature(temp_invalid));
    display_temperatures();   // the stand-in sensor reads nothing
    EXPECT_TRUE(cpu_temp_shown);
    EXPECT_EQ(cells(1, 18, 26), "100/100\xF8" "C");

    cpu_temp_max = temp_invalid;
    display_temperatures();
    EXPECT_FALSE(cpu_temp_shown);   // never readable: hidden for the run
}

TEST_F(StatusTest, StackOverflowIsReportedOncePerProcessor) {
    status_screen_init();
    msg_row = 11;
    big_stack_overflow_cpu = 3;
    progress_tick(0);
    EXPECT_EQ(cells(12, 0, 68), "    CPU stack overflow detected - test results are unreliable (CPU 3)");
    progress_tick(0);
    second_done = false;   // a new second, the same processor
    progress_tick(0);
    EXPECT_EQ(msg_row, 12);
    big_stack_overflow_cpu = 5;
    second_done = false;
    progress_tick(0);
    EXPECT_EQ(cells(13, 62, 68), "(CPU 5)");

    // Without a clock the seconds stand still, yet a later overflow is
    // still reported.
    for (int i = 0; i < 5; i++) progress_tick(0);
    big_stack_overflow_cpu = 1;
    progress_tick(0);
    EXPECT_EQ(cells(14, 62, 68), "(CPU 1)");
    big_stack_overflow_cpu = -1;
}

TEST_F(StatusTest, MessageAreaScrollsBelowItsHeadings) {
    status_screen_init();
    print_string(10, 0, "heading");
    print_string(11, 0, "-------");
    msg_row = 11;
    // The CPU column belongs to the trace.
    trace_enabled = true;
    for (int i = 0; i < 12; i++) display_message(i % 4, "line %i", i);
    EXPECT_EQ(msg_row, 23);
    EXPECT_EQ(cells(12, 0, 9), " 0  line 0");
    EXPECT_EQ(cells(23, 0, 10), " 3  line 11");
    display_message(1, "line %i", 12);
    EXPECT_EQ(msg_row, 23);
    EXPECT_EQ(cells(10, 0, 6), "heading");
    EXPECT_EQ(cells(11, 0, 6), "-------");
    EXPECT_EQ(cells(12, 0, 9), " 1  line 1");
    EXPECT_EQ(cells(22, 0, 10), " 3  line 11");
    EXPECT_EQ(cells(23, 0, 10), " 1  line 12");
    // Outside the trace a bare number would mean nothing.
    trace_enabled = false;
    display_message(2, "line %i", 13);
    EXPECT_EQ(cells(23, 0, 10), "    line 13");
}

// The memory information keeps its rows (and the board name its row 23):
// messages scroll between them, until something clears the whole area.
TEST_F(StatusTest, MessagesScrollBelowTheMemoryInformation) {
    status_screen_init();
    print_string(11, 0, "Memory DMI Information");
    print_string(12, 0, "----------------------");
    print_string(13, 0, " - 2x 4GB DDR4-2400");
    print_string(23, 30, "Board Maker X-1000");
    msg_top_row = 14;
    msg_bottom_row = 22;
    msg_row = 13;
    for (int i = 0; i < 12; i++) display_message(0, "line %i", i);
    EXPECT_EQ(msg_row, 22);
    EXPECT_EQ(cells(12, 0, 21), "----------------------");
    EXPECT_EQ(cells(13, 0, 18), " - 2x 4GB DDR4-2400");
    EXPECT_EQ(cells(14, 0, 9), "    line 3");
    EXPECT_EQ(cells(22, 0, 10), "    line 11");
    EXPECT_EQ(cells(23, 30, 47), "Board Maker X-1000");
    // The error area took the whole lower area: messages use all of it again.
    clear_region(10, 0, 23, 79);
    msg_row = 11;
    display_message(0, "after");
    EXPECT_EQ(cells(12, 0, 8), "    after");
    EXPECT_EQ(msg_top_row, 12);
    EXPECT_EQ(msg_bottom_row, 23);
}

// A message that comes while the banner is up goes beneath it; the banner
// stays whole.
TEST_F(StatusTest, AMessageNeverCutsIntoTheBanner) {
    status_screen_init();
    msg_row = 11;
    big_status = true;
    display_banner(true);
    std::string banner;
    for (int r = 13; r <= 22; r++) banner += cells(r, 18, 61);
    for (int i = 0; i < 14; i++) display_message(0, "Report saved to DRVKX_%02i.TXT", i);
    std::string after;
    for (int r = 13; r <= 22; r++) after += cells(r, 18, 61);
    EXPECT_EQ(after, banner);
    // Left of the banner the lines are readable, and all of them are there
    // once it goes.
    EXPECT_EQ(cells(23, 0, 31), "    Report saved to DRVKX_13.TXT");
    remove_banner();
    EXPECT_EQ(cells(22, 0, 31), "    Report saved to DRVKX_12.TXT");
    EXPECT_EQ(cells(13, 0, 31), "    Report saved to DRVKX_03.TXT");
}

TEST_F(StatusTest, ScrollLockHoldsTheLeadProcessorUntilEnterOrSpace) {
    status_screen_init();
    const std::string footer_end = cells(24, 56, 79);
    ASSERT_NE(footer_end.find("9.10."), std::string::npos);
    set_scroll_lock(true);
    EXPECT_EQ(cells(24, 41, 53), "Scroll unlock");
    EXPECT_EQ(attr(24, 48), 0x71);
    EXPECT_EQ(text_attr & 0x0F, 7);
    msg_row = 23;

    // Enter: one step; the lock stays on.
    sim::ps2::push_key(0x1C);
    display_message(0, "after enter");
    EXPECT_EQ(sim::ps2::pending(), 1u);   // only the release is left
    EXPECT_TRUE(scroll_lock);
    EXPECT_EQ(cells(23, 0, 14), "    after enter");
    // The hint is gone and the footer's version text is back.
    EXPECT_EQ(cells(24, 56, 79), footer_end);
    EXPECT_EQ(attr(24, 60), 0x71);
    EXPECT_EQ(attr(23, 0), 0x17);

    // Space: the lock is released and the message goes through.
    sim::ps2::push_key(0x39);
    display_message(0, "after space");
    EXPECT_FALSE(scroll_lock);
    EXPECT_EQ(cells(24, 41, 53), "Scroll lock  ");
    EXPECT_EQ(cells(23, 0, 14), "    after space");

    // Unlocked, a full area scrolls without waiting for anything.
    display_message(0, "free");
    EXPECT_EQ(cells(23, 0, 7), "    free");
}

// A serial terminal shows the screen that waits: the trace lines went to the
// screen alone, and the mirror repaints only at ticks, which do not come
// while the lead processor waits for the key.
TEST_F(StatusTest, ScrollLockWaitIsShownOnTheSerialConsole) {
    sim::uart_attach(0x3F8);
    apply_option("console", "ttyS0,115200");
    uart_init();
    status_screen_init();
    set_scroll_lock(true);
    msg_row = 22;
    display_message(0, "last line before the wait");   // row 23: no wait yet
    sim::uart_clear_output(0x3F8);
    sim::ps2::push_key(0x1C);
    display_message(0, "after enter");
    const std::string out = sim::uart_output(0x3F8);
    EXPECT_NE(out.find("last line before the wait"), std::string::npos) << out;
    EXPECT_NE(out.find("<Enter> Single step"), std::string::npos) << out;
    sim::uart_detach(0x3F8);
}

TEST_F(StatusTest, BannerIsShownOnceAndTheKeyThatRemovesItDoesNothingElse) {
    status_screen_init();
    for (int r = 12; r <= 22; r++) printf_at(r, 0, "row %i ................................................................", r);
    std::string before = dump_screen();

    display_banner(true);
    EXPECT_TRUE(banner_shown);
    EXPECT_EQ(cells(13, 23, 58), "######      ##      #####    #####  ");
    EXPECT_EQ(cells(19, 23, 58), "##       ##    ##   #####    #####  ");
    EXPECT_EQ(cells(21, 23, 58), "Press any key to remove this banner ");
    // Row 12, where the first individual error line goes, stays readable.
    EXPECT_EQ(cells(12, 0, 70), "row 12 ................................................................");
    EXPECT_EQ(cells(22, 18, 61), std::string(44, ' '));
    EXPECT_EQ(attr(13, 23), 0x02);   // green on the banner background
    EXPECT_EQ(attr(22, 61), 0x02);
    EXPECT_EQ(attr(22, 62), 0x17);
    EXPECT_EQ(text_attr, 0x17);
    display_banner(false);   // one at a time
    EXPECT_EQ(cells(13, 23, 58), "######      ##      #####    #####  ");

    // Escape while the banner is up only removes it (the reboot handler
    // would end this test).
    sim::ps2::push_key(0x01);
    poll_keys();
    EXPECT_FALSE(banner_shown);
    EXPECT_FALSE(big_status);
    EXPECT_EQ(dump_screen(), before);

    display_banner(false);
    EXPECT_FALSE(banner_shown);
    EXPECT_EQ(dump_screen(), before);
}

TEST_F(StatusTest, FailBannerInTheDarkScheme) {
    dark_mode = true;
    status_screen_init();
    display_banner(false);
    EXPECT_EQ(cells(13, 23, 58), "#######     ##      ######   ##     ");
    EXPECT_EQ(cells(19, 23, 58), "##       ##    ##   ######   ###### ");
    EXPECT_EQ(attr(13, 23), 0x74);   // red on light grey
    remove_banner();
    EXPECT_EQ(attr(13, 23), 0x07);
}

TEST_F(StatusTest, SpaceTogglesTheScrollLockAndOtherKeysAreIgnored) {
    status_screen_init();
    sim::ps2::push_key(0x39);
    poll_keys();   // make code
    EXPECT_TRUE(scroll_lock);
    poll_keys();   // break code: no key
    EXPECT_TRUE(scroll_lock);
    sim::ps2::push_key(0x1E);   // "a"
    poll_keys();
    poll_keys();
    EXPECT_TRUE(scroll_lock);
    sim::ps2::push_key(0x39);
    poll_keys();
    EXPECT_FALSE(scroll_lock);
}

// Four processors tick together: each call is a meeting point, and only
// lead_cpu reads keys and counts.
struct tick_run {
    int rounds;
};
void tick_cpu(int cpu, void* ctx) {
    auto* t = static_cast<tick_run*>(ctx);
    for (int i = 0; i < t->rounds; i++) progress_tick(cpu);
}

TEST_F(StatusTest, EveryProcessorMeetsAtTheTickAndOnlyTheLeadWorks) {
    for (int power : {0, 2}) {
        SetUp();
        coord_machine m(4);
        power_saving = power;
        test_barrier = barrier_alloc(1, 4);
        report_lock = lock_allocate();
        screen_lock = lock_allocate();
        ASSERT_NE(test_barrier, nullptr);
        lead_cpu = 2;
        status_screen_init();
        display_test_start_screen();
        display_pass_start();
        display_test_start();
        test_tick_counts[0][0] = 40;
        pass_tick_counts[0] = 40;
        sim::ps2::push_key(0x39);   // Space: read once, by the lead
        tick_run t{40};
        m.run(4, tick_cpu, &t);
        EXPECT_EQ(pass_ticks, 40);
        EXPECT_EQ(test_ticks, 40);
        EXPECT_EQ(cells(2, 34, 36), "100");
        EXPECT_EQ(test_bar_len, 40);
        EXPECT_TRUE(scroll_lock);
        EXPECT_EQ(sim::ps2::pending(), 0u);
    }
}

// The serial terminal gets the changing fields once every
// serial_refresh_interval seconds: the progress block, rows 7-8 and, while
// shown, the temperature.
TEST_F(StatusTest, SerialRepaintFollowsTheBaudRate) {
    struct serial_case {
        const char* console;
        const char* repainted;   // seconds 1-10 whose tick repainted
        bool temperature;
    };
    const serial_case cases[] = {
        {"ttyS0,115200", "2 4 6 8 10 ", true},
        {"ttyS0,9600", "5 10 ", true},
        {"ttyS0,57600", "3 6 9 ", false},
    };
    for (const serial_case& c : cases) {
        SetUp();
        slow_clock();
        sim::uart_attach(0x3F8);
        apply_option("console", c.console);
        uart_init();
        status_screen_init();
        // A sensor that was readable once keeps its field on screen.
        if (c.temperature) cpu_temp_max = 40;
        display_test_start_screen();
        progress_tick(0);   // second 0
        std::string repainted;
        uint64_t now_us = 0;
        for (int second = 1; second <= 10; second++) {
            sim::uart_clear_output(0x3F8);
            // One tick in odd seconds, three in even ones: more ticks in a
            // second must not repaint again, whatever the second before had.
            int ticks = second % 2 == 1 ? 1 : 3;
            for (int i = 0; i < ticks; i++) {
                uint64_t at = second * 1000000ull + i * 300000ull;
                sim::advance_us(at - now_us);
                now_us = at;
                progress_tick(0);
            }
            std::string out = sim::uart_output(0x3F8);
            size_t first = out.find("\x1b[2;35H");
            if (first != std::string::npos) {
                EXPECT_EQ(out.find("\x1b[2;35H", first + 1), std::string::npos)
                    << c.console << " repainted twice in second " << second;
            }
            bool progress = out.find("\x1b[2;35H") != std::string::npos && out.find("\x1b[6;35H") != std::string::npos;
            bool rows78 = out.find("\x1b[8;1H") != std::string::npos && out.find("\x1b[9;1H") != std::string::npos;
            bool temp = out.find("\x1b[2;17H") != std::string::npos;
            EXPECT_EQ(progress, rows78) << c.console << " second " << second;
            if (progress) {
                repainted += std::to_string(second) + " ";
                EXPECT_EQ(temp, c.temperature) << c.console;
                EXPECT_EQ(out.find("\x1b[1;1H"), std::string::npos);   // not the whole screen
            } else {
                EXPECT_EQ(out, "") << c.console << " second " << second;
            }
        }
        EXPECT_EQ(repainted, c.repainted) << c.console;
        sim::uart_detach(0x3F8);
    }

    // With the event log on the serial line, the screen is never sent.
    SetUp();
    slow_clock();
    sim::uart_attach(0x3F8);
    char line[] = "log=ttyS0,115200";
    apply_command_line(line, sizeof line);
    uart_init();
    status_screen_init();
    display_test_start_screen();
    for (int second = 1; second <= 4; second++) {
        sim::advance_us(1000000);
        progress_tick(0);
    }
    EXPECT_EQ(sim::uart_output(0x3F8).find("\x1b["), std::string::npos);
    sim::uart_detach(0x3F8);
    log_enabled = false;
}

// A serial terminal as the repaint drives it: cursor moves, reverse video on
// and off, and characters. The terminal keeps its rendition from one write
// to the next, as a real one does.
struct terminal_model {
    int row = 0, col = 0;
    bool reverse = false;
    int written[25][80] = {};   // 0 never written, 1 normal, 2 reverse

    void feed(const std::string& out) {
        for (size_t i = 0; i < out.size(); i++) {
            if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
                // Parameters, then the final byte (0x40-0x7E).
                size_t end = i + 2;
                while (end < out.size() && (out[end] < 0x40 || out[end] > 0x7E)) end++;
                ASSERT_LT(end, out.size());
                std::string args = out.substr(i + 2, end - i - 2);
                if (out[end] == 'H') {
                    ASSERT_EQ(sscanf(args.c_str(), "%d;%d", &row, &col), 2) << args;
                    row--;
                    col--;
                } else if (out[end] == 'm') {
                    reverse = args == "7";
                }   // other sequences (clear, cursor off) leave both alone
                i = end;
            } else if (out[i] != '\n' && row >= 0 && row < 25 && col >= 0 && col < 80) {
                written[row][col++] = reverse ? 2 : 1;
            }
        }
    }
};

// Every cell the terminal was sent shows reverse video exactly where the
// screen is highlighted, over several repaints: a repaint that ends in a
// highlighted cell must not leave the next one inverted.
TEST_F(StatusTest, SerialTerminalShowsReverseVideoWhereTheScreenDoes) {
    slow_clock();
    sim::uart_attach(0x3F8);
    apply_option("console", "ttyS0,115200");
    uart_init();
    status_screen_init();
    display_test_start_screen();   // the whole screen, ending in the footer
    terminal_model term;
    term.feed(sim::uart_output(0x3F8));
    sim::uart_clear_output(0x3F8);
    for (int second = 1; second <= 4; second++) {
        sim::advance_us(1000000);
        progress_tick(0);
    }
    std::string later = sim::uart_output(0x3F8);
    ASSERT_NE(later.find("\x1b[2;35H"), std::string::npos);
    terminal_model fresh;   // what the later repaints alone leave
    fresh.reverse = term.reverse;
    fresh.feed(later);
    int checked = 0;
    for (int r = 0; r < 25; r++)
        for (int c = 0; c < 80; c++) {
            if (fresh.written[r][c] == 0) continue;
            bool highlighted = ((shadow_screen[r][c].attr >> 4) & 7) != colour_scheme.main_back;
            EXPECT_EQ(fresh.written[r][c] == 2, highlighted) << "row " << r << " column " << c;
            checked++;
        }
    EXPECT_GT(checked, 0);
    sim::uart_detach(0x3F8);
}

// Once an error exists, the error area goes to the serial terminal with the
// rest of the changing fields, once every serial_refresh_interval seconds,
// not at every tick: at 9600 baud it takes over a second to send.
TEST_F(StatusTest, SerialErrorAreaFollowsTheRefreshInterval) {
    slow_clock();
    sim::uart_attach(0x3F8);
    apply_option("console", "ttyS0,9600");
    uart_init();
    status_screen_init();
    display_test_start_screen();
    big_status = false;
    errors_total = 1;
    error_stats.last_error_mode = error_mode;
    progress_tick(0);
    std::string sent_in;
    uint64_t now_us = 0;
    for (int second = 1; second <= 10; second++) {
        sim::uart_clear_output(0x3F8);
        for (int i = 0; i < 3; i++) {
            uint64_t at = second * 1000000ull + i * 300000ull;
            sim::advance_us(at - now_us);
            now_us = at;
            progress_tick(0);
        }
        std::string out = sim::uart_output(0x3F8);
        size_t first = out.find("\x1b[11;1H");
        if (first == std::string::npos) continue;
        EXPECT_EQ(out.find("\x1b[11;1H", first + 1), std::string::npos) << "twice in second " << second;
        sent_in += std::to_string(second) + " ";
    }
    EXPECT_EQ(sent_in, "5 10 ");
    errors_total = 0;
    sim::uart_detach(0x3F8);
}

// F1 opens the menu in its testing form on the processor that ticks; F5
// there skips the current test, and the screen is given back unchanged.
TEST_F(StatusTest, F1OpensTheMenuFromTheTick) {
    status_screen_init();
    display_test_start_screen();
    set_abort_test(false);
    std::string box_before;
    for (int r = 3; r <= 20; r++) box_before += cells(r, 21, 58);
    sim::ps2::push_key(0x3B);   // F1
    sim::ps2::push_key(0x3F);   // F5 in the menu
    progress_tick(0);
    EXPECT_TRUE(abort_requested());
    set_abort_test(false);
    std::string box_after;
    for (int r = 3; r <= 20; r++) box_after += cells(r, 21, 58);
    EXPECT_EQ(box_after, box_before);
    EXPECT_EQ(attr(12, 40), 0x17);
}

void reboot_checks_screen() {
    bool ok = cells(18, 34, 45) == "Rebooting..." && msg_row == 11 && cells(12, 0, 5) == "      ";
    _exit(ok ? 0 : 1);
}

// The second Escape answers the question, also when a pass ended between
// the two and raised its banner (a banner only takes a key that answers
// nothing).
TEST_F(StatusTest, EscapeAskedTwiceClearsTheAreaAndReboots) {
    for (bool banner_between : {false, true}) {
        EXPECT_EXIT(
            {
                cpu_profile.tsc_rate_khz = 1000000;
                status_screen_init();
                print_string(12, 0, "message");
                // The first Escape only asks (the fixture's reboot handler fails).
                sim::ps2::push_key(0x01);
                poll_keys();
                poll_keys();   // its break code
                if (cells(24, 0, 43) != " Press Escape again to reboot... 10 seconds ") _exit(3);
                if (cells(12, 0, 6) != "message") _exit(4);
                if (banner_between) {
                    display_banner(true);
                    print_string(12, 0, "message");
                }
                sim::set_reboot_handler(reboot_checks_screen);
                sim::ps2::push_key(0x01);
                poll_keys();
                _exit(2);   // the machine must not come back
            },
            ::testing::ExitedWithCode(0), "")
            << (banner_between ? "with the banner raised between" : "");
    }
}

// The question counts down each second and goes after ten, or at any other
// key (which does its own work); the footer is as it was, and an Escape
// after that asks again.
TEST_F(StatusTest, TheRebootQuestionCountsDownAndGoes) {
    cpu_profile.tsc_rate_khz = 1000000;
    status_screen_init();
    const std::string footer = cells(24, 0, 79);
    sim::ps2::push_key(0x01);
    poll_keys();
    poll_keys();   // the break code
    for (int s = 9; s >= 1; s--) {
        sim::advance_tsc(1000000ull * 1000);
        second_done = false;
        progress_tick(0);
        const std::string want = " Press Escape again to reboot... " + std::to_string(s) + " second" + (s == 1 ? " " : "s");
        EXPECT_EQ(cells(24, 0, int(want.size()) - 1), want) << s;
    }
    sim::advance_tsc(1000000ull * 1000);
    second_done = false;
    progress_tick(0);
    EXPECT_EQ(cells(24, 0, 79), footer);
    sim::ps2::push_key(0x01);
    poll_keys();   // asks again: the fixture's reboot handler fails the test
    poll_keys();
    EXPECT_EQ(cells(24, 1, 28), "Press Escape again to reboot");
    sim::ps2::push_key(0x39);   // Space: the question goes, the key works
    poll_keys();
    poll_keys();
    EXPECT_EQ(cells(24, 0, 79).substr(0, 41), footer.substr(0, 41));
    EXPECT_TRUE(scroll_lock);
    sim::ps2::push_key(0x01);
    poll_keys();
    EXPECT_EQ(cells(24, 1, 28), "Press Escape again to reboot");
}

}  // namespace
