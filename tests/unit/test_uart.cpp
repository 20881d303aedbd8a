// The serial console's transmit side against the simulated 16550: set-up
// order for port and memory-mapped UARTs, sending, and the ANSI repaint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hosted/sim.h"
#include "platform/hosted/uart16550.h"
#include "startup/paging.h"
#include "ui/input.h"
#include "ui/options.h"
#include "text/screen.h"

namespace {

constexpr uintptr_t mmio_base = 0xFED00000;   // decoded by the model, never touched

class Uart : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        console_enabled = false;
        log_enabled = false;
        serial_newline = false;
        serial_base_addr = 0x3F8;
        serial_baud_rate = 115200;
        serial_reg_spacing = 4;
        serial_console = {};
        colour_scheme = colour_scheme_normal;
        screen_backend = display_backend::vga_text;
        vga_text = nullptr;
    }
    void TearDown() override {
        serial_console = {};
        console_enabled = false;
        log_enabled = false;
        serial_newline = false;
        sim::uart_detach(0x3F8);
        sim::uart_detach(0x2F8);
        sim::uart_detach(mmio_base);
    }
};

using access = sim::uart_access;

// The writes and reads of the set-up, without the line-status polls of the
// terminal set-up strings that follow.
std::vector<std::pair<char, int>> setup_sequence(uintptr_t base, size_t n) {
    std::vector<std::pair<char, int>> out;
    for (const access& a : sim::uart_accesses(base)) {
        if (out.size() == n) break;
        out.push_back({a.write ? 'w' : 'r', a.write ? a.reg * 1000 + a.value : a.reg * 1000});
    }
    return out;
}

std::pair<char, int> W(int reg, int value) { return {'w', reg * 1000 + value}; }
std::pair<char, int> R(int reg) { return {'r', reg * 1000}; }

TEST_F(Uart, PortSetUpOrderAndDivisors) {
    struct {
        uint32_t baud;
        uint16_t divisor;
    } cases[] = {
        {9600, 12}, {19200, 6}, {38400, 3}, {57600, 2}, {76800, 1}, {115200, 1},
        // 1.8432 MHz / 16 cannot reach 230400: the fastest rate the chip has
        // (divisor 1), never a divisor of 0.
        {230400, 1},
    };
    for (auto& c : cases) {
        SetUp();
        sim::uart_attach(0x2F8);
        serial_base_addr = 0x2F8;
        serial_baud_rate = c.baud;
        console_enabled = true;
        uart_init();
        SCOPED_TRACE(c.baud);
        EXPECT_TRUE(serial_console.enabled);
        EXPECT_FALSE(serial_console.mmio);
        EXPECT_EQ(serial_console.reg_spacing, 1u);   // whatever the setting says
        EXPECT_EQ(serial_console.clock_hz, 1843200u);
        EXPECT_EQ(serial_console.char_time_us, 10000000u / c.baud);
        auto seq = setup_sequence(0x2F8, 8);
        std::vector<std::pair<char, int>> want = {
            W(3, 0x03), W(3, 0x83), W(0, c.divisor & 0xFF), W(1, c.divisor >> 8),
            W(3, 0x03), R(5),       R(0),                    W(1, 0)};
        EXPECT_EQ(seq, want);
        EXPECT_EQ(sim::uart_divisor(0x2F8), c.divisor);
        EXPECT_EQ(sim::uart_lcr(0x2F8), 0x03);
        // No FIFO programming on a port UART.
        for (const access& a : sim::uart_accesses(0x2F8)) EXPECT_FALSE(a.write && a.reg == 2);
        // The terminal is cleared and its cursor hidden.
        EXPECT_EQ(sim::uart_output(0x2F8), "\x1b[2J\x1b[?25l");
        EXPECT_EQ(sim::uart_overruns(0x2F8), 0);
    }
}

TEST_F(Uart, MemoryMappedSetUpOrderWithSpacing) {
    struct {
        uint32_t baud;
        uint16_t divisor;
        uint32_t spacing;
    } cases[] = {
        {115200, 26, 4}, {9600, 312, 1}, {19200, 156, 2}, {38400, 78, 4},
        {57600, 52, 4},  {76800, 39, 4}, {230400, 13, 4},
    };
    for (auto& c : cases) {
        SetUp();
        sim::uart_attach_mmio(mmio_base, c.spacing);
        serial_base_addr = mmio_base;
        serial_reg_spacing = c.spacing;
        serial_baud_rate = c.baud;
        console_enabled = true;
        uart_init();
        SCOPED_TRACE(c.baud);
        EXPECT_TRUE(serial_console.mmio);
        EXPECT_EQ(serial_console.reg_spacing, c.spacing);
        EXPECT_EQ(serial_console.clock_hz, 48000000u);
        auto seq = setup_sequence(mmio_base, 10);
        std::vector<std::pair<char, int>> want = {
            W(3, 0x03), W(3, 0x83), W(0, c.divisor & 0xFF), W(1, c.divisor >> 8), W(3, 0x03),
            R(5),       R(0),       W(1, 0),                 W(2, 0x00),           W(2, 0x21)};
        EXPECT_EQ(seq, want);
        EXPECT_EQ(sim::uart_divisor(mmio_base), c.divisor);
        EXPECT_EQ(sim::uart_fcr(mmio_base), 0x21);
        EXPECT_EQ(sim::uart_output(mmio_base), "\x1b[2J\x1b[?25l");
    }
}

