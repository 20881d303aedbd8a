// Processor identification, cache sizes, the time-stamp-counter clock and
// the copy speeds of the caches and of memory.
#pragma once
#include <cstdint>

struct cpu_profile_record {
    uint32_t max_leaf;       // CPUID 0 EAX
    uint32_t max_ext_leaf;   // CPUID 0x80000000 EAX
    uint32_t power_flags;    // leaf 6 EAX
    uint32_t version;        // leaf 1 EAX
    uint32_t ext_misc;       // leaf 0x80000001 EBX
    uint32_t misc;           // leaf 1 EBX
    uint32_t features;       // leaf 1 EDX
    uint32_t features2;      // leaf 1 ECX
    uint32_t ext_features;   // leaf 0x80000001 EDX
    uint32_t features7;      // leaf 7 EBX
    char vendor[13];
    char brand[49];
    uint32_t l1_info, l1i_info, l2_info, l3_info;
    // Topology: -1 when unknown. smt_shift is the number of low APIC-ID bits
    // that number the threads of one core (0: one thread per core). On a
    // hybrid processor pcores/ecores start at 1/0 and are counted once the
    // CPUs have started.
    int32_t cores, threads, threads_per_core, hybrid, ecores, pcores, smt_shift;
    uint32_t tsc_rate_khz;   // TSC ticks per millisecond, 0 when not measured
    uint32_t speed_l1, speed_l2, speed_l3, speed_mem;   // kB/s, 0 when not measured
    uint32_t l3_kb, l2_kb, l1_kb;
};

extern cpu_profile_record cpu_profile;

// Display name of the processor: the brand text, a name from the table of
// older processors, or "" when nothing is known.
extern const char* cpu_name;

// Feature bits.
constexpr uint32_t cpu_feature_tsc = 1u << 4;          // features
constexpr uint32_t cpu_feature_pae = 1u << 6;          // features
constexpr uint32_t cpu_feature_htt = 1u << 28;         // features
constexpr uint32_t cpu_ext_feature_lm = 1u << 29;      // ext_features

// Stepping/model/family from `version`.
constexpr uint32_t cpu_family(uint32_t v) { return (v >> 8) & 0xF; }
constexpr uint32_t cpu_model(uint32_t v) { return (v >> 4) & 0xF; }
constexpr uint32_t cpu_stepping(uint32_t v) { return v & 0xF; }
constexpr uint32_t cpu_ext_model(uint32_t v) { return (v >> 16) & 0xF; }
constexpr uint32_t cpu_ext_family(uint32_t v) { return (v >> 20) & 0xFF; }

// Fills the raw leaves (max_leaf .. brand, cache-info leaves) and the
// topology (cores, threads, threads_per_core, hybrid, pcores/ecores,
// smt_shift). Boot CPU, once.
void cpu_identify();

// Cache sizes (l1_kb, l2_kb, l3_kb) and cpu_name.
void cpu_describe();

// 1 for a performance core, 2 for an efficiency core (CPUID leaf 0x1A),
// 0 otherwise. Each CPU asks for itself on a hybrid processor.
uint32_t core_type();

// Measures tsc_rate_khz over 50 ms, with the ACPI power-management timer
// when the FADT gives one that runs, else with PIT channel 2. Only with a
// TSC; leaves 0 when no clock gives a plausible result.
void measure_tsc();
// The same with an explicit PM timer port (0: none).
void measure_tsc_with(uint32_t pm_timer_port);

// Which clock measured tsc_rate_khz.
enum class tsc_clock : uint8_t { none, pm_timer, pit };
extern tsc_clock tsc_clock_source;

// Shortcut used by the delays.
inline uint32_t tsc_rate_khz() { return cpu_profile.tsc_rate_khz; }

// --- copy speeds ------------------------------------------------------------

// Runs the cache-size quirks, then (unless "nobench") measures the copy
// speed of each known cache level and of memory into speed_l1 .. speed_mem.
void measure_speeds();

// kB/s for copying `block` bytes (rounded down to 4) from `src` to `dst`
// repeatedly for about `ms` milliseconds, times `factor`; 0 when the time
// cannot be measured, 0xFFFFFFFF when the figure does not fit.
uint32_t copy_speed(uintptr_t src, uintptr_t dst, uint32_t block, uint32_t ms, uint32_t factor);

// The pieces of the measurement, exposed for their tests.
namespace cpu_speed_detail {
// Block size for a cache of `size` bytes whose next smaller cache has
// `smaller` bytes (0: none), at most about `limit` bytes (0: no limit).
uint32_t cache_block(uint32_t size, uint32_t smaller, uint32_t limit);
struct blocks {
    uint32_t l1, l2, l3, mem;   // bytes; 0: not measured
};
blocks speed_blocks(uint32_t l1_kb, uint32_t l2_kb, uint32_t l3_kb);
// A physical range the work area must stay out of: the program image, and
// what start-up still reads after the measurement (the boot-parameter block
// and the command line, which a loader may leave in usable memory).
struct keep_out {
    uint64_t start, end;
};
// The work area: source and destination (physical, 64-byte aligned, below
// 2 GB, outside every keep-out range). May lower b->mem. False when no
// segment of the memory map holds it.
bool find_work_area(blocks* b, const keep_out* ranges, uint32_t count, uint64_t* src, uint64_t* dst);
// Copies per calibration run for a block.
uint32_t calibration_copies(uint32_t block);
// Copies of the timed run from the calibration time t0 of n_cal copies.
uint32_t timed_copies(uint64_t t0, uint32_t n_cal, uint32_t khz, uint32_t ms, uint32_t block);
// block x factor x khz x n / t, 0xFFFFFFFF when it does not fit 32 bits.
uint32_t speed_from(uint32_t block, uint32_t factor, uint32_t khz, uint32_t n, uint64_t t);
// True when the boot command line holds the word "nobench".
bool nobench_requested();
}  // namespace cpu_speed_detail

// --- cache descriptors -------------------------------------------------------

// Which level and how many KB a CPUID leaf-2 descriptor byte adds (level 0
// when it describes no data or unified cache this program counts).
struct cache_descriptor_size {
    uint8_t level;
    uint32_t kb;
};
cache_descriptor_size leaf2_descriptor(uint8_t descriptor);
