// Start-up pieces that are logic: the relocation walk, the register report
// of an exception, the delays, the raw CPUID leaves and the PIT clock.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/cpu.h"
#include "platform/hosted/ps2.h"
#include "platform/hosted/sim.h"
#include "platform/hosted/uart16550.h"
#include "platform/hosted/vga_text.h"
#include "startup/boot_params.h"
#include "startup/image.h"
#include "startup/machine.h"
#include "ui/input.h"
#include "ui/options.h"
#include "text/screen.h"
#include "ui/status.h"

namespace {

// --- relocation -----------------------------------------------------------

// A miniature image "linked at 0": three absolute pointers, a dynamic
// section and a REL table, as the linker lays them out.
struct mini_image {
    alignas(8) uint8_t bytes[256] = {};
    uint32_t& word(uint32_t off) { return *reinterpret_cast<uint32_t*>(bytes + off); }
    static constexpr uint32_t dyn = 0x40, rel = 0x80;
    void build(const std::vector<elf32_rel>& rels, uint32_t relent = 8, uint32_t pltrel = 17) {
        word(0x10) = 0x20;   // pointer to offset 0x20
        word(0x14) = 0x30;
        word(0x18) = 0x44;
        uint32_t d[] = {17, rel, 18, uint32_t(rels.size() * 8), 19, relent, 20, pltrel, 0, 0};
        std::memcpy(bytes + dyn, d, sizeof d);
        std::memcpy(bytes + rel, rels.data(), rels.size() * 8);
    }
    uintptr_t base() { return reinterpret_cast<uintptr_t>(bytes); }
    const uint32_t* dynamic() { return reinterpret_cast<const uint32_t*>(bytes + dyn); }
};

TEST(Relocation, FirstFixAndACopyFixedByTheDifference) {
    mini_image img;
    img.build({{0x10, 8}, {0x14, 8}, {0x00, 0} /* R_386_NONE is skipped */, {0x18, 8}});
    // First boot: linked at 0, running at 0x100000.
    ASSERT_TRUE(relocate_image(img.base(), img.dynamic(), 0x100000));
    EXPECT_EQ(img.word(0x10), 0x100020u);
    EXPECT_EQ(img.word(0x14), 0x100030u);
    EXPECT_EQ(img.word(0x18), 0x100044u);
    EXPECT_EQ(img.word(0x00), 0u);
    // The running image is copied to 0x400000: the copy still holds the
    // pointers for 0x100000 and is fixed by the difference.
    mini_image copy = img;
    ASSERT_TRUE(relocate_image(copy.base(), copy.dynamic(), 0x400000 - 0x100000));
    EXPECT_EQ(copy.word(0x10), 0x400020u);
    EXPECT_EQ(copy.word(0x18), 0x400044u);
    // And back below: a negative difference wraps correctly in 32 bits.
    ASSERT_TRUE(relocate_image(copy.base(), copy.dynamic(), uint32_t(0x10000 - 0x400000)));
    EXPECT_EQ(copy.word(0x14), 0x10030u);
}

TEST(Relocation, UnexpectedTablesAreRefused) {
    mini_image other_type;
    other_type.build({{0x10, 8}, {0x14, 1 /* R_386_32 */}});
    EXPECT_FALSE(relocate_image(other_type.base(), other_type.dynamic(), 0x1000));
    mini_image bad_entry_size;
    bad_entry_size.build({{0x10, 8}}, 12);
    EXPECT_FALSE(relocate_image(bad_entry_size.base(), bad_entry_size.dynamic(), 0x1000));
    EXPECT_EQ(bad_entry_size.word(0x10), 0x20u);   // untouched
    mini_image rela_plt;
    rela_plt.build({{0x10, 8}}, 8, 7 /* DT_RELA */);
    EXPECT_FALSE(relocate_image(rela_plt.base(), rela_plt.dynamic(), 0x1000));
}

// --- exception report -------------------------------------------------------

std::string cells(int row, int col0, int col1) {
    std::string s;
    for (int c = col0; c <= col1; ++c) s += char(shadow_screen[row][c].ch);
    return s;
}
std::string at(int row, int col, const std::string& expect) {
    return cells(row, col, col + int(expect.size()) - 1);
}

class ExceptionReport : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        vga_text = nullptr;
        text_attr = 0x07;
        for (auto& row : shadow_screen)
            for (auto& cell : row) cell = {'#', 0x07};
        f = interrupt_frame{};
        f.ds = 0x18, f.es = 0x18, f.ss = 0x18;
        f.eax = 0x11111111, f.ebx = 0x22222222, f.ecx = 0x33333333, f.edx = 0x44444444;
        f.edi = 0x55555555, f.esi = 0x66666666, f.ebp = 0x77777777, f.esp = 0x0011FF00;
        f.eip = 0x00104321, f.cs = 0x10, f.eflags = 0x00010046;
        ctx.frame = &f;
        ctx.cpu = 3;
        for (uint32_t i = 0; i < 12; ++i) ctx.stack_words[i] = 0xA0000000 + i;
        for (uint8_t i = 0; i < 12; ++i) ctx.code_bytes[i] = uint8_t(0xC0 + i);
    }
    interrupt_frame f;
    exception_context ctx{};
};

