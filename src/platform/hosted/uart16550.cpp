/*
 * Emulates 16550 UARTs for host tests. Each attached device is a uart record in a table keyed by
 * its base address, and the port or MMIO handlers registered with the simulated buses turn an
 * access into a register number and pass it to reg_read or reg_write. Those two functions hold all
 * the register behaviour: the divisor latch (LCR bit 7) that redirects registers 0 and 1, the
 * transmit-busy countdown that line-status reads drain, and the access log. The test-facing
 * functions look a device up by base, creating an empty one if it is absent, and read or change
 * its state under the device's own mutex, while table_mutex guards only the table.
 */
#include "platform/hosted/uart16550.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace sim {
namespace {

// One device; its registers, buffers, counters and log are read and changed only with m held.
struct uart {
    std::mutex m;
    uintptr_t base = 0;
    // Distance in bytes between registers for the memory-mapped form; attach forces it to at least
    // 1 so that mmio_read and mmio_write can divide by it.
    uint32_t spacing = 1;
    bool mmio = false;
    uint8_t lcr = 0, ier = 0, fcr = 0, mcr = 0, scratch = 0;
    uint16_t divisor = 0;
    std::string output;
    std::deque<uint8_t> input;
    int busy_reads = 0;       // line-status reads left before the byte is out
    // The value busy_reads is reloaded with after each transmitted byte; uart_set_tx_busy_reads
    // clamps it at 0, which makes the transmitter never report busy.
    int tx_busy_reads = 1;
    int overruns = 0;
    // Every register access in order, appended by reg_read and reg_write and returned whole by
    // uart_accesses.
    std::vector<uart_access> log;
};

// Guards only the table itself; a device's own state is guarded by its m.
std::mutex table_mutex;
std::map<uintptr_t, std::unique_ptr<uart>> uarts;

// The lock is released before the pointer is returned, so callers then lock the device's m rather
// than the table.
uart* find(uintptr_t base) {
    std::lock_guard<std::mutex> g(table_mutex);
    auto it = uarts.find(base);
    return it == uarts.end() ? nullptr : it->second.get();
}

uart& get(uintptr_t base) {
    uart* u = find(base);
    if (!u) {
        // A test asking about a UART it never attached is a test bug; give
        // it an empty device rather than crashing.
        std::lock_guard<std::mutex> g(table_mutex);
        auto& slot = uarts[base];
        slot = std::make_unique<uart>();
        slot->base = base;
        return *slot;
    }
    return *u;
}

// LCR bit 7, the divisor latch: while set, registers 0 and 1 read and write the divisor's low and
// high bytes.
bool dlab(const uart& u) { return u.lcr & 0x80; }

// A register number outside 0 to 7 returns 0 and is still logged; register 0 with no input queued
// also returns 0.
uint8_t reg_read(uart& u, int reg) {
    std::lock_guard<std::mutex> g(u.m);
    uint8_t v = 0;
    switch (reg) {
        case 0:
            if (dlab(u)) {
                v = static_cast<uint8_t>(u.divisor);
            } else if (!u.input.empty()) {
                v = u.input.front();
                u.input.pop_front();
            }
            break;
        case 1: v = dlab(u) ? static_cast<uint8_t>(u.divisor >> 8) : u.ier; break;
        // Bits 6 and 7 are set only while FIFO enable (FCR bit 0) is on.
        case 2: v = (u.fcr & 1) ? 0xC1 : 0x01; break;   // no interrupt pending
        case 3: v = u.lcr; break;
        case 4: v = u.mcr; break;
        // Each read while busy_reads > 0 reports busy (bits 5 and 6 clear) and counts one down.
        // With the default of 1: write 'A', the next LSR read returns 0x00 and leaves busy_reads
        // at 0, so the one after returns 0x60 and a following write is appended without an
        // overrun.
        case 5:
            v = u.input.empty() ? 0 : 0x01;
            if (u.busy_reads > 0)
                --u.busy_reads;
            else
                v |= 0x60;   // holding register and transmitter empty
            break;
        case 6: v = 0xB0; break;   // carrier, data set ready, clear to send
        case 7: v = u.scratch; break;
    }
    // Logged after the switch, with the value actually returned.
    u.log.push_back({false, reg, v, dlab(u)});
    return v;
}

void reg_write(uart& u, int reg, uint8_t v) {
    std::lock_guard<std::mutex> g(u.m);
    // Logged before the switch, so a write to LCR records the latch state it found, not the one it
    // sets.
    u.log.push_back({true, reg, v, dlab(u)});
    switch (reg) {
        case 0:
            if (dlab(u)) {
                u.divisor = static_cast<uint16_t>((u.divisor & 0xFF00) | v);
            } else {
                // Example: with busy_reads still 1 and output "A", writing 'B' gives output "B"
                // and overruns 1; a first byte into empty output is never counted.
                if (u.busy_reads > 0 && !u.output.empty()) {
                    // The holding register still had a byte: it is lost.
                    ++u.overruns;
                    u.output.back() = static_cast<char>(v);
                } else {
                    u.output.push_back(static_cast<char>(v));
                }
                // Every byte transmitted restarts the busy countdown for the line-status reads.
                u.busy_reads = u.tx_busy_reads;
            }
            break;
        case 1:
            if (dlab(u))
                u.divisor = static_cast<uint16_t>((u.divisor & 0x00FF) | (v << 8));
            else
                u.ier = v & 0x0F;
            break;
        case 2:
            u.fcr = v;
            if (v & 0x02) u.input.clear();   // receive FIFO reset
            break;
        case 3: u.lcr = v; break;
        case 4: u.mcr = v; break;
        case 7: u.scratch = v; break;
        default: break;   // line and modem status are read-only
    }
}

// The register number is the port minus the base; the access width is ignored and only the low
// byte of a write is used.
uint32_t port_read(void* ctx, uint16_t port, int) {
    auto* u = static_cast<uart*>(ctx);
    return reg_read(*u, static_cast<int>(port - u->base));
}
void port_write(void* ctx, uint16_t port, uint32_t value, int) {
    auto* u = static_cast<uart*>(ctx);
    reg_write(*u, static_cast<int>(port - u->base), static_cast<uint8_t>(value));
}
uint32_t mmio_read(void* ctx, uintptr_t offset, int) {
    auto* u = static_cast<uart*>(ctx);
    // Example: spacing 4 puts register 5 at offset 20; offset 21 reads 0xFF and a write there is
    // dropped without being logged.
    if (offset % u->spacing) return 0xFF;   // between registers
    return reg_read(*u, static_cast<int>(offset / u->spacing));
}
void mmio_write(void* ctx, uintptr_t offset, uint32_t value, int) {
    auto* u = static_cast<uart*>(ctx);
    if (offset % u->spacing) return;
    reg_write(*u, static_cast<int>(offset / u->spacing), static_cast<uint8_t>(value));
}

// Detaches any device at this base first, so its handlers are unregistered before the new record
// takes its table slot.
uart* fresh(uintptr_t base) {
    uart_detach(base);
    std::lock_guard<std::mutex> g(table_mutex);
    auto& slot = uarts[base];
    slot = std::make_unique<uart>();
    slot->base = base;
    return slot.get();
}

}  // namespace

