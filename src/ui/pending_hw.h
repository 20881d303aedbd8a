// Hardware discovery that has no implementation yet: SPD, memory-controller
// timings and temperature sensors. The stand-ins know
// nothing, so the status screen shows these values as unknown.
#pragma once
#include <cstdint>

// Temperatures in whole degrees Celsius, or 0x80000000 when not readable.
int32_t cpu_temp_read();
int32_t ram_temp_read(int slot);


struct spd_slot_info_record {
    uint8_t slot;
    uint8_t order;      // screen row offset among the present modules
    uint8_t present;
    uint8_t ddr5_hub;
};
extern spd_slot_info_record spd_slot_info[8];

struct spd_summary_record {
    uint16_t speed;   // MT/s (SDRAM: MHz); 0 unknown
    uint16_t tCL;
    uint8_t tCL_half;
    uint16_t tRCD, tRP, tRAS;
    char type_name[6];
};
extern spd_summary_record spd_summary;
// Returns the number of modules found and drawn (0 to 8).
int spd_scan_and_show();

struct imc_timings_record {
    const char* type_name;
    uint16_t imc_code;
    uint16_t speed;   // MT/s; 0 means no valid controller values
    uint16_t tCL;
    uint8_t tCL_half;
    uint16_t tRCD, tRP, tRAS;
};
extern imc_timings_record imc_timings;

// Set while the memory controller's ECC errors are being polled.
extern bool ecc_polling_active;
void imc_poll_ecc();
