// EHCI driver. Register, queue head and qTD layouts are those of EHCI
// revision 1.0 (with its 64-bit addressing appendix); this file uses only
// what enumeration, boot keyboards and one bulk-only drive need.
// Everything is polled.
//
// Control and bulk transfers run one at a time on the single queue head of
// the asynchronous list, rebuilt for the endpoint of each transfer; the
// schedule is switched on for the transfer and off after it. Keyboards have
// one interrupt queue head and one 8-byte IN qTD each in the periodic
// schedule. Low- and full-speed devices on root ports go to the companion
// controllers; behind a high-speed hub they are reached through its
// transaction translator.
#include "usb/ehci.h"

#include "hw/pci.h"
#include "platform/platform.h"
#include "startup/machine.h"
#include "startup/memmap.h"
#include "startup/paging.h"
#include "support/string.h"
#include "usb/descriptors.h"
#include "usb/usb_internal.h"

// ---------------------------------------------------------------------------
// Queue heads and qTDs.

uint32_t ehci_speed_code(uint8_t speed) {
    switch (speed) {
    case usb_speed_low: return 1;
    case usb_speed_high: return 2;
    default: return 0;
    }
}

bool ehci_qtd_fill(volatile ehci_qtd* td, uint32_t pid, uint32_t buffer, uint32_t length, bool toggle) {
    if (length > ehci_qtd_limit(buffer)) return false;
    td->next = ehci_terminate;
    td->alt_next = ehci_terminate;
    uint32_t page = buffer & ~0xFFFu;
    td->buffer[0] = buffer;
    for (int i = 1; i < 5; i++) td->buffer[i] = length != 0 ? page + 0x1000u * uint32_t(i) : 0;
    for (int i = 0; i < 5; i++) td->buffer_high[i] = 0;
    // The token hands the qTD over: written last.
    asm volatile("" ::: "memory");
    td->token = (toggle ? qtd_toggle : 0) | (length << 16) | (3u << 10) | ((pid & 3) << 8) | qtd_active;
    return true;
}

void ehci_qh_fill(volatile ehci_qh* qh, const usb_dev& dev, uint8_t tt_hub, uint8_t tt_port, bool interrupt) {
    uint32_t speed = ehci_speed_code(dev.speed);
    uint32_t c = (dev.address & 0x7Fu) | ((dev.endpoint & 0xFu) << 8) | (speed << 12) |
                 (uint32_t(dev.max_packet & 0x7FF) << 16);
    if (!interrupt) c |= qh_toggle_control;
    if (dev.endpoint == 0 && dev.speed != usb_speed_high) c |= qh_control_endpoint;
    uint32_t caps = qh_mult_one;
    if (dev.speed != usb_speed_high) caps |= (uint32_t(tt_hub & 0x7F) << 16) | (uint32_t(tt_port & 0x7F) << 23);
    if (interrupt) {
        caps |= qh_smask_interrupt;
        if (dev.speed != usb_speed_high) caps |= qh_cmask_split << 8;
    }
    qh->characteristics = c;
    qh->capabilities = caps;
    qh->current = 0;
    qh->overlay.next = ehci_terminate;
    qh->overlay.alt_next = ehci_terminate;
    qh->overlay.token = 0;
    for (int i = 0; i < 5; i++) {
        qh->overlay.buffer[i] = 0;
        qh->overlay.buffer_high[i] = 0;
    }
}

uint32_t ehci_interval_frames(uint8_t speed, uint8_t interval) {
    uint32_t frames;
    if (speed == usb_speed_high) {
        uint32_t e = interval < 1 ? 1 : interval > 16 ? 16 : interval;
        uint32_t micro = 1u << (e - 1);
        frames = micro / 8;
    } else {
        frames = interval;
    }
    if (frames < 1) frames = 1;
    if (frames > 1024) frames = 1024;
    uint32_t p = 1;
    while (p * 2 <= frames) p *= 2;
    return p;
}

