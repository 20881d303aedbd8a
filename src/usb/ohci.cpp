// OHCI driver. Register, descriptor and communications-area layouts are
// those of the Open Host Controller Interface specification, release 1.0a.
// One control endpoint descriptor serves every control transfer; the
// keyboards' interrupt endpoint descriptors hang from the interrupt table
// of the communications area. Everything is polled; all interrupts stay
// disabled.
#include "usb/ohci.h"

#include "platform/platform.h"
#include "startup/machine.h"
#include "startup/memmap.h"
#include "support/string.h"
#include "usb/usb_internal.h"

namespace {

inline void compiler_barrier() { asm volatile("" : : : "memory"); }
inline uint32_t rd(const uint32_t& x) { return *static_cast<const volatile uint32_t*>(&x); }
inline void wr(uint32_t& x, uint32_t v) { *static_cast<volatile uint32_t*>(&x) = v; }

// The operational register block.
struct ohci_regs {
    uintptr_t base;
    uint32_t read(uint32_t offset) const { return platform::mmio_read32(base + offset); }
    void write(uint32_t offset, uint32_t v) const { platform::mmio_write32(base + offset, v); }

    uint32_t revision() const { return read(0x00); }
    uint32_t control() const { return read(0x04); }
    void set_control(uint32_t v) const { write(0x04, v); }
    uint32_t command_status() const { return read(0x08); }
    void set_command_status(uint32_t v) const { write(0x08, v); }   // writes of 0 bits change nothing
    uint32_t interrupt_status() const { return read(0x0C); }
    void clear_interrupt_status(uint32_t v) const { write(0x0C, v); }
    void set_interrupt_enable(uint32_t v) const { write(0x10, v); }
    void set_interrupt_disable(uint32_t v) const { write(0x14, v); }
    void set_hcca(uint32_t v) const { write(0x18, v); }
    void set_control_head(uint32_t v) const { write(0x20, v); }
    void set_control_current(uint32_t v) const { write(0x24, v); }
    void set_bulk_head(uint32_t v) const { write(0x28, v); }
    void set_bulk_current(uint32_t v) const { write(0x2C, v); }
    uint32_t fm_interval() const { return read(0x34); }
    void set_fm_interval(uint32_t v) const { write(0x34, v); }
    void set_periodic_start(uint32_t v) const { write(0x40, v); }
    uint32_t rh_descriptor_a() const { return read(0x48); }
    uint32_t rh_descriptor_b() const { return read(0x4C); }
    void set_rh_descriptor_b(uint32_t v) const { write(0x4C, v); }
    void set_rh_status(uint32_t v) const { write(0x50, v); }
    uint32_t port(uint32_t n) const { return read(0x54 + 4 * (n - 1)); }
    void set_port(uint32_t n, uint32_t v) const { write(0x54 + 4 * (n - 1), v); }
};

// HcControl.
constexpr uint32_t control_periodic = 1u << 2;
constexpr uint32_t control_list = 1u << 4;
constexpr uint32_t control_bus_reset = 0u << 6;
constexpr uint32_t control_operational = 2u << 6;
constexpr uint32_t control_routing = 1u << 8;   // InterruptRouting: the firmware's SMM driver owns it
// HcCommandStatus.
constexpr uint32_t command_reset = 1u << 0;
constexpr uint32_t command_control_filled = 1u << 1;
constexpr uint32_t command_ownership = 1u << 3;
// Interrupt bits.
constexpr uint32_t int_unrecoverable = 1u << 4;
constexpr uint32_t int_all_status = 0x7F;
constexpr uint32_t int_ownership_change = 1u << 30;
constexpr uint32_t int_all = 0xFFFFFFFF;
// HcFmInterval.
constexpr uint32_t fm_interval_mask = 0x3FFF;
constexpr uint32_t fm_interval_toggle = 1u << 31;
constexpr uint32_t default_frame_interval = 11999;
// Root hub.
constexpr uint32_t rh_ports_mask = 0xF;
constexpr uint32_t rh_per_port_power = 1u << 8;
constexpr uint32_t rh_no_power_switching = 1u << 9;
constexpr uint32_t rh_set_global_power = 1u << 16;
constexpr uint32_t port_connected = 1u << 0;         // write: clear port enable
constexpr uint32_t port_enabled = 1u << 1;
constexpr uint32_t port_reset = 1u << 4;             // write: set port reset
constexpr uint32_t port_powered = 1u << 8;           // write: set port power
constexpr uint32_t port_low_speed = 1u << 9;
constexpr uint32_t port_connect_change = 1u << 16;
constexpr uint32_t port_enable_change = 1u << 17;
constexpr uint32_t port_reset_change = 1u << 20;

constexpr uint32_t transfer_polls = 500000;   // 10 microseconds apart
constexpr uint32_t second_us = 1000000;
constexpr uint32_t bus_reset_us = 50000;

ohci_state* state_of(usb_hc* hc) { return static_cast<ohci_state*>(hc->priv); }

uint32_t phys_of(const ohci_state* st, const void* p) {
    return st->phys + static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(p) -
                                            reinterpret_cast<const uint8_t*>(st));
}

