// The UHCI driver against a small model of the controller on the simulated
// PC's I/O ports: the model runs the TD chain hanging from the queue head
// the way the hardware does (one TD per status read, short packet detect
// leaves the queue on its TD, a stall halts it), with a scripted device
// behind it. Descriptor bit fields and toggles, the short-reply path, the
// keyboard schedule and its toggles, and the time-outs of transfers and
// of the hand-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hw/cpu.h"
#include "hw/pci.h"
#include "platform/hosted/pci_config.h"
#include "platform/hosted/sim.h"
#include "platform/platform.h"
#include "text/screen.h"
#include "usb/uhci.h"
#include "usb/usb_keyboard.h"

namespace {

constexpr uint16_t io = 0xC040;
constexpr uint32_t block_phys = 0x80000;   // where the model believes the block lies

struct seen_td {
    uint8_t pid;
    uint32_t toggle;
    uint32_t max_len;
};

struct uhci_model {
    uhci_state* st = nullptr;
    uint16_t cmd = 0;
    uint16_t sts = 0x20;           // halted
    bool halts = true;             // HCHalted follows Run/Stop
    bool reset_clears = true;      // Host Controller Reset finishes
    bool runs = true;              // the schedule is executed at all
    int stall_at = -1;             // the n-th TD run stalls
    std::vector<uint8_t> reply;    // what the device sends for IN data
    size_t reply_pos = 0;
    std::vector<uint8_t> setup;
    std::vector<seen_td> tds;
    uint32_t sts_clears = 0;
    // PORTSC of two root ports: connect (0), enable (2) and low speed (8)
    // as the device makes them; changes (1, 3) cleared by writing 1.
    uint16_t port[2] = {0x80, 0x80};
    bool keyboard = false;         // the device answers as a boot keyboard
    bool nak_data = false;         // the device NAKs every data and status stage

    uint8_t* host(uint32_t phys) { return reinterpret_cast<uint8_t*>(st) + (phys - block_phys); }

    // Device and configuration descriptors of a boot keyboard (interrupt
    // IN endpoint 1, 8 bytes every 10 ms); nothing for other requests.
    void answer_as_keyboard() {
        reply.clear();
        reply_pos = 0;
        if (setup[0] != 0x80 || setup[1] != 6) return;
        if (setup[3] == 1) reply = {18, 1, 0, 2, 0, 0, 0, 8, 0x27, 0x06, 1, 0, 0, 1, 0, 0, 0, 1};
        if (setup[3] == 2)
            reply = {9, 2, 34, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 3, 1, 1, 0,
                     9, 0x21, 0x11, 1, 0, 1, 0x22, 63, 0, 7, 5, 0x81, 3, 8, 0, 10};
    }