namespace {

// ---------------------------------------------------------------------------
// Registers.

struct cap_regs {
    uintptr_t base;
    uint8_t caplength() const { return platform::mmio_read8(base); }
    uint32_t hcsparams() const { return platform::mmio_read32(base + 0x04); }
    uint32_t hccparams() const { return platform::mmio_read32(base + 0x08); }
    uint32_t ports() const { return hcsparams() & 0xF; }
    bool port_power_control() const { return (hcsparams() & (1u << 4)) != 0; }
    bool companions() const { return ((hcsparams() >> 12) & 0xF) != 0; }
    uint32_t ext_caps() const { return (hccparams() >> 8) & 0xFF; }   // PCI configuration offset
};

struct op_regs {
    uintptr_t base;
    static constexpr uint32_t cmd_run = 1u << 0;
    static constexpr uint32_t cmd_reset = 1u << 1;
    static constexpr uint32_t cmd_periodic = 1u << 4;
    static constexpr uint32_t cmd_async = 1u << 5;
    static constexpr uint32_t cmd_start = 0x80001;   // run, interrupt threshold 8 micro-frames
    static constexpr uint32_t sts_host_error = 1u << 4;
    static constexpr uint32_t sts_halted = 1u << 12;
    static constexpr uint32_t sts_async = 1u << 15;
    static constexpr uint32_t sts_failed = sts_host_error | sts_halted;   // 0x1010
    static constexpr uint32_t sts_clear = 0x13;
    uint32_t usbcmd() const { return platform::mmio_read32(base + 0x00); }
    void set_usbcmd(uint32_t v) const { platform::mmio_write32(base + 0x00, v); }
    uint32_t usbsts() const { return platform::mmio_read32(base + 0x04); }
    void set_usbsts(uint32_t v) const { platform::mmio_write32(base + 0x04, v); }
    void set_frindex(uint32_t v) const { platform::mmio_write32(base + 0x0C, v); }
    void set_segment(uint32_t v) const { platform::mmio_write32(base + 0x10, v); }
    void set_periodic_base(uint32_t v) const { platform::mmio_write32(base + 0x14, v); }
    void set_async_addr(uint32_t v) const { platform::mmio_write32(base + 0x18, v); }
    void set_configflag(uint32_t v) const { platform::mmio_write32(base + 0x40, v); }
    uintptr_t portsc_addr(uint32_t port) const { return base + 0x44 + 4 * (port - 1); }
    uint32_t portsc(uint32_t port) const { return platform::mmio_read32(portsc_addr(port)); }
    void set_portsc(uint32_t port, uint32_t v) const { platform::mmio_write32(portsc_addr(port), v); }
};

// PORTSC bits.
constexpr uint32_t port_connected = 1u << 0;
constexpr uint32_t port_enabled = 1u << 2;
constexpr uint32_t port_connect_change = 1u << 1;
constexpr uint32_t port_enable_change = 1u << 3;
constexpr uint32_t port_changes = port_connect_change | port_enable_change | (1u << 5);   // write 1 to clear
constexpr uint32_t port_reset = 1u << 8;
constexpr uint32_t port_line_mask = 3u << 10;
constexpr uint32_t port_line_k = 1u << 10;                             // a low-speed device
constexpr uint32_t port_power = 1u << 12;
constexpr uint32_t port_owner = 1u << 13;

constexpr uint32_t max_ports = 15;
constexpr uint32_t transfer_polls = 500000;   // of 10 microseconds each
constexpr uint32_t second_us = 1000000;

struct bulk_endpoint {
    uint8_t used;
    uint8_t address;
    uint8_t endpoint;
    uint8_t in;
    uint8_t toggle;
};

// The private block: one page per controller from the low heap, cleared.
struct alignas(64) ehci_state {
    ehci_qh async_head;
    ehci_qh keyboard_qh[usb_max_keyboards];
    ehci_qtd transfer_td[3];
    ehci_qtd keyboard_td[usb_max_keyboards];
    uint8_t reports[usb_max_keyboards][8];
    uint8_t setup[8];

    uint64_t phys;                      // this block
    uint64_t frame_list_phys;
    uintptr_t frame_list;
    op_regs op;
    uint32_t low_mark;                  // the low heap before this controller
    uint8_t ports;
    uint8_t companions;
    uint8_t storage_port;
    uint8_t periodic;                   // periodic schedule switched on
    uint8_t attached[max_ports + 1];    // a device was set up on this root port
    usb_port_claim claims[max_ports];   // what each root port's device took
    usb_port_pace pace[max_ports];      // each root port's back-off
    uint8_t tt_hub[128];                // transaction translator of each address
    uint8_t tt_port[128];
    bulk_endpoint bulk[2];

