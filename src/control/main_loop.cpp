// The control loop: one-time start-up on CPU 0, then the endless cycle of
// passes, tests, stages and windows that every CPU runs.
//
// Shared decisions are made by CPU 0 (pass, test, stage, end-of-test work) or
// by lead_cpu (window, runners, test_barrier), each between two waits at
// all_cpus_barrier, and read by the others only after the next wait. Every CPU
// goes through exactly the same sequence of all_cpus_barrier waits, whatever it
// does in between: a CPU that skips a wait the others make deadlocks them all.
#include "control/main_loop.h"

#include "algorithms/algorithms.h"
#include "control/confirm.h"
#include "control/coord.h"
#include "control/execute.h"
#include "startup/smp.h"
#include "hw/imc.h"
#include "hw/temperature.h"
#include "text/screen.h"
#include "text/status_layout.h"
#include "control/relocate.h"
#include "state/test_table.h"
#include "control/window.h"
#include "errors/errors.h"
#include "errors/diagnosis.h"
#include "hw/acpi.h"
#include "hw/cpu.h"
#include "hw/pci.h"
#include "hw/quirks.h"
#include "hw/smbios.h"
#include "output/autosave.h"
#include "output/event_log.h"
#include "platform/platform.h"
#include "startup/boot_params.h"
#include "startup/image.h"
#include "startup/machine.h"
#include "startup/memmap.h"
#include "startup/paging.h"
#include "support/format.h"
#include "ui/input.h"
#include "ui/menu.h"
#include "ui/options.h"
#include "ui/status.h"
#include "usb/msd.h"

#define TRACE(cpu, ...)                                          \
    do {                                                         \
        if (trace_enabled) display_message((cpu), __VA_ARGS__);  \
    } while (0)