    // One TD of the queue, as the controller takes it in a frame.
    void step() {
        uint32_t element = st->qh.element;
        if (!runs || (cmd & 1) == 0 || (element & uhci_link_terminate)) return;
        uhci_td* td = reinterpret_cast<uhci_td*>(host(element & ~0xFu));
        if ((td->status & uhci_td_active) == 0) return;
        uint8_t pid = td->token & 0xFF;
        if (nak_data && pid != uhci_pid_setup) return;   // NAK: the TD stays active
        uint32_t max_len = uhci_token_length(td->token);
        tds.push_back({pid, (td->token >> 19) & 1, max_len});
        uint32_t status = td->status & ~(uhci_td_active | 0x7FFu);
        if (stall_at == int(tds.size()) - 1) {
            td->status = status | uhci_td_stalled | 0x7FF;
            sts |= 2;
            return;
        }
        uint32_t n = 0;
        if (pid == uhci_pid_setup) {
            setup.assign(host(td->buffer), host(td->buffer) + 8);
            n = 8;
            if (keyboard) answer_as_keyboard();
        } else if (pid == uhci_pid_in && max_len) {
            n = std::min<uint32_t>(max_len, uint32_t(reply.size() - reply_pos));
            if (n) std::memcpy(host(td->buffer), reply.data() + reply_pos, n);
            reply_pos += n;
        }
        td->status = status | ((n - 1) & 0x7FF);
        if (td->status & uhci_td_ioc) sts |= 1;
        if (pid == uhci_pid_in && n < max_len && (status & uhci_td_spd)) {
            sts |= 1;
            return;   // short packet: the queue head keeps pointing at this TD
        }
        st->qh.element = (td->link & uhci_link_terminate) ? uhci_link_terminate : (td->link & ~0xFu);
    }
};
uhci_model model;

uint32_t port_read(void*, uint16_t port, int) {
    switch (port - io) {
    case 0: return model.cmd;
    case 2:
        if (model.st) model.step();
        return model.sts;
    case 0x10:
    case 0x12: return model.port[(port - io - 0x10) / 2];
    default: return 0xFFFF;
    }
}

void port_write(void*, uint16_t port, uint32_t value, int) {
    switch (port - io) {
    case 0:
        model.cmd = uint16_t(value);
        if (model.halts) model.sts = uint16_t((model.sts & ~0x20) | ((value & 1) ? 0 : 0x20));
        if (model.reset_clears) model.cmd &= uint16_t(~2u);
        break;
    case 2:
        model.sts &= uint16_t(~value);
        model.sts_clears++;
        break;
    case 0x10:
    case 0x12: {
        uint16_t& sc = model.port[(port - io - 0x10) / 2];
        uint16_t enable = (value & 4) && (sc & 1) && !(value & 0x200) ? 4 : 0;
        sc = uint16_t((sc & ~(value & 0xA) & 0x10B) | enable | (value & 0x200) | 0x80);
        break;
    }
    }
}

std::string screen_text() {
    std::string text;
    for (int r = 0; r < screen_rows; r++)
        for (int c = 0; c < screen_cols; c++) text += char(shadow_screen[r][c].ch);
    return text;
}

class Uhci : public ::testing::Test {
protected:
    usb_hc hc{};
    uhci_state* st = nullptr;
    alignas(4096) uint32_t frame_list[uhci_frames] = {};
    usb_dev dev{};

