#include "ui/status.h"

int msg_row = 12;
int pass_ticks = 0, test_ticks = 0;
int pass_bar_len = 0, test_bar_len = 0;
uint64_t start_tsc = 0, next_spin_tsc = 0;
int spin_index = 0;
int last_second = -1;
bool second_done = false;
int last_overflow_cpu = -1;
bool scroll_lock = false;
bool single_step_wait = false;
bool banner_shown = false;
bool big_status = true;
bool cpu_temp_shown = true, ram_temp_shown = true;
int cpu_temp_max = temp_invalid;
int timing_line = 0;
int serial_refresh_interval = 2;
bool dark_mode = false;

void status_screen_init() {}
void display_cpu_line() {}
void display_memory_info() {}
void display_temperatures() {}
void display_test_start_screen() {}
void display_pass_start() {}
void display_test_start() {}
void display_errors() {}
void display_banner(bool) {}
void remove_banner() {}
void set_scroll_lock(bool on) { scroll_lock = on; }
void toggle_scroll_lock() { set_scroll_lock(!scroll_lock); }
int next_message_row() { return msg_row < 23 ? ++msg_row : 23; }
void display_message(int, const char*, ...) {}
void progress_tick(int) {}
void poll_keys() {}