// Host controller reset: HCR, then up to 1 s for it to clear; then the
// bus itself is reset (UsbReset state for 50 ms), so that every device
// behind the root ports starts over whatever the firmware left it in.
bool reset_controller(const ohci_regs& r) {
    r.set_command_status(command_reset);
    usb_wait w = usb_wait_start(second_us);
    while (r.command_status() & command_reset)
        if (!usb_wait_more(w)) return false;
    r.set_control(control_bus_reset);
    udelay(bus_reset_us);
    return true;
}

// Empties the control ED and keeps the controller off it.
void idle_control_ed(ohci_state* st) {
    ohci_ed& ed = st->control_ed;
    wr(ed.control, rd(ed.control) | ohci_ed_skip);
    wr(ed.head, rd(ed.tail));
}

bool control_transfer(usb_hc* hc, const usb_dev* dev, const usb_setup* setup, void* buffer, uint32_t length) {
    ohci_state* st = state_of(hc);
    ohci_regs r{st->regs};
    uint32_t want = buffer ? setup->length : 0;
    if (want > length) want = length;
    if (want > ohci_data_size || dev->max_packet == 0) return false;
    mem_copy(st->setup, setup, 8);
    reinterpret_cast<usb_setup*>(st->setup)->length = static_cast<uint16_t>(want);
    if (want) mem_set(st->data, 0, want);
    uint32_t td_phys = phys_of(st, st->control_td);
    uint32_t count = ohci_build_control(st->control_td, td_phys, phys_of(st, st->setup), phys_of(st, st->data), want);

    ohci_ed& ed = st->control_ed;
    wr(ed.control, ohci_ed_control(*dev, false, true));
    wr(ed.tail, td_phys + count * sizeof(ohci_td));
    compiler_barrier();
    wr(ed.head, td_phys);   // halt and toggle carry cleared
    wr(ed.control, ohci_ed_control(*dev, false, false));
    r.set_command_status(command_control_filled);

    bool ok = false;
    uint32_t poll = 0;
    for (; poll < transfer_polls; poll++) {
        uint32_t head = rd(ed.head);
        if (head & ohci_ed_halted) break;
        if ((head & ~0xFu) == rd(ed.tail)) {
            ok = true;
            for (uint32_t i = 0; i < count; i++)
                if (ohci_td_condition(rd(st->control_td[i].control)) != ohci_cc_no_error) ok = false;
            break;
        }
        if (r.interrupt_status() & int_unrecoverable) break;
        if (usb_tick_over()) {
            poll = transfer_polls;   // given up as on a time-out
            break;
        }
        udelay(10);
    }
    idle_control_ed(st);
    r.clear_interrupt_status(int_all_status);
    if (poll == transfer_polls) udelay(2000);   // let a frame pass before the TDs are reused
    if (!ok) return false;
    if (want) {
        // Rounding on: a short reply leaves the current buffer pointer at
        // the first byte not written; a full one clears it.
        uint32_t cbp = rd(st->control_td[1].buffer);
        uint32_t moved = cbp == 0 ? want : cbp - phys_of(st, st->data);
        if (moved > want) moved = want;
        mem_copy(buffer, st->data, moved);
        hc->in_length = moved;
    }
    return true;
}

constexpr auto op_control = &usb_control_entries<control_transfer>::control;
constexpr auto op_control_in = &usb_control_entries<control_transfer>::control_in;

bool op_reset_port(usb_hc* hc, uint32_t port, uint8_t* speed) {
    ohci_state* st = state_of(hc);
    ohci_regs r{st->regs};
    *speed = usb_speed_none;
    if (port == 0 || port > st->ports) return false;
    // A reset-change bit left over from the firmware's own reset must not
    // pass for the end of this one.
    r.set_port(port, port_reset_change);
    r.set_port(port, port_reset);
    usb_wait w = usb_wait_start(second_us);
    while ((r.port(port) & (port_reset_change | port_reset)) != port_reset_change)
        if (!usb_wait_more(w)) return false;
    r.set_port(port, port_reset_change);
    udelay(10000);
    uint32_t ps = r.port(port);
    if ((ps & (port_connected | port_enabled)) != (port_connected | port_enabled)) return false;
    *speed = (ps & port_low_speed) ? usb_speed_low : usb_speed_full;
    return true;
}