    void SetUp() override {
        sim::reset();
        sim::set_tsc_khz(1000000);
        cpu_profile.tsc_rate_khz = 1000000;
        sim::set_pause_ticks(10000);   // one pause: 10 microseconds
        model = uhci_model{};
        sim::register_ports(io, 0x20, port_read, port_write, &model);
        st = new uhci_state{};
        uhci_attach(&hc, st, block_phys, frame_list, 0x7F000, io);
        model.st = st;
        model.cmd = 0x81;
        model.sts = 0;
        screen_clear_all();
        usb_log_row = 0;
        dev.address = 5;
        dev.speed = usb_speed_full;
        dev.max_packet = 8;
    }
    void TearDown() override {
        model.st = nullptr;
        delete st;
        cpu_profile.tsc_rate_khz = 0;
        sim::reset();
    }
    bool control_in(uint16_t length, uint8_t* out) {
        usb_setup s{0x80, 6, 0x0100, 0, length};
        hc.in_length = usb_length_unknown;
        return uhci_ops.control_in(&hc, &dev, &s, out, length);
    }
};

// ---------------------------------------------------------------------------

struct build_case {
    const char* name;
    uint8_t speed;
    uint16_t max_packet;
    uint32_t length;
    std::vector<uint32_t> data_lengths;   // of the IN data TDs
};

class UhciBuild : public ::testing::TestWithParam<build_case> {};

TEST_P(UhciBuild, SetupDataStatusWithAlternatingToggles) {
    const build_case& c = GetParam();
    uhci_td tds[uhci_control_tds];
    usb_dev d{};
    d.address = 0x55;
    d.endpoint = 0;
    d.speed = c.speed;
    d.max_packet = c.max_packet;
    uint32_t count = uhci_build_control(tds, uhci_control_tds, 0x1000, d, 0x2000, 0x3000, c.length);
    ASSERT_EQ(count, c.data_lengths.size() + 2) << c.name;
    for (uint32_t i = 0; i < count; i++) {
        const uhci_td& td = tds[i];
        bool last = i + 1 == count;
        EXPECT_EQ(td.link, last ? uhci_link_terminate : (0x1000 + 32 * (i + 1)) | uhci_link_depth) << i;
        EXPECT_EQ(td.status & uhci_td_active, uhci_td_active);
        EXPECT_EQ(td.status & (3u << 27), 3u << 27) << "three errors allowed";
        EXPECT_EQ((td.status & uhci_td_low_speed) != 0, c.speed == usb_speed_low) << i;
        EXPECT_EQ((td.status & uhci_td_ioc) != 0, last);
        EXPECT_EQ((td.token >> 8) & 0x7F, 0x55u);
        EXPECT_EQ((td.token >> 15) & 0xF, 0u);
    }
    EXPECT_EQ(tds[0].token & 0xFF, uhci_pid_setup);
    EXPECT_EQ((tds[0].token >> 19) & 1, 0u);   // DATA0
    EXPECT_EQ(uhci_token_length(tds[0].token), 8u);
    EXPECT_EQ(tds[0].buffer, 0x2000u);
    for (size_t p = 0; p < c.data_lengths.size(); p++) {
        const uhci_td& td = tds[1 + p];
        EXPECT_EQ(td.token & 0xFF, uhci_pid_in);
        EXPECT_EQ((td.token >> 19) & 1, p % 2 == 0 ? 1u : 0u) << "DATA1 first, then alternating";
        EXPECT_EQ(uhci_token_length(td.token), c.data_lengths[p]);
        EXPECT_EQ(td.buffer, 0x3000u + p * c.max_packet);
        EXPECT_EQ(td.status & uhci_td_spd, uhci_td_spd);
    }
    const uhci_td& status = tds[count - 1];
    EXPECT_EQ(status.token & 0xFF, c.length ? uhci_pid_out : uhci_pid_in);
    EXPECT_EQ((status.token >> 19) & 1, 1u);
    EXPECT_EQ(status.token >> 21, 0x7FFu) << "zero-length packet";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UhciBuild,
    ::testing::Values(build_case{"no_data", usb_speed_full, 64, 0, {}},
                      build_case{"descriptor_low_speed", usb_speed_low, 8, 18, {8, 8, 2}},
                      build_case{"one_full_packet", usb_speed_full, 64, 64, {64}},
                      build_case{"largest_at_low_speed", usb_speed_low, 8, 512, std::vector<uint32_t>(64, 8)}),
    [](const ::testing::TestParamInfo<build_case>& i) { return std::string(i.param.name); });

TEST(UhciBuildLimits, RefusesWhatDoesNotFit) {
    uhci_td tds[uhci_control_tds];
    usb_dev d{};
    d.max_packet = 8;
    EXPECT_EQ(uhci_build_control(tds, uhci_control_tds, 0, d, 0, 0, 513), 0u);
    d.max_packet = 0;
    EXPECT_EQ(uhci_build_control(tds, uhci_control_tds, 0, d, 0, 0, 8), 0u);
    EXPECT_EQ(uhci_actual_length(0x7FF), 0u);
    EXPECT_EQ(uhci_actual_length(7), 8u);
}

// ---------------------------------------------------------------------------

TEST_F(Uhci, ShortReplySkipsTheRestOfTheDataStage) {
    model.reply = {18, 1, 0, 2, 0, 0, 0, 8, 0x27, 0x06, 1, 0};   // 12 of the 18 asked for
    uint8_t out[18];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_TRUE(control_in(18, out));
    EXPECT_EQ(hc.in_length, 12u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 12), model.reply);
    EXPECT_EQ(model.setup, (std::vector<uint8_t>{0x80, 6, 0, 1, 0, 0, 18, 0}));
    // SETUP DATA0; IN DATA1 (8), IN DATA0 (4 of 8: short); the third data
    // TD is skipped; status OUT DATA1.
    ASSERT_EQ(model.tds.size(), 4u);
    EXPECT_EQ(model.tds[0].pid, uhci_pid_setup);
    EXPECT_EQ(model.tds[1].toggle, 1u);
    EXPECT_EQ(model.tds[2].toggle, 0u);
    EXPECT_EQ(model.tds[3].pid, uhci_pid_out);
    EXPECT_EQ(model.tds[3].toggle, 1u);
    EXPECT_EQ(model.sts & 3, 0) << "status bits cleared";
    EXPECT_EQ(screen_text().find("transfer failed"), std::string::npos);
}

