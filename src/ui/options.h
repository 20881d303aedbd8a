// Boot command-line options: the settings they fill and the parser.
//
// The settings below have no better home: the event-log switches and the
// switches read by hardware discovery and USB. The serial console settings
// belong to text output (ui/screen.h), the keyboard mode to console input. Run
// state settings (sequencing mode, power saving, processor selection, the
// address range, tracing) belong to the main loop, the error mode to error
// reporting; the parser only writes them.
#pragma once
#include <cstddef>
#include <cstdint>

// Event log.
extern bool log_enabled;           // the serial line carries the event log, not the screen
extern int max_passes;             // 0 = no limit (the event log ends the run)

// Switches of the other subsystems.
extern bool ecc_polling;
extern bool bench_enabled;
extern bool imc_enabled;
extern bool startup_pause;
extern bool memory_info_enabled;
extern bool exclude_smt;
extern bool spd_crc_check;
extern uint32_t usb_options;
// The last "testlist" selected no test, so the default list was kept; the
// main loop reports it when the first run starts.
extern bool test_list_refused;

// usb_options bits.
constexpr uint32_t usb_opt_extra_reset = 1u << 0;   // port reset after the first descriptor read
constexpr uint32_t usb_opt_no_ehci = 1u << 1;
constexpr uint32_t usb_opt_early_desc = 1u << 2;    // 8-byte descriptor read at every speed
constexpr uint32_t usb_opt_debug = 1u << 3;
constexpr uint32_t usb_opt_debug_hub = 1u << 4;
constexpr uint32_t usb_opt_debug_kbd = 1u << 5;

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
