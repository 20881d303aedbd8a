// Hardware discovery steps of start-up that do not exist yet. Each stand-in
// keeps its final name and does nothing, so the start-up order is already
// the final one.
#pragma once
#include <cstdint>

#include "hw/imc.h"
#include "hw/temperature.h"

void cpu_describe();
void pci_detect_mechanism();
void quirks_detect();
void acpi_scan_tables();
void measure_speeds();
void smbios_locate();
// 1 performance core, 2 efficiency core, 0 otherwise (hybrid processors).
uint32_t core_type();