    // Data stages of control transfers, and bulk data whose buffer the
    // controller cannot reach directly.
    alignas(64) uint8_t data[1024];
};
static_assert(sizeof(ehci_state) <= 4096);

ehci_state* state_of(usb_hc* hc) { return static_cast<ehci_state*>(hc->priv); }

template <typename T>
uint32_t phys_of(const ehci_state* st, const T& member) {
    return static_cast<uint32_t>(st->phys + (reinterpret_cast<uintptr_t>(&member) - reinterpret_cast<uintptr_t>(st)));
}

void barrier() { asm volatile("" ::: "memory"); }

// Waits until (register & mask) == want, polled every 8 microseconds.
bool wait_register(uintptr_t reg, uint32_t mask, uint32_t want, uint32_t budget_us) {
    usb_wait w = usb_wait_start(budget_us);
    while ((platform::mmio_read32(reg) & mask) != want)
        if (!usb_wait_more(w)) return false;
    return true;
}

// Physical address of a buffer the controller can reach directly: below
// 2 GB and from 3.5 GB up the program's addresses are physical ones.
bool direct_address(const void* buffer, uint32_t length, uint32_t* phys) {
    uint64_t v = reinterpret_cast<uintptr_t>(buffer);
    uint64_t end = v + length;
    bool ok = paging_mode == paging_off ? end <= 0x100000000ull
                                        : end <= 0x80000000ull || (v >= 0xE0000000ull && end <= 0x100000000ull);
    *phys = static_cast<uint32_t>(v);
    return ok;
}

// ---------------------------------------------------------------------------
// The asynchronous schedule.

// Starts the controller again after a Host System Error or a halt.
void restart(ehci_state* st) {
    st->op.set_usbsts(op_regs::sts_clear);
    st->op.set_async_addr(phys_of(st, st->async_head));
    st->op.set_usbcmd(op_regs::cmd_start | (st->periodic ? op_regs::cmd_periodic : 0));
    wait_register(st->op.base + 0x04, op_regs::sts_halted, 0, second_us);
    st->op.set_configflag(1);
}

// The controller no longer reads the asynchronous schedule: only then may
// its queue head and qTDs be written for the next transfer. A schedule
// that would not stop after the last one is refused until it does.
bool async_idle(const ehci_state* st) { return (st->op.usbsts() & op_regs::sts_async) == 0; }

// Runs the first `count` transfer qTDs (filled, not yet chained) for `dev`
// on the asynchronous head. True when the last one completed without a halt.
bool run_transfer(usb_hc* hc, const usb_dev& dev, uint32_t count) {
    ehci_state* st = state_of(hc);
    for (uint32_t i = 0; i + 1 < count; i++) st->transfer_td[i].next = phys_of(st, st->transfer_td[i + 1]);
    volatile ehci_qh* qh = &st->async_head;
    uint32_t a = dev.address & 0x7F;
    ehci_qh_fill(qh, dev, st->tt_hub[a], st->tt_port[a], false);
    qh->characteristics = qh->characteristics | qh_head;
    qh->link = phys_of(st, st->async_head) | ehci_link_qh;
    qh->overlay.next = phys_of(st, st->transfer_td[0]);
    barrier();
    st->op.set_usbcmd(st->op.usbcmd() | op_regs::cmd_async);

    bool ok = true, failed_controller = false;
    for (uint32_t i = 0; i < count && ok; i++) {
        volatile ehci_qtd* td = &st->transfer_td[i];
        uint32_t polls = 0;
        uint32_t token = td->token;
        while (token & qtd_active) {
            if (token & qtd_halted) break;
            if (st->op.usbsts() & op_regs::sts_failed) {
                failed_controller = true;
                break;
            }
            if (++polls > transfer_polls || usb_tick_over()) break;
            udelay(10);
            token = td->token;
        }
        ok = (token & (qtd_active | qtd_halted)) == 0;
    }
    st->op.set_usbcmd(st->op.usbcmd() & ~op_regs::cmd_async);
    if (!wait_register(st->op.base + 0x04, op_regs::sts_async, 0, second_us)) ok = false;
    if (failed_controller || (st->op.usbsts() & op_regs::sts_failed)) {
        restart(st);
        ok = false;
    }
    return ok;
}

// Packets a transfer of `done` bytes of `requested` took (a zero-length
// packet counts); the data toggle flips once per packet.
uint32_t packets(uint32_t done, uint32_t requested, uint32_t max_packet) {
    if (max_packet == 0) max_packet = 64;
    if (done == 0) return 1;
    uint32_t n = (done + max_packet - 1) / max_packet;
    if (done < requested && done % max_packet == 0) n++;   // ended by a zero-length packet
    return n;
}

// ---------------------------------------------------------------------------
// Control transfers (entries 7 and 8).

bool control_transfer(usb_hc* hc, const usb_dev* dev, const usb_setup* setup, void* buffer, uint32_t length) {
    ehci_state* st = state_of(hc);
    if (!async_idle(st)) return false;
    uint32_t want = buffer ? setup->length : 0;
    if (want > length) want = length;
    if (want > sizeof st->data) want = sizeof st->data;
    mem_copy(st->setup, setup, 8);
    st->setup[6] = static_cast<uint8_t>(want);
    st->setup[7] = static_cast<uint8_t>(want >> 8);
    if (buffer == nullptr) st->setup[6] = st->setup[7] = 0;
    ehci_qtd_fill(&st->transfer_td[0], qtd_pid_setup, phys_of(st, st->setup), 8, false);
    uint32_t count;
    if (want != 0) {
        mem_set(st->data, 0, want);
        ehci_qtd_fill(&st->transfer_td[1], qtd_pid_in, phys_of(st, st->data), want, true);
        ehci_qtd_fill(&st->transfer_td[2], qtd_pid_out, 0, 0, true);
        count = 3;
    } else {
        ehci_qtd_fill(&st->transfer_td[1], qtd_pid_in, 0, 0, true);
        count = 2;
    }
    if (!run_transfer(hc, *dev, count)) return false;
    if (want != 0) {
        uint32_t left = qtd_bytes_of(st->transfer_td[1].token);
        uint32_t got = left > want ? 0 : want - left;
        mem_copy(buffer, st->data, got);
        hc->in_length = got;
    }
    return true;
}

constexpr auto op_control = &usb_control_entries<control_transfer>::control;
constexpr auto op_control_in = &usb_control_entries<control_transfer>::control_in;

// ---------------------------------------------------------------------------
// Bulk endpoints (entries 11 to 13).

bulk_endpoint* find_bulk(ehci_state* st, const usb_dev* ep, bool in) {
    for (bulk_endpoint& b : st->bulk)
        if (b.used && b.address == ep->address && b.endpoint == ep->endpoint && (b.in != 0) == in) return &b;
    return nullptr;
}

bool op_prepare_bulk(usb_hc* hc, const usb_dev* ep, uint32_t index, bool in) {
    ehci_state* st = state_of(hc);
    if (ep->max_packet == 0 || ep->endpoint == 0 || ep->endpoint > 15 || index != 2u * ep->endpoint + (in ? 1 : 0))
        return false;
    bulk_endpoint& b = st->bulk[in ? 0 : 1];
    b = bulk_endpoint{1, ep->address, ep->endpoint, static_cast<uint8_t>(in ? 1 : 0), 0};
    return true;
}

bool op_reset_endpoint(usb_hc* hc, const usb_dev* ep, uint32_t index) {
    bulk_endpoint* b = find_bulk(state_of(hc), ep, (index & 1) != 0);
    if (b == nullptr) return false;
    b->toggle = 0;
    return true;
}

// One qTD of at most `length` bytes at physical `phys`; the bytes moved in *done.
bool bulk_once(usb_hc* hc, const usb_dev* ep, bulk_endpoint* b, uint32_t phys, uint32_t length, uint32_t* done) {
    ehci_state* st = state_of(hc);
    if (!async_idle(st)) return false;
    if (!ehci_qtd_fill(&st->transfer_td[0], b->in ? qtd_pid_in : qtd_pid_out, phys, length, b->toggle != 0))
        return false;
    if (!run_transfer(hc, *ep, 1)) return false;
    uint32_t left = qtd_bytes_of(st->transfer_td[0].token);
    *done = left > length ? 0 : length - left;
    if (packets(*done, length, ep->max_packet) & 1) b->toggle ^= 1;
    return *done == length;   // short either way: the caller's buffer is not whole
}

bool op_bulk(usb_hc* hc, const usb_dev* ep, void* buffer, uint32_t length, int direction) {
    ehci_state* st = state_of(hc);
    bool in = direction == usb_dir_in;
    bulk_endpoint* b = find_bulk(st, ep, in);
    if (b == nullptr || (buffer == nullptr && length != 0)) return false;
    // One qTD covers at most five pages of the buffer.
    if (length > ehci_qtd_limit(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer)))) return false;
    uint32_t phys, done = 0;
    if (direct_address(buffer, length, &phys)) return bulk_once(hc, ep, b, phys, length, &done);
    // A buffer the controller cannot reach: through the data area.
    uint8_t* p = static_cast<uint8_t*>(buffer);
    do {
        uint32_t chunk = length > sizeof st->data ? sizeof st->data : length;
        if (!in) mem_copy(st->data, p, chunk);
        if (!bulk_once(hc, ep, b, phys_of(st, st->data), chunk, &done)) return false;
        if (in) mem_copy(p, st->data, done);
        p += chunk;
        length -= chunk;
    } while (length > 0);
    return true;
}

