// Processor identification and the time-stamp-counter clock.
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
    int32_t cores, threads, threads_per_core, hybrid, ecores, pcores, smt_shift;
    uint32_t tsc_rate_khz;   // TSC ticks per millisecond, 0 when not measured
    uint32_t speed_l1, speed_l2, speed_l3, speed_mem;
    uint32_t l3_kb, l2_kb, l1_kb;
};

extern cpu_profile_record cpu_profile;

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

// Fills the raw leaves (max_leaf .. brand, cache-info leaves) and resets
// the topology fields to "unknown".
void cpu_identify();

// Measures tsc_rate_khz over 50 ms with the PIT (only with a TSC); leaves
// it 0 when the measurement is implausible.
void measure_tsc();

// Shortcut used by the delays.
inline uint32_t tsc_rate_khz() { return cpu_profile.tsc_rate_khz; }
