// The chipset's SMBus host controller: finding it on PCI and reading SPD
// EEPROM bytes through it, with the DDR4 page select and the DDR5 SPD hub's
// page register. Boot processor only; every transaction is started and then
// polled with bounded microsecond waits.
#pragma once
#include <cstdint>

struct smbus_controller_record {
    uint32_t pci_id;           // vendor << 16 | device of the accepted function; 0 none
    uint16_t base_port;        // I/O base of the register block; 0 none
    uint16_t start_delay_us;   // extra wait after the start bit (ServerWorks: 1600)
    uint8_t bus, device, function;   // scan position
    uint8_t ddr_page;          // SPD page last selected; 0xFF none yet
    uint8_t ddr5_page_slot;    // slot whose DDR5 hub page was last set; 0xFF none yet
};
extern smbus_controller_record smbus_controller;

// The 64 Intel SMBus controller device IDs, in matching order.
extern const uint16_t intel_smbus_ids[64];

// Runs the quirk phase before SMBus use, then scans bus 0 and bus 128 for a
// supported controller. True when one with an I/O base was found.
bool smbus_find_controller();

// One SPD byte (offset 0 to 1023) of the module at address 0x50 + slot;
// 0xFF on any failure.
uint8_t smbus_read_spd_byte(int slot, uint16_t offset);

// Register `reg` (0 to 0x7F) of the DDR5 SPD hub at 0x50 + slot; 0xFF on
// failure, 0 without any bus access when the memory is not DDR5.
uint8_t spd5_hub_read_register(int slot, uint8_t reg);

// Host-register transaction (PIIX4/ICH layout): 0 on success, 1 when the
// status could not be cleared, 2 on a timeout, else the error status.
uint8_t smbus_transaction();

// Forgets the controller and the page caches (host tests).
void smbus_reset();
