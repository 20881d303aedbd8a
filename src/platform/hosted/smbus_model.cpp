/*
 * Simulates an SMBus controller with up to eight SPD devices at addresses 0x50–0x57, in one of
 * four register layouts chosen at attach. port_read and port_write pass each access to the
 * layout's handler, which gathers address, command and data and calls transfer on its start
 * condition. transfer answers as a plain 256-byte EEPROM, as an EE1004 whose 256-byte page is
 * picked by broadcast writes to 0x36/0x37, or as a DDR5 hub whose register 0x0B picks a 128-byte
 * page. All state lives in one unlocked file-wide bus; smbus_attach clears it, modules included,
 * so modules are set afterwards.
 */
#include "platform/hosted/smbus_model.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "hw/spd.h"
#include "platform/hosted/sim.h"

namespace sim {
namespace {

// One SPD socket. write_pending_reads counts how many more reads of hub register 0x30 will show
// bit 3 after a page write.
struct spd_device {
    bool present = false;
    spd_device_kind kind = spd_device_kind::eeprom;
    std::vector<uint8_t> nvm;   // 256, 512 or 1024 bytes
    uint8_t mr[128] = {};       // DDR5 hub registers
    int write_pending_reads = 0;
};

// protocol is used only by the NVIDIA layout; the other layouts share the remaining registers.
struct controller_state {
    bool attached = false;
    smbus_flavour flavour = smbus_flavour::host;
    uint16_t base = 0;
    uint8_t status = 0, control = 0, command = 0, address = 0, data0 = 0, data1 = 0;
    uint8_t protocol = 0;   // NVIDIA
    bool hang = false;
    spd_device devices[8];
    uint8_t ee1004_page = 0;
    smbus_stats stats{};
};
controller_state bus;

// Reads past the image, such as offset 300 of a 256-byte EEPROM, return 0xFF.
uint8_t nvm_byte(const spd_device& d, uint32_t at) { return at < d.nvm.size() ? d.nvm[at] : 0xFF; }

// One SMBus transaction on the bus; false when no device acknowledges.
// write: the host sends (command, data); read: the device answers a byte.
bool transfer(uint8_t address7, bool read, bool process_call, uint8_t command, uint8_t data, uint8_t* out) {
    bus.stats.transactions++;
    if (address7 == 0x36 || address7 == 0x37) {
        // EE1004 set-page-address broadcast: a write, any data.
        if (read) return false;
        bus.ee1004_page = address7 == 0x37 ? 1 : 0;
        bus.stats.spa_writes++;
        return true;
    }
    // Anything outside the eight SPD addresses and the two page broadcasts gets no acknowledge.
    if (address7 < 0x50 || address7 > 0x57) return false;
    spd_device& d = bus.devices[address7 - 0x50];
    if (!d.present) return false;
    switch (d.kind) {
        case spd_device_kind::eeprom:
            if (!read) return true;
            *out = nvm_byte(d, command);
            return true;
        case spd_device_kind::ee1004:
            if (!read) return true;
            *out = nvm_byte(d, uint32_t(bus.ee1004_page) * 256 + command);
            return true;
        case spd_device_kind::ddr5_hub:
            // Writes and process calls store only into registers whose command has bit 7 clear. A
            // write to 0x0B keeps its low three bits as the page, counts in the statistics and
            // arms two flagged reads of 0x30. A process call answers 0.
            if (process_call || !read) {
                if ((command & 0x80) == 0) {
                    if (command == 0x0B) {
                        d.mr[0x0B] = data & 7;
                        bus.stats.hub_page_writes++;
                        if (process_call) bus.stats.process_calls++;
                        d.write_pending_reads = 2;
                    } else if (command < 128) {
                        d.mr[command] = data;
                    }
                }
                if (process_call && out) *out = 0;
                return true;
            }
            // With bit 7 set, the command reads the NVM at page * 128 plus its low seven bits; for
            // example, page 3 with command 0x85 reads byte 389.
            if (command & 0x80) {
                *out = nvm_byte(d, uint32_t(d.mr[0x0B] & 7) * 128 + (command & 0x7F));
            } else if (command == 0x30) {
                uint8_t v = d.mr[0x30];
                // Register 0x30 shows bit 3 on the two reads after a page write, then its stored
                // value alone.
                if (d.write_pending_reads > 0) {
                    d.write_pending_reads--;
                    v |= 0x08;
                }
                *out = v;
            } else {
                *out = d.mr[command];
            }
            return true;
    }
    return false;
}

// --- PIIX4/ICH host registers ---
void host_start() {
    // A hung controller stays busy with status 0x01 and no transfer happens; host_write cannot
    // clear that bit while hang is set.
    if (bus.hang) {
        bus.status = 0x01;
        return;
    }
    // Bits 2–4 of control pick the protocol; only byte data (0x08) and process call (0x10) reach
    // the bus, and anything else reports a device error. Address bit 0 is the read flag, and the
    // upper seven bits are the device address.
    uint8_t protocol = bus.control & 0x1C;
    bool read = bus.address & 1;
    uint8_t out = 0xFF;
    bool ack;
    if (protocol == 0x10) {   // process call: data0 goes out, a word comes back
        ack = transfer(bus.address >> 1, false, true, bus.command, bus.data0, &out);
        if (ack) {
            bus.data0 = out;
            bus.data1 = 0;
        }
    } else if (protocol == 0x08) {   // byte data
        ack = transfer(bus.address >> 1, read, false, bus.command, bus.data0, &out);
        if (ack && read) bus.data0 = out;
    } else {
        ack = false;
    }
    bus.status = ack ? 0x02 : 0x04;   // interrupt (done) or device error
}

uint32_t host_read(uint16_t off) {
    switch (off) {
        case 0: return bus.status;
        // The start bit 0x40 never reads back as set.
        case 2: return bus.control & ~0x40u;
        case 3: return bus.command;
        case 4: return bus.address;
        case 5: return bus.data0;
        case 6: return bus.data1;
        default: return 0;
    }
}

void host_write(uint16_t off, uint8_t v) {
    switch (off) {
        case 0:
            // Status bits 1–4 are cleared by writing ones; for example, writing 0x06 clears both
            // done and error.
            bus.status &= uint8_t(~(v & 0x1E));   // write one to clear; busy is the controller's
            if (!bus.hang) bus.status &= uint8_t(~(v & 0x01));
            break;
        case 2:
            bus.control = v;
            if (v & 0x40) host_start();
            break;
        case 3: bus.command = v; break;
        case 4: bus.address = v; break;
        case 5: bus.data0 = v; break;
        case 6: bus.data1 = v; break;
        default: break;
    }
}

// --- NVIDIA: protocol 0, status 1, address 2, command 3, data 4 ---
uint32_t nvidia_read(uint16_t off) {
    switch (off) {
        // A hung controller keeps showing 0x07, the value that starts a read, as if the read never
        // finished.
        case 0: return bus.hang ? 0x07 : bus.protocol;
        case 1: return bus.status;
        case 4: return bus.data0;
        default: return 0;
    }
}
void nvidia_write(uint16_t off, uint8_t v) {
    switch (off) {
        case 0: {
            bus.protocol = v;
            // Writing 0x07 runs a read-byte transfer at once and then returns protocol to 0; any
            // other value is only stored.
            if (v == 0x07 && !bus.hang) {
                uint8_t out = 0xFF;
                bool ack = transfer(bus.address >> 1, true, false, bus.command, 0, &out);
                bus.data0 = out;
                bus.status = ack ? 0x80 : 0x10;   // done, or device error
                bus.protocol = 0;
            }
            break;
        }
        case 2: bus.address = v; break;
        case 3: bus.command = v; break;
        default: break;
    }
}

// --- ALi M7101: status 0 (busy bit 3), control 1, start 2, address 3, data 4, command 7 ---
uint32_t ali7101_read(uint16_t off) {
    switch (off) {
        // A hang shows as busy bit 3.
        case 0: return bus.hang ? 0x08 : bus.status;
        case 4: return bus.data0;
        default: return 0;
    }
}
void ali7101_write(uint16_t off, uint8_t v) {
    switch (off) {
        // Any write to the status register clears all of it.
        case 0: bus.status = 0; break;
        case 1: bus.control = v; break;
        case 2:
            // A start runs a read only when control is exactly 0x20; otherwise status is left as
            // it was.
            if (!bus.hang && bus.control == 0x20) {
                uint8_t out = 0xFF;
                bool ack = transfer(bus.address >> 1, true, false, bus.command, 0, &out);
                bus.data0 = out;
                bus.status = ack ? 0x10 : 0x20;   // done, or device error
            }
            break;
        case 3: bus.address = v; break;
        case 7: bus.command = v; break;
        default: break;
    }
}

// --- Other ALi: status 0 (busy bit 0), control 2 (start bit 6), command 3, address 4, data 5 ---
uint32_t ali_read(uint16_t off) {
    switch (off) {
        case 0: return bus.hang ? 0x01 : bus.status;
        case 2: return bus.control;
        case 5: return bus.data0;
        default: return 0;
    }
}
void ali_write(uint16_t off, uint8_t v) {
    switch (off) {
        case 0: bus.status = 0; break;
        case 2:
            // The start bit is not stored. A start runs a read only when control bits 4–5 equal
            // 0x10; otherwise it reports a device error with data0 set to 0xFF.
            bus.control = v & ~0x40;
            if ((v & 0x40) && !bus.hang) {
                uint8_t out = 0xFF;
                bool ack = (v & 0x30) == 0x10 && transfer(bus.address >> 1, true, false, bus.command, 0, &out);
                bus.data0 = out;
                bus.status = ack ? 0x02 : 0x04;
            }
            break;
        case 3: bus.command = v; break;
        case 4: bus.address = v; break;
        default: break;
    }
}

uint32_t port_read(void*, uint16_t port, int) {
    // Offsets are relative to the base given to smbus_attach, so the 16 claimed ports map to
    // offsets 0–15.
    uint16_t off = uint16_t(port - bus.base);
    switch (bus.flavour) {
        case smbus_flavour::host: return host_read(off);
        case smbus_flavour::nvidia: return nvidia_read(off);
        case smbus_flavour::ali7101: return ali7101_read(off);
        case smbus_flavour::ali: return ali_read(off);
    }
    return 0xFF;
}

void port_write(void*, uint16_t port, uint32_t value, int) {
    uint16_t off = uint16_t(port - bus.base);
    uint8_t v = uint8_t(value);
    switch (bus.flavour) {
        case smbus_flavour::host: host_write(off, v); break;
        case smbus_flavour::nvidia: nvidia_write(off, v); break;
        case smbus_flavour::ali7101: ali7101_write(off, v); break;
        case smbus_flavour::ali: ali_write(off, v); break;
    }
}

}  // namespace

// Clears every register, statistic and module, then claims 16 ports from base with &bus as
// context.
void smbus_attach(uint16_t base, smbus_flavour flavour) {
    smbus_detach();
    bus.attached = true;
    bus.base = base;
    bus.flavour = flavour;
    bus.status = bus.control = bus.command = bus.address = bus.data0 = bus.data1 = bus.protocol = 0;
    bus.hang = false;
    bus.ee1004_page = 0;
    bus.stats = {};
    for (spd_device& d : bus.devices) d = spd_device{};
    register_ports(base, 16, port_read, port_write, &bus);
}

void smbus_detach() {
    // Registers and modules stay as they are; only a later attach clears them.
    unregister_ports(&bus);
    bus.attached = false;
}

void smbus_set_module(int slot, const std::vector<uint8_t>& image, spd_device_kind kind) {
    if (slot < 0 || slot > 7) return;
    spd_device& d = bus.devices[slot];
    d = spd_device{};
    d.present = true;
    d.kind = kind;
    // Image bytes past the device size are dropped and a short image is padded with 0xFF; a
    // 384-byte image on an EE1004 fills bytes 0–383 and leaves 384–511 at 0xFF.
    size_t size = kind == spd_device_kind::eeprom ? 256 : kind == spd_device_kind::ee1004 ? 512 : 1024;
    d.nvm.assign(size, 0xFF);
    for (size_t i = 0; i < image.size() && i < size; i++) d.nvm[i] = image[i];
    if (kind == spd_device_kind::ddr5_hub) {
        d.mr[0] = 0x51;   // SPD5118 device type
        d.mr[1] = 0x18;
    }
}

void smbus_remove_module(int slot) {
    if (slot >= 0 && slot <= 7) bus.devices[slot] = spd_device{};
}

spd_device_kind spd_kind_for(const std::vector<uint8_t>& image) {
    // Byte 2 picks the device kind; an image shorter than three bytes counts as type 0 and so as a
    // plain EEPROM.
    uint8_t type = image.size() > 2 ? image[2] : 0;
    if (type == spd_type_ddr4) return spd_device_kind::ee1004;
    if (type == spd_type_ddr5) return spd_device_kind::ddr5_hub;
    return spd_device_kind::eeprom;
}

void smbus_set_hub_temperature(int slot, uint16_t raw) {
    if (slot < 0 || slot > 7) return;
    // The raw value is stored low byte first, into hub registers 49 and 50.
    bus.devices[slot].mr[49] = uint8_t(raw);
    bus.devices[slot].mr[50] = uint8_t(raw >> 8);
}

void smbus_set_hang(bool hang) { bus.hang = hang; }

smbus_stats smbus_statistics() {
    smbus_stats s = bus.stats;
    // The current EE1004 page is copied in at read time rather than kept in the stats.
    s.ee1004_page = bus.ee1004_page;
    return s;
}

bool load_spd_hexdump(const std::string& path, std::vector<uint8_t>* image, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    image->clear();
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        // Text after '#' is dropped and blank lines are skipped. Every other line must be a hex
        // offset ending exactly at the colon, a multiple of 16 below 0x10000, followed by 16
        // two-digit hex bytes.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        size_t colon = line.find(':');
        bool blank = line.find_first_not_of(" \t\r") == std::string::npos;
        if (blank) continue;
        char* end = nullptr;
        // strtoul skips leading whitespace and stops at the first non-hex character; for example,
        // '0010: 00 11 …' gives offset 0x10, filling bytes 16–31.
        unsigned long offset = colon == std::string::npos ? 0 : std::strtoul(line.c_str(), &end, 16);
        if (colon == std::string::npos || end != line.c_str() + colon || offset % 16 != 0 || offset >= 0x10000) {
            *error = path + ":" + std::to_string(number) + ": not an 'offset: bytes' line";
            return false;
        }
        std::istringstream bytes(line.substr(colon + 1));
        std::string token;
        std::vector<uint8_t> row;
        while (bytes >> token) {
            if (token.size() != 2 || !std::isxdigit(uint8_t(token[0])) || !std::isxdigit(uint8_t(token[1]))) {
                *error = path + ":" + std::to_string(number) + ": bad byte '" + token + "'";
                return false;
            }
            row.push_back(uint8_t(std::strtoul(token.c_str(), nullptr, 16)));
        }
        if (row.size() != 16) {
            *error = path + ":" + std::to_string(number) + ": a row holds 16 bytes";
            return false;
        }
        // Rows may come in any order: a skipped offset leaves 0xFF in its gap, and a later row for
        // the same offset overwrites the earlier one.
        if (image->size() < offset + 16) image->resize(offset + 16, 0xFF);
        for (size_t i = 0; i < 16; i++) (*image)[offset + i] = row[i];
    }
    // A file that holds only comments or blank lines is an error.
    if (image->empty()) {
        *error = path + ": no data";
        return false;
    }
    return true;
}

}  // namespace sim