bool op_init_device(usb_hc* hc, const usb_hub_path* hub, uint32_t port, uint8_t speed, uint32_t ref, usb_dev* dev,
                    uint8_t* descriptor) {
    return usb_init_device(hc, hub, port, speed, ref, dev, descriptor);
}

void arm_keyboard(ohci_state* st, uint32_t k) {
    ohci_td& td = st->keyboard_td[k];
    uint32_t buffer = phys_of(st, st->reports[k]);
    wr(td.control, ohci_td_rounding | ohci_td_pid_in | ohci_td_no_interrupt | ohci_td_carry | ohci_td_not_accessed);
    wr(td.buffer, buffer);
    wr(td.next, 0);
    wr(td.end, buffer + 7);
}

void op_poll_keyboards(usb_hc* hc) {
    ohci_state* st = state_of(hc);
    ohci_regs r{st->regs};
    for (uint32_t k = 0; k < hc->keys.count; k++) {
        ohci_ed& ed = st->keyboard_ed[k];
        uint32_t head = rd(ed.head);
        if ((head & ~0xFu) != 0) continue;   // the TD is still queued
        if (usb_keyboard_gone(hc, k)) continue;
        const ohci_td& td = st->keyboard_td[k];
        uint32_t condition = ohci_td_condition(rd(td.control));
        if (condition == ohci_cc_no_error) {
            uint32_t buffer = phys_of(st, st->reports[k]);
            uint32_t cbp = rd(td.buffer);
            uint32_t n = cbp == 0 ? 8 : cbp - buffer;
            uint8_t report[8] = {};
            if (n > 8) n = 8;
            mem_copy(report, st->reports[k], n);
            if (n > 0) usb_decode_report(hc, k, report);
            usb_keyboard_good(hc, k);
        } else {
            usb_keyboard_failed(hc, k, condition);
        }
        arm_keyboard(st, k);
        compiler_barrier();
        // Back on the endpoint, halt cleared, toggle carry kept.
        wr(ed.head, phys_of(st, &st->keyboard_td[k]) | (head & ohci_ed_carry));
    }
    r.clear_interrupt_status(int_all_status);
}

// A keyboard record moved down the table: its ED's toggle carry goes with it.
void keyboard_moved(usb_hc* hc, uint32_t from, uint32_t to) {
    ohci_state* st = state_of(hc);
    wr(st->keyboard_ed[to].head, rd(st->keyboard_ed[from].head) & ohci_ed_carry);
}

// The keyboard schedule is changed with the periodic list switched off:
// the controller looks at the switch at the start of each frame, so after
// two frames it no longer walks the EDs being rewritten.
bool pause_schedule(usb_hc* hc) {
    ohci_regs r{state_of(hc)->regs};
    r.set_control(control_operational | control_list);
    udelay(2000);
    return true;
}

// Rebuilds the keyboard schedule and switches the periodic list back on.
void resume_schedule(usb_hc* hc) {
    ohci_regs r{state_of(hc)->regs};
    ohci_schedule_keyboards(hc);
    r.set_control(control_operational | control_list | control_periodic);
}

// Enumerates the device on a root port and records what it took; on
// failure the port is disabled and its address given back.
bool enumerate_port(usb_hc* hc, uint32_t port) {
    ohci_state* st = state_of(hc);
    ohci_regs r{st->regs};
    uint8_t speed;
    if (!op_reset_port(hc, port, &speed)) return false;
    if (usb_enumerate_root_port(hc, port, speed, usb_max_keyboards, &st->claims[port - 1])) return true;
    r.set_port(port, port_connected);   // clear port enable
    return false;
}

// Root port `port` changed (a connect change, or a hub on it saw one):
// the keyboards, addresses and count of what was on it are given back and
// taken out of the schedule, and a device now connected is set up as at
// start-up, its keyboards scheduled with cleared toggles.
void port_changed(usb_hc* hc, uint32_t port) {
    ohci_state* st = state_of(hc);
    ohci_regs r{st->regs};
    usb_hubs_forget(hc, port);
    usb_release_claim(hc, &st->claims[port - 1], pause_schedule, resume_schedule, keyboard_moved);
    if ((r.port(port) & (port_connected | port_powered)) != (port_connected | port_powered)) return;
    udelay(usb_settle_us);
    uint32_t keyboards = hc->keys.count;
    if (!enumerate_port(hc, port) || hc->keys.count == keyboards) return;
    pause_schedule(hc);
    for (uint32_t k = keyboards; k < hc->keys.count; k++) {
        wr(st->keyboard_ed[k].head, 0);
        hc->keys.held[k] = 0;
    }
    resume_schedule(hc);
    usb_notice("USB keyboard found on OHCI port %i", port);
}

