// Console input: the three key tables through the real read paths, serial
// escape sequences with their timeouts, the PS/2 prefix and aux-port rules,
// and the set-up.
#include <gtest/gtest.h>

#include "state/settings.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/hosted/ps2.h"
#include "platform/hosted/sim.h"
#include "hw/cpu.h"
#include "ui/input.h"
#include "text/screen.h"
#include "usb/usb.h"

// A USB controller whose driver hands over one queued usage code per poll,
// so the USB source of read_key runs through the stack's own key ring.
namespace {
std::deque<uint8_t> usb_keys;

void fake_poll(usb_hc* hc) {
    if (usb_keys.empty()) return;
    usb_key_state& k = hc->keys;
    k.ring[k.write] = usb_keys.front();
    k.write = static_cast<uint8_t>((k.write + 1) % usb_key_ring_size);
    usb_keys.pop_front();
}
constinit const usb_hc_ops fake_ops = {.poll_keyboards = fake_poll};

void attach_fake_controller() {
    usb_hcs[0] = usb_hc{};
    usb_hcs[0].driver = usb_driver_external;
    usb_external_ops = &fake_ops;
    usb_hc_count = 1;
}

bool screen_has(const std::string& text) {
    for (int r = 0; r < screen_rows; r++) {
        std::string row;
        for (int c = 0; c < screen_cols; c++) row += static_cast<char>(shadow_screen[r][c].ch);
        if (row.find(text) != std::string::npos) return true;
    }
    return false;
}

// Whether the start-up scan ran, and whether it counted down for a keyboard.
bool scanned() { return screen_has("Scanning for USB keyboards"); }
bool counted_down() { return screen_has("No USB keyboards found. Continuing in 1 second "); }
}  // namespace

namespace {

// A receive-only 16550 at 0x3F8. Each byte becomes readable once the line
// status has been polled `delay` times after the previous byte was taken,
// so a terminal that pauses in the middle of a sequence can be modelled.
struct fake_uart {
    struct byte {
        uint8_t value;
        int delay;
    };
    std::deque<byte> rx;
    int lsr_polls = 0;
    int waited = 0;
};
fake_uart uart;

uint32_t uart_read(void*, uint16_t port, int) {
    int reg = port - 0x3F8;
    if (reg == 5) {
        uart.lsr_polls++;
        uint8_t lsr = 0x60;
        if (!uart.rx.empty()) {
            if (uart.waited >= uart.rx.front().delay) lsr |= 0x01;
            else uart.waited++;
        }
        return lsr;
    }
    if (reg == 0 && !uart.rx.empty()) {
        uint8_t v = uart.rx.front().value;
        uart.rx.pop_front();
        uart.waited = 0;
        return v;
    }
    return 0;
}
void uart_write(void*, uint16_t, uint32_t, int) {}

void type_serial(const std::string& bytes, int delay = 0) {
    for (char c : bytes) uart.rx.push_back({static_cast<uint8_t>(c), delay});
}

class Input : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::ps2::attach();
        uart = fake_uart{};
        sim::register_ports(0x3F8, 8, uart_read, uart_write, &uart);
        usb_keys.clear();
        attach_fake_controller();
        screen_clear_all();
        usb_log_row = 1;
        // Delays run on the virtual clock (the scan's count-down is 10 s).
        sim::set_tsc_khz(1000000);
        cpu_profile.tsc_rate_khz = 1000000;
        sim::set_pause_ticks(100000);
        keyboard_mode = 1;
        ps2_aux_enabled = true;
        ps2_extended = false;
        console_enabled = false;
        serial_console = {};
        serial_console.enabled = true;
        serial_console.baud = 115200;
        serial_console.char_time_us = 10000000 / 115200;
        serial_console.reg_spacing = 1;
        serial_console.clock_hz = 1843200;
        serial_console.base = 0x3F8;
    }
    void TearDown() override {
        usb_hc_count = 0;
        usb_external_ops = nullptr;
        cpu_profile.tsc_rate_khz = 0;
        console_enabled = false;
        keyboard_mode = 0;
        sim::reset();
    }
    void serial_only() {
        console_enabled = true;
        keyboard_mode = 1;   // PS/2 model attached but empty
    }
    // Reads keys until the serial line is drained, the way a caller polls.
    std::vector<int> drain() {
        std::vector<int> keys;
        for (int i = 0; i < 32 && (!uart.rx.empty() || sim::ps2::pending()); i++) keys.push_back(read_key());
        return keys;
    }
};

