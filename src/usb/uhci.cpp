// UHCI driver. Register, descriptor and schedule layouts are those of the
// Universal Host Controller Interface design guide, revision 1.1. The
// schedule is small: every frame-list entry reaches one queue head, on
// which control transfers hang; the keyboards' interrupt TDs sit in front
// of it in every k-th frame. Everything is polled.
#include "usb/uhci.h"

#include "hw/pci.h"
#include "platform/platform.h"
#include "startup/machine.h"
#include "startup/memmap.h"
#include "support/string.h"
#include "usb/usb_internal.h"

namespace {

inline void compiler_barrier() { asm volatile("" : : : "memory"); }
inline uint32_t rd(const uint32_t& x) { return *static_cast<const volatile uint32_t*>(&x); }
inline void wr(uint32_t& x, uint32_t v) { *static_cast<volatile uint32_t*>(&x) = v; }

// The I/O register block.
struct uhci_regs {
    uint16_t base;
    static constexpr uint16_t cmd_run = 1u << 0;
    static constexpr uint16_t cmd_reset = 1u << 1;
    static constexpr uint16_t cmd_max_packet_64 = 1u << 7;
    static constexpr uint16_t sts_interrupt = 1u << 0;
    static constexpr uint16_t sts_error = 1u << 1;
    static constexpr uint16_t sts_halted = 1u << 5;
    uint16_t usbcmd() const { return platform::inw(base); }
    void set_usbcmd(uint16_t v) const { platform::outw(base, v); }
    uint16_t usbsts() const { return platform::inw(static_cast<uint16_t>(base + 2)); }
    void clear_usbsts(uint16_t bits) const { platform::outw(static_cast<uint16_t>(base + 2), bits); }
    void set_usbintr(uint16_t v) const { platform::outw(static_cast<uint16_t>(base + 4), v); }
    void set_frnum(uint16_t v) const { platform::outw(static_cast<uint16_t>(base + 6), v); }
    void set_frbaseadd(uint32_t v) const { platform::outl(static_cast<uint16_t>(base + 8), v); }
    void set_sofmod(uint8_t v) const { platform::outb(static_cast<uint16_t>(base + 12), v); }
    uint16_t portsc_port(uint32_t port) const { return static_cast<uint16_t>(base + 0x10 + 2 * (port - 1)); }
    uint16_t portsc(uint32_t port) const { return platform::inw(portsc_port(port)); }
    void set_portsc(uint32_t port, uint16_t v) const { platform::outw(portsc_port(port), v); }
};

// PORTSC bits.
constexpr uint16_t port_connected = 1u << 0;
constexpr uint16_t port_connect_change = 1u << 1;   // write 1 to clear
constexpr uint16_t port_enabled = 1u << 2;
constexpr uint16_t port_enable_change = 1u << 3;    // write 1 to clear
constexpr uint16_t port_always_one = 1u << 7;       // reserved, reads 1 on a real port
constexpr uint16_t port_low_speed = 1u << 8;
constexpr uint16_t port_reset = 1u << 9;
constexpr uint32_t max_ports = uhci_max_ports;

constexpr uint32_t legacy_support = 0xC0;   // PCI configuration register
constexpr uint16_t legacy_hand_off = 0x8F00;  // SMI and trap status cleared, PIRQ enabled, no SMIs

constexpr uint32_t transfer_polls = 500000;   // 10 microseconds apart
constexpr uint32_t second_us = 1000000;

uhci_state* state_of(usb_hc* hc) { return static_cast<uhci_state*>(hc->priv); }

uint32_t phys_of(const uhci_state* st, const void* p) {
    return st->phys + static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(p) -
                                            reinterpret_cast<const uint8_t*>(st));
}

bool wait_port(const uhci_regs& r, uint32_t port, uint16_t bits, bool set, uint32_t budget_us) {
    usb_wait w = usb_wait_start(budget_us);
    while (((r.portsc(port) & bits) != 0) != set)
        if (!usb_wait_more(w)) return false;
    return true;
}

