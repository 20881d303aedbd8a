// Placing the running program: the choice of target (portable) and the copy
// with the jump into it (boot image only; simulated on the host).
#include "control/relocate.h"

#include "algorithms/algorithms.h"
#include "control/coord.h"
#include "control/main_loop.h"
#include "startup/memmap.h"
#include "startup/image.h"

namespace {

constexpr uint32_t cpu0_stack_bytes = cpu0_stack_size;
constexpr uint32_t ap_stack_bytes = ap_stack_size;

}  // namespace

namespace {

bool overlaps(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end) { return a < b_end && b < a_end; }

}  // namespace

uint32_t first_move_target(uint32_t base, uint32_t size, uint32_t low, uint32_t high) {
    // 64-bit ends: a range reaching 4 GB must not wrap to overlap nothing.
    const uint64_t base_end = uint64_t(base) + size;
    if (!overlaps(low, uint64_t(low) + size, base, base_end)) return low;
    if (!overlaps(high, uint64_t(high) + size, base, base_end)) return high;
    // The loader left the image across both places: a copy onto either one
    // would overwrite the code doing the copy or the stack it runs on. Move
    // first to a usable place clear of the running image; the window loop
    // moves on to the load address each window needs.
    for (uint32_t i = 0; i < phys_segment_count; i++) {
        uint64_t first = uint64_t(phys_segment_list[i].first_page) << 12;
        uint64_t end = uint64_t(phys_segment_list[i].end_page) << 12;
        if (first < 0x1000) first = 0x1000;
        if (end > highest_load_end) end = highest_load_end;
        // Below the image, then above it, within this segment.
        const uint64_t candidates[2] = {first, base_end};
        for (uint64_t at : candidates) {
            if (at < first || at + size > end) continue;
            if (!overlaps(at, at + size, base, base_end)) return uint32_t(at);
        }
    }
    return 0;
}

#ifdef DRVK_IMAGE

#include <cstddef>

extern "C" void* memmove(void* dst, const void* src, size_t n);

uint32_t program_image_size(int cpus) {
    uint32_t extra = cpus > 1 ? uint32_t(cpus - 1) * ap_stack_bytes : 0;
    uint32_t size = uint32_t(program_stacks() - program_start()) + cpu0_stack_bytes + extra;
    // The tests' block rooms after those stacks.
    const uintptr_t rooms = lane_rooms_end(cpus);
    if (rooms && rooms - program_start() > size) size = uint32_t(rooms - program_start());
    return size;
}

uint32_t running_program_base(int) { return uint32_t(program_start()); }

namespace {

// Copies the image and puts each CPU's barrier flags into the copy: cleared
// before the first start (nobody waits yet), carried along later (a CPU may
// be about to wait on one of them).
void copy_image(uint32_t target, bool carry_flags) {
    uintptr_t start = program_start();
    uintptr_t stacks = program_stacks();
    // The stack use so far travels with the copy; the copy's stacks get
    // their guards and fill before anyone runs on them.
    if (carry_flags) {
        fold_stack_high_water();
        note_damaged_canaries();
    }
    memmove(reinterpret_cast<void*>(uintptr_t(target)), reinterpret_cast<const void*>(start),
            stacks - start);
    uintptr_t new_stacks = uintptr_t(target) + (stacks - start);
    int n = cpus_found < 1 ? 1 : cpus_found;
    for (int cpu = 0; cpu < n && cpu < max_cpus; cpu++) {
        // The flags are the 16 bytes above each CPU's initial stack pointer.
        uintptr_t offset = stack_top_offset(uint32_t(cpu));
        auto* dst = reinterpret_cast<uint8_t*>(new_stacks + offset);
        const auto* src = reinterpret_cast<const uint8_t*>(stacks + offset);
        for (uint32_t i = 0; i < barrier_flag_bytes; i++) dst[i] = carry_flags ? src[i] : 0;
    }
    if (carry_flags) prepare_ap_stacks(new_stacks);
}

[[noreturn]] void enter_copy(uint32_t target) {
    uintptr_t entry = startup_entry() - program_start() + target;
    // The start-up entry expects its own address in EDI.
    asm volatile("jmp *%0" : : "r"(entry), "D"(entry) : "memory");
    __builtin_unreachable();
}

}  // namespace

[[noreturn]] void move_before_starting_cpus(uint32_t target) {
    copy_image(target, false);
    enter_copy(target);
}

[[noreturn]] void relocate_program(uint32_t new_base, int cpu) {
    if (cpu == 0) copy_image(new_base, true);
    barrier_wait(all_cpus_barrier, power_saving != 0);
    // Code another processor has just written (Intel SDM 8.1.3,
    // cross-modifying code): a serialising instruction before the jump into
    // it. A halted wait ends in an NMI's return, which serialises; a
    // spinning one does not, hence CPUID on every path.
    if (cpu != 0) platform::cpuid(0);
    enter_copy(new_base);
}

#else  // the simulated PC

hosted_move hosted_moves[hosted_move_log_size];
int hosted_move_count = 0;

namespace {

uint32_t hosted_length = 0x40000;
uint32_t hosted_base[max_cpus];

void log_move(uint32_t target, int cpu, bool before_start) {
    int i = __atomic_fetch_add(&hosted_move_count, 1, __ATOMIC_RELAXED);
    if (i < hosted_move_log_size) hosted_moves[i] = {target, cpu, before_start};
}

}  // namespace

void hosted_image_setup(uint32_t base, uint32_t length_to_stacks) {
    hosted_length = length_to_stacks;
    for (uint32_t& b : hosted_base) b = base;
    hosted_move_count = 0;
}

uint32_t program_image_size(int cpus) {
    uint32_t extra = cpus > 1 ? uint32_t(cpus - 1) * ap_stack_bytes : 0;
    return hosted_length + cpu0_stack_bytes + extra;
}

// Every CPU keeps its own view, as each runs in its own copy until it jumps.
uint32_t running_program_base(int cpu) {
    return cpu >= 0 && cpu < max_cpus ? hosted_base[cpu] : hosted_base[0];
}

[[noreturn]] void move_before_starting_cpus(uint32_t target) {
    log_move(target, 0, true);
    hosted_base[0] = target;
    main_loop();
}

[[noreturn]] void relocate_program(uint32_t new_base, int cpu) {
    if (cpu == 0) log_move(new_base, 0, false);
    barrier_wait(all_cpus_barrier, power_saving != 0);
    if (cpu >= 0 && cpu < max_cpus) hosted_base[cpu] = new_base;
    main_loop();
}

#endif