// ---------------------------------------------------------------------------
// Keyboards (entry 9).

void op_poll_keyboards(usb_hc* hc) {
    ehci_state* st = state_of(hc);
    for (uint32_t k = 0; k < hc->keys.count && k < usb_max_keyboards; k++) {
        volatile ehci_qtd* td = &st->keyboard_td[k];
        uint32_t token = td->token;
        if ((token & qtd_active) || usb_keyboard_gone(hc, k)) continue;
        if ((token & qtd_halted) == 0) {
            usb_decode_report(hc, k, st->reports[k]);
            usb_keyboard_good(hc, k);
        } else {
            usb_keyboard_failed(hc, k, token & qtd_status_mask);   // the qTD's status bits
        }
        volatile ehci_qh* qh = &st->keyboard_qh[k];
        bool toggle = (qh->overlay.token & qtd_toggle) != 0;
        ehci_qtd_fill(td, qtd_pid_in, phys_of(st, st->reports[k]), 8, toggle);
        // The overlay is not active here: clear a halt first, then point
        // it at the re-armed qTD.
        if (qh->overlay.token & qtd_halted) qh->overlay.token = toggle ? qtd_toggle : 0;
        barrier();
        qh->overlay.next = phys_of(st, st->keyboard_td[k]);
    }
}

