#include "output/event_log.h"

constinit uint64_t log_start_tsc = 0;
constinit bool log_run_active = false;
constinit bool log_error_written = false;
constinit uint64_t log_next_tick_tsc = 0;
constinit const char log_source_revision[] = "0000000";

namespace {
constinit char line[log_line_size] = {};
}

void log_start() {}
void log_run_info() {}
void log_pass_test_event(int) {}
void log_error(const char*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void log_progress() {}
void log_event(const char*, const char*, ...) {}
const char* log_last_line() { return line; }
