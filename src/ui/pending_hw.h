// Hardware discovery that has no implementation yet: processor name and
// SMBIOS (SPD, memory controller and temperatures are in hw/). The stand-ins know
// nothing, so the status screen shows these values as unknown.
#pragma once
#include <cstdint>

// Display name of the processor (empty when unknown).
extern const char* cpu_name;

#include "hw/temperature.h"

// SMBIOS memory-type code of the installed memory (0x22 DDR5); 0 unknown.
extern uint8_t dmi_memory_type;
void dmi_show_board_name();
void dmi_show_memory();

#include "hw/imc.h"
#include "hw/spd.h"