// Builds the keyboards' queue heads and enters them in the frame list. A
// queue head keeps the data toggle its overlay holds (cleared for a record
// new to the schedule). The periodic schedule must be off while it runs.
void arm_keyboards(usb_hc* hc) {
    ehci_state* st = state_of(hc);
    uint32_t count = hc->keys.count;
    volatile uint32_t* list = reinterpret_cast<volatile uint32_t*>(st->frame_list);
    if (count == 0) {
        for (uint32_t i = 0; i < 1024; i++) list[i] = ehci_terminate;
        return;
    }
    uint32_t frames = 1024;
    for (uint32_t k = 0; k < count; k++) {
        const usb_dev& kb = hc->keys.keyboards[k];
        volatile ehci_qh* qh = &st->keyboard_qh[k];
        uint32_t a = kb.address & 0x7F;
        bool toggle = (qh->overlay.token & qtd_toggle) != 0;
        ehci_qh_fill(qh, kb, st->tt_hub[a], st->tt_port[a], true);
        qh->overlay.token = toggle ? qtd_toggle : 0;
        qh->link = k + 1 < count ? phys_of(st, st->keyboard_qh[k + 1]) | ehci_link_qh : ehci_terminate;
        ehci_qtd_fill(&st->keyboard_td[k], qtd_pid_in, phys_of(st, st->reports[k]), 8, toggle);
        barrier();
        qh->overlay.next = phys_of(st, st->keyboard_td[k]);
        uint32_t f = ehci_interval_frames(kb.speed, kb.interval);
        if (f < frames) frames = f;
    }
    uint32_t first = phys_of(st, st->keyboard_qh[0]) | ehci_link_qh;
    for (uint32_t i = 0; i < 1024; i++) list[i] = i % frames == 0 ? first : ehci_terminate;
    barrier();
    st->periodic = 1;
    st->op.set_usbcmd(st->op.usbcmd() | op_regs::cmd_periodic);
}

// ---------------------------------------------------------------------------
// Root ports (entries 1 and 4) and the port walk.

bool op_reset_port(usb_hc* hc, uint32_t port, uint8_t* speed) {
    ehci_state* st = state_of(hc);
    *speed = usb_speed_none;
    if (port == 0 || port > st->ports) return false;
    uint32_t before = st->op.portsc(port) & ~port_changes;
    st->op.set_portsc(port, (before | port_reset) & ~port_enabled);
    udelay(50000);
    st->op.set_portsc(port, before & ~(port_reset | port_enabled));
    wait_register(st->op.portsc_addr(port), port_reset, 0, 5000);
    udelay(10000);
    uint32_t sc = st->op.portsc(port);
    if ((sc & (port_connected | port_enabled)) != (port_connected | port_enabled)) return false;
    *speed = usb_speed_high;   // only a high-speed device is enabled by the reset
    return true;
}

bool op_init_device(usb_hc* hc, const usb_hub_path* hub, uint32_t port, uint8_t speed, uint32_t ref,
                    usb_dev* dev, uint8_t* descriptor) {
    ehci_state* st = state_of(hc);
    if (ref == 0 || ref > 127) return false;
    uint8_t tt_hub = 0, tt_port = 0;
    if (hub) usb_child_tt(*hub, port, speed, &tt_hub, &tt_port);
    // The device answers at address 0 until SET_ADDRESS, then at `ref`.
    st->tt_hub[0] = st->tt_hub[ref] = tt_hub;
    st->tt_port[0] = st->tt_port[ref] = tt_port;
    return usb_init_device(hc, hub, port, speed, ref, dev, descriptor);
}

