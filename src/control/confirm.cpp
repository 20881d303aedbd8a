// Confirmation re-test of failing pages: selection, the blocks the pages lie
// in, the run on the CPUs that found them, and the results.
#include "control/confirm.h"

#include "algorithms/env.h"
#include "algorithms/test_memory.h"
#include "control/relocate.h"
#include "platform/platform.h"
#include "startup/cpu_number.h"
#include "state/run_state.h"
#include "control/window.h"

namespace {

// A page seen through the test window. The checks must read the cells, not
// a cache line the writes left behind, so the page's lines are flushed
// (the whole cache where CLFLUSH is missing) before each check.
struct window_page {
    uintptr_t base;
    bool clflush;

    uint32_t load(uint32_t i) const { return tmem::load32(base + uintptr_t(i) * 4); }
    void store(uint32_t i, uint32_t v) const { tmem::store32(base + uintptr_t(i) * 4, v); }
    void settle() const {
        if (clflush) {
            for (uint32_t at = 0; at < confirm_page_words * 4; at += 64) tmem::flush_line(base + at);
            platform::mfence();
        } else {
            platform::wbinvd();
        }
        // A short pause between the writes and the checks: a cell that
        // leaks or is pulled by its neighbour shows within it.
        udelay(settle_us);
    }
    static constexpr uint32_t settle_us = 1000;
};

// The selection of one confirmation step: indices into confirm_pages, the
// CPU that re-tests each, and the 1 GB blocks they lie in, in order.
constexpr int max_blocks = confirm_pages_per_pass;
constinit int selected[confirm_pages_per_pass] = {};
constinit int8_t owner[confirm_pages_per_pass] = {};
constinit int selected_count = 0;
constinit uint32_t block_first_page[max_blocks] = {};
constinit int block_count = 0;

constexpr uint32_t confirm_block_pages = 1u << 18;   // 1 GB

// A page's contents while the menu re-tests it in the middle of a test.
constinit uint32_t saved_page[confirm_page_words] = {};

bool cpu_can_run(int cpu) {
    return cpu >= 0 && cpu < max_cpus && cpu < cpus_found && cpu_run_state[cpu] != cpu_state_excluded;
}

// Whether the page overlaps the running program (its code, data and stacks),
// which the re-test must not overwrite.
bool under_program(uint32_t page, int cpu) {
    uint64_t base = running_program_base(cpu);
    uint64_t end = base + program_image_size(cpus_found);
    uint64_t first = uint64_t(page) << 12, last = first + 4096;
    return first < end && base < last;
}

bool page_bits_ok(uint32_t features) { return (features & alg::feature_clflush) != 0; }

bool selected_here(int s, int cpu, int b) {
    return owner[s] == cpu && (confirm_pages[selected[s]].page & ~(confirm_block_pages - 1)) == block_first_page[b];
}

// Re-tests the selected pages of block b that belong to `cpu`: the rounds
// of every page first, then the retention writes one after the other, one
// shared wait, and the checks in the order of the writes, so that every
// page waits as long as the others.
void run_block(int cpu, int b) {
    bool clflush = page_bits_ok(alg::cpu_features());
    bool retention = false;
    for (int s = 0; s < selected_count; s++) {
        confirm_page_record& p = confirm_pages[selected[s]];
        if (!selected_here(s, cpu, b)) continue;
        if (under_program(p.page, cpu)) {
            p.state = confirm_skipped;
            p.skip_reason = confirm_skip_under_program;
            continue;
        }
        window_page m{page_to_address(p.page), clflush};
        confirm_page_rounds(m, p);
        retention |= p.retention_like != 0;
    }
    if (!retention) return;
    for (int s = 0; s < selected_count; s++) {
        confirm_page_record& p = confirm_pages[selected[s]];
        if (!selected_here(s, cpu, b) || !p.retention_like || p.state == confirm_skipped) continue;
        window_page m{page_to_address(p.page), clflush};
        confirm_retention_write(m, p.pattern);
    }
    sdelay(confirm_retention_seconds);
    for (int s = 0; s < selected_count; s++) {
        confirm_page_record& p = confirm_pages[selected[s]];
        if (!selected_here(s, cpu, b) || !p.retention_like || p.state == confirm_skipped) continue;
        window_page m{page_to_address(p.page), clflush};
        m.settle();
        bool same = p.same_bit;
        if (confirm_retention_check(m, p.pattern, (p.offset & 0xFFF) / 4, p.xor_bits, &same)) p.reproduced++;
        p.rounds++;
        p.same_bit = same;
    }
}

// Pages skipped because the program sat on them wait again once it has
// moved away (it moves between the halves of memory it tests).
void retry_moved_away() {
    for (int i = 0; i < confirm_page_count; i++) {
        confirm_page_record& p = confirm_pages[i];
        if (p.state != confirm_skipped || p.skip_reason != confirm_skip_under_program) continue;
        int cpu = cpu_can_run(p.cpu) ? p.cpu : 0;
        if (under_program(p.page, cpu)) continue;
        p.state = confirm_pending;
        p.skip_reason = confirm_skip_none;
        p.logged = 0;
    }
}

}  // namespace

