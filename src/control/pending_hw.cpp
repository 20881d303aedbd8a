// Weak stand-ins for hardware discovery (PCI, ACPI, SMBIOS, memory
// controller, temperatures).
#include "control/pending_hw.h"

__attribute__((weak)) void pci_detect_mechanism() {}
__attribute__((weak)) void quirks_detect() {}
__attribute__((weak)) void acpi_scan_tables() {}
__attribute__((weak)) void smbios_locate() {}
__attribute__((weak)) void imc_read_timings() {}
__attribute__((weak)) void cpu_temp_init() {}
