// Simulated SMBus host controllers with SPD EEPROMs on their bus: the
// PIIX4/ICH host-register block, NVIDIA nForce and the two ALi layouts.
// Modules are plain EEPROMs (256 bytes), DDR4 EE1004 EEPROMs (two 256-byte
// pages chosen by the SPA0/SPA1 broadcast writes at 0x36/0x37) or DDR5 SPD
// hubs (MR0/MR1 identity, MR11 page register over 128-byte pages of a
// 1024-byte NVM, MR48 write-pending status, MR49/MR50 temperature).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifndef DRVK_HOSTED
#error "the simulated PC exists only in host builds"
#endif

namespace sim {

enum class smbus_flavour { host, nvidia, ali7101, ali };
enum class spd_device_kind { eeprom, ee1004, ddr5_hub };

// Claims the controller's I/O ports at `base` (16 ports). One controller.
void smbus_attach(uint16_t base, smbus_flavour flavour);
void smbus_detach();

// Puts a module at SMBus address 0x50 + slot (slot 0 to 7).
void smbus_set_module(int slot, const std::vector<uint8_t>& image, spd_device_kind kind);
void smbus_remove_module(int slot);
// The kind a module image asks for, from its memory-type byte (2).
spd_device_kind spd_kind_for(const std::vector<uint8_t>& image);
// DDR5 hub temperature registers MR49 (low) / MR50 (high).
void smbus_set_hub_temperature(int slot, uint16_t raw);
// The host controller stays busy forever (a hung bus) while set.
void smbus_set_hang(bool hang);

struct smbus_stats {
    uint32_t transactions;     // started transactions
    uint32_t spa_writes;       // DDR4 page selects (SPA0/SPA1)
    uint32_t hub_page_writes;  // DDR5 MR11 writes
    uint32_t process_calls;
    uint8_t ee1004_page;       // page the EE1004 devices have selected
};
smbus_stats smbus_statistics();

// Reads an SPD hex dump ("offset: 16 bytes" lines, '#' comments, rows
// placed at their offsets). False with a message in *error on bad input.
bool load_spd_hexdump(const std::string& path, std::vector<uint8_t>* image, std::string* error);

}  // namespace sim