bool confirm_due() {
    if (!confirm_enabled) return false;
    retry_moved_away();
    return confirm_pending_count() != 0;
}

namespace {

// Adds page i to the selection, with its CPU and its block.
void select_page(int i) {
    const confirm_page_record& p = confirm_pages[i];
    selected[selected_count] = i;
    owner[selected_count] = int8_t(cpu_can_run(p.cpu) ? p.cpu : 0);
    selected_count++;
    uint32_t block = p.page & ~(confirm_block_pages - 1);
    bool known = false;
    for (int b = 0; b < block_count && !known; b++) known = block_first_page[b] == block;
    if (!known && block_count < max_blocks) block_first_page[block_count++] = block;
}

}  // namespace

void confirm_select() {
    selected_count = 0;
    block_count = 0;
    for (int i = 0; i < confirm_page_count && selected_count < confirm_pages_per_pass; i++)
        if (confirm_pages[i].state == confirm_pending) select_page(i);
}

bool confirm_select_moved_away() {
    selected_count = 0;
    block_count = 0;
    if (!confirm_enabled) return false;
    for (int i = 0; i < confirm_page_count && selected_count < confirm_pages_per_pass; i++) {
        confirm_page_record& p = confirm_pages[i];
        if (p.state != confirm_skipped || p.skip_reason != confirm_skip_under_program) continue;
        if (under_program(p.page, cpu_can_run(p.cpu) ? p.cpu : 0)) continue;
        p.state = confirm_pending;
        p.skip_reason = confirm_skip_none;
        p.logged = 0;
        select_page(i);
    }
    return selected_count != 0;
}

void confirm_run(int cpu, void (*wait_all)()) {
    // Read once, before the first wait: CPU 0 clears the selection after the
    // last one, while the others may still be leaving the loop.
    const int blocks = block_count;
    for (int b = 0; b < blocks; b++) {
        // Every CPU maps the same block, as every runner of a test does.
        bool mapped = map_test_window(block_first_page[b]);
        wait_all();
        if (mapped) run_block(cpu, b);
        wait_all();
    }
}

void confirm_finish() {
    // A page left pending here could not be reached (its block would not
    // map): it is not tried again.
    for (int s = 0; s < selected_count; s++) {
        confirm_page_record& p = confirm_pages[selected[s]];
        if (p.state != confirm_pending) continue;
        if (p.rounds != 0) {
            p.state = confirm_done;
        } else {
            p.state = confirm_skipped;
            p.skip_reason = confirm_skip_unmapped;
        }
    }
    selected_count = 0;
    block_count = 0;
    log_confirmations();
    diagnosis_update();
    diagnosis_mark_stale();
}

int confirm_now(int* under_program_count) {
    int tested = 0, skipped = 0;
    retry_moved_away();
    // Nothing waiting: the pages already re-tested get another go.
    if (confirm_pending_count() == 0)
        for (int i = 0; i < confirm_page_count; i++)
            if (confirm_pages[i].state == confirm_done) {
                confirm_pages[i].state = confirm_pending;
                confirm_pages[i].logged = 0;
            }
    confirm_select();
    int cpu = my_cpu_number();
    for (int s = 0; s < selected_count; s++) owner[s] = int8_t(cpu);
    // A test is in the middle of its window: each page gets its contents
    // back afterwards, and the test's window is mapped again.
    bool clflush = page_bits_ok(alg::cpu_features());
    for (int s = 0; s < selected_count; s++) {
        confirm_page_record& p = confirm_pages[selected[s]];
        bool under = under_program(p.page, cpu);
        if (under || !map_test_window(p.page)) {
            p.state = confirm_skipped;
            p.skip_reason = under ? confirm_skip_under_program : confirm_skip_unmapped;
            skipped += under;
            continue;
        }
        tested++;
        window_page m{page_to_address(p.page), clflush};
        for (uint32_t i = 0; i < confirm_page_words; i++) saved_page[i] = m.load(i);
        confirm_page_rounds(m, p);
        if (p.retention_like) {
            confirm_retention_write(m, p.pattern);
            sdelay(confirm_retention_seconds);
            m.settle();
            bool same = p.same_bit;
            if (confirm_retention_check(m, p.pattern, (p.offset & 0xFFF) / 4, p.xor_bits, &same)) p.reproduced++;
            p.rounds++;
            p.same_bit = same;
        }
        for (uint32_t i = 0; i < confirm_page_words; i++) m.store(i, saved_page[i]);
    }
    if (window_segment_count != 0) map_test_window(window_segments[0].first_page);
    confirm_finish();
    if (under_program_count != nullptr) *under_program_count = skipped;
    return tested;
}