TEST_F(Uhci, StallFailsTheTransferWithItsDescriptor) {
    model.stall_at = 1;   // the first data packet
    uint8_t out[8];
    EXPECT_FALSE(control_in(8, out));
    char expected[80];
    std::snprintf(expected, sizeof expected, " transfer failed TD %08x status %08x token %08x",
                  block_phys + unsigned(offsetof(uhci_state, control)) + 32, st->control[1].status,
                  st->control[1].token);
    EXPECT_NE(screen_text().find(expected), std::string::npos) << screen_text();
    EXPECT_EQ(st->qh.element, uhci_link_terminate) << "queue emptied";
    EXPECT_EQ(model.sts & 3, 0);
}

TEST_F(Uhci, ControllerThatNeverFinishesGivesUpAfterFiveSeconds) {
    model.runs = false;
    usb_setup s{0x00, 9, 1, 0, 0};
    uint64_t t0 = platform::rdtsc();
    EXPECT_FALSE(uhci_ops.control(&hc, &dev, &s));
    uint64_t us = (platform::rdtsc() - t0) / 1000;
    EXPECT_GE(us, 5000000u);
    EXPECT_LT(us, 5200000u);
    EXPECT_EQ(st->qh.element, uhci_link_terminate);
    EXPECT_GE(model.sts_clears, 2u);
}

TEST_F(Uhci, KeyboardScheduleAndToggles) {
    usb_dev k{};
    k.address = 3;
    k.endpoint = 1;
    k.speed = usb_speed_low;
    k.max_packet = 8;
    k.interval = 10;
    hc.keys.keyboards[0] = k;
    k.address = 4;
    k.speed = usb_speed_full;
    k.interval = 8;
    hc.keys.keyboards[1] = k;
    hc.keys.count = 2;
    uhci_schedule_keyboards(&hc);

    uint32_t qh = block_phys + offsetof(uhci_state, qh);
    uint32_t td0 = block_phys + offsetof(uhci_state, keyboard);
    for (uint32_t i = 0; i < uhci_frames; i++)
        ASSERT_EQ(frame_list[i], i % 8 == 0 ? td0 : (qh | uhci_link_qh)) << i;
    EXPECT_EQ(st->keyboard[0].link, td0 + 32);
    EXPECT_EQ(st->keyboard[1].link, qh | uhci_link_qh);
    for (int i = 0; i < 2; i++) {
        const uhci_td& td = st->keyboard[i];
        EXPECT_EQ(td.token & 0xFF, uhci_pid_in);
        EXPECT_EQ(uhci_token_length(td.token), 8u);
        EXPECT_EQ((td.token >> 8) & 0x7F, 3u + i);
        EXPECT_EQ((td.token >> 15) & 0xF, 1u);
        EXPECT_EQ((td.token >> 19) & 1, 0u);
        EXPECT_EQ(td.status & uhci_td_active, uhci_td_active);
        EXPECT_EQ((td.status & uhci_td_low_speed) != 0, i == 0);
        EXPECT_EQ(td.buffer, block_phys + offsetof(uhci_state, reports) + 8 * i);
    }

    // Keyboard 0 answers with a key: decoded once, toggle flipped, re-armed.
    // Keyboard 1 stalls: nothing decoded, toggle kept, re-armed.
    uint8_t report[8] = {0, 0, 0x04, 0, 0, 0, 0, 0};
    std::memcpy(st->reports[0], report, 8);
    st->keyboard[0].status = (st->keyboard[0].status & ~(uhci_td_active | 0x7FFu)) | 7;
    st->keyboard[1].status = (st->keyboard[1].status & ~uhci_td_active) | uhci_td_stalled;
    uhci_ops.poll_keyboards(&hc);
    EXPECT_EQ(usb_key_ring_take(hc.keys), 0x04);
    EXPECT_EQ(usb_key_ring_take(hc.keys), 0);
    EXPECT_EQ((st->keyboard[0].token >> 19) & 1, 1u);
    EXPECT_EQ((st->keyboard[1].token >> 19) & 1, 0u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(st->keyboard[i].status & (uhci_td_active | uhci_td_stalled), uhci_td_active) << i;
        EXPECT_EQ(st->keyboard[i].link, i == 0 ? td0 + 32 : (qh | uhci_link_qh)) << "chain kept";
    }
    // A TD still active (NAK) is left alone.
    uint32_t token = st->keyboard[0].token;
    uhci_ops.poll_keyboards(&hc);
    EXPECT_EQ(st->keyboard[0].token, token);
}