void release_port(ehci_state* st, uint32_t port) {
    uint32_t sc = st->op.portsc(port) & ~port_changes;
    st->op.set_portsc(port, sc | port_owner);
}

void disable_port(ehci_state* st, uint32_t port) {
    uint32_t sc = st->op.portsc(port) & ~port_changes;
    st->op.set_portsc(port, sc & ~port_enabled);
    wait_register(st->op.portsc_addr(port), port_enabled, 0, second_us);
}

enum class port_result { empty, released, failed, ok };

// One root port: a high-speed device is reset and enumerated, a low- or
// full-speed one is handed to the companions (when there are any).
port_result walk_port(usb_hc* hc, uint32_t port, uint32_t max_keyboards) {
    ehci_state* st = state_of(hc);
    uint32_t sc = st->op.portsc(port);
    if ((sc & (port_connected | port_power)) != (port_connected | port_power)) return port_result::empty;
    if (sc & port_owner) return port_result::empty;   // a companion's already
    uint8_t speed = usb_speed_none;
    usb_hubs_forget(hc, port);   // the reset takes any hub on it away
    if ((sc & port_line_mask) != port_line_k) op_reset_port(hc, port, &speed);
    if (speed != usb_speed_high) {
        if (st->companions) release_port(st, port);
        return port_result::released;
    }
    if (usb_enumerate_root_port(hc, port, usb_speed_high, max_keyboards,
                                port <= max_ports ? &st->claims[port - 1] : nullptr)) {
        st->attached[port] = 1;
        return port_result::ok;
    }
    disable_port(st, port);
    return port_result::failed;
}

// A keyboard record moved down the table: its queue head's toggle goes
// with it.
void keyboard_moved(usb_hc* hc, uint32_t from, uint32_t to) {
    ehci_state* st = state_of(hc);
    st->keyboard_qh[to].overlay.token = st->keyboard_qh[from].overlay.token & qtd_toggle;
}

// The keyboard schedule is changed with the periodic schedule off (the
// controller reports when it has stopped walking it). False when it did
// not stop: the schedule is then left alone.
bool pause_schedule(usb_hc* hc) {
    ehci_state* st = state_of(hc);
    constexpr uint32_t sts_periodic = 1u << 14;
    st->op.set_usbcmd(st->op.usbcmd() & ~op_regs::cmd_periodic);
    st->periodic = 0;
    return wait_register(st->op.base + 0x04, sts_periodic, 0, second_us);
}

// Root port `port` changed (a connect change, or a hub on it saw one).
// What hung from it is given back (keyboards, addresses, count) and taken
// out of the periodic schedule; a device now connected is walked as at
// start-up: a low- or full-speed one goes to the companion, which sees it
// connect, and a high-speed one is set up here. False when the schedule
// would not stop.
bool port_changed(usb_hc* hc, uint32_t port) {
    ehci_state* st = state_of(hc);
    usb_hubs_forget(hc, port);
    st->attached[port] = 0;
    if (st->storage_port == port) {
        st->storage_port = 0;
        if (usb_storage.found && usb_storage.hc_index == static_cast<int32_t>(hc - usb_hcs)) usb_storage_clear();
    }
    if (!usb_release_claim(hc, &st->claims[port - 1], pause_schedule, arm_keyboards, keyboard_moved)) return false;
    if ((st->op.portsc(port) & port_connected) == 0) return true;
    udelay(usb_settle_us);
    uint32_t keyboards = hc->keys.count;
    bool had_storage = usb_storage.found;
    if (walk_port(hc, port, usb_max_keyboards) != port_result::ok) return true;
    if (!had_storage && usb_storage.found) st->storage_port = static_cast<uint8_t>(port);
    if (hc->keys.count == keyboards) return true;
    if (!pause_schedule(hc)) return false;
    for (uint32_t k = keyboards; k < hc->keys.count; k++) {
        st->keyboard_qh[k].overlay.token = 0;
        hc->keys.held[k] = 0;
    }
    arm_keyboards(hc);
    usb_notice("USB keyboard found on EHCI port %i", port);
    return true;
}