bool wait_halted(const uhci_regs& r) {
    usb_wait w = usb_wait_start(second_us);
    while ((r.usbsts() & uhci_regs::sts_halted) == 0)
        if (!usb_wait_more(w)) return false;
    return true;
}

// Stops the controller and resets it; true when both took.
bool stop_and_reset(const uhci_regs& r) {
    r.set_usbintr(0);
    r.set_usbcmd(static_cast<uint16_t>(r.usbcmd() & ~uhci_regs::cmd_run));
    if (!wait_halted(r)) return false;
    r.set_usbcmd(static_cast<uint16_t>(r.usbcmd() | uhci_regs::cmd_reset));
    udelay(1000);
    usb_wait w = usb_wait_start(second_us);
    while (r.usbcmd() & uhci_regs::cmd_reset)
        if (!usb_wait_more(w)) return false;
    return true;
}

// Hands the chain in control[0..count) to the queue head and waits for it.
// True when every TD up to the status stage completed without error; the
// bytes the data stage moved are left in *moved.
bool run_control(uhci_state* st, uint32_t count, uint32_t* moved) {
    uhci_regs r{st->io};
    const uint32_t status_index = count - 1;
    r.clear_usbsts(uhci_regs::sts_interrupt | uhci_regs::sts_error);
    compiler_barrier();
    wr(st->qh.element, phys_of(st, &st->control[0]));
    bool jumped = false;
    for (uint32_t poll = 0; poll < transfer_polls; poll++) {
        bool halted = (r.usbsts() & uhci_regs::sts_halted) != 0;
        // The first TD still active means the queue is running; one that
        // finished with an error ended it.
        uint32_t i = 0;
        bool running = false;
        while (i < count) {
            uint32_t s = rd(st->control[i].status);
            if (s & uhci_td_active) {
                running = !halted;
                break;
            }
            if (s & uhci_td_errors) break;
            if (i > 0 && i < status_index && uhci_actual_length(s) < uhci_token_length(st->control[i].token)) {
                // A short IN packet stops the queue on its TD (short packet
                // detect): the rest of the data stage is skipped and the
                // status stage runs.
                if (!jumped) {
                    jumped = true;
                    wr(st->qh.element, phys_of(st, &st->control[status_index]));
                }
                i = status_index;
                continue;
            }
            i++;
        }
        if (running) {
            if (usb_tick_over()) break;   // the tick's budget is spent: taken away below
            udelay(10);
            continue;
        }
        bool ok = i == count;
        if (!ok) {
            const uhci_td& td = st->control[i];
            usb_log(" transfer failed TD %08x status %08x token %08x", phys_of(st, &td), rd(td.status), rd(td.token));
            wr(st->qh.element, uhci_link_terminate);
        }
        r.clear_usbsts(uhci_regs::sts_interrupt | uhci_regs::sts_error);
        uint32_t n = 0;
        for (uint32_t j = 1; j < status_index; j++) {
            uint32_t s = rd(st->control[j].status);
            if (s & uhci_td_active) break;
            uint32_t got = uhci_actual_length(s);
            n += got;
            if (got < uhci_token_length(st->control[j].token)) break;
        }
        *moved = n;
        return ok;
    }
    // The controller never finished: take the chain away from it.
    wr(st->qh.element, uhci_link_terminate);
    udelay(2000);
    r.clear_usbsts(uhci_regs::sts_interrupt | uhci_regs::sts_error);
    *moved = 0;
    return false;
}