// ---------------------------------------------------------------------------
// The three tables, written out here from the key vocabulary, and checked
// through read_key for every code of each range.

std::map<int, int> ps2_expected() {
    std::map<int, int> m;
    m[0x01] = 0x1B;
    const char* digits = "1234567890";
    for (int i = 0; i < 10; i++) m[0x02 + i] = digits[i];
    m[0x0C] = '-';
    m[0x0D] = '+';
    m[0x0E] = 0x08;
    m[0x0F] = 0x09;
    const char* row1 = "qwertyuiop";
    for (int i = 0; i < 10; i++) m[0x10 + i] = row1[i];
    m[0x1A] = '[';
    m[0x1B] = ']';
    m[0x1C] = '\n';
    const char* row2 = "asdfghjkl";
    for (int i = 0; i < 9; i++) m[0x1E + i] = row2[i];
    m[0x27] = ';';
    m[0x28] = '\'';
    m[0x29] = '`';
    m[0x2B] = '\\';
    const char* row3 = "zxcvbnm";
    for (int i = 0; i < 7; i++) m[0x2C + i] = row3[i];
    m[0x33] = ',';
    m[0x34] = '.';
    m[0x35] = '/';
    m[0x37] = '*';
    m[0x39] = ' ';
    for (int i = 0; i < 10; i++) m[0x3B + i] = digits[i];   // F1-F10
    m[0x48] = 'u';
    m[0x4A] = '-';
    m[0x4B] = 'l';
    m[0x4D] = 'r';
    m[0x4E] = '+';
    m[0x50] = 'd';
    return m;
}

std::map<int, int> usb_expected() {
    std::map<int, int> m;
    for (int i = 0; i < 26; i++) m[0x04 + i] = 'a' + i;
    const char* digits = "1234567890";
    for (int i = 0; i < 10; i++) m[0x1E + i] = digits[i];
    m[0x28] = '\n';
    m[0x29] = 0x1B;
    m[0x2A] = 0x08;
    m[0x2B] = 0x09;
    m[0x2C] = ' ';
    m[0x2D] = '-';
    m[0x2E] = '+';
    m[0x2F] = '[';
    m[0x30] = ']';
    m[0x31] = '\\';
    m[0x32] = '#';
    m[0x33] = ';';
    m[0x34] = '\'';
    m[0x35] = '`';
    m[0x36] = ',';
    m[0x37] = '.';
    m[0x38] = '/';
    for (int i = 0; i < 10; i++) m[0x3A + i] = digits[i];   // F1-F10
    m[0x4F] = 'r';
    m[0x50] = 'l';
    m[0x51] = 'd';
    m[0x52] = 'u';
    m[0x54] = '/';
    m[0x55] = '*';
    m[0x56] = '-';
    m[0x57] = '+';
    m[0x58] = '\n';
    m[0x5A] = 'd';
    m[0x5C] = 'l';
    m[0x5E] = 'r';
    m[0x60] = 'u';
    m[0x64] = '\\';
    return m;
}

