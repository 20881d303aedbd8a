// Placeholders for the status display until it lands.
#pragma once

extern int test_ticks;
void progress_tick(int cpu);