bool control_transfer(usb_hc* hc, const usb_dev* dev, const usb_setup* setup, void* buffer, uint32_t length) {
    uhci_state* st = state_of(hc);
    uint32_t want = buffer ? setup->length : 0;
    if (want > length) want = length;
    if (want > uhci_data_size) return false;
    if (dev->max_packet == 0) return false;
    mem_copy(st->setup, setup, 8);
    usb_setup* s = reinterpret_cast<usb_setup*>(st->setup);
    s->length = static_cast<uint16_t>(want);
    if (want) mem_set(st->data, 0, want);
    uint32_t count = uhci_build_control(st->control, uhci_control_tds, phys_of(st, st->control), *dev,
                                        phys_of(st, st->setup), phys_of(st, st->data), want);
    if (count == 0) return false;
    uint32_t moved = 0;
    if (!run_control(st, count, &moved)) return false;
    if (want) {
        if (moved > want) moved = want;
        mem_copy(buffer, st->data, moved);
        hc->in_length = moved;
    }
    return true;
}

constexpr auto op_control = &usb_control_entries<control_transfer>::control;
constexpr auto op_control_in = &usb_control_entries<control_transfer>::control_in;

bool op_reset_port(usb_hc* hc, uint32_t port, uint8_t* speed) {
    uhci_state* st = state_of(hc);
    uhci_regs r{st->io};
    *speed = usb_speed_none;
    if (port == 0 || port > st->ports) return false;
    r.set_portsc(port, port_reset);   // reset on, enable off
    udelay(50000);
    r.set_portsc(port, 0);
    if (!wait_port(r, port, port_reset, false, 5000)) return false;
    udelay(10000);
    r.set_portsc(port, port_enabled | port_connect_change | port_enable_change);
    if (!wait_port(r, port, port_enabled, true, second_us)) return false;
    uint16_t sc = r.portsc(port);
    if ((sc & port_connected) == 0) return false;
    *speed = (sc & port_low_speed) ? usb_speed_low : usb_speed_full;
    return true;
}

bool op_init_device(usb_hc* hc, const usb_hub_path* hub, uint32_t port, uint8_t speed, uint32_t ref, usb_dev* dev,
                    uint8_t* descriptor) {
    return usb_init_device(hc, hub, port, speed, ref, dev, descriptor);
}

// The code a failed keyboard transfer is reported with: the TD's error
// bits (status bits 17 to 22), as uhci_td_errors lists them.
uint32_t uhci_error_code(uint32_t status) { return (status & uhci_td_errors) >> 17; }

void op_poll_keyboards(usb_hc* hc) {
    uhci_state* st = state_of(hc);
    for (uint32_t k = 0; k < hc->keys.count; k++) {
        uhci_td& td = st->keyboard[k];
        uint32_t s = rd(td.status);
        if ((s & uhci_td_active) || usb_keyboard_gone(hc, k)) continue;
        if ((s & uhci_td_errors) == 0) {
            uint8_t report[8] = {};
            uint32_t n = uhci_actual_length(s);
            if (n > 8) n = 8;
            mem_copy(report, st->reports[k], n);
            if (n > 0) usb_decode_report(hc, k, report);
            usb_keyboard_good(hc, k);
            td.toggle ^= 1;
        } else {
            usb_keyboard_failed(hc, k, uhci_error_code(s));
        }
        uhci_arm_keyboard(&td, hc->keys.keyboards[k], phys_of(st, st->reports[k]), rd(td.link));
    }
}

// A keyboard record moved down the table: its TD's toggle goes with it.
void keyboard_moved(usb_hc* hc, uint32_t from, uint32_t to) {
    uhci_state* st = state_of(hc);
    st->keyboard[to].toggle = st->keyboard[from].toggle;
}

// The keyboard schedule is changed with the controller halted, so that it
// never follows a link half rewritten. A controller that will not halt is
// left alone from then on (its schedule stays as it was).
bool pause_schedule(usb_hc* hc) {
    uhci_state* st = state_of(hc);
    uhci_regs r{st->io};
    r.set_usbcmd(static_cast<uint16_t>(r.usbcmd() & ~uhci_regs::cmd_run));
    if (wait_halted(r)) return true;
    st->failed = 1;
    usb_notice("UHCI controller at %04x would not halt, new keyboards on it are not used", st->io);
    return false;
}