TEST_F(Input, Ps2ScanCodeTableThroughTheController) {
    auto expected = ps2_expected();
    for (int code = 0; code <= 0x53; code++) {
        if (code == 0) continue;   // no key sends 0; it reads as nothing
        sim::ps2::push_key(static_cast<uint8_t>(code));
        int key = read_key();
        int release = read_key();
        auto it = expected.find(code);
        EXPECT_EQ(key, it == expected.end() ? 0 : it->second) << "make code " << std::hex << code;
        EXPECT_EQ(release, 0) << "break code " << std::hex << (code | 0x80);
        EXPECT_FALSE(ps2_extended);
    }
    EXPECT_EQ(ps2_translate(0, false), 0);
    EXPECT_EQ(ps2_translate(0x54, false), 0);
}

TEST_F(Input, Ps2ExtendedTableOnlyKnowsTheArrows) {
    std::map<int, int> arrows = {{0x48, 'u'}, {0x50, 'd'}, {0x4D, 'r'}, {0x4B, 'l'}};
    for (int code = 0; code < 0x80; code++) {
        if (code == 0x60 || code == 0x64 || code == 0x00) continue;
        sim::ps2::push_extended_key(static_cast<uint8_t>(code));
        std::vector<int> keys = drain();
        ASSERT_EQ(keys.size(), 4u);
        auto it = arrows.find(code);
        EXPECT_EQ(keys[0], 0);   // the prefix itself
        EXPECT_EQ(keys[1], it == arrows.end() ? 0 : it->second) << "E0 " << std::hex << code;
        EXPECT_EQ(keys[2], 0);
        EXPECT_EQ(keys[3], 0);
        EXPECT_FALSE(ps2_extended);
    }
}

TEST_F(Input, UsbUsageTable) {
    keyboard_mode = 2;
    auto expected = usb_expected();
    for (int usage = 1; usage <= 100; usage++) {
        usb_keys.push_back(static_cast<uint8_t>(usage));
        auto it = expected.find(usage);
        EXPECT_EQ(read_key(), it == expected.end() ? 0 : it->second) << "usage " << std::hex << usage;
    }
    // Out-of-table usages (keyboard errors, vendor keys) mean nothing.
    usb_keys.push_back(101);
    usb_keys.push_back(0xE1);
    EXPECT_EQ(read_key(), 0);
    EXPECT_EQ(read_key(), 0);
    EXPECT_EQ(usb_translate(0), 0);
    EXPECT_EQ(usb_translate(1000), 0);
}

// ---------------------------------------------------------------------------
// Serial terminal.

TEST_F(Input, SerialSequencesFoldIntoTheKeyAlphabet) {
    serial_only();
    struct row {
        const char* bytes;
        std::vector<int> keys;
    };
    const row rows[] = {
        {"\x1bOP", {'1'}},
        {"\x1b[11~", {'1'}},
        {"1", {'1'}},
        {"\x1bOQ\x1bOR\x1bOS", {'2', '3', '4'}},
        {"\x1bOT\x1bOU\x1bOV\x1bOW\x1bOX\x1bOY", {'5', '6', '7', '8', '9', '0'}},
        {"\x1b[12~\x1b[13~\x1b[14~\x1b[15~", {'2', '3', '4', '5'}},
        {"\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~", {'6', '7', '8', '9', '0'}},
        {"\x1b[A\x1b[B\x1b[C\x1b[D", {'u', 'd', 'r', 'l'}},
        {"\x1b" "A\x1b" "B\x1b" "C\x1b" "D", {'u', 'd', 'r', 'l'}},
        {"\r", {'\n'}},
        {"\x7f" "Aq", {key_backspace, 'A', 'q'}},       // DEL is Backspace; other bytes pass unchanged
        {"\x1b[3~", {0}},                               // Delete
        {"\x1b[2~\x1b[5~\x1b[6~", {0, 0, 0}},           // Insert, Page Up, Page Down
        {"\x1b[16~", {0}},                              // no key between F5 and F6
        {"\x1b[22~", {0}},
        {"\x1b[11x", {0}},                              // wrong terminator
        {"\x1b[7~", {0, '~'}},                          // out of the digit range: 3 bytes consumed
        {"\x1bOZ", {0}},
        {"\x1bx", {0}},                                 // two bytes consumed
        {"\x1b[Z", {0}},
    };
    for (const row& r : rows) {
        type_serial(r.bytes);
        std::vector<int> keys = drain();
        EXPECT_EQ(keys, r.keys) << "sequence " << testing::PrintToString(std::string(r.bytes));
        EXPECT_TRUE(uart.rx.empty());
    }
}