// A memory-mapped UART whose registers cannot be mapped leaves the console
// off for output and for input: nothing polls a register at address 0.
TEST_F(Uart, UnmappableMemoryMappedUartTurnsTheConsoleOff) {
    paging_mode = paging_pae;
    reset_page_tables();
    map_pool_used = map_pool_entries;   // the pool is full
    serial_base_addr = 0x90000000;      // needs a pool entry of its own
    serial_reg_spacing = 4;
    console_enabled = true;
    uart_init();
    EXPECT_FALSE(console_enabled);
    EXPECT_FALSE(serial_console.enabled);
    EXPECT_EQ(read_key(), 0);
    reset_page_tables();
    paging_mode = paging_off;
}

TEST_F(Uart, NothingWithoutConsoleOrLog) {
    sim::uart_attach(0x3F8);
    uart_init();
    EXPECT_FALSE(serial_console.enabled);
    EXPECT_TRUE(sim::uart_accesses(0x3F8).empty());
    serial_write("hello");
    EXPECT_TRUE(sim::uart_accesses(0x3F8).empty());
}

TEST_F(Uart, EventLogAloneSetsUpButSendsNoTerminalSequences) {
    sim::uart_attach(0x3F8);
    log_enabled = true;
    uart_init();
    EXPECT_TRUE(serial_console.enabled);
    EXPECT_EQ(sim::uart_divisor(0x3F8), 1);
    EXPECT_EQ(sim::uart_output(0x3F8), "");
    serial_write("DVLOG ts=0.0 ev=start\r\n");
    EXPECT_EQ(sim::uart_output(0x3F8), "DVLOG ts=0.0 ev=start\r\n");
}

TEST_F(Uart, SendingWaitsForTheTransmitter) {
    sim::uart_attach(0x3F8);
    console_enabled = true;
    uart_init();
    sim::uart_clear_output(0x3F8);
    // The transmitter stays busy for several status reads after each byte;
    // a sender that does not wait overwrites bytes (counted as overruns).
    sim::uart_set_tx_busy_reads(0x3F8, 5);
    std::string text;
    for (int i = 1; i < 256; ++i) text += static_cast<char>(i);   // every byte, no translation
    serial_write(text.c_str());
    EXPECT_EQ(sim::uart_output(0x3F8), text);
    EXPECT_EQ(sim::uart_overruns(0x3F8), 0);
    // Before each byte the sender saw both bits 5 and 6 set.
    int ready_reads = 0;
    for (const access& a : sim::uart_accesses(0x3F8))
        if (!a.write && a.reg == 5 && (a.value & 0x60) == 0x60) ++ready_reads;
    EXPECT_GE(ready_reads, 255);
}

TEST_F(Uart, AStuckTransmitterIsGivenUpNotWaitedForForever) {
    sim::uart_attach(0x3F8);
    log_enabled = true;
    uart_init();
    serial_console.char_time_us = 1;   // a budget of 1000 polls keeps the test quick
    sim::uart_set_tx_busy_reads(0x3F8, 1 << 30);
    serial_write("ab");   // 'a' leaves; 'b' never finds the transmitter empty
    EXPECT_EQ(sim::uart_output(0x3F8), "a");
    EXPECT_FALSE(serial_console.enabled);
    serial_write("c");
    EXPECT_EQ(sim::uart_output(0x3F8), "a");
    EXPECT_EQ(sim::uart_overruns(0x3F8), 0);
}

TEST_F(Uart, RegisterAccessHonoursSpacing) {
    sim::uart_attach_mmio(mmio_base, 4);
    serial_base_addr = mmio_base;
    serial_reg_spacing = 4;
    log_enabled = true;
    uart_init();
    uart_write_reg(7, 0x5A);   // scratch register at base + 28
    EXPECT_EQ(uart_read_reg(7), 0x5A);
    sim::uart_feed(mmio_base, "k");
    EXPECT_EQ(uart_read_reg(5) & 1, 1);
    EXPECT_EQ(uart_read_reg(0), 'k');
    EXPECT_EQ(uart_read_reg(5) & 1, 0);
}

