// The multiprocessor start, until it exists: only the boot CPU runs.
#pragma once
#include <cstdint>

// Finds the other CPUs (sets cpus_found); with enabled false only CPU 0.
void smp_discover(bool enabled);
// Starts every CPU whose state is 1; 0, or the number of the first CPU that
// failed to start.
int smp_launch(uint8_t* run_state);

// Until the real start exists, a host harness can start its simulated CPUs
// here; null means nobody else is started.
extern int (*smp_launch_hook)(uint8_t* run_state);
