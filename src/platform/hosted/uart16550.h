// Simulated 16550 UARTs, at I/O ports or memory-mapped with a register
// spacing. Each one records every byte it transmits and every register
// access, honours the line-status bits (a byte written while the transmitter
// is still busy overwrites the one waiting, as on the real chip), and can be
// fed bytes that the code then receives as if typed on a terminal.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hosted/sim.h"

namespace sim {

// Attaches a UART whose eight registers decode at ports base .. base + 7
// (attaching again at the same base starts a fresh one). sim::reset()
// disconnects every UART from the buses; attach again after it.
void uart_attach(uint16_t port_base);
// Attaches a memory-mapped UART at host address `base`, register r at
// base + r x spacing.
void uart_attach_mmio(uintptr_t base, uint32_t spacing);
void uart_detach(uintptr_t base);

// Bytes transmitted so far (written to the transmit register with the
// divisor latch off).
std::string uart_output(uintptr_t base);
void uart_clear_output(uintptr_t base);
// Queues bytes for the receiver: data-ready (LSR bit 0) is set while any wait.
void uart_feed(uintptr_t base, const std::string& bytes);
size_t uart_input_pending(uintptr_t base);

// Every line-status read after a transmitted byte reports the transmitter
// busy (bits 5 and 6 clear) for this many reads; default 1.
void uart_set_tx_busy_reads(uintptr_t base, int reads);
// Bytes written while the transmitter was busy (each one lost the byte that
// was waiting).
int uart_overruns(uintptr_t base);

// Register state as last programmed.
uint16_t uart_divisor(uintptr_t base);
uint8_t uart_lcr(uintptr_t base);
uint8_t uart_ier(uintptr_t base);
uint8_t uart_fcr(uintptr_t base);

// Register accesses in order: reads and writes with register number 0-7.
struct uart_access {
    bool write;
    int reg;
    uint8_t value;   // written, or returned by the read
    bool dlab;       // the divisor latch was on
};
std::vector<uart_access> uart_accesses(uintptr_t base);
void uart_clear_accesses(uintptr_t base);

}  // namespace sim
