/*
 * Simulates the CMOS RAM and real-time clock as a 128-byte register file behind ports 0x70 and
 * 0x71, which cmos_install claims through the simulator's port hooks. A write to 0x70 selects a
 * register and records the NMI mask bit. Reads and writes of 0x71 then act on that register, with
 * register A's update-in-progress bit driven by a countdown that a test sets. cmos_set_time fills
 * the clock registers in the binary or BCD, 12- or 24-hour format that the given status B value
 * selects.
 */
#include "platform/hosted/cmos.h"

#include <cstring>

namespace sim {
namespace {

struct cmos_state {
    uint8_t regs[128];
    uint8_t index;
    bool nmi_masked;
    int update_reads;   // register A reads still showing an update
    int a_reads;
};
cmos_state cmos;

// Every register A read is counted. While update_reads is nonzero the read shows bit 7 set, and a
// positive count drops by one per read, so a count of 2 gives two set reads and then clear ones; a
// negative count never reaches zero.
uint32_t cmos_port_read(void*, uint16_t port, int) {
    if (port == 0x70) return 0xFF;   // the index port is write-only
    uint8_t reg = cmos.index & 0x7F;
    uint8_t v = cmos.regs[reg];
    if (reg == 0x0A) {
        cmos.a_reads++;
        if (cmos.update_reads != 0) {
            if (cmos.update_reads > 0) cmos.update_reads--;
            return v | 0x80;
        }
        return v & 0x7F;
    }
    return v;
}

void cmos_port_write(void*, uint16_t port, uint32_t value, int) {
    if (port == 0x70) {
        cmos.index = static_cast<uint8_t>(value & 0x7F);
        cmos.nmi_masked = (value & 0x80) != 0;
    } else {
        cmos.regs[cmos.index & 0x7F] = static_cast<uint8_t>(value);
    }
}

// Binary when status B bit 2 is set, otherwise packed BCD, so 59 becomes 0x59.
uint8_t encode(uint8_t status_b, int v) {
    if (status_b & 0x04) return static_cast<uint8_t>(v);
    return static_cast<uint8_t>(((v / 10) << 4) | (v % 10));
}

}  // namespace

void cmos_install() {
    std::memset(&cmos, 0, sizeof cmos);
    unregister_ports(&cmos);
    register_ports(0x70, 2, cmos_port_read, cmos_port_write, &cmos);
}
void cmos_set(uint8_t reg, uint8_t value) { cmos.regs[reg & 0x7F] = value; }
uint8_t cmos_get(uint8_t reg) { return cmos.regs[reg & 0x7F]; }
void cmos_set_update_reads(int count) { cmos.update_reads = count; }
int cmos_status_a_reads() { return cmos.a_reads; }
bool cmos_nmi_masked() { return cmos.nmi_masked; }

void cmos_set_time(uint8_t status_b, int century, int year, int month, int day, int hour, int minute, int second) {
    cmos.regs[0x0B] = status_b;
    cmos.regs[0x00] = encode(status_b, second);
    cmos.regs[0x02] = encode(status_b, minute);
    uint8_t h;
    if (status_b & 0x02) {
        h = encode(status_b, hour);
    } else {
        // Hour 0 becomes 12 without the PM bit, and hour 13 becomes 1 with bit 7 set, which is
        // 0x81 in BCD.
        int h12 = hour % 12 == 0 ? 12 : hour % 12;
        h = static_cast<uint8_t>(encode(status_b, h12) | (hour >= 12 ? 0x80 : 0));
    }
    cmos.regs[0x04] = h;
    cmos.regs[0x07] = encode(status_b, day);
    cmos.regs[0x08] = encode(status_b, month);
    cmos.regs[0x09] = encode(status_b, year);
    cmos.regs[0x32] = encode(status_b, century);
}

}  // namespace sim
