// Placeholders for the run state of the control loop until it lands.
#pragma once
#include <cstdint>

extern uint32_t pass_counter;
extern int lead_cpu;
bool abort_requested();
