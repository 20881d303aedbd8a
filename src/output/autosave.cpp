// The unattended save of the results report.
#include "output/autosave.h"

#include "errors/errors.h"
#include "output/event_log.h"
#include "output/report.h"
#include "state/run_state.h"
#include "state/settings.h"
#include "text/message.h"
#include "text/screen.h"

namespace {

constinit bool error_pass_saved = false;

// The save's messages use the menu's rows (the message and the partition
// line under it); with no menu open those rows belong to the error area or
// the banner, which get their cells back afterwards.
constexpr int saved_row0 = save_message_row, saved_row1 = save_partition_row;
constexpr int saved_col0 = 21, saved_col1 = 58;
constinit uint16_t saved_cells[(saved_row1 - saved_row0 + 1) * (saved_col1 - saved_col0 + 1)] = {};

}  // namespace

bool autosave_due(uint32_t pass_index, int max_passes, uint64_t errors, bool* error_pass_saved) {
    if (errors == 0) *error_pass_saved = false;
    // Exactly at the limit: without the event log the run goes on past it,
    // and one report of the limit is enough.
    bool at_limit = max_passes > 0 && pass_index + 1 == static_cast<uint32_t>(max_passes);
    bool first_failing = errors != 0 && !*error_pass_saved;
    if (first_failing) *error_pass_saved = true;
    return at_limit || first_failing;
}

bool autosave_after_pass() {
    if (!autosave_enabled) return false;
    // The boot's failures: those of a run a restart ended count too.
    return autosave_due(pass_counter, max_passes, boot_errors_total(), &error_pass_saved);
}

constinit char autosave_last_file[13] = {};
constinit const char* autosave_last_reason = nullptr;

void autosave_run() {
    save_screen_area(saved_row0, saved_col0, saved_row1, saved_col1, saved_cells);
    save_result outcome = save_report();
    restore_screen_area(saved_row0, saved_col0, saved_row1, saved_col1, saved_cells);
    if (console_enabled) serial_mirror_region(saved_row0, saved_col0, saved_row1, saved_col1);
    for (int i = 0; i < 13; i++) autosave_last_file[i] = outcome.saved ? outcome.file[i] : 0;
    autosave_last_reason = outcome.saved ? nullptr : outcome.reason != nullptr ? outcome.reason : "unknown";
    if (outcome.saved && outcome.page_reason == nullptr) {
        display_message(0, "Report saved to %s", outcome.file);
        log_event("saved", " file=%s", outcome.file);
    } else if (outcome.saved) {
        // The text report is on the stick; only its page is missing.
        display_message(0, "Report saved to %s; page not saved: %s", outcome.file, outcome.page_reason);
        log_event("saved", " file=%s", outcome.file);
        log_event("save_failed", " reason=%s file=%s", outcome.page_reason, outcome.page_file);
    } else {
        const char* reason = outcome.reason != nullptr ? outcome.reason : "unknown";
        display_message(0, "Report not saved: %s", reason);
        log_event("save_failed", " reason=%s", reason);
    }
}
