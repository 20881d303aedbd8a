// Run state and the settings the control loop reads. Plain data: the image
// has no constructors, and a fresh start must see these defaults.
#include "state/run_state.h"

uint32_t boot_stage = 0;
uint8_t init_done = 0;

uint8_t restart_flag = 0;
uint8_t new_pass = 0;
uint8_t new_test = 0;
uint8_t new_stage = 0;
uint8_t counting_run = 0;

uint32_t pass_counter = 0;
uint32_t completed_passes = 0;
uint32_t pass_untested_pages = 0;
uint32_t last_pass_untested_pages = 0;
int current_test = 0;
int current_stage = 0;

uint32_t window_index = 0;
uint32_t window_first_page = 0;
uint32_t window_end_page = 0;
window_segment window_segments[max_window_segments];
uint32_t window_segment_count = 0;
uint32_t range_page_count = 0;

int lead_cpu = 0;
int num_running = 1;
uint8_t abort_test = 0;
uint8_t restart_requested = 0;

uint32_t test_tick_counts[2][num_tests] = {};
uint32_t pass_tick_counts[2] = {};
int pass_ticks = 0, test_ticks = 0;
uint64_t start_tsc = 0;

uint32_t low_load_addr = 0;
uint32_t high_load_addr = 0;

uint8_t cpu_run_state[max_cpus] = {};
uint32_t cpu_type[max_cpus] = {};
uint16_t cpu_share_index[max_cpus] = {};

int num_active = 1;

int cpu_seq_mode = cpu_seq_par;
int power_saving = 2;
bool multi_cpu_enabled = true;
bool exclude_ecores = true;
bool trace_enabled = false;
uint32_t lower_limit = 0;
uint32_t upper_limit = 0xFFFFFFFFu;

bool abort_requested() { return __atomic_load_n(&abort_test, __ATOMIC_RELAXED) != 0; }
void set_abort_test(bool on) { __atomic_store_n(&abort_test, uint8_t(on ? 1 : 0), __ATOMIC_RELAXED); }
bool restart_pending() { return __atomic_load_n(&restart_requested, __ATOMIC_RELAXED) != 0; }
void set_restart_requested(bool on) {
    __atomic_store_n(&restart_requested, uint8_t(on ? 1 : 0), __ATOMIC_RELAXED);
}

void next_lead_cpu() {
    if (cpus_found < 1) {
        lead_cpu = 0;
        return;
    }
    // At most one full turn: with no CPU left running the lead stays where it
    // would have started instead of spinning forever.
    int cpu = lead_cpu;
    for (int i = 0; i < cpus_found; i++) {
        cpu = (cpu + 1) % cpus_found;
        if (cpu_run_state[cpu] != cpu_state_excluded) break;
    }
    lead_cpu = cpu;
}

void count_cpus_in_state(uint8_t state) {
    num_active = 0;
    int n = 0;
    for (int cpu = 0; cpu < cpus_found && cpu < max_cpus; cpu++) {
        if (cpu_run_state[cpu] == state) cpu_share_index[cpu] = uint16_t(n++);
    }
    if (n > 0) num_active = n;
}

void window_chunk(int cpu, uint32_t segment, uint32_t alignment, uintptr_t* first, uintptr_t* last) {
    const window_segment& seg = window_segments[segment];
    uintptr_t f = seg.first;
    uintptr_t l = seg.last;
    uint32_t n = num_running > 1 ? uint32_t(num_running) : 1;
    if (n == 1) {
        *first = f;
        *last = l;
        return;
    }
    uintptr_t size = ((l - f + 4) / n) & ~uintptr_t(alignment - 1);
    // A counting call stands for the lead CPU, whose ticks are counted.
    uint32_t k = cpu_share_index[cpu < 0 ? (lead_cpu < 0 ? 0 : lead_cpu) : cpu];
    uintptr_t c_first = f + k * size;
    uintptr_t c_last = c_first + size - 4;
    // Every chunk but the last has the same aligned length; the last one
    // takes the remainder. An empty chunk ends one word before it starts.
    if (k >= n - 1 || (size != 0 && c_last > l)) c_last = l;
    *first = c_first;
    *last = c_last;
}