// A keyboard whose transfers keep failing (any of the TD's error bits) is
// re-armed until the tick looks, which gives it up after repeated failures
// in a row and says so; a good report in between starts the count again.
TEST_F(Uhci, KeyboardThatKeepsFailingIsGivenUpAtTheTick) {
    struct error_case {
        const char* what;
        uint32_t bits;
    };
    const error_case cases[] = {{"stall", uhci_td_stalled}, {"CRC/time-out", uhci_td_crc_timeout},
                                {"babble", uhci_td_babble}, {"bit stuffing", uhci_td_bitstuff}};
    for (const error_case& c : cases) {
        hc.keys = usb_key_state{};
        hc.keys.keyboards[0] = usb_dev{3, usb_speed_full, 3, 0, 1, 8, 8, 0};
        hc.keys.count = 1;
        uhci_schedule_keyboards(&hc);
        usb_take_notice();
        auto fail = [&] {
            st->keyboard[0].status = (st->keyboard[0].status & ~uhci_td_active) | c.bits;
            uhci_ops.poll_keyboards(&hc);
        };
        for (uint32_t n = 1; n < usb_keyboard_max_failures; n++) fail();
        st->keyboard[0].status = (st->keyboard[0].status & ~(uhci_td_active | 0x7FFu)) | 7;   // one good report
        uhci_ops.poll_keyboards(&hc);
        for (uint32_t n = 1; n < usb_keyboard_max_failures; n++) fail();
        usb_give_up_failing_keyboards(&hc);
        EXPECT_EQ(usb_take_notice(), nullptr) << c.what;
        fail();
        EXPECT_EQ(st->keyboard[0].status & uhci_td_active, uhci_td_active) << c.what << ": re-armed until the tick";
        usb_give_up_failing_keyboards(&hc);
        const char* notice = usb_take_notice();
        ASSERT_NE(notice, nullptr) << c.what;
        EXPECT_EQ(std::string(notice), "USB keyboard 1 on UHCI keeps failing (completion code " +
                                           std::to_string(c.bits >> 17) + "), giving up");
        fail();
        EXPECT_EQ(st->keyboard[0].status & uhci_td_active, 0u) << c.what << ": no longer armed";
        usb_give_up_failing_keyboards(&hc);
        EXPECT_EQ(usb_take_notice(), nullptr) << c.what << ": said once";
    }
}

// A device that NAKs every data and status stage, plugged in while testing
// runs: no tick is held for the five seconds a transfer may wait, the port
// is backed off (walked a few times in ten seconds, not fifty) and its
// walk taken up again, and once the device answers (a keyboard) it is set
// up within the longest back-off.
TEST_F(Uhci, NakingDeviceHoldsNoTickLongAndIsBackedOff) {
    st->ports = 2;
    usb_hcs[0] = hc;
    usb_hc_count = 1;
    usb_hc& c = usb_hcs[0];
    model.port[0] = 0x80 | 0x1 | 0x2;
    model.nak_data = true;
    auto setups = [&] {
        uint32_t n = 0;
        for (const seen_td& td : model.tds) n += td.pid == uhci_pid_setup;
        return n;
    };
    uint64_t longest_us = 0;
    auto tick = [&] {
        udelay(usb_port_poll_ms * 1000);
        uint64_t t0 = platform::rdtsc();
        usb_poll_ports();
        longest_us = std::max<uint64_t>(longest_us, (platform::rdtsc() - t0) / 1000);
    };
    for (int i = 0; i < 50; i++) tick();
    EXPECT_GE(setups(), 3u);
    EXPECT_LE(setups(), 10u);
    // Debounce (100 ms), the port reset (about 60 ms) and the device's share.
    EXPECT_LE(longest_us, 100000u + 100000u + usb_tick_budget_us);
    EXPECT_EQ(c.keys.count, 0);
    EXPECT_EQ(c.devices, 0);
    EXPECT_EQ(c.addresses[0], 0u) << "every address given back";

    model.nak_data = false;
    model.keyboard = true;
    for (int i = 0; i < 40 && c.keys.count == 0; i++) tick();
    EXPECT_EQ(c.keys.count, 1);
    EXPECT_EQ(c.devices, 1);
    usb_hc_count = 0;
    usb_keyboards_total = 0;
}

