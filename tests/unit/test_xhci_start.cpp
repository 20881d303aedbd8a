// The xHCI start against a small model of the controller's registers: with
// Port Power Control (HCCPARAMS1 bit 3) the root ports come out of the
// reset unpowered and show no connection; the driver powers every port, and
// only after the power-on time reads the connect status and resets the
// connected ports. Without it the ports power themselves and only the
// reset (which carries Port Power) is written.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/cpu.h"
#include "platform/hosted/sim.h"
#include "startup/memmap.h"
#include "text/screen.h"
#include "usb/usb.h"
#include "usb/xhci.h"
#include "usb_fixture.h"

namespace {

constexpr uintptr_t regs_base = 0xFE200000;
constexpr uint32_t cap_length = 0x20;
constexpr uint32_t op_base = cap_length;
constexpr uint32_t portsc_base = op_base + 0x400;
constexpr uint32_t protocol_cap = 0x100;   // Supported Protocol capability
constexpr uint32_t ports = 4;
constexpr uint32_t power_on_us = 20000;    // the root ports' power-on time

struct xhci_model {
    bool ppc = true;
    uint32_t usbcmd = 0, usbsts = 1;   // halted
    bool powered[ports] = {};
    uint64_t powered_at[ports] = {};
    bool device[ports] = {};
    bool port_reset_change[ports] = {};
    std::vector<uint32_t> resets;          // ports reset, in order
    std::vector<uint64_t> reset_times;     // TSC at each reset
    std::vector<uint32_t> portsc_writes;   // every value written to a PORTSC

    uint64_t now() const { return platform::rdtsc(); }
    bool connected(uint32_t i) const {
        // A device shows only once its port has had power for the power-on time.
        return device[i] && powered[i] && now() - powered_at[i] >= power_on_us;
    }
    uint32_t portsc(uint32_t i) const {
        uint32_t v = 0;
        if (connected(i)) v |= 1 | (3u << 10);   // connected, high speed
        if (powered[i]) v |= 1u << 9;
        if (port_reset_change[i]) v |= 1u << 21;
        return v;
    }
    uint32_t read(uintptr_t off) const {
        switch (off) {
        case 0x00: return cap_length | (0x0100u << 16);
        case 0x04: return (ports << 24) | 8;                       // 8 slots
        case 0x08: return 0;                                       // no scratchpads
        case 0x10: return ((protocol_cap / 4) << 16) | (ppc ? 1u << 3 : 0);
        case 0x14: return 0x800;                                   // doorbells
        case 0x18: return 0x600;                                   // runtime
        case protocol_cap: return 0x02000802;                      // USB 2.0, last capability
        case protocol_cap + 4: return 0x20425355;                  // "USB "
        case protocol_cap + 8: return (ports << 8) | 1;            // ports 1..4
        case protocol_cap + 12: return 0;
        case op_base + 0x00: return usbcmd;
        case op_base + 0x04: return usbsts;
        case op_base + 0x08: return 1;                             // 4 KB pages
        default: break;
        }
        if (off >= portsc_base && off < portsc_base + 0x10 * ports && (off & 0xF) == 0)
            return portsc(uint32_t(off - portsc_base) / 0x10);
        return 0;
    }
    void write(uintptr_t off, uint32_t v) {
        if (off == op_base) {
            usbcmd = v;
            usbsts = (v & 1) ? 0 : 1;
            return;
        }
        if (off >= portsc_base && off < portsc_base + 0x10 * ports && (off & 0xF) == 0) {
            uint32_t i = uint32_t(off - portsc_base) / 0x10;
            portsc_writes.push_back(v);
            if (v & (1u << 21)) port_reset_change[i] = false;
            // Without Port Power Control the port's power is not software's
            // to switch; with it, a write of Port Power 0 turns it off.
            if (ppc) {
                if ((v & (1u << 9)) && !powered[i]) powered_at[i] = now();
                powered[i] = (v & (1u << 9)) != 0;
            }
            if ((v & (1u << 4)) && powered[i]) {
                resets.push_back(i + 1);
                reset_times.push_back(now());
                // The reset completes, but the port stays disabled: the
                // device never answers, so the start goes on without it.
                port_reset_change[i] = true;
            }
        }
    }
};

uint32_t model_read(void* ctx, uintptr_t off, int) { return static_cast<xhci_model*>(ctx)->read(off); }
void model_write(void* ctx, uintptr_t off, uint32_t v, int) { static_cast<xhci_model*>(ctx)->write(off, v); }

constexpr size_t arena_size = 256 * 1024;

class XhciStart : public ::testing::Test {
protected:
    usb_driver_env env;
    usb_hc hc{};
    xhci_model m;

    void SetUp() override {
        ASSERT_TRUE(env.set_up(arena_size, 0, 64));
        sim::set_tsc_khz(1000);
        sim::register_mmio(regs_base, 0x1000, model_read, model_write, &m);
    }
    void TearDown() override {
        sim::unregister_mmio(&m);
        env.tear_down();
    }
    void start() {
        hc = usb_hc{};
        hc.driver = usb_kind_xhci;
        hc.kind = usb_kind_xhci;
        ASSERT_TRUE(xhci_start(regs_base, &hc));
    }
};

TEST_F(XhciStart, PortPowerControlPowersEveryPortBeforeLookingForDevices) {
    m.ppc = true;
    m.device[1] = true;   // port 2
    m.device[3] = true;   // port 4
    start();
    for (uint32_t i = 0; i < ports; i++) EXPECT_TRUE(m.powered[i]) << "port " << i + 1;
    // Both connected ports were found and reset, each after its power-on time.
    ASSERT_EQ(m.resets, (std::vector<uint32_t>{2, 4}));
    for (size_t k = 0; k < m.resets.size(); k++)
        EXPECT_GE(m.reset_times[k] - m.powered_at[m.resets[k] - 1], power_on_us) << "port " << m.resets[k];
    // The power-up writes were Port Power alone: no write-1-to-clear change
    // bit, no Port Enabled (which disables), no reset.
    for (uint32_t i = 0; i < ports; i++) EXPECT_EQ(m.portsc_writes[i], 1u << 9) << "write " << i;
    EXPECT_NE(screen_text().find("Found 0 devices, 0 keyboards"), std::string::npos) << screen_text();
}

TEST_F(XhciStart, PortsThatPowerThemselvesAreOnlyReset) {
    m.ppc = false;
    for (bool& p : m.powered) p = true;   // powered since the controller's reset
    m.device[2] = true;
    start();
    ASSERT_EQ(m.resets, (std::vector<uint32_t>{3}));
    ASSERT_FALSE(m.portsc_writes.empty());
    EXPECT_EQ(m.portsc_writes[0], 0x200210u);   // the reset is the first PORTSC write
}

}  // namespace