TEST_F(Input, LoneEscapeIsEscapeAfterTheGapForTheRestOfASequence) {
    serial_only();
    // The rest of a sequence is waited for two character times, but never
    // less than 20 ms: at 115200 baud that is 233 character times of 86 us,
    // polled every 10 us after the one look that found the ESC.
    struct row {
        uint32_t baud;
        int min_polls, max_polls;
    };
    const row rows[] = {
        {115200, 1 + 20000 / 10, 1 + 20100 / 10},
        {9600, 1 + 20000 / 10, 1 + 21000 / 10},
        {300, 1 + 2 * 33333 / 10, 1 + 2 * 33333 / 10 + 2},   // two characters are longer
    };
    for (const row& r : rows) {
        serial_console.char_time_us = 10000000 / r.baud;
        uart.lsr_polls = 0;
        type_serial("\x1b");
        EXPECT_EQ(read_key(), 0x1B) << r.baud;
        EXPECT_GE(uart.lsr_polls, r.min_polls) << r.baud;
        EXPECT_LE(uart.lsr_polls, r.max_polls) << r.baud;
        EXPECT_EQ(read_key(), 0);
    }
}

TEST_F(Input, SequenceSplitByAGapIsStillOneKey) {
    serial_only();
    // A console server hands over ESC, then "[A" 5 ms later: still the arrow,
    // not an Escape (which would reboot a running test).
    uart.rx.push_back({0x1B, 0});
    uart.rx.push_back({'[', 500});
    uart.rx.push_back({'A', 0});
    EXPECT_EQ(read_key(), 'u');
    uart.rx.push_back({0x1B, 0});
    uart.rx.push_back({'[', 10});
    uart.rx.push_back({'1', 10});
    uart.rx.push_back({'1', 300});
    uart.rx.push_back({'~', 10});
    EXPECT_EQ(read_key(), '1');

    // Far later than that, the pieces are ordinary keys after an Escape.
    uart.rx.push_back({0x1B, 0});
    uart.rx.push_back({'O', 3000});   // 30 ms
    uart.rx.push_back({'P', 0});
    EXPECT_EQ(read_key(), 0x1B);
    std::vector<int> rest;
    for (int i = 0; i < 5000 && !uart.rx.empty(); i++)
        if (int k = read_key()) rest.push_back(k);
    EXPECT_EQ(rest, (std::vector<int>{'O', 'P'}));
}

TEST_F(Input, SerialIgnoredWhileConsoleIsOff) {
    console_enabled = false;
    type_serial("1");
    EXPECT_EQ(read_key(), 0);
    EXPECT_EQ(uart.rx.size(), 1u);
}

TEST_F(Input, SourcesAreTriedSerialThenUsbThenPs2) {
    console_enabled = true;
    keyboard_mode = 3;
    type_serial("s");
    usb_keys.push_back(0x18);      // 'u'
    sim::ps2::push_byte(0x19);     // 'p'
    EXPECT_EQ(read_key(), 's');
    EXPECT_EQ(read_key(), 'u');
    EXPECT_EQ(read_key(), 'p');
    EXPECT_EQ(read_key(), 0);
    // A USB usage without a meaning still ends the call: PS/2 waits.
    usb_keys.push_back(0x39);      // Caps Lock
    sim::ps2::push_byte(0x19);
    EXPECT_EQ(read_key(), 0);
    EXPECT_EQ(sim::ps2::pending(), 1u);
    EXPECT_EQ(read_key(), 'p');
    // USB only: the PS/2 controller is never read.
    keyboard_mode = 2;
    sim::ps2::push_byte(0x19);
    EXPECT_EQ(read_key(), 0);
    EXPECT_EQ(sim::ps2::pending(), 1u);
}

