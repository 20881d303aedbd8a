// Boot command-line options: the parser. The settings it fills live with
// the layers that read them (state/settings.h, state/run_state.h,
// text/screen.h, errors/errors.h); the parser only writes them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "state/settings.h"

// Sets the run-state defaults and applies the boot command line (once, at
// start-up, after the screen is found and before the serial console).
void parse_command_line();

// Splits `line` in place into words and applies each; reads at most `size`
// bytes (0 means 255). Exposed so the splitting rules can be exercised on
// any buffer.
void apply_command_line(char* line, uint32_t size);

// One word: `value` is the text after the last "=", or "" when there is none.
void apply_option(const char* name, const char* value);

// "ttyS0,115200", "mmio32,0xfe000000", ...: used by "console" and "log".
void parse_console_spec(const char* value);