namespace {

constexpr uint32_t cr0_cache_disable = 1u << 30;
constexpr uint32_t cr0_not_write_through = 1u << 29;

// The first page of the current pass's windows not yet looked at by the
// count of unmappable memory, and the amount last shown on the screen.
uint32_t untested_mark = 0;
uint32_t untested_mb_shown = 0;

uint32_t load_boot_stage() { return __atomic_load_n(&boot_stage, __ATOMIC_ACQUIRE); }
void store_boot_stage(uint32_t v) { __atomic_store_n(&boot_stage, v, __ATOMIC_RELEASE); }

// The waits of the loop: most halt only with the highest power saving; the
// wait at the start of each window cycle halts whenever power saving is on.
void wait_all() { barrier_wait(all_cpus_barrier, power_saving == 2); }
void wait_all_window_start() { barrier_wait(all_cpus_barrier, power_saving != 0); }

void caching_on() {
    platform::write_cr0(platform::read_cr0() & ~(cr0_cache_disable | cr0_not_write_through));
}

bool cpu_is_hybrid() { return cpu_profile.hybrid != 0; }

// The trace holds at a full screen for Enter only where someone is expected
// at the keyboard: never with "nopause", never with the event log on.
bool trace_may_wait() { return startup_pause && !log_enabled; }

// An application processor announces itself and waits for the start of testing.
void enter_as_ap(int cpu) {
    TRACE(cpu, "AP started");
    if (cpu_is_hybrid() && cpu < max_cpus) cpu_type[cpu] = core_type();
    if (cpu < max_cpus) {
        uint8_t state = cpu_state_running;
        if (cpu_type[cpu] == cpu_type_efficiency && exclude_ecores) state = cpu_state_excluded;
        // smp_launch polls this byte to see that the CPU came up. When it
        // has already given up on this CPU (the byte is no longer
        // "selected"), the others test without it: it must stay out of
        // every barrier, so it halts for good.
        uint8_t expected = cpu_state_selected;
        if (!__atomic_compare_exchange_n(&cpu_run_state[cpu], &expected, state, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE))
            for (;;) platform::cpu_halt();
    }
    while (load_boot_stage() != 2) udelay(100);
}

// Two sources count the processors: CPUID (the package's cores and
// threads, on the CPU line) and the firmware's tables (the processors that
// can be started, the SMP field). Where the firmware lists fewer, the
// screen and the log say which count comes from where.
// `listed` is what the firmware's tables gave when they were searched
// (only with SMP asked for).
void report_cpu_count_sources(int listed) {
    const int threads = cpu_profile.threads;
    if (listed <= 0 || quirk_state.single_cpu || threads <= 0 || listed >= threads) return;
    display_message(0, "CPU line from CPUID (%i threads); the firmware lists %i CPU%s: testing with %i", threads,
                    listed, listed == 1 ? "" : "s", num_active);
    log_event("warning", " msg=\"firmware lists fewer CPUs than CPUID counts\" cpuid_threads=%i cpus_found=%i",
              threads, listed);
}

// Start-up of the whole system, once, on CPU 0, in dependency order: the
// memory map before anything that allocates, the command line before anything
// that reads settings.
void one_time_initialisation() {
    floppy_motor_off();
    cpu_identify();
    // The tests' vector paths: AVX2, SSE2 or none, as the processor offers.
    lane_choose_path(cpu_profile.features, cpu_profile.features2, cpu_profile.features7);
    boot_params_addr = map_physical(boot_params_addr, boot_params_used_size, true);
    find_efi_runtime();
    screen_setup();
    cpu_describe();
    build_memory_map();
    choose_heaps();
    pci_detect_mechanism();
    quirks_detect();
    acpi_scan_tables();
    measure_tsc();
    measure_speeds();
    smbios_locate();
    bad_list_clear();
    parse_command_line();
    range_page_count = recount_range_pages();
    imc_read_timings();
    uart_init();
    log_start();
    smp_discover(multi_cpu_enabled);
    const int listed_cpus = multi_cpu_enabled ? cpus_found : 0;
    trampoline_page = uint32_t(pool_setup(platform::ap_start_code_size()) >> 12);
    input_setup();
    reserve_low_heap(usb_low_reserve_pages());
    status_screen_init();
    reset_errors();
    cpu_temp_init();
    startup_prompt();
    clear_region(status_layout::lower_first_row, 0, status_layout::lower_last_row, 79);
    msg_row = status_layout::lower_first_row + 1;
    if (!multi_cpu_enabled) cpus_found = 1;
    count_cpus_in_state(cpu_state_selected);
    display_cpu_line();
    lead_cpu = 0;
    display_temperatures();
    if (trace_enabled) {
        print_string(status_layout::lower_first_row, 0, "CPU Trace");
        print_string(status_layout::lower_first_row + 1, 0,
                     "--- ------------------------------------------------------------"
                     "----------------");
        set_scroll_lock(trace_may_wait());
    } else if (memory_info_enabled) {
        display_memory_info();
    }
    report_cpu_count_sources(listed_cpus);
}

[[noreturn]] void reboot_after_key() {
    key_wait waiting;
    while (read_key() == 0) platform::cpu_pause();
    machine_restart();
    platform::reboot();
}

// The program has nowhere to go: it needs room for one copy below 4 MB and
// one above. The screen and the log say how much; with the log on (a
// harness is reading it, maybe no one is at the screen) the machine resets
// at once, otherwise after a key.
[[noreturn]] void cannot_relocate(uint32_t size) {
    trace_enabled = true;
    const uint32_t kb = (size + 1023) / 1024;
    TRACE(0, "Not enough memory: %ukB free needed below 4MB and %ukB above", kb, kb);
    log_event("warning", " msg=\"Cannot relocate program: not enough memory\" need_kb=%u", kb);
    if (log_enabled) {
        udelay(100000);   // let the line leave the UART
        machine_restart();
        platform::reboot();
    }
    TRACE(0, "Cannot relocate program. Press any key to reboot...");
    reboot_after_key();
}

// What processor discovery found, for the start-up trace.
void trace_processor() {
    const cpu_profile_record& p = cpu_profile;
    TRACE(0, "CPU \"%s\"", cpu_name);
    TRACE(0, "%s %x/%x/%x cores %i threads %i smt_shift %i hybrid %i", p.vendor,
          cpu_family(p.version) + cpu_ext_family(p.version), cpu_model(p.version) | (cpu_ext_model(p.version) << 4),
          cpu_stepping(p.version), p.cores, p.threads, p.smt_shift, p.hybrid);
    static constexpr const char* clocks[] = {"not measured", "ACPI PM timer", "PIT"};
    TRACE(0, "TSC %ukHz (%s) L1 %ukB L2 %ukB L3 %ukB", p.tsc_rate_khz,
          clocks[static_cast<int>(tsc_clock_source)], p.l1_kb, p.l2_kb, p.l3_kb);
    TRACE(0, "copy kB/s L1 %u L2 %u L3 %u memory %u", p.speed_l1, p.speed_l2, p.speed_l3, p.speed_mem);
}

// Load addresses, the objects the CPUs meet at, and the move to a place
// from which the rest of memory can be tested. Does not return when the
// program moves: the copy enters main_loop again with init_done set.
void place_program() {
    uint32_t size = program_image_size(cpus_found);
    bool found = find_load_area(&low_load_addr, size, 0x1000, 0x400000) &&
                 find_load_area(&high_load_addr, size, 0x400000, highest_load_end);
    if (trace_enabled) trace_processor();
    if (trace_enabled) {
        TRACE(0, "program size %ikB", size / 1024);
        TRACE(0, " low_load_addr %0*x", 8, low_load_addr);
        TRACE(0, "high_load_addr %0*x", 8, high_load_addr);
        for (uint32_t i = 0; i < phys_segment_count; i++)
            TRACE(0, "pm %0*x - %0*x", 8, phys_segment_list[i].first_page, 8,
                  phys_segment_list[i].end_page);
        if (xapic_ids_skipped)
            TRACE(0, "%u CPUs with APIC IDs above 255 left out (xAPIC mode)", xapic_ids_skipped);
        if (map_pool_exhausted)
            TRACE(0, "WARNING: page table pool exhausted, some address ranges are not mapped");
        if (acpi_info.rsdp != 0) {
            TRACE(0, "ACPI RSDP (v%u.%u) found in %s at %0*x", acpi_info.version_major,
                  acpi_info.version_minor, rsdp_source, 8, acpi_info.rsdp);
            TRACE(0, "ACPI FADT found at %0*x", 8, acpi_info.fadt);
            TRACE(0, "ACPI SRAT found at %0*x", 8, acpi_info.srat);
        }
        // Configuration space by ports and, where an MCFG gives a window,
        // the same register of the host bridge through ECAM.
        const uint32_t ecam_id = pci_ecam_read32(0, 0, 0, 0);
        if (ecam_window.last_bus >= 0)
            TRACE(0, "PCI mech %u, ECAM %0*x bus %u-%u, id %0*x ports %0*x", pci_mechanism, 8,
                  uint32_t(ecam_window.base), ecam_window.first_bus, ecam_window.last_bus, 8, ecam_id, 8,
                  pci_cfg_read32(0, 0, 0, 0));
        else
            TRACE(0, "PCI mech %u, no ECAM, id %0*x ports %0*x", pci_mechanism, 8, ecam_id, 8,
                  pci_cfg_read32(0, 0, 0, 0));
    }
    if (!found) cannot_relocate(size);

    all_cpus_barrier = barrier_alloc(1, 1);
    test_barrier = barrier_alloc(1, 1);
    report_lock = lock_allocate();
    screen_lock = lock_allocate();
    restart_flag = 1;
    counting_run = 1;
    set_restart_requested(false);
    init_done = 1;

    uint32_t base = running_program_base(0);
    if (range_is_usable(base, size)) return;
    uint32_t target = first_move_target(base, size, low_load_addr, high_load_addr);
    if (target == 0) cannot_relocate(size);
    TRACE(0, "relocating to %0*x before starting CPUs", 8, target);
    move_before_starting_cpus(target);
}

// CPUs that did not start are left out; the run goes on with the others,
// and the screen and the log say which were left out.
void report_failed_starts() {
    int failed = 0;
    for (int cpu = 1; cpu < cpus_found && cpu < smp_max_cpus; cpu++) {
        if (!cpu_start_failed[cpu]) continue;
        failed++;
        display_message(0, "CPU core %i failed to start: testing without it", cpu);
        log_event("warning", " msg=\"CPU %i failed to start, left out\" cpu=%i", cpu, cpu);
    }
    // The barrier was set up for every selected CPU; only those that came
    // up meet at it.
    barrier_setup(all_cpus_barrier, num_active - failed);
    count_cpus_in_state(cpu_state_running);
    display_cpu_line();
}

void start_other_cpus() {
    store_boot_stage(1);
    barrier_setup(all_cpus_barrier, num_active);
    if (trace_enabled && num_active >= 2) {
        set_scroll_lock(false);
        TRACE(0, "starting other CPUs");
    }
    prepare_ap_stacks(program_stacks());
    if (smp_launch(cpu_run_state) != 0) report_failed_starts();
    if (trace_enabled && num_active >= 2) {
        TRACE(0, "all other CPUs started");
        set_scroll_lock(trace_may_wait());
    }
    if (cpu_is_hybrid()) {
        cpu_type[0] = core_type();
        int ecores = 0, pcores = 0;
        for (int cpu = 0; cpu < cpus_found && cpu < max_cpus; cpu++) {
            if (cpu_type[cpu] == cpu_type_efficiency) ecores++;
            if (cpu_type[cpu] == cpu_type_performance) pcores++;
        }
        if (ecores) cpu_profile.ecores = ecores;
        if (pcores) cpu_profile.pcores = pcores;
        count_cpus_in_state(cpu_state_running);
        display_cpu_line();
    }
    store_boot_stage(2);
}

// A command line whose test list selected nothing ran the default list
// instead; the first run says so once, where the user and a harness look.
void report_refused_test_list() {
    if (!test_list_refused) return;
    test_list_refused = false;
    display_message(0, "testlist selects no test: running the default test list");
    log_event("warning", " msg=\"testlist selects no test, default list kept\"");
}

// Between tests, on CPU 0 only: a restart starts a new pass, a new pass a
// new test, a new test its first stage, and a new stage its first window.
void process_control_flags() {
    if (restart_flag) {
        new_pass = 1;
        pass_counter = 0;
        // The counting passes take a few seconds before anything is tested:
        // the screen says what the program is doing meanwhile.
        if (counting_run)
            print_string(status_layout::test_detail.row, status_layout::test_detail.col,
                         "preparing: counting the tests' work");
        if (!counting_run) {
            reset_errors();
            run_record_begin();
            display_test_start_screen();
            display_earlier_runs();
            bad_list_clear();
            log_run_info();
            report_refused_test_list();
        }
    }
    if (new_pass) {
        new_test = 1;
        current_test = 0;
        pass_untested_pages = 0;
        untested_mark = 0;
        if (counting_run) pass_tick_counts[pass_counter] = 0;
        else {
            display_pass_start();
            log_pass_test_event(0);
        }
    }
    if (new_test) {
        TRACE(0, "start test %i", current_test);
        new_stage = 1;
        current_stage = 0;
        if (counting_run) test_tick_counts[pass_counter][current_test] = 0;
        else if (test_table[current_test].enabled) {
            display_test_start();
            log_pass_test_event(2);
        }
        set_abort_test(false);
    }
    if (new_stage) {
        window_index = 0;
        window_first_page = 0;
        window_end_page = 0;
    }
    restart_flag = new_pass = new_test = new_stage = 0;
}

// The lead CPU counts a window that could not be mapped, once per pass:
// every test and stage visits the windows in increasing order, so only a
// window at or above the mark is new.
void count_untested_window() {
    if (window_first_page < untested_mark) return;
    pass_untested_pages += window_page_count;
    untested_mark = window_end_page;
}

// The lead CPU's answer to "was this the test's last window?".
bool window_ends_test = false;

// Set by CPU 0 when every CPU runs from the upper copy and failing pages
// under the lower copy wait for their re-test; read by every CPU after the
// next barrier, cleared by CPU 0 after the step's last one.
bool moved_away_step = false;

// One stage of the current test on every CPU: which CPUs run it, then the
// windows one after another, the program moving out of each window's way.
void run_test(int cpu) {
    const test_entry& test = test_table[current_test];
    bool counting = counting_run != 0;
    bool all_cores = !counting && cpu_seq_mode == cpu_seq_par && test.cpu_policy == cpu_policy_parallel;
    bool runs_here = all_cores ? (cpu < max_cpus && cpu_run_state[cpu] != cpu_state_excluded)
                               : cpu == lead_cpu;

    if (cpu == lead_cpu) {
        disarm_all_canaries();
        num_running = 1;
        // The counting pass divides each window as the real pass will, so
        // that it counts the ticks of the lead CPU's own chunk.
        if (counting && cpu_seq_mode == cpu_seq_par && test.cpu_policy == cpu_policy_parallel)
            num_running = num_active;
        // "All Cores" only where there is more than one: on a one-CPU
        // machine every test runs on core 0, and the field says so.
        if (!counting && all_cores) num_running = num_active;
        if (!counting && all_cores && num_active > 1) {
            if (timing_line == 0) print_string(status_layout::cpus_used.row, status_layout::cpus_used.col, "All Cores");
        } else if (!counting) {
            if (timing_line == 0) {
                print_string(status_layout::cpus_used.row, status_layout::cpus_used.col, "Core #");
                printf_at(status_layout::cpus_used.row, status_layout::cpus_used_number_col, "%3i", lead_cpu);
            }
        }
        barrier_setup(test_barrier, num_running);
    }
    int iterations = test.iterations;
    if (pass_counter == 0) iterations /= 3;

    for (;;) {
        wait_all_window_start();
        if (abort_requested()) return;
        if (cpu == lead_cpu && window_index == 0 && (test.stages > 1 || lower_limit >= 0x400))
            window_index = 1;
        wait_all();
        if (!counting) {
            uint32_t needed = window_index == 0 ? high_load_addr : low_load_addr;
            if (running_program_base(cpu) != needed) relocate_program(needed, cpu);
        }
        if (cpu == lead_cpu) {
            compute_test_window();
            // Decided once, here: the segment list may change while the
            // window is tested (a save takes and returns heap pages), and
            // every CPU must leave the loop after the same window.
            window_ends_test = window_is_last();
        }
        // Pages that failed under the lower copy could not be re-tested at
        // the pass's end: they are, now that the program has left them.
        if (cpu == 0 && !counting && window_index == 0) moved_away_step = confirm_select_moved_away();
        wait_all();
        if (moved_away_step) {
            confirm_run(cpu, wait_all);
            if (cpu == 0) {
                confirm_finish();
                moved_away_step = false;
            }
            wait_all();
        }
        if (runs_here && window_page_count != 0) {
            if (counting) {
                if (cpu == lead_cpu)
                    test_tick_counts[pass_counter][current_test] +=
                        execute_test(-1, current_test, current_stage, iterations);
            } else if (map_test_window(window_segments[0].first_page)) {
                execute_test(cpu, current_test, current_stage, iterations);
            } else if (cpu == lead_cpu) {
                count_untested_window();
            }
            // A window that cannot be mapped is skipped, and only that one:
            // every runner maps the same block, so all of them skip it
            // together and none is left waiting inside the test, while the
            // other windows and the later stages of the test still run.
        }
        const bool last_window = window_ends_test;
        if (cpu == lead_cpu) window_index++;
        if (last_window) return;
    }
}

// The deepest use of every other CPU's stack so far, eight CPUs a line.
void trace_stack_high_water() {
    fold_stack_high_water();
    if (!trace_enabled || cpus_found < 2) return;
    const int n = cpus_found < max_cpus ? cpus_found : max_cpus;
    for (int first = 1; first < n; first += 8) {
        char line[80];
        uint32_t at = format_to_buffer(line, sizeof line, "stack high-water CPU %i:", first);
        for (int c = first; c < first + 8 && c < n && at < sizeof line; c++)
            at += format_to_buffer(line + at, sizeof line - at, " %u", uint32_t(ap_stack_high_water[c]));
        TRACE(0, "%s of %u", line, ap_stack_usable);
    }
    if (nmi_late_wakeups) TRACE(0, "late wake-ups %u", nmi_late_wakeups);
}

// Memory a pass could not reach, on the screen (when the amount changes)
// and in the log (every such pass, before its end).
void report_untested_memory() {
    const uint32_t mb = pages_to_mb_up(pass_untested_pages);
    if (mb != untested_mb_shown) {
        untested_mb_shown = mb;
        display_message(0, "%u MB not tested (no mapping)", mb);
    }
    log_event("warning", " msg=\"%u MB not tested (no mapping)\" untested_mb=%u", mb, mb);
}

// Set by CPU 0 at the end of a pass whose failing pages wait for their
// re-test; read by every CPU after the next barrier.
bool confirmation_step = false;

void finish_pass();

// After a stage, on CPU 0: keys, a restart, the next stage, lead CPU, test or
// pass. Returns with the control flags set for the next cycle.
void end_of_test() {
    run_on_big_stack(poll_keys);
    if (restart_pending()) {
        // A settings change ends the run; what it found stays the boot's
        // record (screen, report, log and verdict).
        if (!counting_run) {
            const uint64_t errors = run_record_close();
            log_event("restart", " errors=%u", static_cast<uint32_t>(errors));
            display_earlier_runs();
        }
        restart_flag = 1;
        lead_cpu = 0;
        counting_run = 1;
        set_restart_requested(false);
        return;
    }
    refresh_errors();

    const test_entry& test = test_table[current_test];
    if (test.enabled) {
        current_stage++;
        if (current_stage < test.stages) {
            new_stage = 1;
            return;
        }
        current_stage = 0;
        int mode = cpu_seq_mode;
        if (mode == cpu_seq_par && test.cpu_policy == cpu_policy_sequential) mode = cpu_seq_seq;
        if (mode == cpu_seq_seq) {
            next_lead_cpu();
            if (lead_cpu != 0) {
                new_stage = 1;
                return;
            }
        } else if (mode == cpu_seq_rr) {
            next_lead_cpu();
        }
    }

    if (counting_run) pass_tick_counts[pass_counter] += test_tick_counts[pass_counter][current_test];
    else if (test.enabled) log_pass_test_event(3);
    new_test = 1;
    current_test++;
    if (current_test < num_tests) return;

    if (counting_run) {
        pass_counter++;
        if (pass_counter == 2) {
            restart_flag = 1;
            counting_run = 0;
        } else {
            new_pass = 1;
        }
        return;
    }
    // Failing pages not yet confirmed are re-tested before the pass ends;
    // the control loop runs that step on every CPU, then finish_pass.
    if (errors_total != 0 && confirm_due()) {
        confirm_select();
        confirmation_step = true;
        return;
    }
    finish_pass();
}

// Where the unattended save's report went, on the banner (its message went
// beneath it, where no one would see it while the banner stands).
void show_save_on_banner() {
    char line[44];
    if (autosave_last_file[0] != 0) format_to_buffer(line, sizeof line, "Report saved to %s", autosave_last_file);
    else if (autosave_last_reason != nullptr) format_to_buffer(line, sizeof line, "Report not saved: %s", autosave_last_reason);
    else return;
    display_banner_note(22, line);
}

// The pass limit without the event log (with it, the log's end resets the
// machine): testing stops, and the verdict, the errors and where the report
// went stay on the screen until a key is pressed; then the machine restarts.
// Every other CPU waits at the barrier meanwhile.
[[noreturn]] void stop_at_pass_limit() {
    if (!banner_up()) {
        // The final result is shown even where the banner was put away.
        big_status = true;
        const bool failed = boot_errors_total() != 0;
        display_banner(!failed);
        if (errors_total != 0) display_diagnosis_line();
        else if (failed) display_earlier_runs_banner_line();
    }
    show_save_on_banner();
    display_banner_note(21, "Testing stopped: any key reboots");
    display_message(0, "Pass limit reached: testing stopped. Press any key to reboot.");
    if (console_enabled) serial_mirror_region(0, 0, 24, 79);
    for (;;) {
        if (read_key() != 0) break;
        udelay(1000);
    }
    machine_restart();
    platform::reboot();
}

// The end of a real pass on CPU 0, after any confirmation: the diagnosis, the
// verdict, and the log's pass end.
void finish_pass() {
    if (errors_total != 0) {
        diagnosis_update();
        log_diagnosis();
    }
    // The verdict goes on the screen before the log's pass end: at the pass
    // limit that event resets the machine, and the screen must not be left
    // showing a run still in progress.
    printf_at(status_layout::pass_count.row, status_layout::pass_count.col, "%i", pass_counter + 1);
    // The first pass's "quick" note goes with it.
    if (!ecc_polling_active) print_string(status_layout::pass_count.row, 54, "     ");
    display_time_left_clear();
    last_pass_untested_pages = pass_untested_pages;
    if (pass_untested_pages != 0) report_untested_memory();
    if (errors_total == 0 && earlier_errors_total == 0) {
        // A pass that skipped memory passed only the part it tested.
        print_string(status_layout::run_status.row, status_layout::run_status.col,
                     pass_untested_pages != 0 ? "Partial" : "Pass   ");
        display_banner(true);
    } else if (errors_total == 0) {
        // This run found nothing, but an earlier run of this boot did: the
        // machine has failed.
        print_string(status_layout::run_status.row, status_layout::run_status.col, "Failed!");
        display_banner(false);
        display_earlier_runs_banner_line();
    } else {
        display_banner(false);
        display_diagnosis_line();
    }
    trace_stack_high_water();
    // The pass counts as completed before anything reports it: a report
    // saved now must say so, and at the pass limit the log's end resets the
    // machine.
    __atomic_store_n(&completed_passes, completed_passes + 1, __ATOMIC_RELEASE);
    log_pass_end_line();
    if (autosave_after_pass()) {
        run_on_big_stack(autosave_run);
        show_save_on_banner();
    }
    log_end_at_pass_limit();
    if (max_passes > 0 && pass_counter + 1 >= static_cast<uint32_t>(max_passes)) stop_at_pass_limit();
    pass_counter++;
    new_pass = 1;
}

[[noreturn]] void control_loop(int cpu) {
    for (;;) {
        wait_all();
        // Every CPU reads the flag before its first wait inside the step, and
        // CPU 0 clears it only after the step's last wait: all make the same
        // waits. The normal cycle has no wait more than before.
        if (confirmation_step) {
            confirm_run(cpu, wait_all);
            if (cpu == 0) {
                confirm_finish();
                confirmation_step = false;
                finish_pass();
            }
            wait_all();
        }
        if (cpu == 0) process_control_flags();
        wait_all();
        if (test_table[current_test].enabled) run_test(cpu);
        wait_all();
        if (cpu == 0) end_of_test();
    }
}

}  // namespace

[[noreturn]] void main_loop() {
    uint32_t stage = load_boot_stage();
    int cpu = stage == 0 ? 0 : my_cpu_number();
    if (stage != 2) {
        caching_on();
        if (cpu != 0) {
            enter_as_ap(cpu);
        } else {
            if (!init_done) {
                one_time_initialisation();
                place_program();
            }
            start_other_cpus();
        }
    }
    control_loop(cpu);
}