// Rebuilds the keyboard schedule and lets the controller run again.
void resume_schedule(usb_hc* hc) {
    uhci_state* st = state_of(hc);
    uhci_regs r{st->io};
    uhci_schedule_keyboards(hc);
    r.set_usbcmd(static_cast<uint16_t>(r.usbcmd() | uhci_regs::cmd_run));
    usb_wait w = usb_wait_start(second_us);
    while (r.usbsts() & uhci_regs::sts_halted)
        if (!usb_wait_more(w)) break;
}

// Enumerates the device on a root port and records what it took; on
// failure the port is disabled and its address given back.
bool enumerate_port(usb_hc* hc, uint32_t port) {
    uhci_state* st = state_of(hc);
    uhci_regs r{st->io};
    uint8_t speed;
    if (!op_reset_port(hc, port, &speed)) return false;
    if (usb_enumerate_root_port(hc, port, speed, usb_max_keyboards, &st->claims[port - 1])) return true;
    r.set_portsc(port, static_cast<uint16_t>(r.portsc(port) & ~(port_enabled | port_connect_change |
                                                                port_enable_change)));
    wait_port(r, port, port_enabled, false, second_us);
    return false;
}

// Root port `port` changed (a connect change, or a hub on it saw one):
// the keyboards, addresses and count of what was on it are given back and
// taken out of the schedule, and a device now connected is set up as at
// start-up, its keyboards scheduled with cleared toggles. False when the
// controller would not halt and is left alone.
bool port_changed(usb_hc* hc, uint32_t port) {
    uhci_state* st = state_of(hc);
    uhci_regs r{st->io};
    usb_hubs_forget(hc, port);
    if (!usb_release_claim(hc, &st->claims[port - 1], pause_schedule, resume_schedule, keyboard_moved)) return false;
    if ((r.portsc(port) & port_connected) == 0) return true;
    udelay(usb_settle_us);
    uint32_t keyboards = hc->keys.count;
    if (!enumerate_port(hc, port) || hc->keys.count == keyboards) return true;
    if (!pause_schedule(hc)) return false;
    for (uint32_t k = keyboards; k < hc->keys.count; k++) {
        st->keyboard[k].toggle = 0;
        hc->keys.held[k] = 0;
    }
    resume_schedule(hc);
    usb_notice("USB keyboard found on UHCI port %i", port);
    return true;
}

// Connect changes on the root ports (entry 16). The change is acknowledged
// and the port disabled: whatever is there now is reset before it is used.
// A port that flaps or whose device fails is backed off; once the tick's
// budget is spent the ports left wait for the next tick.
void op_poll_ports(usb_hc* hc) {
    uhci_state* st = state_of(hc);
    if (st == nullptr || st->failed) return;
    uhci_regs r{st->io};
    uint32_t now = usb_now_ms();
    for (uint32_t port = 1; port <= st->ports && port <= uhci_max_ports && !st->failed; port++) {
        usb_port_pace& pace = st->pace[port - 1];
        if (r.portsc(port) & port_connect_change) {
            r.set_portsc(port, port_connect_change | port_enable_change);
            usb_pace_change(&pace, now);
        }
        if (usb_tick_over() || !usb_pace_take(&pace, now)) continue;
        if (!port_changed(hc, port)) return;
        bool failed = (r.portsc(port) & port_connected) != 0 && st->claims[port - 1].devices == 0;
        usb_pace_done(&pace, now, failed);
    }
}

// Entry 17: a hub on `port` saw a device come or go.
void op_renew_port(usb_hc* hc, uint32_t port) {
    uhci_state* st = state_of(hc);
    if (st == nullptr || st->failed || port == 0 || port > st->ports) return;
    port_changed(hc, port);
}

}  // namespace

// ---------------------------------------------------------------------------
// Descriptor builders.

uint32_t uhci_token(uint8_t pid, uint32_t address, uint32_t endpoint, uint32_t toggle, uint32_t length) {
    uint32_t max_len = length == 0 ? 0x7FF : (length - 1) & 0x7FF;
    return (max_len << 21) | ((toggle & 1) << 19) | ((endpoint & 0xF) << 15) | ((address & 0x7F) << 8) | pid;
}

