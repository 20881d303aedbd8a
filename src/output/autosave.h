// Saving the report with no one at the keyboard ("autosave"): at the pass
// limit, before the run ends, and after the first pass that found errors, so
// that a machine that hangs later still leaves its evidence on the stick.
#pragma once
#include <cstdint>

// Whether the pass that just ended is saved. `pass_index` counts the passes
// completed before it; `error_pass_saved` remembers a save made for errors
// and is forgotten once a new run starts without errors.
bool autosave_due(uint32_t pass_index, int max_passes, uint64_t errors, bool* error_pass_saved);

// The main loop's question at the end of each real pass (CPU 0, every other
// processor waiting): autosave on, and this pass due.
bool autosave_after_pass();

// The save itself, on a stack large enough for it: the report goes to the
// first usable stick; the screen and the event log say what came of it
// ("ev=saved file=DRVKX_03.TXT" or "ev=save_failed reason=...").
void autosave_run();

// What the last unattended save came to: the file it wrote ("" when none),
// or why it failed (null when it did not fail or never ran).
extern char autosave_last_file[13];
extern const char* autosave_last_reason;