// ---------------------------------------------------------------------------
// PS/2 rules.

TEST_F(Input, Ps2PrefixReleasesShiftAndMouseBytes) {
    // Keypad Enter (E0 1C) is not Enter; the main Enter key (1C) is.
    sim::ps2::push_byte(0xE0);
    sim::ps2::push_byte(0x1C);
    sim::ps2::push_byte(0x1C);
    EXPECT_EQ(drain(), (std::vector<int>{0, 0, '\n'}));

    // Shift held around "a" still gives "a"; every release gives 0.
    sim::ps2::push_byte(0x2A);
    sim::ps2::push_byte(0x1E);
    sim::ps2::push_byte(0x9E);
    sim::ps2::push_byte(0xAA);
    EXPECT_EQ(drain(), (std::vector<int>{0, 'a', 0, 0}));

    // Mouse bytes are dropped while the aux port is in use, even bytes that
    // look like a key or the prefix.
    sim::ps2::push_byte(0x1E, true);
    sim::ps2::push_byte(0xE0, true);
    sim::ps2::push_byte(0x1C);
    EXPECT_EQ(drain(), (std::vector<int>{0, 0, '\n'}));
    EXPECT_FALSE(ps2_extended);

    // With the aux port off, status bit 5 is not trusted to mean mouse.
    ps2_aux_enabled = false;
    sim::ps2::push_byte(0x1E, true);
    EXPECT_EQ(read_key(), 'a');
}

TEST_F(Input, NoControllerReadsAsNoKey) {
    sim::reset();   // floating bus: status 0xFF would claim a byte is there
    ps2_aux_enabled = true;
    // 0xFF has bit 5 set: with the aux port in use it is taken for a mouse
    // byte, so a missing controller does not produce keys.
    EXPECT_EQ(read_key(), 0);
}

// ---------------------------------------------------------------------------
// Set-up.

TEST_F(Input, SetupResolvesAutomaticModeFromTheLoader) {
    keyboard_mode = 0;
    input_setup();
    EXPECT_EQ(keyboard_mode, 1);
    EXPECT_FALSE(scanned());

    keyboard_mode = 0;
    uint8_t* bp = sim::boot_params_block();
    bp[0x1C0] = 'E';
    bp[0x1C1] = 'L';
    bp[0x1C2] = '3';
    bp[0x1C3] = '2';
    input_setup();
    EXPECT_EQ(keyboard_mode, 3);
    EXPECT_TRUE(scanned());
    EXPECT_FALSE(counted_down());

    screen_clear_all();
    keyboard_mode = 2;
    size_t commands = sim::ps2::command_count();
    input_setup();
    EXPECT_TRUE(counted_down());   // USB only and no keyboard: the user is told
    EXPECT_EQ(sim::ps2::command_count(), commands);  // PS/2 left alone
}

// The scan's pause under "usbdebug" counts down like the notice without
// keyboards: an unattended machine goes on without a key.
TEST_F(Input, UsbDebugPauseEndsAfterItsCountDown) {
    const uint32_t saved = usb_options;
    usb_options |= usb_opt_debug;
    keyboard_mode = 3;
    input_setup();
    usb_options = saved;
    EXPECT_TRUE(scanned());
    EXPECT_TRUE(screen_has("Press any key to continue... 1 second "));
}

TEST_F(Input, SetupReadsTheAuxPortStateFromTheConfigurationByte) {
    keyboard_mode = 1;
    sim::ps2::set_config(0x47);   // aux clock enabled
    ps2_aux_enabled = false;
    input_setup();
    EXPECT_TRUE(ps2_aux_enabled);
    ASSERT_EQ(sim::ps2::command_count(), 1u);
    EXPECT_EQ(sim::ps2::command(0), 0x20);
    EXPECT_EQ(sim::ps2::pending(), 0u);   // the answer was consumed

    sim::ps2::set_config(0x67);   // aux clock disabled
    input_setup();
    EXPECT_FALSE(ps2_aux_enabled);
}

