// What the menu needs of the multiprocessor start: which processors are the
// second (or later) threads of a core. Weak placeholders until it exists.
#pragma once

// True for a CPU number from 1 to cpus_found - 1 that is a second or later
// thread of its core.
bool is_smt_sibling(int cpu);
// For each such CPU sets cpu_run_state to 0 when exclude_smt is on, else 1;
// returns whether any was found.
bool exclude_smt_threads();
