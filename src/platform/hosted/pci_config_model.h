// Simulated PCI configuration space, reached through configuration
// mechanism 1 (address at port 0xCF8, data at 0xCFC-0xCFF). Functions are
// 4 KB register arrays a test fills; an absent function reads all ones.
#pragma once
#include <cstdint>

#ifndef DRVK_HOSTED
#error "the simulated PC exists only in host builds"
#endif

namespace sim {

// Claims ports 0xCF8-0xCFF and removes every function.
void pci_config_install();
// Adds (or clears) a function with its vendor and device ID; returns its
// 4 KB of registers for the test to fill.
uint8_t* pci_config_add(uint8_t bus, uint8_t device, uint8_t function, uint16_t vendor, uint16_t device_id);
// Registers of a function added before, or null.
uint8_t* pci_config_space(uint8_t bus, uint8_t device, uint8_t function);

// Called on a write to a function's register (after it is stored), so a
// model can react (a data port, a self-clearing bit).
using pci_write_hook = void (*)(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, int width);
void pci_config_set_write_hook(pci_write_hook hook);
// Called before a 32-bit read of a function's register; may change it.
using pci_read_hook = void (*)(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg);
void pci_config_set_read_hook(pci_read_hook hook);

}  // namespace sim