void uart_attach(uint16_t port_base) {
    uart* u = fresh(port_base);
    // Eight consecutive ports, with the record as the context the handlers receive.
    register_ports(port_base, 8, port_read, port_write, u);
}

void uart_attach_mmio(uintptr_t base, uint32_t spacing) {
    uart* u = fresh(base);
    u->mmio = true;
    u->spacing = spacing ? spacing : 1;
    register_mmio(base, 8 * u->spacing, mmio_read, mmio_write, u);
}

// The record is taken out of the table under the lock, but unregistered outside it and only
// destroyed afterwards, when old goes out of scope, so the buses no longer hold its pointer when
// it is freed.
void uart_detach(uintptr_t base) {
    std::unique_ptr<uart> old;
    {
        std::lock_guard<std::mutex> g(table_mutex);
        auto it = uarts.find(base);
        if (it == uarts.end()) return;
        old = std::move(it->second);
        uarts.erase(it);
    }
    // Both calls are made whichever way the device was attached.
    unregister_ports(old.get());
    unregister_mmio(old.get());
}

std::string uart_output(uintptr_t base) {
    // Like every query below, this creates an empty device when none is attached at this base.
    uart& u = get(base);
    std::lock_guard<std::mutex> g(u.m);
    return u.output;
}
void uart_clear_output(uintptr_t base) {
    uart& u = get(base);
    std::lock_guard<std::mutex> g(u.m);
    u.output.clear();
}
void uart_feed(uintptr_t base, const std::string& bytes) {
    uart& u = get(base);
    std::lock_guard<std::mutex> g(u.m);
    for (char c : bytes) u.input.push_back(static_cast<uint8_t>(c));
}
size_t uart_input_pending(uintptr_t base) {
    uart& u = get(base);
    std::lock_guard<std::mutex> g(u.m);
    return u.input.size();
}
void uart_set_tx_busy_reads(uintptr_t base, int reads) {
    uart& u = get(base);
    std::lock_guard<std::mutex> g(u.m);
    u.tx_busy_reads = reads < 0 ? 0 : reads;
}
int uart_overruns(uintptr_t base) {
    uart& u = get(base);
    std::lock_guard<std::mutex> g(u.m);
    return u.overruns;
}
uint16_t uart_divisor(uintptr_t base) {
    uart& u = get(base);
    std::lock_guard<std::mutex> g(u.m);
    return u.divisor;
}
uint8_t uart_lcr(uintptr_t base) {
    uart& u = get(base);
    std::lock_guard<std::mutex> g(u.m);
    return u.lcr;
}
uint8_t uart_ier(uintptr_t base) {
    uart& u = get(base);
    std::lock_guard<std::mutex> g(u.m);
    return u.ier;
}
uint8_t uart_fcr(uintptr_t base) {
    uart& u = get(base);
    std::lock_guard<std::mutex> g(u.m);
    return u.fcr;
}
std::vector<uart_access> uart_accesses(uintptr_t base) {
    uart& u = get(base);
    std::lock_guard<std::mutex> g(u.m);
    return u.log;
}
void uart_clear_accesses(uintptr_t base) {
    uart& u = get(base);
    std::lock_guard<std::mutex> g(u.m);
    u.log.clear();
}

}  // namespace sim