uint32_t uhci_td_status(uint8_t speed, bool short_packet_detect) {
    return uhci_td_active | uhci_td_three_errors | (speed == usb_speed_low ? uhci_td_low_speed : 0) |
           (short_packet_detect ? uhci_td_spd : 0);
}

uint32_t uhci_actual_length(uint32_t status) { return ((status & 0x7FF) + 1) & 0x7FF; }

uint32_t uhci_token_length(uint32_t token) { return ((token >> 21) + 1) & 0x7FF; }

uint32_t uhci_build_control(uhci_td* tds, uint32_t max_tds, uint32_t tds_phys, const usb_dev& dev,
                            uint32_t setup_phys, uint32_t data_phys, uint32_t length) {
    uint32_t packet = dev.max_packet;
    if (packet == 0) return 0;
    uint32_t packets = (length + packet - 1) / packet;
    uint32_t count = packets + 2;
    if (count > max_tds) return 0;
    uint32_t address = dev.address, endpoint = dev.endpoint;
    auto link_to = [&](uint32_t i) { return i + 1 < count ? (tds_phys + (i + 1) * sizeof(uhci_td)) | uhci_link_depth
                                                          : uhci_link_terminate; };
    for (uint32_t i = 0; i < count; i++) tds[i] = uhci_td{};
    tds[0].link = link_to(0);
    tds[0].token = uhci_token(uhci_pid_setup, address, endpoint, 0, 8);
    tds[0].buffer = setup_phys;
    tds[0].status = uhci_td_status(dev.speed, false);
    uint32_t toggle = 1;
    for (uint32_t p = 0; p < packets; p++) {
        uhci_td& td = tds[1 + p];
        uint32_t left = length - p * packet;
        uint32_t n = left < packet ? left : packet;
        td.link = link_to(1 + p);
        td.token = uhci_token(uhci_pid_in, address, endpoint, toggle, n);
        td.buffer = data_phys + p * packet;
        td.status = uhci_td_status(dev.speed, true);
        toggle ^= 1;
    }
    uhci_td& status = tds[count - 1];
    status.link = uhci_link_terminate;
    status.token = uhci_token(length ? uhci_pid_out : uhci_pid_in, address, endpoint, 1, 0);
    status.status = uhci_td_status(dev.speed, false) | uhci_td_ioc;
    return count;
}

void uhci_arm_keyboard(uhci_td* td, const usb_dev& keyboard, uint32_t buffer_phys, uint32_t link) {
    volatile uhci_td* t = td;
    t->link = link;
    t->buffer = buffer_phys;
    t->token = uhci_token(uhci_pid_in, keyboard.address, keyboard.endpoint, td->toggle, 8);
    compiler_barrier();
    t->status = uhci_td_status(keyboard.speed, false);   // active last
}

void uhci_fill_frame_list(uint32_t* list, uint32_t qh_phys, uint32_t first_keyboard_phys, uint32_t every) {
    if (every == 0) every = 1;
    for (uint32_t i = 0; i < uhci_frames; i++) {
        uint32_t entry = (first_keyboard_phys != 0 && i % every == 0) ? first_keyboard_phys : qh_phys | uhci_link_qh;
        wr(list[i], entry);
    }
}

void uhci_attach(usb_hc* hc, uhci_state* st, uint32_t phys, uint32_t* frame_list, uint32_t frame_list_phys,
                 uint16_t io) {
    st->phys = phys;
    st->frame_list = frame_list;
    st->frame_list_phys = frame_list_phys;
    st->io = io;
    st->qh.head = uhci_link_terminate;
    st->qh.element = uhci_link_terminate;
    hc->priv = st;
}

