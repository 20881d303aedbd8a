// The memory controller's live settings (type, data rate, primary timings)
// read from its registers, the controller generation code, and ECC polling.
#pragma once
#include <cstdint>

struct imc_timings_record {
    const char* type_name;   // "DDR" .. "DDR5", or "UNDEF"
    uint16_t imc_code;       // controller generation, 0 none
    uint16_t speed;          // MT/s; 0 means no valid controller values
    uint16_t tCL;
    uint8_t tCL_half;        // 5 for a half clock
    uint16_t tRCD, tRP, tRAS;
};
extern imc_timings_record imc_timings;

// Set while the controller's ECC errors are being polled.
extern bool ecc_polling_active;

// Controller generation for a CPUID identity: vendor string, leaf 1 EAX and
// the highest extended leaf. 0 when none applies.
uint16_t imc_code_for(const char* vendor, uint32_t version, uint32_t max_ext_leaf);

// Sets imc_timings.imc_code from cpu_profile (and switches the CPU
// temperature off for the Atom codes 0x4020 to 0x4060).
void imc_identify();

// Reads the controller named by imc_code (nothing with "nomch"); a reader
// that fails or leaves a timing at 0 leaves speed 0.
void imc_read_timings();

// Called by the display refresh: polls the controller's ECC error counters
// while polling is active.
void imc_poll_ecc();

// Provided by error recording (errors/errors.cpp): a DRAM ECC event through
// the error path, counted (corrected ones in the ECC count, uncorrected ones
// as failures of the run), logged and drawn.
void record_ecc_event(bool uncorrected, uint32_t address);

// The readers, one per controller generation (each writes imc_timings and
// returns early, speed 0, on any failed check).
void imc_read_intel_uncore();
void imc_read_intel_mchbar_v1();
void imc_read_intel_mchbar_v2();
void imc_read_intel_mchbar_v3();
void imc_read_intel_mchbar_v4();
void imc_read_intel_mchbar_v5();
void imc_read_intel_mchbar_v6();
void imc_read_intel_mchbar_v7();
void imc_read_intel_server();
void imc_read_amd_umc();
void imc_read_amd_northbridge();
