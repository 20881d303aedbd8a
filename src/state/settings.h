// The switches set by the boot command line (ui/options.cpp parses it) and
// read by the event log, hardware discovery and USB. Plain data below every
// layer that reads it. The serial console settings belong to text output
// (text/screen.h), the keyboard mode to console input. Run-state settings
// (sequencing mode, power saving, processor selection, the address range,
// tracing) are in state/run_state.h, the error mode with error reporting.
#pragma once
#include <cstdint>

#include "text/screen.h"   // log_enabled

// Event log (log_enabled, the serial line's use, is with text output).
extern int max_passes;             // 0 = no limit (the event log ends the run)
// "autosave": the report goes to the first usable USB stick with no key
// pressed, at the pass limit and after the first pass that found errors.
extern bool autosave_enabled;
// "bootvol=XXXX-XXXX": the serial number of the FAT volume the program was
// started from (the stick image's menu passes it). A save writes to that
// volume when it is present.
extern bool boot_volume_given;
extern uint32_t boot_volume_serial;

// Switches of the other subsystems.
extern bool ecc_polling;
extern bool bench_enabled;
extern bool imc_enabled;
extern bool startup_pause;
extern bool memory_info_enabled;
extern bool exclude_smt;
extern bool spd_crc_check;
extern uint32_t usb_options;
// The status display's temperature fields; hardware discovery turns the CPU
// one off where no sensor can be read.
extern bool cpu_temp_shown, ram_temp_shown;
// The last "testlist" selected no test, so the default list was kept; the
// main loop reports it when the first run starts.
extern bool test_list_refused;
// The boot command line as the loader gave it (printable characters only),
// for the report: what a reader needs to know how the run was set up.
constexpr uint32_t boot_options_size = 256;
extern char boot_options[boot_options_size];

// usb_options bits.
constexpr uint32_t usb_opt_extra_reset = 1u << 0;   // port reset after the first descriptor read
constexpr uint32_t usb_opt_no_ehci = 1u << 1;
constexpr uint32_t usb_opt_early_desc = 1u << 2;    // 8-byte descriptor read at every speed
constexpr uint32_t usb_opt_debug = 1u << 3;
constexpr uint32_t usb_opt_debug_hub = 1u << 4;
constexpr uint32_t usb_opt_debug_kbd = 1u << 5;