// Keyboards come and go on the root ports: one unplugged is dropped from
// the records and the schedule (the others move down with their toggles,
// the controller halted meanwhile), its address and count given back; a
// device plugged in that fails costs nothing and stops nothing; a keyboard
// plugged in is found and scheduled.
TEST_F(Uhci, KeyboardsUnpluggedAndPluggedInOnTheRootPorts) {
    const uint8_t address[3] = {2, 3, 4};   // port 2, port 1, port 2
    for (int i = 0; i < 3; i++) {
        usb_dev k{};
        k.ref = k.address = address[i];
        k.endpoint = 1;
        k.speed = usb_speed_full;
        k.max_packet = 8;
        k.interval = 8;
        hc.keys.keyboards[i] = k;
        hc.addresses[0] |= 1u << address[i];
    }
    hc.keys.count = 3;
    hc.devices = 3;
    usb_keyboards_total = 3;
    st->ports = 2;
    st->claims[0] = usb_port_claim{{1u << 3, 0, 0, 0}, 1};
    st->claims[1] = usb_port_claim{{(1u << 2) | (1u << 4), 0, 0, 0}, 2};
    uhci_schedule_keyboards(&hc);
    st->keyboard[2].toggle = 1;   // address 4 is at DATA1
    hc.keys.held[2] = 0x04;
    model.port[0] = 0x80 | 0x2;       // unplugged: connect change, nothing connected
    model.port[1] = 0x80 | 0x1 | 0x4;

    uhci_ops.poll_ports(&hc);
    ASSERT_EQ(hc.keys.count, 2);
    EXPECT_EQ(hc.keys.keyboards[0].address, 2);
    EXPECT_EQ(hc.keys.keyboards[1].address, 4);
    EXPECT_EQ(hc.keys.held[1], 0x04) << "the held key moved with its keyboard";
    EXPECT_EQ(usb_keyboards_total, 2u);
    EXPECT_EQ(hc.devices, 2);
    EXPECT_EQ(hc.addresses[0], (1u << 2) | (1u << 4));
    EXPECT_EQ(model.port[0] & 0x2, 0) << "change acknowledged";
    uint32_t qh = block_phys + offsetof(uhci_state, qh);
    uint32_t td0 = block_phys + offsetof(uhci_state, keyboard);
    EXPECT_EQ(frame_list[0], td0);
    EXPECT_EQ(st->keyboard[0].link, td0 + 32);
    EXPECT_EQ(st->keyboard[1].link, qh | uhci_link_qh);
    EXPECT_EQ((st->keyboard[1].token >> 8) & 0x7F, 4u);
    EXPECT_EQ((st->keyboard[1].token >> 19) & 1, 1u) << "toggle kept";
    EXPECT_EQ(st->keyboard[1].status & uhci_td_active, uhci_td_active);
    EXPECT_EQ(model.cmd & 1, 1) << "running again";

    // A device that stalls everything is plugged into port 1.
    model.port[0] = 0x80 | 0x1 | 0x2;
    model.stall_at = int(model.tds.size());
    uhci_ops.poll_ports(&hc);
    EXPECT_EQ(hc.keys.count, 2);
    EXPECT_EQ(usb_keyboards_total, 2u);
    EXPECT_EQ(hc.devices, 2);
    EXPECT_EQ(hc.addresses[0], (1u << 2) | (1u << 4)) << "its address given back";
    EXPECT_EQ(model.port[0] & 0x6, 0) << "port disabled, change acknowledged";
    EXPECT_EQ(model.cmd & 1, 1);
    EXPECT_EQ(st->keyboard[1].link, qh | uhci_link_qh);

    // A keyboard is plugged into port 1: found, given the lowest free
    // address, and scheduled after the others from DATA0; unplugged again,
    // it is gone.
    model.port[0] = 0x80 | 0x1 | 0x2;
    model.stall_at = -1;
    model.keyboard = true;
    uhci_ops.poll_ports(&hc);
    ASSERT_EQ(hc.keys.count, 3);
    EXPECT_EQ(hc.keys.keyboards[2].address, 1);
    EXPECT_EQ(usb_keyboards_total, 3u);
    EXPECT_EQ(st->keyboard[1].link, td0 + 64);
    EXPECT_EQ(st->keyboard[2].link, qh | uhci_link_qh);
    EXPECT_EQ((st->keyboard[2].token >> 8) & 0x7F, 1u);
    EXPECT_EQ((st->keyboard[2].token >> 19) & 1, 0u);
    EXPECT_EQ((st->keyboard[1].token >> 19) & 1, 1u) << "the others keep their toggles";
    EXPECT_EQ(st->keyboard[2].status & uhci_td_active, uhci_td_active);
    const char* notice = usb_take_notice();
    ASSERT_NE(notice, nullptr);
    EXPECT_STREQ(notice, "USB keyboard found on UHCI port 1");
    model.port[0] = 0x80 | 0x2;
    uhci_ops.poll_ports(&hc);
    EXPECT_EQ(hc.keys.count, 2);
    EXPECT_EQ(hc.addresses[0], (1u << 2) | (1u << 4));
    EXPECT_EQ(st->keyboard[1].link, qh | uhci_link_qh);
    usb_keyboards_total = 0;
}

