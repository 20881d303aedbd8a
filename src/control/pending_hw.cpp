// Weak stand-ins for hardware discovery (processor description, PCI, ACPI,
// SMBIOS).
#include "control/pending_hw.h"

__attribute__((weak)) void cpu_describe() {}
__attribute__((weak)) void pci_detect_mechanism() {}
__attribute__((weak)) void quirks_detect() {}
__attribute__((weak)) void acpi_scan_tables() {}
__attribute__((weak)) void measure_speeds() {}
__attribute__((weak)) void smbios_locate() {}
__attribute__((weak)) uint32_t core_type() { return 0; }