TEST_F(Input, SetupGivesUpOnADeadController) {
    keyboard_mode = 1;
    sim::ps2::set_input_stuck(true);
    ps2_aux_enabled = true;
    input_setup();
    EXPECT_EQ(sim::ps2::command_count(), 0u);   // never got to send the command
    EXPECT_TRUE(ps2_aux_enabled);

    sim::ps2::set_input_stuck(false);
    sim::ps2::set_mute(true);
    ps2_aux_enabled = false;
    input_setup();
    EXPECT_EQ(sim::ps2::command_count(), 1u);
    EXPECT_FALSE(ps2_aux_enabled);   // no answer: state unchanged
    EXPECT_EQ(read_key(), 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Through the console UART as the program sets it up, on the simulated 16550,
// with the real delays running on the virtual clock.

#include "hw/cpu.h"
#include "platform/hosted/uart16550.h"

namespace {

class ConsoleUart : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        cpu_profile.tsc_rate_khz = 1000000;   // the simulated 1 GHz clock
        keyboard_mode = 1;
        ps2_extended = false;
        console_enabled = true;
        serial_baud_rate = 115200;
    }
    void TearDown() override {
        usb_hc_count = 0;
        usb_external_ops = nullptr;
        cpu_profile.tsc_rate_khz = 0;
        console_enabled = false;
        serial_base_addr = 0x3F8;
        serial_reg_spacing = 4;
        serial_baud_rate = 115200;
        cpu_profile.tsc_rate_khz = 0;
        keyboard_mode = 0;
        sim::reset();
    }
};

TEST_F(ConsoleUart, PortUartKeysAndTheEscapeTimeout) {
    serial_base_addr = 0x2F8;
    sim::uart_attach(0x2F8);
    uart_init();
    sim::uart_feed(0x2F8, "\x1bOP\x1b[11~1\r\x1b[3~q");
    EXPECT_EQ(read_key(), '1');
    EXPECT_EQ(read_key(), '1');
    EXPECT_EQ(read_key(), '1');
    EXPECT_EQ(read_key(), '\n');
    EXPECT_EQ(read_key(), 0);   // Delete
    EXPECT_EQ(read_key(), 'q');
    EXPECT_EQ(sim::uart_input_pending(0x2F8), 0u);

    // A lone ESC: 20 ms of silence pass on the clock (more than two
    // character times at this speed) before it counts as Escape.
    sim::uart_feed(0x2F8, "\x1b");
    uint64_t t0 = platform::rdtsc();
    EXPECT_EQ(read_key(), 0x1B);
    uint64_t us = (platform::rdtsc() - t0) / 1000;
    EXPECT_GE(us, 20000u);
    EXPECT_LE(us, 20200u);

    // Nothing waiting: one look at the line status and one 10 us step.
    sim::uart_clear_accesses(0x2F8);
    t0 = platform::rdtsc();
    EXPECT_EQ(read_key(), 0);
    EXPECT_LE((platform::rdtsc() - t0) / 1000, 12u);
    EXPECT_EQ(sim::uart_accesses(0x2F8).size(), 1u);
}

TEST_F(ConsoleUart, MemoryMappedUartWithRegisterSpacing) {
    const uintptr_t base = 0xFEB00000u;
    serial_base_addr = base;
    serial_reg_spacing = 4;
    sim::uart_attach_mmio(base, 4);
    uart_init();
    ASSERT_TRUE(serial_console.mmio);
    sim::uart_feed(base, "\x1b[A\x1b[21~x");
    EXPECT_EQ(read_key(), 'u');
    EXPECT_EQ(read_key(), '0');   // F10
    EXPECT_EQ(read_key(), 'x');
    EXPECT_EQ(read_key(), 0);
}

}  // namespace
