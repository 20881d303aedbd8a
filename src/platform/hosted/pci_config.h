// Simulated PCI configuration space: a table of functions (4 KB of
// configuration registers each) reached through port mechanism 1
// (0xCF8/0xCFC), the older mechanism 2 (0xCF8, 0xCFA and 0xC000-0xCFFF)
// and an ECAM window decoded as memory-mapped registers.
#pragma once
#include <cstdint>

#ifndef DRVK_HOSTED
#error "the simulated PC exists only in host builds"
#endif

namespace sim {

// Which port mechanism the simulated chipset decodes (0: none).
void pci_install(int mechanism);

// Adds (or finds) a function with the given IDs; a new one reads as zeros
// past them. Returns its 4096 configuration bytes, which tests fill directly.
uint8_t* pci_function(uint8_t bus, uint8_t device, uint8_t function, uint16_t vendor, uint16_t device_id);
// Configuration bytes of an existing function, or null.
uint8_t* pci_config(uint8_t bus, uint8_t device, uint8_t function);

// ECAM window at physical `base` for buses first..last. `skew` makes ECAM bus
// n show port bus n + skew (a window that disagrees with the ports).
void pci_ecam(uint64_t base, uint8_t first_bus, uint8_t last_bus, int skew = 0);

// Number of 32-bit writes seen at ports 0xCFC and the mechanism-2 window.
uint32_t pci_config_writes();

// Removes every function, the window and the port decoding.
void pci_clear();

}  // namespace sim