TEST_F(ExceptionReport, InvalidOpcodeLayout) {
    f.vector = 6;
    draw_exception_report(ctx);
    EXPECT_EQ(at(10, 0, "Unexpected interrupt on CPU 3#"), "Unexpected interrupt on CPU 3 ");
    EXPECT_EQ(cells(11, 0, 49), std::string(50, ' '));   // cleared rows
    EXPECT_EQ(at(12, 0, "Type: Invalid Op"), "Type: Invalid Op");
    const char* left[] = {"  IP: 00104321", "  CS: 00000010", "Flag: 00010046", "Code: 00000000",
                          "  DS: 00000018", "  ES: 00000018", "  SS: 00000018"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(at(13 + i, 0, left[i]), left[i]);
    const char* regs[] = {"eax: 11111111", "ebx: 22222222", "ecx: 33333333", "edx: 44444444",
                          "edi: 55555555", "esi: 66666666", "ebp: 77777777", "esp: 0011ff00"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(at(12 + i, 25, regs[i]), regs[i]);
    EXPECT_EQ(at(10, 50, "Stack:"), "Stack:");
    // Highest address first: ESP + 44 on row 11, ESP + 0 on row 22.
    EXPECT_EQ(at(11, 50, "0011ff2c a000000b"), "0011ff2c a000000b");
    EXPECT_EQ(at(22, 50, "0011ff00 a0000000"), "0011ff00 a0000000");
    EXPECT_EQ(at(21, 0, "CS:IP: c0 c1 c2 c3 c4 c5 c6 c7 c8 c9 ca cb"),
              "CS:IP: c0 c1 c2 c3 c4 c5 c6 c7 c8 c9 ca cb");
    EXPECT_EQ(at(24, 0, "Press any key to reboot..."), "Press any key to reboot...");
    EXPECT_EQ(cells(24, 26, 79), std::string(54, ' '));
    EXPECT_EQ(cells(0, 0, 79), std::string(80, '#'));   // the title area stays
    EXPECT_EQ(msg_row, 11);
}

TEST_F(ExceptionReport, PageFaultShowsTheAddressInsteadOfSs) {
    f.vector = 14;
    f.error_code = 2;
    ctx.cr2 = 0xDEADB000;
    draw_exception_report(ctx);
    EXPECT_EQ(at(12, 0, "Type: Page fault"), "Type: Page fault");
    EXPECT_EQ(at(16, 0, "Code: 00000002"), "Code: 00000002");
    EXPECT_EQ(at(19, 0, " Addr: deadb000"), " Addr: deadb000");
}

TEST_F(ExceptionReport, VectorBeyondTheNamesIsANumber) {
    f.vector = 19;
    draw_exception_report(ctx);
    EXPECT_EQ(at(12, 0, "Type: SIMD FPE"), "Type: SIMD FPE");
    f.vector = 32;
    draw_exception_report(ctx);
    EXPECT_EQ(at(12, 0, "Type: 32 "), "Type: 32 ");
}

// --- an exception early in start-up -----------------------------------------

// Before the screen is set up the report goes to VGA text memory directly,
// and a serial console that was asked for but not set up yet is set up for
// it, so the report reaches both.
TEST_F(ExceptionReport, BeforeTheScreenAndTheConsoleTheReportStillShows) {
    sim::vga_text_attach();
    sim::uart_attach(0x3F8);
    screen_set_up = false;
    console_enabled = true;
    serial_console.enabled = false;
    serial_base_addr = 0x3F8;
    f.vector = 6;
    prepare_exception_outputs();
    draw_exception_report(ctx);
    mirror_exception_report();
    EXPECT_EQ(sim::vga_text_row(10).substr(0, 29), "Unexpected interrupt on CPU 3");
    EXPECT_EQ(sim::vga_text_row(24).substr(0, 26), "Press any key to reboot...");
    std::string out = sim::uart_output(0x3F8);
    size_t row10 = out.find("\x1b[11;1H");
    ASSERT_NE(row10, std::string::npos) << out;
    EXPECT_NE(out.find("Unexpected interrupt on CPU 3", row10), std::string::npos) << out;
    EXPECT_NE(out.find("Press any key to reboot...", out.find("\x1b[25;1H")), std::string::npos) << out;
    screen_set_up = true;
    vga_text = nullptr;
    console_enabled = false;
    serial_console.enabled = false;
    sim::reset();
}

// Before input is set up, a key on the PS/2 keyboard or a byte on the serial
// console ends the wait; with neither, the wait ends after its timeout.
TEST(ExceptionWait, BeforeInputSetUpAnyKeyOrTheTimeoutEndsTheWait) {
    const uint32_t saved = cpu_profile.tsc_rate_khz;
    const uint8_t saved_mode = keyboard_mode;
    for (const char* source : {"ps2", "serial", "none", "mouse"}) {
        sim::reset();
        sim::set_tsc_khz(1000);   // 1 MHz: one tick a microsecond
        cpu_profile.tsc_rate_khz = 1000;
        sim::ps2::attach();
        sim::uart_attach(0x3F8);
        input_ready = false;
        keyboard_mode = 0;   // not resolved yet: read_key would see nothing
        console_enabled = true;
        serial_base_addr = 0x3F8;
        uart_init();
        if (std::string(source) == "ps2") sim::ps2::push_key(0x39);
        if (std::string(source) == "serial") sim::uart_feed(0x3F8, "x");
        if (std::string(source) == "mouse") sim::ps2::push_byte(0x08, true);
        const uint64_t t0 = platform::rdtsc();
        wait_key_after_exception();
        const uint64_t waited_ms = (platform::rdtsc() - t0) / 1000;
        if (std::string(source) == "ps2" || std::string(source) == "serial")
            EXPECT_LT(waited_ms, 10u) << source;
        else
            EXPECT_GE(waited_ms, exception_key_timeout_ms) << source;
        console_enabled = false;
        serial_console.enabled = false;
    }
    input_ready = true;
    keyboard_mode = saved_mode;
    cpu_profile.tsc_rate_khz = saved;
    sim::reset();
}

// --- delays -----------------------------------------------------------------

TEST(Delays, WaitAtLeastTheTimeAskedFor) {
    sim::reset();
    const uint32_t saved = cpu_profile.tsc_rate_khz;
    cpu_profile.tsc_rate_khz = 2000000;   // 2 GHz
    const uint64_t t0 = platform::rdtsc();
    udelay(150);
    const uint64_t t1 = platform::rdtsc();
    EXPECT_GE(t1 - t0, 300000u);
    EXPECT_LT(t1 - t0, 300000u + 1000);   // and not much more (pause = 100 ticks)
    // A delay that does not fit 32 bits of ticks.
    sim::set_pause_ticks(100000);
    sdelay(3);
    EXPECT_GE(platform::rdtsc() - t1, 6000000000ull);
    // No clock: still a real wait (a counted loop), never skipped.
    cpu_profile.tsc_rate_khz = 0;
    udelay(100);
    cpu_profile.tsc_rate_khz = saved;
}

// --- CPUID and the clock ----------------------------------------------------

void set_text_leaf(uint32_t leaf, const char* text16) {
    uint32_t r[4];
    std::memcpy(r, text16, 16);
    sim::set_cpuid(leaf, 0, {r[0], r[1], r[2], r[3]});
}

TEST(CpuIdentify, RawLeavesVendorAndBrandWithoutLeadingBlanks) {
    sim::reset();
    // "GenuineIntel" is EBX, EDX, ECX.
    sim::set_cpuid(0, 0, {7, 0x756E6547, 0x6C65746E, 0x49656E69});
    sim::set_cpuid(1, 0, {0x000306A9, 0x00100800, 0x7FBAE3FF, 0xBFEBFBFF});
    sim::set_cpuid(6, 0, {0x77, 0, 0, 0});
    sim::set_cpuid(7, 0, {0, 0x281, 0, 0});
    sim::set_cpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
    sim::set_cpuid(0x80000001, 0, {0, 0, 1, 0x28100800});
    set_text_leaf(0x80000002, "        Intel(R)");
    set_text_leaf(0x80000003, " Core(TM) i7-377");
    char last[16] = {'0', ' ', 'C', 'P', 'U', ' ', '@', ' ', '3', '.', '4', 'G', 'H', 'z', 0, 0};
    set_text_leaf(0x80000004, last);
    sim::set_cpuid(0x80000006, 0, {0, 0, 0x01006040, 0});
    cpu_identify();
    const cpu_profile_record& p = cpu_profile;
    EXPECT_EQ(p.max_leaf, 7u);
    EXPECT_EQ(p.max_ext_leaf, 0x80000008u);
    EXPECT_STREQ(p.vendor, "GenuineIntel");
    EXPECT_STREQ(p.brand, "Intel(R) Core(TM) i7-3770 CPU @ 3.4GHz");
    for (size_t i = std::strlen(p.brand); i < sizeof p.brand; ++i) EXPECT_EQ(p.brand[i], 0);
    EXPECT_EQ(p.version, 0x000306A9u);
    EXPECT_EQ(p.misc, 0x00100800u);
    EXPECT_EQ(p.features, 0xBFEBFBFFu);
    EXPECT_EQ(p.features2, 0x7FBAE3FFu);
    EXPECT_EQ(p.power_flags, 0x77u);
    EXPECT_EQ(p.features7, 0x281u);
    EXPECT_EQ(p.ext_features, 0x28100800u);
    EXPECT_EQ(p.l2_info, 0x01006040u);
    EXPECT_TRUE(p.ext_features & cpu_ext_feature_lm);
}

TEST(CpuIdentify, OldProcessorWithoutExtendedLeaves) {
    sim::reset();
    sim::set_cpuid(0, 0, {1, 0x756E6547, 0x6C65746E, 0x49656E69});
    sim::set_cpuid(1, 0, {0x543, 0, 0, 0x1BF});
    sim::set_cpuid(0x80000000, 0, {0x1, 0, 0, 0});   // echoes a basic leaf
    cpu_identify();
    EXPECT_EQ(cpu_profile.max_ext_leaf, 0u);
    EXPECT_EQ(cpu_profile.brand[0], 0);
    EXPECT_EQ(cpu_profile.power_flags, 0u);
    EXPECT_EQ(cpu_family(cpu_profile.version), 5u);
}

// A PIT channel 2 whose output rises after `polls` reads of port 0x61, each
// read taking `ticks` of TSC.
struct fake_pit {
    uint32_t polls = 0, reads = 0;
    uint64_t ticks = 0;
    uint8_t port61 = 0;
    bool programmed = false;
    static uint32_t rd(void* ctx, uint16_t port, int) {
        auto* p = static_cast<fake_pit*>(ctx);
        if (port != 0x61) return 0xFF;
        sim::advance_tsc(p->ticks);
        ++p->reads;
        return p->port61 | (p->programmed && p->reads > p->polls ? 0x20 : 0);
    }
    static void wr(void* ctx, uint16_t port, uint32_t v, int) {
        auto* p = static_cast<fake_pit*>(ctx);
        if (port == 0x61) p->port61 = uint8_t(v);
        if (port == 0x43 && v == 0xB0) p->programmed = true, p->reads = 0;
    }
};

TEST(MeasureTsc, RateFromFiftyMilliseconds) {
    struct Case {
        uint32_t polls;
        uint64_t ticks;
        uint32_t features;
        uint32_t expect_khz;
    } cases[] = {
        {1000, 100000, cpu_feature_tsc, 2000000},   // 1000 x 100,000 ticks in 50 ms: 2 GHz
        {3, 10000000, cpu_feature_tsc, 0},          // too few polls: not trusted
        {1000, 40, cpu_feature_tsc, 0},             // TSC advanced by 40,000 only
        {1000, 100000, 0, 0},                       // no TSC: nothing measured
    };
    for (const Case& c : cases) {
        sim::reset();
        fake_pit pit;
        pit.polls = c.polls;
        pit.ticks = c.ticks;
        sim::register_ports(0x40, 4, fake_pit::rd, fake_pit::wr, &pit);
        sim::register_ports(0x61, 1, fake_pit::rd, fake_pit::wr, &pit);
        cpu_profile.tsc_rate_khz = 0;
        cpu_profile.features = c.features;
        measure_tsc();
        // The rate is the ticks over 50 ms, within the reads around the loop.
        if (c.expect_khz)
            EXPECT_NEAR(double(cpu_profile.tsc_rate_khz), double(c.expect_khz), c.expect_khz * 0.01);
        else
            EXPECT_EQ(cpu_profile.tsc_rate_khz, 0u);
        EXPECT_EQ(pit.port61 & 0x03, c.features ? 0x01 : 0x00);   // gate on, speaker off
    }
    cpu_profile.features = 0;
    cpu_profile.tsc_rate_khz = 0;
}

// --- command line -----------------------------------------------------------

TEST(BootCommandLine, CutAtTheLimitWithoutANul) {
    sim::reset();
    // The block holds a 32-bit pointer: the line must lie below 4 GB.
    void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(low, MAP_FAILED);
    char* line = static_cast<char*>(low);
    std::memset(line, 'x', 4096);   // no NUL anywhere near
    boot_params_block* bp = boot_block();
    bp->cmd_line_ptr = uint32_t(reinterpret_cast<uintptr_t>(line));
    EXPECT_EQ(std::strlen(boot_command_line()), boot_cmdline_max);
    line[10] = 0;
    EXPECT_STREQ(boot_command_line(), "xxxxxxxxxx");
    bp->cmd_line_ptr = 0;
    EXPECT_STREQ(boot_command_line(), "");
    munmap(low, 4096);
}

}  // namespace