void uhci_schedule_keyboards(usb_hc* hc) {
    uhci_state* st = state_of(hc);
    uint32_t qh = phys_of(st, &st->qh);
    uint32_t n = hc->keys.count;
    if (n == 0) {
        uhci_fill_frame_list(st->frame_list, qh, 0, 1);
        return;
    }
    uint32_t every = uhci_frames;
    for (uint32_t k = 0; k < n; k++) {
        const usb_dev& kbd = hc->keys.keyboards[k];
        uint32_t interval = kbd.interval ? kbd.interval : 1;
        if (interval < every) every = interval;
        uint32_t link = k + 1 < n ? phys_of(st, &st->keyboard[k + 1]) : qh | uhci_link_qh;
        uhci_arm_keyboard(&st->keyboard[k], kbd, phys_of(st, st->reports[k]), link);
    }
    uhci_fill_frame_list(st->frame_list, qh, phys_of(st, &st->keyboard[0]), every);
}

bool uhci_take_over(uint32_t bus, uint32_t device, uint32_t function, uint16_t io) {
    // No more SMIs from the firmware's legacy keyboard emulation.
    pci_cfg_write16(bus, device, function, legacy_support, legacy_hand_off);
    uhci_regs r{io};
    // Nothing decodes the ports (a floating bus reads all ones; the upper
    // command bits are reserved and read 0 on a controller).
    if (r.usbcmd() == 0xFFFF) return false;
    return stop_and_reset(r);
}

bool uhci_start(uint16_t io, usb_hc* hc) {
    uhci_regs r{io};
    uint32_t mark = heap_save_point(low_heap);
    // The frame list and descriptors go back to testing only once the
    // controller has stopped reading them.
    auto fail = [&]() {
        bool stopped = stop_and_reset(r);
        r.set_frbaseadd(0);
        if (stopped) heap_rewind(low_heap, mark);
        else usb_log(" Controller would not halt, its memory stays out of testing");
        hc->priv = nullptr;
        return false;
    };
    usb_memory list, block;
    if (!usb_take_memory(low_heap, uhci_frames * 4, 4096, &list)) return fail();
    if (!usb_take_memory(low_heap, sizeof(uhci_state), 4096, &block)) return fail();
    uhci_state* st = reinterpret_cast<uhci_state*>(block.virt);
    uhci_attach(hc, st, static_cast<uint32_t>(block.phys), reinterpret_cast<uint32_t*>(list.virt),
                static_cast<uint32_t>(list.phys), io);
    uhci_fill_frame_list(st->frame_list, phys_of(st, &st->qh), 0, 1);

    r.set_usbintr(0);
    r.set_frnum(0);
    r.set_frbaseadd(st->frame_list_phys);
    r.set_sofmod(64);
    r.clear_usbsts(0x3F);
    r.set_usbcmd(uhci_regs::cmd_run | uhci_regs::cmd_max_packet_64);
    usb_wait w = usb_wait_start(second_us);
    while (r.usbsts() & uhci_regs::sts_halted)
        if (!usb_wait_more(w)) return fail();
    udelay(100000);

    for (uint32_t port = 1; port <= max_ports; port++) {
        uint16_t sc = r.portsc(port);
        if ((sc & port_always_one) == 0 || sc == 0xFFFF) break;
        st->ports = static_cast<uint8_t>(port);
    }

    for (uint32_t port = 1; port <= st->ports; port++) {
        if (hc->keys.count >= usb_max_keyboards) break;
        if ((r.portsc(port) & port_connected) == 0) continue;
        enumerate_port(hc, port);
    }
    uint32_t d = hc->devices, k = hc->keys.count;
    usb_log(" Found %i device%s, %i keyboard%s%s", d, d == 1 ? "" : "s", k, k == 1 ? "" : "s", "");
    uhci_schedule_keyboards(hc);
    return true;
}

constinit const usb_hc_ops uhci_ops = {
    .reset_port = op_reset_port,
    .init_device = op_init_device,
    .control = op_control,
    .control_in = op_control_in,
    .poll_keyboards = op_poll_keyboards,
    .poll_ports = op_poll_ports,
    .renew_port = op_renew_port,
};