// Connect changes on the root ports (entry 16). A port a companion owns is
// its business (it comes back here by itself when the device goes).
void op_poll_ports(usb_hc* hc) {
    ehci_state* st = state_of(hc);
    if (st == nullptr) return;
    uint32_t now = usb_now_ms();
    for (uint32_t port = 1; port <= st->ports && port <= max_ports; port++) {
        usb_port_pace& pace = st->pace[port - 1];
        uint32_t sc = st->op.portsc(port);
        if (sc & port_owner) continue;
        if (sc & port_connect_change) {
            st->op.set_portsc(port, (sc & ~port_changes & ~port_enabled) | port_connect_change | port_enable_change);
            usb_pace_change(&pace, now);
        }
        // Backed off, or the tick's budget spent: the change waits.
        if (usb_tick_over() || !usb_pace_take(&pace, now)) continue;
        if (!port_changed(hc, port)) return;
        sc = st->op.portsc(port);
        bool failed = (sc & port_connected) != 0 && (sc & port_owner) == 0 && st->claims[port - 1].devices == 0;
        usb_pace_done(&pace, now, failed);
    }
}

// Entry 17: a hub on `port` saw a device come or go. The port is disabled
// first, as a connect change leaves it, so that the walk resets it.
void op_renew_port(usb_hc* hc, uint32_t port) {
    ehci_state* st = state_of(hc);
    if (st == nullptr || port == 0 || port > st->ports) return;
    uint32_t sc = st->op.portsc(port);
    if (sc & port_owner) return;
    st->op.set_portsc(port, sc & ~port_changes & ~port_enabled);
    port_changed(hc, port);
}

bool op_rescan_storage(usb_hc* hc) {
    ehci_state* st = state_of(hc);
    bool was_silent = usb_log_silent;
    usb_log_silent = true;
    uint32_t mark = heap_save_point(low_heap);
    udelay(100000);
    st->storage_port = 0;
    bool found = false;
    for (uint32_t port = 1; port <= st->ports && !found; port++) {
        uint32_t sc = st->op.portsc(port);
        if (st->attached[port] && (sc & (port_connected | port_enabled)) == (port_connected | port_enabled)) continue;
        st->attached[port] = 0;
        if (walk_port(hc, port, 0) == port_result::ok && usb_storage.found) {
            st->storage_port = static_cast<uint8_t>(port);
            found = true;
        }
    }
    if (!found) heap_rewind(low_heap, mark);
    usb_log_silent = was_silent;
    return found;
}

// Halts the controller, resets it and gives every port to the companions.
// False when it did not halt: it may still be reading its schedules.
bool stop_controller(const op_regs& op) {
    op.set_usbcmd(op.usbcmd() & ~op_regs::cmd_run);
    bool halted = wait_register(op.base + 0x04, op_regs::sts_halted, op_regs::sts_halted, second_us);
    op.set_usbcmd(op_regs::cmd_reset);
    udelay(1000);
    bool reset = wait_register(op.base + 0x00, op_regs::cmd_reset, 0, second_us);
    op.set_configflag(0);
    return halted && reset;
}

}  // namespace

// ---------------------------------------------------------------------------

bool ehci_take_over(uint32_t bus, uint32_t device, uint32_t function, uintptr_t registers) {
    cap_regs cap{registers};
    uint32_t offset = cap.ext_caps();
    for (int n = 0; offset >= 0x40 && offset <= 0xFC && n < 48; n++) {
        uint32_t id = pci_cfg_read8(bus, device, function, offset);
        if (id == 1) {
            // Legacy support: ask for ownership, wait for the firmware to let go.
            pci_cfg_write8(bus, device, function, offset + 3, 1);
            bool released = false;
            for (int i = 0; i < 1000 && !released; i++) {
                released = (pci_cfg_read8(bus, device, function, offset + 2) & 1) == 0;
                if (!released) udelay(1000);
            }
            if (!released) usb_log("BIOS handoff timed out, taking over anyway");
            pci_cfg_write32(bus, device, function, offset + 4, 0);   // no SMIs
            break;
        }
        offset = pci_cfg_read8(bus, device, function, offset + 1) & 0xFC;
    }

    op_regs op{registers + cap.caplength()};
    const char* step = nullptr;
    op.set_usbcmd(op.usbcmd() & ~op_regs::cmd_run);
    if (!wait_register(op.base + 0x04, op_regs::sts_halted, op_regs::sts_halted, second_us)) {
        step = "halt";
    } else {
        op.set_usbcmd(op.usbcmd() | op_regs::cmd_reset);
        udelay(1000);
        if (!wait_register(op.base + 0x00, op_regs::cmd_reset, 0, second_us)) step = "reset";
    }
    if (step == nullptr) return true;
    usb_log("EHCI %s failed, ports released to companions", step);
    op.set_configflag(0);
    return false;
}