// ---------------------------------------------------------------------------

struct take_over_case {
    const char* name;
    bool halts;
    bool reset_clears;
    bool taken;
};

class UhciTakeOver : public ::testing::TestWithParam<take_over_case> {};

TEST_P(UhciTakeOver, StopsAndResetsOrGivesUp) {
    const take_over_case& c = GetParam();
    sim::reset();
    sim::set_tsc_khz(1000000);
    cpu_profile.tsc_rate_khz = 1000000;
    sim::set_pause_ticks(10000);
    sim::pci_clear();
    sim::pci_install(1);
    pci_reset();
    pci_mechanism = 1;
    uint8_t* cfg = sim::pci_function(0, 1, 2, 0x8086, 0x7020);
    cfg[0xC0] = 0x00;
    cfg[0xC1] = 0x20;
    model = uhci_model{};
    model.cmd = 0x81;   // the firmware left it running
    model.sts = 0;
    model.halts = c.halts;
    model.reset_clears = c.reset_clears;
    bool absent = std::string(c.name) == "nothing_decodes";
    if (!absent) sim::register_ports(io, 0x20, port_read, port_write, &model);
    uint64_t t0 = platform::rdtsc();
    EXPECT_EQ(uhci_take_over(0, 1, 2, io), c.taken) << c.name;
    EXPECT_LE((platform::rdtsc() - t0) / 1000, absent ? 0u : 2100000u) << "bounded waits";
    EXPECT_EQ(cfg[0xC0] | (cfg[0xC1] << 8), 0x8F00) << "legacy support handed over";
    if (!absent) {
        EXPECT_EQ(model.cmd & 1, 0) << "stopped";
    }
    sim::pci_clear();
    pci_reset();
    cpu_profile.tsc_rate_khz = 0;
    sim::reset();
}

INSTANTIATE_TEST_SUITE_P(Cases, UhciTakeOver,
                         ::testing::Values(take_over_case{"quiet", true, true, true},
                                           take_over_case{"never_halts", false, true, false},
                                           take_over_case{"reset_never_ends", true, false, false},
                                           take_over_case{"nothing_decodes", true, true, false}),
                         [](const ::testing::TestParamInfo<take_over_case>& i) { return std::string(i.param.name); });

}  // namespace
