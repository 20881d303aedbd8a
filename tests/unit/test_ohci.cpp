// The OHCI driver against a small model of the controller's registers on
// the simulated PC: a ControlListFilled write runs the control endpoint's
// TDs the way the hardware does (retiring each to the done queue, buffer
// rounding on short replies, a stall halting the endpoint), with a scripted
// device behind it. Descriptor bit fields and toggles, the keyboard
// schedule with its toggle carry, and the time-outs of transfers and of
// the ownership change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hw/cpu.h"
#include "platform/hosted/sim.h"
#include "platform/platform.h"
#include "text/screen.h"
#include "usb/ohci.h"
#include "usb/usb_keyboard.h"

namespace {

constexpr uintptr_t regs_base = 0xFEB40000;
constexpr uint32_t block_phys = 0x90000;

struct seen_td {
    uint32_t pid;      // TD direction field: 0 SETUP, 1 OUT, 2 IN
    uint32_t toggle;   // TD toggle field (2 DATA0, 3 DATA1)
};

struct ohci_model {
    ohci_state* st = nullptr;
    uint32_t revision = 0x10;
    uint32_t control = 0;
    uint32_t fm_interval = 0x27782EDF;
    uint32_t interrupt_enable = 0;
    uint32_t command_writes = 0;
    bool routing_released = true;   // an ownership change request is honoured
    bool runs = true;
    int stall_at = -1;
    bool nak_data = false;          // the device NAKs every data and status stage
    std::vector<uint8_t> reply;
    std::vector<seen_td> tds;
    std::vector<uint8_t> setup;
    uint32_t port1 = 0;             // HcRhPortStatus[1]
    int reset_reads = 0;            // reads until a port reset ends

    uint8_t* host(uint32_t phys) { return reinterpret_cast<uint8_t*>(st) + (phys - block_phys); }

    void run_control_list() {
        if (!runs || st == nullptr) return;
        ohci_ed& ed = st->control_ed;
        if (ed.control & ohci_ed_skip) return;
        while ((ed.head & ~0xFu) != ed.tail && (ed.head & ohci_ed_halted) == 0) {
            ohci_td* td = reinterpret_cast<ohci_td*>(host(ed.head & ~0xFu));
            uint32_t pid = (td->control >> 19) & 3;
            if (nak_data && pid != 0) break;   // NAK: the TD stays on the ED
            tds.push_back({pid, (td->control >> 24) & 3});
            uint32_t next = td->next;
            uint32_t cc = 0;
            if (stall_at == int(tds.size()) - 1) {
                cc = 4;
            } else if (td->buffer != 0) {
                uint32_t length = td->end - td->buffer + 1;
                if (pid == 0) {
                    setup.assign(host(td->buffer), host(td->buffer) + 8);
                    td->buffer = 0;
                } else if (pid == 2) {
                    uint32_t n = std::min<uint32_t>(length, uint32_t(reply.size()));
                    if (n) std::memcpy(host(td->buffer), reply.data(), n);
                    if (n < length && (td->control & ohci_td_rounding) == 0) cc = 9;   // data underrun
                    td->buffer = n == length ? 0 : td->buffer + n;
                }
            }
            td->control = (td->control & 0x0FFFFFFF) | (cc << 28);
            td->next = 0;   // onto the done queue
            ed.head = next | (ed.head & ohci_ed_carry) | (cc ? ohci_ed_halted : 0);
            if (cc) break;
        }
    }
};
ohci_model model;

uint32_t mmio_read(void*, uintptr_t offset, int) {
    switch (offset) {
    case 0x00: return model.revision;
    case 0x04: return model.control;
    case 0x08: return 0;
    case 0x34: return model.fm_interval;
    case 0x54:
        if ((model.port1 & 0x10) && --model.reset_reads <= 0)
            model.port1 = (model.port1 & ~0x10u) | 0x2 | 0x100000;   // enabled, reset change
        return model.port1;
    default: return 0;
    }
}

void mmio_write(void*, uintptr_t offset, uint32_t value, int) {
    switch (offset) {
    case 0x04: model.control = value; break;
    case 0x08:
        model.command_writes |= value;
        if (value & 1) model.fm_interval = 0x2EDF;   // reset
        if ((value & 8) && model.routing_released) model.control &= ~0x100u;
        if (value & 2) model.run_control_list();
        break;
    case 0x10: model.interrupt_enable |= value; break;
    case 0x14: model.interrupt_enable &= ~value; break;
    case 0x34: model.fm_interval = value; break;
    case 0x54:
        model.port1 &= ~(value & 0x1F0000);   // change bits: write 1 to clear
        if (value & 0x1) model.port1 &= ~0x2u;  // clear port enable
        if (value & 0x10) model.port1 = (model.port1 & ~0x2u) | 0x10;
        break;
    }
}

class Ohci : public ::testing::Test {
protected:
    usb_hc hc{};
    ohci_state* st = nullptr;
    usb_dev dev{};

