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

// Controller generation codes (imc_timings.imc_code), named for the
// processors CPUID identifies them by (imc_code_for holds the mapping). The
// high digit is the line: 1 Intel client, 2 Intel server, 3 Intel mobile,
// 4 Intel Atom, 5 Intel family 0xF with extended family 3, 8 AMD and Hygon.
namespace imc_gen {
constexpr uint16_t intel_nehalem = 0x1000;          // model 0x1E
constexpr uint16_t intel_westmere = 0x1010;         // 0x1F, 0x25
constexpr uint16_t intel_sandy_bridge = 0x1020;     // 0x2A
constexpr uint16_t intel_ivy_bridge = 0x1030;       // 0x3A
constexpr uint16_t intel_haswell = 0x1040;          // 0x3C, 0x46
constexpr uint16_t intel_broadwell = 0x1050;        // 0x47
constexpr uint16_t intel_skylake = 0x1060;          // 0x5E
constexpr uint16_t intel_kaby_lake = 0x1070;        // 0x9E, 0xA5
constexpr uint16_t intel_cannon_lake = 0x1080;      // 0x66
constexpr uint16_t intel_rocket_lake = 0x1090;      // 0xA7
constexpr uint16_t intel_alder_lake = 0x1100;       // 0x97, 0x9A
constexpr uint16_t intel_raptor_lake = 0x1110;      // 0xB7
constexpr uint16_t intel_meteor_lake = 0x1120;      // 0xAA
constexpr uint16_t intel_arrow_lake = 0x1130;       // 0xC6
constexpr uint16_t intel_nehalem_ep = 0x2010;       // 0x1A
constexpr uint16_t intel_westmere_ep = 0x2015;      // 0x2C
constexpr uint16_t intel_sandy_bridge_ep = 0x2020;  // 0x2D
constexpr uint16_t intel_ivy_bridge_ep = 0x2030;    // 0x3E
constexpr uint16_t intel_haswell_ep = 0x2040;       // 0x3F
constexpr uint16_t intel_skylake_sp = 0x2050;       // 0x55
constexpr uint16_t intel_broadwell_ep = 0x2060;     // 0x4F
constexpr uint16_t intel_broadwell_de = 0x2070;     // 0x56
constexpr uint16_t intel_ice_lake_sp = 0x2080;      // 0x6A
constexpr uint16_t intel_sapphire_rapids = 0x2090;  // 0x8F
constexpr uint16_t intel_haswell_ult = 0x3010;        // 0x45
constexpr uint16_t intel_skylake_mobile = 0x3020;        // 0x4E
constexpr uint16_t intel_kaby_lake_mobile = 0x3030;        // 0x8E, 0xA6
constexpr uint16_t intel_ice_lake = 0x3040;        // 0x7D, 0x7E
constexpr uint16_t intel_tiger_lake = 0x3050;        // 0x8C, 0x8D
constexpr uint16_t intel_alder_lake_n = 0x3060;        // 0xBE
constexpr uint16_t intel_lunar_lake = 0x3070;        // 0xBD
constexpr uint16_t intel_panther_lake = 0x3080;        // 0xCC
constexpr uint16_t intel_bay_trail = 0x4010;          // 0x37
constexpr uint16_t intel_bonnell_early = 0x4020;    // 0x1C, stepping 9 or below
constexpr uint16_t intel_bonnell = 0x4030;          // 0x1C, later steppings
constexpr uint16_t intel_cloverview = 0x4040;          // 0x35
constexpr uint16_t intel_cedarview = 0x4050;          // 0x36
constexpr uint16_t intel_lincroft = 0x4060;          // 0x26
constexpr uint16_t intel_f12_model_1 = 0x5000;
constexpr uint16_t intel_f12_model_3 = 0x5010;
constexpr uint16_t amd_f0f = 0x8000;                // family 0x0F
constexpr uint16_t amd_f10 = 0x8010;
constexpr uint16_t amd_f11 = 0x8017;
constexpr uint16_t amd_f12 = 0x8020;
constexpr uint16_t amd_f14 = 0x8030;
constexpr uint16_t amd_f15 = 0x8040;
constexpr uint16_t amd_f16 = 0x8050;
constexpr uint16_t amd_f17 = 0x8060;
constexpr uint16_t hygon_f18 = 0x8070;
constexpr uint16_t amd_f19_m0 = 0x8090;             // family 0x19, extended model 0
constexpr uint16_t amd_f19_m1 = 0x81A0;
constexpr uint16_t amd_f19_m2 = 0x8080;
constexpr uint16_t amd_f19_m4 = 0x8100;
constexpr uint16_t amd_f19_m5 = 0x8081;
constexpr uint16_t amd_f19_m6 = 0x8110;
constexpr uint16_t amd_f19_m7 = 0x8120;
constexpr uint16_t amd_f1a_m0 = 0x8240;
constexpr uint16_t amd_f1a_m2 = 0x8200;
constexpr uint16_t amd_f1a_m4 = 0x8210;
constexpr uint16_t amd_f1a_m6 = 0x8220;
constexpr uint16_t amd_f1a_m7 = 0x8230;
constexpr uint16_t amd_f1a_m8 = 0x8300;
}  // namespace imc_gen

// Set while the controller's ECC errors are being polled.
extern bool ecc_polling_active;

// Controller generation for a CPUID identity: vendor string, leaf 1 EAX and
// the highest extended leaf. 0 when none applies.
uint16_t imc_code_for(const char* vendor, uint32_t version, uint32_t max_ext_leaf);

// Sets imc_timings.imc_code from cpu_profile (and switches the CPU
// temperature off for the Atom codes intel_bonnell_early to intel_lincroft).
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
