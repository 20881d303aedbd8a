// Processor clock, name, delays and reset used by the event log, until the
// start-up code's interface lands (weak stand-ins in pending_boot.cpp).
#pragma once
#include <cstdint>

uint32_t tsc_rate_khz();       // 0 while the counter rate is unknown
extern const char* cpu_name;   // display name, empty while unknown
void udelay(uint32_t us);
void machine_restart();
