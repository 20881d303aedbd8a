// Hardware identity read by the event log beyond what the status display
// already stands in for (ui/pending_hw.h): the SPD module records and the
// JEDEC maker names. Nothing here reads
// hardware yet; the weak stand-ins in pending_hw.cpp report "not known" and
// give way to the real records when hardware discovery is built (delete
// both files then).
#pragma once
#include <cstdint>

#include "ui/pending_hw.h"

struct spd_module {
    uint8_t present;
    uint8_t slot;
    uint16_t jedec_id;
    uint32_t size_mb;
    char type_name[6];
    char part_number[31];
    uint8_t profile;
    uint16_t speed;
    uint8_t ecc;
    uint8_t ddr5_hub;
    uint8_t bad_crc;
    uint8_t mfg_year;
    uint8_t mfg_week;
    uint16_t tCL;
    uint8_t tCL_half;
    uint16_t tRCD, tRP, tRAS, tRC;
};
constexpr int spd_slots = 8;
extern spd_module spd_modules[spd_slots];

// Display name of a JEDEC maker code, or null when it is not in the list.
const char* jedec_manufacturer_name(uint16_t code);