// Connect changes on the root ports (entry 16).
void op_poll_ports(usb_hc* hc) {
    ohci_state* st = state_of(hc);
    if (st == nullptr) return;
    ohci_regs r{st->regs};
    uint32_t now = usb_now_ms();
    for (uint32_t port = 1; port <= st->ports && port <= 15; port++) {
        usb_port_pace& pace = st->pace[port - 1];
        if (r.port(port) & port_connect_change) {
            r.set_port(port, port_connect_change | port_enable_change);
            usb_pace_change(&pace, now);
        }
        // Backed off, or the tick's budget spent: the change waits.
        if (usb_tick_over() || !usb_pace_take(&pace, now)) continue;
        port_changed(hc, port);
        bool failed = (r.port(port) & port_connected) != 0 && st->claims[port - 1].devices == 0;
        usb_pace_done(&pace, now, failed);
    }
}

// Entry 17: a hub on `port` saw a device come or go.
void op_renew_port(usb_hc* hc, uint32_t port) {
    ohci_state* st = state_of(hc);
    if (st == nullptr || port == 0 || port > st->ports || port > 15) return;
    port_changed(hc, port);
}

}  // namespace

// ---------------------------------------------------------------------------
// Descriptor builders.

uint32_t ohci_ed_control(const usb_dev& dev, bool in, bool skip) {
    return (dev.address & 0x7Fu) | ((dev.endpoint & 0xFu) << 7) | (in ? ohci_ed_dir_in : 0) |
           (dev.speed == usb_speed_low ? ohci_ed_low_speed : 0) | (skip ? ohci_ed_skip : 0) |
           (uint32_t(dev.max_packet & 0x7FF) << 16);
}

uint32_t ohci_build_control(ohci_td* tds, uint32_t tds_phys, uint32_t setup_phys, uint32_t data_phys,
                            uint32_t length) {
    uint32_t count = length ? 3 : 2;
    for (uint32_t i = 0; i <= count; i++) tds[i] = ohci_td{};
    for (uint32_t i = 0; i < count; i++) tds[i].next = tds_phys + (i + 1) * sizeof(ohci_td);
    constexpr uint32_t common = ohci_td_no_interrupt | ohci_td_not_accessed;
    tds[0].control = common | ohci_td_pid_setup | ohci_td_data0;
    tds[0].buffer = setup_phys;
    tds[0].end = setup_phys + 7;
    if (length) {
        tds[1].control = common | ohci_td_pid_in | ohci_td_data1 | ohci_td_rounding;
        tds[1].buffer = data_phys;
        tds[1].end = data_phys + length - 1;
    }
    ohci_td& status = tds[count - 1];
    status.control = common | (length ? ohci_td_pid_out : ohci_td_pid_in) | ohci_td_data1;
    return count;
}

void ohci_attach(usb_hc* hc, ohci_state* st, uint32_t phys, uintptr_t regs) {
    st->phys = phys;
    st->regs = regs;
    ohci_ed& ed = st->control_ed;
    uint32_t tail = phys_of(st, &st->control_td[0]);
    ed.control = ohci_ed_skip;
    ed.tail = tail;
    ed.head = tail;
    ed.next = 0;
    hc->priv = st;
}

void ohci_schedule_keyboards(usb_hc* hc) {
    ohci_state* st = state_of(hc);
    uint32_t n = hc->keys.count;
    uint32_t every = 32;
    for (uint32_t k = 0; k < n; k++) {
        const usb_dev& kbd = hc->keys.keyboards[k];
        uint32_t interval = kbd.interval ? kbd.interval : 1;
        if (interval < every) every = interval;
        arm_keyboard(st, k);
        ohci_ed& ed = st->keyboard_ed[k];
        wr(ed.control, ohci_ed_control(kbd, false, false));
        wr(ed.tail, 0);
        wr(ed.next, k + 1 < n ? phys_of(st, &st->keyboard_ed[k + 1]) : 0);
        compiler_barrier();
        wr(ed.head, phys_of(st, &st->keyboard_td[k]) | (rd(ed.head) & ohci_ed_carry));
    }
    uint32_t first = n ? phys_of(st, &st->keyboard_ed[0]) : 0;
    for (uint32_t i = 0; i < 32; i++) wr(st->hcca.interrupt_table[i], (first && i % every == 0) ? first : 0);
}

