// PCI configuration space: the two legacy port mechanisms, the PCI Express
// memory-mapped window (ECAM) described by the ACPI MCFG table, AMD's
// system-management network through the host bridge, the Super I/O index
// ports, and moving a memory BAR that points at nothing.
//
// Boot processor only: the address/data port pairs are not protected.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hw/quirks.h"

// PCI vendor IDs (configuration register 0) the hardware readers tell apart.
constexpr uint16_t pci_vendor_intel = 0x8086;
constexpr uint16_t pci_vendor_amd = 0x1022;
constexpr uint16_t pci_vendor_hygon = 0x1D94;   // AMD's Zen licensed to Hygon
constexpr uint16_t pci_vendor_ati = 0x1002;
constexpr uint16_t pci_vendor_via = 0x1106;
constexpr uint16_t pci_vendor_nvidia = 0x10DE;
constexpr uint16_t pci_vendor_ali = 0x10B9;
constexpr uint16_t pci_vendor_sis = 0x1039;
constexpr uint16_t pci_vendor_serverworks = 0x1166;
constexpr uint16_t pci_vendor_loongson = 0x0014;

// AMD's own devices and Hygon's copies of them share registers.
constexpr bool pci_vendor_is_amd(uint16_t vendor) { return vendor == pci_vendor_amd || vendor == pci_vendor_hygon; }

// 0 no configuration access, 1 ports 0xCF8/0xCFC, 2 the older mechanism 2
// (0xCF8, 0xCFA and the window at 0xC000-0xCFFF).
extern uint8_t pci_mechanism;

// Reads return all ones with mechanism 0; writes then do nothing.
// bus 0-255, device 0-31, function 0-7, register 0-0xFFF (mechanism 1 carries
// register bits 8-11 in address bits 24-27; mechanism 2 only reaches 0-0xFF).
uint8_t pci_cfg_read8(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg);
uint16_t pci_cfg_read16(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg);
uint32_t pci_cfg_read32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg);
void pci_cfg_write8(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg, uint8_t value);
void pci_cfg_write16(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg, uint16_t value);
void pci_cfg_write32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg, uint32_t value);

// Chooses pci_mechanism: 1 without probing under UEFI or on an AMD family 0xF
// processor, else whichever port mechanism finds a host bridge at 0:0.0.
void pci_detect_mechanism();

// The ECAM window of PCI segment group 0, taken from the MCFG on first need.
// last_bus stays -1 until a window is known, so every ECAM access fails.
struct ecam_window_record {
    uint8_t parsed;
    uint64_t base;
    int32_t first_bus;
    int32_t last_bus;
};
extern ecam_window_record ecam_window;

// Parses an MCFG table held in [table, table + length): length field at
// least 60 and within the span, checksum 0, first usable segment-0 entry.
// Returns false (window untouched) when none.
bool mcfg_parse(const uint8_t* table, size_t length, ecam_window_record* window);

// A register through the ECAM window, or 0xFFFFFFFF when the bus is outside
// the window, the address does not fit in 32 bits, the page cannot be
// mapped, or the function's ID there disagrees with the port mechanism.
uint32_t pci_ecam_read32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg);

// AMD system-management network: address to 0:0.0 register 0x60, data at 0x64.
// Only when 0:0.0 is an AMD or Hygon root complex (`smn_available`); on any
// other host bridge a read gives 0xFFFFFFFF and a write does nothing.
bool smn_available();
uint32_t smn_read(uint32_t address);
void smn_write(uint32_t address, uint32_t value);

// Super I/O configuration: index to port 0x2E, data at 0x2F, 100 us apart.
void superio_write(uint8_t index, uint8_t value);
uint8_t superio_read(uint8_t index);

// BARs already moved by pci_reallocate_bar (only grows).
constexpr uint32_t realloc_max = 8;
struct realloc_entry {
    uint32_t base;
    uint32_t size;
};
struct realloc_table_record {
    realloc_entry entry[realloc_max];
    uint32_t count;
};
extern realloc_table_record realloc_table;

// Moves the memory BAR at bar_offset of bus:device.function to a free,
// size-aligned place below 0xFEC00000 and above the top of RAM below 4 GiB.
// size must be a power of two. Returns the new base, or 0 when no place was
// found.
uint32_t pci_reallocate_bar(uint32_t bus, uint32_t device, uint32_t function,
                            uint32_t bar_offset, uint32_t size);

// Forgets the mechanism, the ECAM window and the moved BARs (host tests).
void pci_reset();
