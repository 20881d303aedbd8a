// The serial console's transmit side: a 16550 by port I/O or memory-mapped.
#include "platform/platform.h"
#include "text/screen.h"

bool console_enabled = false;
bool log_enabled = false;
bool serial_newline = false;
uintptr_t serial_base_addr = 0x3F8;
uint32_t serial_baud_rate = 115200;
uint32_t serial_reg_spacing = 4;

serial_console_t serial_console;

namespace {
constexpr uint32_t mmio_clock_hz = 48000000;
constexpr uint32_t port_clock_hz = 1843200;
}  // namespace

uint8_t uart_read_reg(int reg) {
    if (serial_console.mmio)
        return platform::mmio_read8(serial_console.base +
                                    static_cast<uintptr_t>(reg) * serial_console.reg_spacing);
    return platform::inb(static_cast<uint16_t>(serial_console.base + static_cast<uintptr_t>(reg)));
}

void uart_write_reg(int reg, uint8_t value) {
    if (serial_console.mmio)
        platform::mmio_write8(
            serial_console.base + static_cast<uintptr_t>(reg) * serial_console.reg_spacing, value);
    else
        platform::outb(static_cast<uint16_t>(serial_console.base + static_cast<uintptr_t>(reg)), value);
}

void uart_init() {
    if (!console_enabled && !log_enabled) return;
    serial_console_t& sc = serial_console;
    sc.baud = serial_baud_rate ? serial_baud_rate : 115200;
    sc.char_time_us = 10000000 / sc.baud;
    if (serial_base_addr > 0xFFFF) {
        sc.mmio = true;
        sc.reg_spacing = serial_reg_spacing ? serial_reg_spacing : 1;
        sc.clock_hz = mmio_clock_hz;
        // The registers are used while tests run, so the mapping must not
        // depend on the movable view.
        uintptr_t mapped = map_physical(serial_base_addr, 8 * sc.reg_spacing, false);
        if (!mapped) {
            // Unreachable UART: the console stays off, for input too (its
            // registers would otherwise be polled at address 0).
            console_enabled = false;
            sc.enabled = false;
            return;
        }
        sc.base = mapped;
    } else {
        sc.mmio = false;
        sc.reg_spacing = 1;
        sc.clock_hz = port_clock_hz;
        sc.base = serial_base_addr;
    }
    sc.enabled = true;

    using namespace uart_reg;
    uint32_t divisor = sc.clock_hz / sc.baud / 16;
    // A rate above clock / 16 (230400 on a 1.8432 MHz port UART) would give
    // divisor 0, which the chip does not define; run at its fastest instead.
    // A divisor wider than the latch is cut to its 16 bits' maximum.
    if (divisor == 0) divisor = 1;
    if (divisor > 0xFFFF) divisor = 0xFFFF;
    uart_write_reg(lcr, 0x03);   // 8 data bits, no parity, 1 stop bit
    uart_write_reg(lcr, 0x83);   // divisor latch on
    uart_write_reg(data, static_cast<uint8_t>(divisor));
    uart_write_reg(ier, static_cast<uint8_t>(divisor >> 8));
    uart_write_reg(lcr, 0x03);
    (void)uart_read_reg(lsr);   // clear pending status and data
    (void)uart_read_reg(data);
    uart_write_reg(ier, 0);
    if (sc.mmio) {
        uart_write_reg(fcr, 0x00);
        uart_write_reg(fcr, 0x21);
    }
    if (console_enabled) {
        serial_write("\x1b[2J");    // clear the terminal
        serial_write("\x1b[?25l");  // hide its cursor
    }
}

namespace {

// Waits until both the holding register and the transmitter are empty. A
// working UART gets there within a character time or two; one that never
// does (unplugged memory-mapped UART, wrong address) must not hang the
// tester, so after a thousand character times the console gives up.
bool wait_transmitter_empty() {
    constexpr uint8_t ready = uart_reg::lsr_thr_empty | uart_reg::lsr_tx_empty;
    uint32_t budget_us = serial_console.char_time_us * 1000;
    for (uint32_t waited = 0;; ++waited) {
        if ((uart_read_reg(uart_reg::lsr) & ready) == ready) return true;
        if (waited >= budget_us) return false;
        udelay(1);
    }
}

}  // namespace

void serial_write(const char* text) {
    if (!serial_console.enabled) return;
    for (; *text; ++text) {
        if (!wait_transmitter_empty()) {
            serial_console.enabled = false;
            return;
        }
        uart_write_reg(uart_reg::data, static_cast<uint8_t>(*text));
    }
}