// ---------------------------------------------------------------------------

class Mirror : public Uart {
  protected:
    void SetUp() override {
        Uart::SetUp();
        sim::uart_attach(0x3F8);
        console_enabled = true;
        uart_init();
        sim::uart_clear_output(0x3F8);
        // A plain screen: spaces on the main background.
        for (auto& row : shadow_screen)
            for (auto& cell : row) cell = {' ', 0x17};
    }
    static void text(int row, int col, const char* s, uint8_t attr) {
        for (; *s; ++s) shadow_screen[row][col++] = {static_cast<uint8_t>(*s), attr};
    }
};

TEST_F(Mirror, ExactBytesWithHighlightedRuns) {
    text(2, 4, "ab", 0x17);
    text(2, 6, "CD", 0x70);   // grey background: highlighted
    text(2, 8, "e", 0x1F);    // main background, other foreground: not highlighted
    text(3, 4, "FG", 0x47);   // red background: highlighted, from the row start
    text(3, 6, "hi", 0x17);
    serial_mirror_region(2, 4, 3, 8);
    EXPECT_EQ(sim::uart_output(0x3F8),
              "\x1b[3;5H" "ab" "\x1b[7m" "CD" "\x1b[0m" "e"
              "\x1b[4;5H" "\x1b[7m" "FG" "\x1b[0m" "hi ");
}

TEST_F(Mirror, RenditionCarriesOverRowsAndIsNotRepeated) {
    text(0, 0, "XYZ", 0x70);
    text(1, 0, "UVW", 0x70);
    serial_mirror_region(0, 0, 1, 2);
    // The repaint ends with the rendition switched off again: the terminal
    // keeps it, and the next repaint starts from plain text.
    EXPECT_EQ(sim::uart_output(0x3F8), "\x1b[1;1H\x1b[7mXYZ\x1b[2;1HUVW\x1b[0m");
    sim::uart_clear_output(0x3F8);
    serial_mirror_region(1, 1, 1, 1);
    EXPECT_EQ(sim::uart_output(0x3F8), "\x1b[2;2H\x1b[7mV\x1b[0m");
}

TEST_F(Mirror, DarkSchemeChangesWhatIsHighlighted) {
    colour_scheme = colour_scheme_dark;   // main background black
    text(0, 0, "a", 0x07);
    text(0, 1, "b", 0x17);
    serial_mirror_region(0, 0, 0, 1);
    EXPECT_EQ(sim::uart_output(0x3F8), "\x1b[1;1Ha\x1b[7mb\x1b[0m");
}

TEST_F(Mirror, CharacterTranslation) {
    const uint8_t codes[] = {0xB3, 0xC1, 0xC2, 0xC4, 0xF8, 0x00, 0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xDB, 0xFF};
    for (int i = 0; i < 13; ++i) shadow_screen[24][i] = {codes[i], 0x17};
    serial_mirror_region(24, 0, 24, 12);
    EXPECT_EQ(sim::uart_output(0x3F8), std::string("\x1b[25;1H") + "|---*?? ~\x7f??" "?");
}

TEST_F(Mirror, NewlineOnlyWithTheOption) {
    serial_mirror_region(0, 79, 0, 79);
    EXPECT_EQ(sim::uart_output(0x3F8), "\x1b[1;80H ");
    sim::uart_clear_output(0x3F8);
    serial_newline = true;
    serial_mirror_region(0, 79, 1, 79);
    EXPECT_EQ(sim::uart_output(0x3F8), "\x1b[1;80H \x1b[2;80H \n");
}

TEST_F(Mirror, OutOfRangeSendsNothing) {
    serial_newline = true;
    serial_mirror_region(0, 0, 25, 79);
    serial_mirror_region(0, 0, 24, 80);
    serial_mirror_region(-1, 0, 3, 79);
    serial_mirror_region(0, -1, 3, 79);
    EXPECT_EQ(sim::uart_output(0x3F8), "");
    // And nothing at all while the console is off.
    serial_console.enabled = false;
    serial_mirror_region(0, 0, 0, 5);
    EXPECT_EQ(sim::uart_output(0x3F8), "");
}

TEST_F(Mirror, WholeScreen) {
    serial_mirror_region(0, 0, 24, 79);
    std::string out = sim::uart_output(0x3F8);
    std::string want;
    for (int r = 1; r <= 25; ++r) want += "\x1b[" + std::to_string(r) + ";1H" + std::string(80, ' ');
    EXPECT_EQ(out, want);
}

}  // namespace