bool ohci_take_over(uintptr_t registers) {
    ohci_regs r{registers};
    if ((r.revision() & 0xFF) != 0x10) return false;
    if (r.control() & control_routing) {
        // The firmware's SMM driver owns it: ask for it and wait.
        r.set_interrupt_enable(int_ownership_change);
        r.set_command_status(command_ownership);
        usb_wait w = usb_wait_start(second_us);
        while (r.control() & control_routing) {
            if (usb_wait_more(w)) continue;
            // Not answered in time: the request is withdrawn as far as the
            // controller lets it be (OwnershipChangeRequest cannot be
            // written back to 0): its interrupt, the SMI that would make
            // the firmware let go later with no driver here, is turned off.
            r.set_interrupt_disable(int_ownership_change);
            return false;
        }
    }
    uint32_t interval = r.fm_interval();
    if (!reset_controller(r)) return false;
    r.set_fm_interval(interval);
    return true;
}

bool ohci_start(uintptr_t registers, usb_hc* hc) {
    ohci_regs r{registers};
    uint32_t mark = heap_save_point(low_heap);
    // UsbReset stops all list processing; a software reset then clears the
    // controller's pointers. Only then do the descriptors' pages go back.
    auto fail = [&]() {
        r.set_control(0);
        if (reset_controller(r)) heap_rewind(low_heap, mark);
        else usb_log(" Controller would not reset, its memory stays out of testing");
        hc->priv = nullptr;
        return false;
    };
    uint32_t fi = r.fm_interval() & fm_interval_mask;
    if (fi == 0) fi = default_frame_interval;
    usb_memory block;
    if (!usb_take_memory(low_heap, sizeof(ohci_state), 4096, &block)) return fail();
    ohci_state* st = reinterpret_cast<ohci_state*>(block.virt);
    ohci_attach(hc, st, static_cast<uint32_t>(block.phys), registers);

    uint32_t toggle = r.fm_interval() & fm_interval_toggle;
    if (!reset_controller(r)) return fail();
    r.set_hcca(phys_of(st, &st->hcca));
    r.set_control_head(phys_of(st, &st->control_ed));
    r.set_control_current(0);
    r.set_bulk_head(0);
    r.set_bulk_current(0);
    r.set_interrupt_disable(int_all);
    r.set_fm_interval((((fi * 6 - 1260) / 7) << 16) | fi | (toggle ^ fm_interval_toggle));
    r.set_periodic_start(fi * 9 / 10);
    r.set_control(control_operational | control_list);
    r.clear_interrupt_status(int_all_status);

    uint32_t a = r.rh_descriptor_a();
    st->ports = a & rh_ports_mask;
    if ((a & rh_no_power_switching) == 0) {
        if (a & rh_per_port_power) {
            uint32_t b = r.rh_descriptor_b();
            r.set_rh_descriptor_b((b & 0xFFFF) | ((b & 0xFFFF) << 16));
            for (uint32_t p = 1; p <= st->ports; p++) r.set_port(p, port_powered);
        }
        r.set_rh_status(rh_set_global_power);
        udelay((a >> 24) * 2000);
    }
    udelay(100000);
    // Connections found from here on are the walk's: only later ones count
    // as plugged in (entry 16).
    for (uint32_t port = 1; port <= st->ports; port++)
        if (r.port(port) & port_connect_change) r.set_port(port, port_connect_change | port_enable_change);

    for (uint32_t port = 1; port <= st->ports; port++) {
        if (hc->keys.count >= usb_max_keyboards) break;
        if ((r.port(port) & (port_connected | port_powered)) != (port_connected | port_powered)) continue;
        enumerate_port(hc, port);
    }
    uint32_t d = hc->devices, k = hc->keys.count;
    usb_log(" Found %i device%s, %i keyboard%s%s", d, d == 1 ? "" : "s", k, k == 1 ? "" : "s", "");
    ohci_schedule_keyboards(hc);
    r.set_control(control_operational | control_list | control_periodic);
    return true;
}

constinit const usb_hc_ops ohci_ops = {
    .reset_port = op_reset_port,
    .init_device = op_init_device,
    .control = op_control,
    .control_in = op_control_in,
    .poll_keyboards = op_poll_keyboards,
    .poll_ports = op_poll_ports,
    .renew_port = op_renew_port,
};