    void SetUp() override {
        sim::reset();
        sim::set_tsc_khz(1000000);
        cpu_profile.tsc_rate_khz = 1000000;
        sim::set_pause_ticks(10000);   // one pause: 10 microseconds
        model = ohci_model{};
        sim::register_mmio(regs_base, 0x1000, mmio_read, mmio_write, &model);
        st = new ohci_state{};
        ohci_attach(&hc, st, block_phys, regs_base);
        model.st = st;
        screen_clear_all();
        usb_log_row = 0;
        dev.address = 9;
        dev.speed = usb_speed_full;
        dev.max_packet = 64;
    }
    void TearDown() override {
        model.st = nullptr;
        delete st;
        cpu_profile.tsc_rate_khz = 0;
        sim::reset();
    }
};

// ---------------------------------------------------------------------------

struct ed_case {
    const char* name;
    uint8_t address, endpoint, speed;
    uint16_t max_packet;
    bool in, skip;
    uint32_t expected;
};

class OhciEd : public ::testing::TestWithParam<ed_case> {};

TEST_P(OhciEd, ControlWordFields) {
    const ed_case& c = GetParam();
    usb_dev d{};
    d.address = c.address;
    d.endpoint = c.endpoint;
    d.speed = c.speed;
    d.max_packet = c.max_packet;
    EXPECT_EQ(ohci_ed_control(d, c.in, c.skip), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OhciEd,
    ::testing::Values(
        // FA 0-6, EN 7-10, D 11-12, S 13 (low speed: the preamble behind a
        // full-speed hub), K 14, MPS 16-26.
        ed_case{"default_address_full", 0, 0, usb_speed_full, 64, false, false, 0x00400000},
        ed_case{"low_speed_keyboard", 3, 1, usb_speed_low, 8, false, false, 0x00082083},
        ed_case{"in_and_skipped", 127, 15, usb_speed_full, 1023, true, true, 0x03FF57FF}),
    [](const ::testing::TestParamInfo<ed_case>& i) { return std::string(i.param.name); });

TEST(OhciBuild, ControlTransferDescriptors) {
    for (uint32_t length : {0u, 18u}) {
        ohci_td tds[4];
        std::memset(tds, 0xA5, sizeof tds);
        uint32_t count = ohci_build_control(tds, 0x1000, 0x2000, 0x3000, length);
        ASSERT_EQ(count, length ? 3u : 2u);
        for (uint32_t i = 0; i < count; i++) {
            EXPECT_EQ(tds[i].next, 0x1000 + 16 * (i + 1)) << "chained up to the empty tail";
            EXPECT_EQ(ohci_td_condition(tds[i].control), 15u) << "not accessed";
            EXPECT_EQ((tds[i].control >> 21) & 7, 7u) << "no interrupt";
        }
        EXPECT_EQ(tds[count].control, 0u) << "the tail is clean";
        EXPECT_EQ((tds[0].control >> 19) & 3, 0u);   // SETUP
        EXPECT_EQ((tds[0].control >> 24) & 3, 2u);   // DATA0
        EXPECT_EQ(tds[0].buffer, 0x2000u);
        EXPECT_EQ(tds[0].end, 0x2007u);
        if (length) {
            EXPECT_EQ((tds[1].control >> 19) & 3, 2u);   // IN
            EXPECT_EQ((tds[1].control >> 24) & 3, 3u);   // DATA1
            EXPECT_EQ(tds[1].control & ohci_td_rounding, ohci_td_rounding);
            EXPECT_EQ(tds[1].buffer, 0x3000u);
            EXPECT_EQ(tds[1].end, 0x3000u + length - 1);
        }
        const ohci_td& status = tds[count - 1];
        EXPECT_EQ((status.control >> 19) & 3, length ? 1u : 2u) << "status opposite to the data";
        EXPECT_EQ((status.control >> 24) & 3, 3u);   // DATA1
        EXPECT_EQ(status.buffer, 0u);
    }
}

// ---------------------------------------------------------------------------

TEST_F(Ohci, ShortReplyIsDeliveredWithItsLength) {
    model.reply = {9, 2, 34, 0, 1, 1, 0, 0xA0, 50, 9, 4};
    uint8_t out[64];
    usb_setup s{0x80, 6, 0x0200, 0, 64};
    hc.in_length = usb_length_unknown;
    ASSERT_TRUE(ohci_ops.control_in(&hc, &dev, &s, out, sizeof out));
    EXPECT_EQ(hc.in_length, 11u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 11), model.reply);
    EXPECT_EQ(model.setup, (std::vector<uint8_t>{0x80, 6, 0, 2, 0, 0, 64, 0}));
    ASSERT_EQ(model.tds.size(), 3u);
    EXPECT_EQ(model.tds[0].pid, 0u);
    EXPECT_EQ(model.tds[1].pid, 2u);
    EXPECT_EQ(model.tds[1].toggle, 3u);
    EXPECT_EQ(model.tds[2].pid, 1u);
    EXPECT_EQ(model.tds[2].toggle, 3u);
    EXPECT_EQ(st->control_ed.control & 0x7F, 9u) << "the device's address";
    EXPECT_EQ(st->control_ed.control & ohci_ed_skip, ohci_ed_skip) << "idle again";
    EXPECT_EQ(model.command_writes & 2, 2u) << "control list filled";
}

TEST_F(Ohci, StallFailsAndLeavesTheEndpointEmpty) {
    model.stall_at = 1;
    uint8_t out[8];
    usb_setup s{0x80, 6, 0x0100, 0, 8};
    EXPECT_FALSE(ohci_ops.control_in(&hc, &dev, &s, out, sizeof out));
    EXPECT_EQ(st->control_ed.head & ~0xFu, st->control_ed.tail);
    EXPECT_EQ(st->control_ed.head & ohci_ed_halted, 0u) << "halt cleared for the next transfer";
    // The next transfer runs normally.
    model.stall_at = -1;
    model.tds.clear();
    usb_setup a{0x00, 5, 2, 0, 0};
    EXPECT_TRUE(ohci_ops.control(&hc, &dev, &a));
    ASSERT_EQ(model.tds.size(), 2u);
    EXPECT_EQ(model.tds[1].pid, 2u) << "IN status without data";
}

TEST_F(Ohci, ControllerThatNeverFinishesGivesUpAfterFiveSeconds) {
    model.runs = false;
    usb_setup s{0x00, 9, 1, 0, 0};
    uint64_t t0 = platform::rdtsc();
    EXPECT_FALSE(ohci_ops.control(&hc, &dev, &s));
    uint64_t us = (platform::rdtsc() - t0) / 1000;
    EXPECT_GE(us, 5000000u);
    EXPECT_LT(us, 5200000u);
    EXPECT_EQ(st->control_ed.control & ohci_ed_skip, ohci_ed_skip);
    EXPECT_EQ(st->control_ed.head & ~0xFu, st->control_ed.tail) << "queue emptied";
}

TEST_F(Ohci, KeyboardScheduleKeepsTheToggleCarry) {
    usb_dev k{};
    k.address = 2;
    k.endpoint = 1;
    k.speed = usb_speed_low;
    k.max_packet = 8;
    k.interval = 10;
    hc.keys.keyboards[0] = k;
    k.address = 3;
    k.speed = usb_speed_full;
    k.interval = 40;
    hc.keys.keyboards[1] = k;
    hc.keys.count = 2;
    ohci_schedule_keyboards(&hc);

    uint32_t ed0 = block_phys + offsetof(ohci_state, keyboard_ed);
    uint32_t td0 = block_phys + offsetof(ohci_state, keyboard_td);
    for (uint32_t i = 0; i < 32; i++) EXPECT_EQ(st->hcca.interrupt_table[i], i % 10 == 0 ? ed0 : 0u) << i;
    EXPECT_EQ(st->keyboard_ed[0].next, ed0 + 16);
    EXPECT_EQ(st->keyboard_ed[1].next, 0u);
    EXPECT_EQ(st->keyboard_ed[0].control & ohci_ed_low_speed, ohci_ed_low_speed);
    EXPECT_EQ(st->keyboard_ed[1].control & ohci_ed_low_speed, 0u);
    for (uint32_t i = 0; i < 2; i++) {
        EXPECT_EQ(st->keyboard_ed[i].head, td0 + 16 * i);
        EXPECT_EQ(st->keyboard_ed[i].tail, 0u);
        const ohci_td& td = st->keyboard_td[i];
        EXPECT_EQ((td.control >> 19) & 3, 2u);    // IN
        EXPECT_EQ((td.control >> 24) & 3, 0u);    // toggle from the ED's carry
        EXPECT_EQ(td.buffer, block_phys + offsetof(ohci_state, reports) + 8 * i);
        EXPECT_EQ(td.end, td.buffer + 7);
    }

    // Keyboard 0 delivered a report (carry now DATA1); keyboard 1 stalled
    // (halted, carry DATA0).
    const uint8_t report[8] = {0, 0, 0x2C, 0, 0, 0, 0, 0};
    std::memcpy(st->reports[0], report, 8);
    st->keyboard_td[0].control &= 0x0FFFFFFF;
    st->keyboard_td[0].buffer = 0;
    st->keyboard_ed[0].head = ohci_ed_carry;
    st->keyboard_td[1].control = (st->keyboard_td[1].control & 0x0FFFFFFF) | (4u << 28);
    st->keyboard_ed[1].head = ohci_ed_halted;
    ohci_ops.poll_keyboards(&hc);
    EXPECT_EQ(usb_key_ring_take(hc.keys), 0x2C);
    EXPECT_EQ(usb_key_ring_take(hc.keys), 0);
    EXPECT_EQ(st->keyboard_ed[0].head, td0 | ohci_ed_carry) << "re-armed, carry kept";
    EXPECT_EQ(st->keyboard_ed[1].head, td0 + 16) << "re-armed, halt cleared";
    EXPECT_EQ(ohci_td_condition(st->keyboard_td[0].control), 15u);
    EXPECT_EQ(st->keyboard_td[0].buffer, block_phys + offsetof(ohci_state, reports));
    // Still queued: left alone.
    ohci_ops.poll_keyboards(&hc);
    EXPECT_EQ(usb_key_ring_take(hc.keys), 0);
    EXPECT_EQ(st->keyboard_ed[0].head, td0 | ohci_ed_carry);
}

// A keyboard whose transfers keep failing (condition codes) is re-armed
// until the tick gives it up, once, naming the last code.
TEST_F(Ohci, KeyboardThatKeepsFailingIsGivenUpAtTheTick) {
    struct error_case {
        const char* what;
        uint32_t code;
    };
    const error_case cases[] = {{"CRC", 1}, {"stall", 4}, {"not responding", 5}, {"data overrun", 8}};
    uint32_t td0 = block_phys + offsetof(ohci_state, keyboard_td);
    for (const error_case& c : cases) {
        hc.keys = usb_key_state{};
        hc.keys.keyboards[0] = usb_dev{2, usb_speed_low, 2, 0, 1, 8, 10, 0};
        hc.keys.count = 1;
        ohci_schedule_keyboards(&hc);
        usb_take_notice();
        auto fail = [&] {
            st->keyboard_td[0].control = (st->keyboard_td[0].control & 0x0FFFFFFF) | (c.code << 28);
            st->keyboard_ed[0].head = ohci_ed_halted;
            ohci_ops.poll_keyboards(&hc);
        };
        for (uint32_t n = 0; n < usb_keyboard_max_failures; n++) fail();
        EXPECT_EQ(st->keyboard_ed[0].head, td0) << c.what << ": re-armed until the tick";
        usb_give_up_failing_keyboards(&hc);
        const char* notice = usb_take_notice();
        ASSERT_NE(notice, nullptr) << c.what;
        EXPECT_NE(std::string(notice).find("keeps failing (completion code " + std::to_string(c.code) + "), giving up"),
                  std::string::npos) << notice;
        fail();
        EXPECT_EQ(st->keyboard_ed[0].head, ohci_ed_halted) << c.what << ": no longer armed";
    }
}

// Keyboards come and go on the root ports: one unplugged is dropped from
// the records and the interrupt schedule (the other moves down with its
// toggle carry), its address and count given back; a device plugged in
// that fails costs nothing and stops nothing.
TEST_F(Ohci, UnplugDropsTheKeyboardAndAFailingNewDeviceChangesNothing) {
    hc.driver = hc.kind = usb_kind_ohci;   // the enumeration's transfers come back here
    for (int i = 0; i < 2; i++) {
        usb_dev k{};
        k.ref = k.address = uint8_t(2 + i);   // port 1, port 2
        k.endpoint = 1;
        k.speed = usb_speed_full;
        k.max_packet = 8;
        k.interval = 40;
        hc.keys.keyboards[i] = k;
        hc.addresses[0] |= 1u << (2 + i);
    }
    hc.keys.count = 2;
    hc.devices = 2;
    usb_keyboards_total = 2;
    st->ports = 2;
    st->claims[0] = usb_port_claim{{1u << 2, 0, 0, 0}, 1};
    st->claims[1] = usb_port_claim{{1u << 3, 0, 0, 0}, 1};
    ohci_schedule_keyboards(&hc);
    uint32_t ed0 = block_phys + offsetof(ohci_state, keyboard_ed);
    uint32_t td0 = block_phys + offsetof(ohci_state, keyboard_td);
    st->keyboard_ed[1].head = (td0 + 16) | ohci_ed_carry;   // address 3 is at DATA1
    model.control = 0x80 | 0x10 | 0x4;
    model.port1 = 0x100 | 0x10000;   // unplugged: powered, connect change

    ohci_ops.poll_ports(&hc);
    ASSERT_EQ(hc.keys.count, 1);
    EXPECT_EQ(hc.keys.keyboards[0].address, 3);
    EXPECT_EQ(usb_keyboards_total, 1u);
    EXPECT_EQ(hc.devices, 1);
    EXPECT_EQ(hc.addresses[0], 1u << 3);
    EXPECT_EQ(model.port1 & 0x10000, 0u) << "change acknowledged";
    EXPECT_EQ(st->hcca.interrupt_table[0], ed0);
    for (uint32_t i = 1; i < 32; i++) EXPECT_EQ(st->hcca.interrupt_table[i], 0u) << i;
    EXPECT_EQ(st->keyboard_ed[0].control & 0x7F, 3u);
    EXPECT_EQ(st->keyboard_ed[0].head, td0 | ohci_ed_carry) << "toggle carry kept";
    EXPECT_EQ(st->keyboard_ed[0].next, 0u);
    EXPECT_EQ(model.control & 0x4, 0x4u) << "periodic list back on";

    // A device that stalls everything is plugged into port 1.
    model.port1 = 0x1 | 0x100 | 0x10000;
    model.reset_reads = 1;
    model.stall_at = int(model.tds.size());
    ohci_ops.poll_ports(&hc);
    EXPECT_EQ(hc.keys.count, 1);
    EXPECT_EQ(usb_keyboards_total, 1u);
    EXPECT_EQ(hc.devices, 1);
    EXPECT_EQ(hc.addresses[0], 1u << 3) << "its address given back";
    EXPECT_EQ(model.port1 & 0x10002, 0u) << "port disabled, change acknowledged";
    EXPECT_EQ(model.control & 0x4, 0x4u);
    EXPECT_EQ(st->keyboard_ed[0].head, td0 | ohci_ed_carry);
    usb_keyboards_total = 0;
}

// A device that NAKs every data and status stage, plugged in while testing
// runs: no tick waits out the five seconds a transfer may take, and the
// port is backed off (walked a few times in ten seconds, not fifty), its
// address given back each time.
TEST_F(Ohci, NakingDeviceHoldsNoTickLongAndIsBackedOff) {
    st->ports = 1;
    model.control = 0x80 | 0x10 | 0x4;
    usb_hcs[0] = hc;
    usb_hcs[0].driver = usb_hcs[0].kind = usb_kind_ohci;
    usb_hc_count = 1;
    model.port1 = 0x1 | 0x100 | 0x10000;
    model.nak_data = true;
    uint64_t longest_us = 0;
    for (int i = 0; i < 50; i++) {
        udelay(usb_port_poll_ms * 1000);
        uint64_t t0 = platform::rdtsc();
        usb_poll_ports();
        longest_us = std::max<uint64_t>(longest_us, (platform::rdtsc() - t0) / 1000);
    }
    uint32_t setups = 0;
    for (const seen_td& td : model.tds) setups += td.pid == 0;
    EXPECT_GE(setups, 3u);
    EXPECT_LE(setups, 10u);
    // Debounce (100 ms), the port reset (about 20 ms) and the device's share.
    EXPECT_LE(longest_us, 100000u + 100000u + usb_tick_budget_us);
    EXPECT_EQ(usb_hcs[0].devices, 0);
    EXPECT_EQ(usb_hcs[0].addresses[0], 0u) << "every address given back";
    usb_hc_count = 0;
}

TEST_F(Ohci, RootPortResetWaitsPastAStaleResetChange) {
    // The firmware's reset left Port Reset Status Change set; this reset
    // takes a while. Connected, powered, low speed.
    st->ports = 2;
    model.port1 = 0x1 | 0x100 | 0x200 | 0x100000;
    model.reset_reads = 50;
    uint8_t speed = 0;
    ASSERT_TRUE(ohci_ops.reset_port(&hc, 1, &speed));
    EXPECT_EQ(speed, usb_speed_low);
    EXPECT_LE(model.reset_reads, 0);
    EXPECT_EQ(model.port1 & 0x100000, 0u) << "change acknowledged";
    EXPECT_FALSE(ohci_ops.reset_port(&hc, 3, &speed)) << "no such port";
}

// ---------------------------------------------------------------------------

struct take_over_case {
    const char* name;
    uint32_t revision;
    uint32_t control;   // as the firmware left it
    bool released;
    bool taken;
};

class OhciTakeOver : public ::testing::TestWithParam<take_over_case> {};

TEST_P(OhciTakeOver, OwnershipAndReset) {
    const take_over_case& c = GetParam();
    sim::reset();
    sim::set_tsc_khz(1000000);
    cpu_profile.tsc_rate_khz = 1000000;
    sim::set_pause_ticks(10000);
    model = ohci_model{};
    model.revision = c.revision;
    model.control = c.control;
    model.routing_released = c.released;
    sim::register_mmio(regs_base, 0x1000, mmio_read, mmio_write, &model);
    uint64_t t0 = platform::rdtsc();
    EXPECT_EQ(ohci_take_over(regs_base), c.taken) << c.name;
    EXPECT_LE((platform::rdtsc() - t0) / 1000, 1100000u) << "bounded wait";
    bool routed = (c.control & 0x100) != 0 && (c.revision & 0xFF) == 0x10;
    EXPECT_EQ((model.command_writes & 8) != 0, routed) << "ownership change requested";
    // A request the firmware did not answer is withdrawn: no ownership
    // change interrupt is left on to end its keyboard support later.
    EXPECT_EQ(model.interrupt_enable == 0x40000000u, routed && c.taken);
    if (c.taken) {
        EXPECT_EQ(model.command_writes & 1, 1u) << "reset";
        EXPECT_EQ(model.fm_interval, 0x27782EDFu) << "frame interval restored";
    } else {
        EXPECT_EQ(model.command_writes & 1, 0u) << "left alone";
    }
    cpu_profile.tsc_rate_khz = 0;
    sim::reset();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OhciTakeOver,
    ::testing::Values(take_over_case{"firmware_driver", 0x10, 0x83, true, true},
                      take_over_case{"smm_owner_lets_go", 0x110, 0x100, true, true},
                      take_over_case{"smm_owner_never_lets_go", 0x10, 0x100, false, false},
                      take_over_case{"not_revision_1_0", 0x11, 0x00, true, false}),
    [](const ::testing::TestParamInfo<take_over_case>& i) { return std::string(i.param.name); });

}  // namespace