bool ehci_start(uintptr_t registers, usb_hc* hc) {
    uint32_t low_mark = heap_save_point(low_heap);
    cap_regs cap{registers};
    op_regs op{registers + cap.caplength()};
    // The schedules' pages go back to testing only once the controller has
    // stopped reading them.
    auto fail = [&]() {
        if (stop_controller(op)) heap_rewind(low_heap, low_mark);
        else usb_log(" Controller would not stop, its memory stays out of testing");
        hc->priv = nullptr;
        return false;
    };
    usb_memory list, block;
    if (!usb_take_memory(low_heap, 4096, 4096, &list)) return fail();
    if (!usb_take_memory(low_heap, sizeof(ehci_state), 4096, &block)) return fail();
    ehci_state* st = reinterpret_cast<ehci_state*>(block.virt);
    st->phys = block.phys;
    st->frame_list = list.virt;
    st->frame_list_phys = list.phys;
    st->op = op;
    st->low_mark = low_mark;
    hc->priv = st;

    // The asynchronous head, alone in its list and empty.
    volatile ehci_qh* head = &st->async_head;
    ehci_qh_fill(head, usb_dev{}, 0, 0, false);
    head->characteristics = head->characteristics | qh_head;
    head->link = phys_of(st, st->async_head) | ehci_link_qh;

    volatile uint32_t* frames = reinterpret_cast<volatile uint32_t*>(list.virt);
    for (uint32_t i = 0; i < 1024; i++) frames[i] = ehci_terminate;
    op.set_frindex(0);
    op.set_segment(0);
    op.set_periodic_base(static_cast<uint32_t>(list.phys));
    op.set_async_addr(phys_of(st, st->async_head));
    op.set_usbcmd(op_regs::cmd_start);
    if (!wait_register(op.base + 0x04, op_regs::sts_halted, 0, second_us)) return fail();
    op.set_configflag(1);

    uint32_t n = cap.ports();
    st->ports = static_cast<uint8_t>(n > max_ports ? max_ports : n);
    st->companions = cap.companions() ? 1 : 0;
    if (cap.port_power_control()) {
        bool switched = false;
        for (uint32_t p = 1; p <= st->ports; p++) {
            uint32_t sc = op.portsc(p);
            if (sc & port_power) continue;
            op.set_portsc(p, (sc & ~port_changes) | port_power);
            switched = true;
        }
        if (switched) udelay(20000);
    }
    udelay(100000);
    // Connections found from here on are the walk's: only later ones count
    // as plugged in (entry 16).
    for (uint32_t port = 1; port <= st->ports; port++) {
        uint32_t sc = st->op.portsc(port);
        if (sc & port_connect_change) st->op.set_portsc(port, (sc & ~port_changes) | port_connect_change);
    }

    uint32_t slow = 0, devices = 0;
    bool gave_storage = false;
    for (uint32_t port = 1; port <= st->ports; port++) {
        if (hc->keys.count > 7 && usb_storage.found) break;
        bool had_storage = usb_storage.found;
        uint32_t before = hc->devices;
        port_result r = walk_port(hc, port, usb_max_keyboards);
        if (r == port_result::released) slow++;
        devices += hc->devices - before;
        if (r == port_result::ok && !had_storage && usb_storage.found) {
            st->storage_port = static_cast<uint8_t>(port);
            gave_storage = true;
        }
    }
    uint32_t k = hc->keys.count;
    usb_log("Found %i low/full speed device%s, %i high speed device%s, %i keyboard%s%s", slow, slow == 1 ? "" : "s",
            devices, devices == 1 ? "" : "s", k, k == 1 ? "" : "s", gave_storage ? ", 1 USB drive" : "");
    if (slow != 0 && st->companions) usb_log("Handed over low/full speed devices to companion controllers");

    arm_keyboards(hc);
    return true;
}

constinit const usb_hc_ops ehci_ops = {
    .reset_port = op_reset_port,
    .init_device = op_init_device,
    .control = op_control,
    .control_in = op_control_in,
    .poll_keyboards = op_poll_keyboards,
    .prepare_bulk = op_prepare_bulk,
    .bulk = op_bulk,
    .reset_endpoint = op_reset_endpoint,
    .rescan_storage = op_rescan_storage,
    .poll_ports = op_poll_ports,
    .renew_port = op_renew_port,
};

uint32_t ehci_pages_needed() { return 1 + static_cast<uint32_t>((sizeof(ehci_state) + 4095) / 4096); }
