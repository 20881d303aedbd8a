// CMOS RAM and real-time clock of the simulated PC: index port 0x70 (bit 7
// masks NMI), data port 0x71, 128 registers that a test sets directly.
#pragma once
#include <cstdint>

#include "platform/hosted/sim.h"

namespace sim {

// Claims ports 0x70-0x71 and clears every register.
void cmos_install();
void cmos_set(uint8_t reg, uint8_t value);
uint8_t cmos_get(uint8_t reg);
// Register A reads with its update-in-progress bit (7) set this many times
// before it reads clear; a negative count keeps it set for ever.
void cmos_set_update_reads(int count);
// Reads of register A so far.
int cmos_status_a_reads();
// Whether the last index written had the NMI mask bit set.
bool cmos_nmi_masked();

// Loads a date and time in the encoding status register B selects:
// BCD unless bit 2, 12-hour unless bit 1 (PM in bit 7 of the hour).
void cmos_set_time(uint8_t status_b, int century, int year, int month, int day, int hour, int minute, int second);

}  // namespace sim
