// xHCI driver. Register, context and TRB layouts are those of the xHCI
// specification (revision 1.2); this file uses only what enumeration, boot
// keyboards and one bulk-only drive need. Everything is polled: events are
// taken from the event ring by whoever waits, and keyboard completions found
// on the way are decoded and re-armed at once.
#include "usb/xhci.h"

#include "hw/cpu.h"
#include "platform/platform.h"
#include "startup/machine.h"
#include "startup/memmap.h"
#include "startup/paging.h"
#include "support/string.h"
#include "state/settings.h"
#include "usb/descriptors.h"
#include "usb/usb_internal.h"

// ---------------------------------------------------------------------------
// Rings.

void xhci_ring_init(volatile xhci_trb* ring, uint64_t ring_phys, uint8_t* pos) {
    for (uint32_t i = 0; i < xhci_ring_trbs; i++)
        for (int j = 0; j < 4; j++) ring[i].d[j] = 0;
    volatile xhci_trb& link = ring[xhci_ring_trbs - 1];
    link.d[0] = static_cast<uint32_t>(ring_phys);
    link.d[1] = static_cast<uint32_t>(ring_phys >> 32);
    link.d[2] = 0;
    // The cycle bit stays 0 (not the controller's) until the producer
    // reaches the link.
    link.d[3] = trb_type(trb_link) | trb_toggle_cycle;
    *pos = ring_cycle_bit;
}

uint64_t xhci_ring_push(volatile xhci_trb* ring, uint64_t ring_phys, uint8_t* pos, uint32_t d0,
                        uint32_t d1, uint32_t d2, uint32_t d3) {
    uint32_t index = *pos & ring_index_mask;
    uint32_t cycle = (*pos & ring_cycle_bit) ? 1 : 0;
    volatile xhci_trb& t = ring[index];
    t.d[0] = d0;
    t.d[1] = d1;
    t.d[2] = d2;
    // The cycle bit hands the TRB over: written last, in the same store as
    // the rest of the control word.
    t.d[3] = (d3 & ~trb_cycle) | cycle;
    uint64_t written = ring_phys + index * sizeof(xhci_trb);
    index++;
    if (index == xhci_ring_trbs - 1) {
        volatile xhci_trb& link = ring[index];
        link.d[3] = (link.d[3] & ~trb_cycle) | cycle;
        index = 0;
        cycle ^= 1;
    }
    *pos = static_cast<uint8_t>(index | (cycle ? ring_cycle_bit : 0));
    return written;
}

uint64_t xhci_ring_dequeue_value(uint64_t ring_phys, uint8_t pos) {
    return ring_phys + (pos & ring_index_mask) * sizeof(xhci_trb) + ((pos & ring_cycle_bit) ? 1 : 0);
}

bool xhci_event_take(const volatile xhci_trb* events, uint8_t* pos, xhci_trb* out) {
    uint32_t index = *pos & event_index_mask;
    uint32_t cycle = (*pos & event_cycle_bit) ? 1 : 0;
    const volatile xhci_trb& e = events[index];
    uint32_t d3 = e.d[3];
    if ((d3 & trb_cycle) != cycle) return false;
    out->d[0] = e.d[0];
    out->d[1] = e.d[1];
    out->d[2] = e.d[2];
    out->d[3] = d3;
    index++;
    if (index == xhci_event_trbs) {
        index = 0;
        cycle ^= 1;
    }
    *pos = static_cast<uint8_t>(index | (cycle ? event_cycle_bit : 0));
    return true;
}

namespace {

// ---------------------------------------------------------------------------
// Register blocks.

struct cap_regs {
    uintptr_t base;
    uint8_t caplength() const { return platform::mmio_read8(base); }
    uint16_t hciversion() const { return platform::mmio_read16(base + 2); }
    uint32_t hcsparams1() const { return platform::mmio_read32(base + 0x04); }
    uint32_t hcsparams2() const { return platform::mmio_read32(base + 0x08); }
    uint32_t hccparams1() const { return platform::mmio_read32(base + 0x10); }
    uint32_t dboff() const { return platform::mmio_read32(base + 0x14) & ~3u; }
    uint32_t rtsoff() const { return platform::mmio_read32(base + 0x18) & ~0x1Fu; }
    uint32_t max_slots() const { return hcsparams1() & 0xFF; }
    uint32_t max_ports() const { return hcsparams1() >> 24; }
    uint32_t scratchpads() const {
        uint32_t p = hcsparams2();
        return (((p >> 21) & 0x1F) << 5) | (p >> 27);
    }
    bool context_64() const { return (hccparams1() & (1u << 2)) != 0; }
    // Port Power Control: the ports come out of reset unpowered and
    // software switches them on (PORTSC Port Power).
    bool port_power_control() const { return (hccparams1() & (1u << 3)) != 0; }
    uint32_t ext_caps() const { return (hccparams1() >> 16) * 4; }   // byte offset, 0 none
};

struct op_regs {
    uintptr_t base;
    static constexpr uint32_t cmd_run = 1u << 0;
    static constexpr uint32_t cmd_reset = 1u << 1;
    static constexpr uint32_t sts_halted = 1u << 0;
    static constexpr uint32_t sts_host_error = 1u << 2;
    static constexpr uint32_t sts_not_ready = 1u << 11;
    uint32_t usbcmd() const { return platform::mmio_read32(base + 0x00); }
    void set_usbcmd(uint32_t v) const { platform::mmio_write32(base + 0x00, v); }
    uint32_t usbsts() const { return platform::mmio_read32(base + 0x04); }
    void set_usbsts(uint32_t v) const { platform::mmio_write32(base + 0x04, v); }
    uint32_t pagesize() const { return platform::mmio_read32(base + 0x08) & 0xFFFF; }
    // 64-bit registers: low half first, then high (the high write commits).
    void set_crcr(uint64_t v) const {
        platform::mmio_write32(base + 0x18, static_cast<uint32_t>(v));
        platform::mmio_write32(base + 0x1C, static_cast<uint32_t>(v >> 32));
    }
    // Command Ring Running (CRCR bit 3) and Command Abort (bit 2).
    static constexpr uint32_t crcr_abort = 1u << 2;
    static constexpr uint32_t crcr_running = 1u << 3;
    uint32_t crcr_low() const { return platform::mmio_read32(base + 0x18); }
    void set_dcbaap(uint64_t v) const {
        platform::mmio_write32(base + 0x30, static_cast<uint32_t>(v));
        platform::mmio_write32(base + 0x34, static_cast<uint32_t>(v >> 32));
    }
    void set_config(uint32_t v) const { platform::mmio_write32(base + 0x38, v); }
    uintptr_t portsc_addr(uint32_t port) const { return base + 0x400 + 0x10 * (port - 1); }
    uint32_t portsc(uint32_t port) const { return platform::mmio_read32(portsc_addr(port)); }
    void set_portsc(uint32_t port, uint32_t v) const { platform::mmio_write32(portsc_addr(port), v); }
};

// PORTSC bits.
constexpr uint32_t port_connected = 1u << 0;
constexpr uint32_t port_enabled = 1u << 1;
constexpr uint32_t port_power = 1u << 9;
constexpr uint32_t port_connect_change = 1u << 17;
constexpr uint32_t port_reset_change = 1u << 21;
constexpr uint32_t port_reset_value = 0x200210;     // power, reset, clear Port Reset Change
constexpr uint32_t port_disable_value = 0x202;      // power, write 1 to Port Enabled
uint32_t port_speed_field(uint32_t portsc) { return (portsc >> 10) & 0xF; }

// Interrupter 0 of the runtime registers.
struct interrupter_regs {
    uintptr_t base;   // runtime base + 0x20
    void set_iman(uint32_t v) const { platform::mmio_write32(base + 0x00, v); }
    void set_erstsz(uint32_t v) const { platform::mmio_write32(base + 0x08, v); }
    void set_erstba(uint64_t v) const {
        platform::mmio_write32(base + 0x10, static_cast<uint32_t>(v));
        platform::mmio_write32(base + 0x14, static_cast<uint32_t>(v >> 32));
    }
    // Event Handler Busy (bit 3) is cleared by writing 1.
    void set_erdp(uint64_t v) const {
        platform::mmio_write32(base + 0x18, static_cast<uint32_t>(v) | 8u);
        platform::mmio_write32(base + 0x1C, static_cast<uint32_t>(v >> 32));
    }
};

struct doorbell_regs {
    uintptr_t base;
    void ring(uint32_t slot, uint32_t target) const { platform::mmio_write32(base + 4 * slot, target); }
};

// USB Legacy Support Control/Status (extended capability + 4).
constexpr uint32_t legacy_smi_enables = (1u << 0) | (1u << 4) | (1u << 13) | (1u << 14) | (1u << 15);
constexpr uint32_t legacy_smi_events = (1u << 29) | (1u << 30) | (1u << 31);

// Extended capability IDs.
constexpr uint32_t ext_legacy = 1;
constexpr uint32_t ext_protocol = 2;

// Per-port flags.
constexpr uint8_t port_slot_type_mask = 0x1F;
constexpr uint8_t port_has_storage = 0x20;
constexpr uint8_t port_usb2 = 0x40;
constexpr uint8_t port_usb3 = 0x80;

// Endpoint types of the endpoint context.
constexpr uint32_t ep_bulk_out = 2;
constexpr uint32_t ep_control = 4;
constexpr uint32_t ep_bulk_in = 6;
constexpr uint32_t ep_interrupt_in = 7;

constexpr uint32_t command_timeout_us = 100000;
constexpr uint32_t long_command_timeout_us = 1000000;
constexpr uint32_t address_timeout_us = 5000000;
constexpr uint32_t transfer_timeout_us = 5000000;
constexpr uint32_t abort_timeout_us = 5000000;
constexpr uint8_t keyboard_max_failures = 8;   // recoveries in a row before a keyboard is given up
constexpr uint32_t bounce_size = 4096;
constexpr uint32_t max_tracked_slots = 8;
constexpr uint32_t max_allocations = 32;   // slots alive at once on one controller
// Root ports backed off when they flap or fail (usb_port_pace); ports
// above are walked at each change.
constexpr uint32_t backoff_ports = 24;

// The private block: one per controller, 4096-aligned, cleared.
struct alignas(64) xhci_state {
    xhci_trb command_ring[xhci_ring_trbs];
    xhci_trb events[xhci_event_trbs];
    uint32_t erst[16];   // one segment table entry (base, size), padded to 64
    xhci_trb keyboard_rings[usb_max_keyboards][xhci_ring_trbs];
    uint8_t reports[usb_max_keyboards][64];

    uint64_t phys;              // this block
    cap_regs cap;
    op_regs op;
    interrupter_regs intr;
    doorbell_regs db;
    uintptr_t dcbaa;            // reachable address; physical in dcbaa_phys
    uint64_t dcbaa_phys;
    uintptr_t input;            // input context
    uint64_t input_phys;
    uintptr_t bounce;           // data buffer for transfers
    uint64_t bounce_phys;
    uint32_t ctx_size;          // 32 or 64
    uint32_t max_slots;
    uint32_t low_mark, high_mark;   // heap marks taken before start
    uint8_t command_pos;
    uint8_t event_pos;
    uint8_t ports;
    uint8_t current_port;       // root port being enumerated
    uint8_t keyboard_pos[usb_max_keyboards];
    uint8_t keyboard_len[usb_max_keyboards];
    uint8_t keyboard_slot[usb_max_keyboards];
    uint8_t keyboard_dci[usb_max_keyboards];
    uint8_t keyboard_done[usb_max_keyboards];
    uint8_t keyboard_error[usb_max_keyboards];      // last error completion, waiting for recovery
    uint8_t keyboard_failures[usb_max_keyboards];   // recoveries in a row without a good report
    uint8_t storage_port;
    uint8_t failed;             // a command could not even be aborted: the controller is not trusted
    uint8_t rescanning;
    uint8_t tracking;
    uint8_t tracked[max_tracked_slots];
    uint8_t tracked_count;
    uint8_t owner;              // owner of the pages its devices take from the reserve
    // Bulk endpoints of the drive: device context index, ring, position.
    uint8_t bulk_dci[2];
    uint8_t bulk_pos[2];
    uintptr_t bulk_ring[2];
    uint64_t bulk_ring_phys[2];
    // Slots in allocation order with the heap mark taken before each, so
    // that memory goes back only when nothing allocated later is alive.
    uint8_t alloc_slot[max_allocations];
    uint8_t alloc_live[max_allocations];
    uint8_t alloc_port[max_allocations];   // root port the slot's device hangs from
    uint8_t alloc_hub[max_allocations];    // slot of the hub it hangs from, 0 on a root port
    uint8_t alloc_hub_port[max_allocations];
    uint32_t alloc_mark[max_allocations];
    uint32_t alloc_count;
    uint8_t port_flags[256];
    uint8_t port_keyboards[256];   // keyboards the start found behind each port
    uint8_t port_devices[256];     // devices counted behind each port
    // Back-off of the first ports that flap or fail: the time (ms) of the
    // last change taken, the earliest time the next is, and the step.
    usb_port_pace port_pace[backoff_ports + 1];
};
static_assert(sizeof(xhci_state) <= 3584);

// The device-context page of a slot: the output device context, then the
// default control ring.
constexpr uint32_t slot_page_size = 4096;
constexpr uint32_t slot_control_ring = 2048;
constexpr uint32_t slot_control_pos = 2048 + xhci_ring_trbs * 16;   // one byte
constexpr uint32_t slot_status_ring = 2304;                         // a hub's status endpoint

xhci_state* state_of(usb_hc* hc) { return static_cast<xhci_state*>(hc->priv); }

uint64_t slot_context_phys(xhci_state* st, uint32_t slot) {
    volatile uint32_t* dcbaa = reinterpret_cast<volatile uint32_t*>(st->dcbaa);
    return dcbaa[slot * 2] | (uint64_t(dcbaa[slot * 2 + 1]) << 32);
}

uintptr_t slot_page(xhci_state* st, uint32_t slot) {
    uint64_t phys = slot_context_phys(st, slot);
    return phys == 0 ? 0 : map_physical(phys, slot_page_size, false);
}

volatile uint32_t* input_dwords(xhci_state* st, uint32_t context_index) {
    return reinterpret_cast<volatile uint32_t*>(st->input + context_index * st->ctx_size);
}

// The input context: its control context (entry 0) takes the add flags,
// the slot context is entry 1, endpoint `dci`'s context entry dci + 1.
void set_add_flags(xhci_state* st, uint32_t flags) { input_dwords(st, 0)[1] = flags; }
xhci_slot_context input_slot(xhci_state* st) { return xhci_slot_context(input_dwords(st, 1)); }
xhci_endpoint_context input_endpoint(xhci_state* st, uint32_t dci) { return xhci_endpoint_context(input_dwords(st, dci + 1)); }
// The slot context of a slot's output device context.
xhci_slot_context output_slot(xhci_state* st, uint32_t slot) {
    return xhci_slot_context(reinterpret_cast<volatile uint32_t*>(slot_page(st, slot)));
}

// A transfer ring's endpoint: three errors allowed, the type, the packet
// size and where the ring starts.
void fill_endpoint_common(const xhci_endpoint_context& ep, uint32_t type, uint32_t packet, uint64_t dequeue) {
    ep.set_error_count(3);
    ep.set_type(type);
    ep.set_max_packet(packet);
    ep.set_dequeue(dequeue);
}

void clear_input(xhci_state* st) {
    mem_set(reinterpret_cast<void*>(st->input), 0, 33 * 64);
}

// ---------------------------------------------------------------------------
// Events and commands.

void requeue_keyboard(xhci_state* st, uint32_t k) {
    uint64_t ring_phys = st->phys + offsetof(xhci_state, keyboard_rings) + k * sizeof(st->keyboard_rings[0]);
    uint64_t buffer = st->phys + offsetof(xhci_state, reports) + k * 64;
    xhci_ring_push(st->keyboard_rings[k], ring_phys, &st->keyboard_pos[k], static_cast<uint32_t>(buffer),
                   static_cast<uint32_t>(buffer >> 32), st->keyboard_len[k],
                   trb_type(trb_normal) | trb_ioc);
    st->db.ring(st->keyboard_slot[k], st->keyboard_dci[k]);
}

void update_dequeue(xhci_state* st) {
    uint64_t events = st->phys + offsetof(xhci_state, events);
    st->intr.set_erdp(events + (st->event_pos & event_index_mask) * sizeof(xhci_trb));
}

// A keyboard whose transfer this event completes, or -1.
int keyboard_of_event(usb_hc* hc, xhci_state* st, const xhci_trb& e) {
    if (trb_type_of(e.d[3]) != trb_transfer_event) return -1;
    uint32_t slot = e.d[3] >> 24;
    uint32_t dci = (e.d[3] >> 16) & 0x1F;
    for (uint32_t k = 0; k < hc->keys.count; k++)
        if (st->keyboard_slot[k] == slot && st->keyboard_dci[k] == dci) return int(k);
    return -1;
}

uint32_t completion_code(const xhci_trb& e) { return e.d[2] >> 24; }

// A finished keyboard transfer: its report goes to the decoder and the
// transfer is queued again.
void keyboard_completion(usb_hc* hc, xhci_state* st, uint32_t k) {
    uint8_t report[8];
    for (int i = 0; i < 8; i++) report[i] = st->reports[k][i];
    usb_decode_report(hc, k, report);
    requeue_keyboard(st, k);
}

// Handles an event if it completes a keyboard transfer; true when it did.
bool keyboard_event(usb_hc* hc, xhci_state* st, const xhci_trb& e) {
    int k = keyboard_of_event(hc, st, e);
    if (k < 0) return false;
    uint32_t code = completion_code(e);
    if (code == xhci_completion_success || code == xhci_completion_short_packet) {
        st->keyboard_failures[k] = 0;
        keyboard_completion(hc, st, uint32_t(k));
    } else if (code != xhci_completion_stopped && code != xhci_completion_stopped_length) {
        // Transaction Error, Babble, Stall and the like halt the endpoint.
        // (Stopped is the answer to the recovery's own Stop Endpoint.)
        // The recovery needs commands, and this may run inside a command's
        // wait: it is done by the keyboard poll.
        st->keyboard_error[k] = static_cast<uint8_t>(code == 0 ? 0xFF : code);
    }
    return true;
}

// Takes one event; keyboard completions met on the way are handled here.
bool next_event(usb_hc* hc, xhci_state* st, xhci_trb* e) {
    if (!xhci_event_take(st->events, &st->event_pos, e)) return false;
    update_dequeue(st);
    keyboard_event(hc, st, *e);
    return true;
}

// Stops the command ring (Command Abort) after a command that did not
// complete, takes the Command Aborted and Command Ring Stopped events, and
// starts the ring afresh at its first TRB. False when the ring does not stop.
bool abort_commands(usb_hc* hc) {
    xhci_state* st = state_of(hc);
    st->op.set_crcr(op_regs::crcr_abort);
    usb_wait w = usb_wait_start(abort_timeout_us);
    xhci_trb e;
    while (st->op.crcr_low() & op_regs::crcr_running) {
        while (next_event(hc, st, &e)) {
        }
        if (!usb_wait_more(w)) return false;
    }
    // The stop events may trail the running bit by a moment; a late one
    // must not be taken for the answer to a later command at the same TRB.
    udelay(1000);
    while (next_event(hc, st, &e)) {
    }
    uint64_t ring_phys = st->phys + offsetof(xhci_state, command_ring);
    xhci_ring_init(st->command_ring, ring_phys, &st->command_pos);
    st->op.set_crcr(ring_phys | 1);
    return true;
}

// Queues a command and waits for its completion; returns the completion
// code (0 on time-out, the command then aborted) and the completion's slot
// field in *slot.
// A command that waits on a device (Address Device) is also cut short once
// the tick's budget is spent (`on_device`); the others involve only the
// controller, and a Disable Slot must never be cut short.
uint32_t command(usb_hc* hc, uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, uint32_t timeout_us,
                 uint32_t* slot = nullptr, bool on_device = false) {
    xhci_state* st = state_of(hc);
    if (st->failed) return 0;
    uint64_t ring_phys = st->phys + offsetof(xhci_state, command_ring);
    uint64_t trb = xhci_ring_push(st->command_ring, ring_phys, &st->command_pos, d0, d1, d2, d3);
    st->db.ring(0, 0);
    usb_wait w = usb_wait_start(timeout_us);
    for (;;) {
        xhci_trb e;
        while (next_event(hc, st, &e)) {
            if (trb_type_of(e.d[3]) != trb_command_completion) continue;
            uint64_t pointer = e.d[0] | (uint64_t(e.d[1]) << 32);
            if (pointer != trb) continue;   // a late answer to an earlier command
            if (slot) *slot = e.d[3] >> 24;
            return completion_code(e);
        }
        if ((on_device && usb_tick_over()) || !usb_wait_more(w)) {
            // One device that never lets its command finish (an Address
            // Device whose status stage is NAKed for ever) must not cost
            // the controller: abort the command and go on. Only a ring that
            // cannot even be stopped leaves the controller untrusted.
            if (!abort_commands(hc)) st->failed = 1;
            return 0;
        }
    }
}

// Waits for the Transfer Event of slot/dci; the completion code or 0 on
// time-out, the untransferred length in *residue.
uint32_t wait_transfer(usb_hc* hc, uint32_t slot, uint32_t dci, uint32_t* residue) {
    xhci_state* st = state_of(hc);
    usb_wait w = usb_wait_start(transfer_timeout_us);
    for (;;) {
        xhci_trb e;
        while (next_event(hc, st, &e)) {
            if (trb_type_of(e.d[3]) != trb_transfer_event) continue;
            if ((e.d[3] >> 24) != slot || ((e.d[3] >> 16) & 0x1F) != dci) continue;
            if (residue) *residue = e.d[2] & 0xFFFFFF;
            return completion_code(e);
        }
        if (usb_tick_over() || !usb_wait_more(w)) return 0;
    }
}

// The transfer ring of slot/dci and where its position byte lives.
struct ring_ref {
    volatile xhci_trb* trbs;
    uint64_t phys;
    uint8_t* pos;
};

bool find_ring(xhci_state* st, uint32_t slot, uint32_t dci, ring_ref* r) {
    if (dci == 1) {
        uintptr_t page = slot_page(st, slot);
        if (page == 0) return false;
        r->trbs = reinterpret_cast<volatile xhci_trb*>(page + slot_control_ring);
        r->phys = slot_context_phys(st, slot) + slot_control_ring;
        r->pos = reinterpret_cast<uint8_t*>(page + slot_control_pos);
        return true;
    }
    for (int i = 0; i < 2; i++) {
        if (st->bulk_dci[i] == dci && st->bulk_ring[i] != 0) {
            r->trbs = reinterpret_cast<volatile xhci_trb*>(st->bulk_ring[i]);
            r->phys = st->bulk_ring_phys[i];
            r->pos = &st->bulk_pos[i];
            return true;
        }
    }
    return false;
}

// Brings a halted or stuck endpoint back: Stop Endpoint (fails harmlessly
// on a halted one), Reset Endpoint, then the dequeue pointer moved to the
// ring's enqueue position so that nothing left over runs.
bool recover_endpoint(usb_hc* hc, uint32_t slot, uint32_t dci) {
    xhci_state* st = state_of(hc);
    ring_ref r;
    if (!find_ring(st, slot, dci, &r)) return false;
    uint32_t target = (slot << 24) | (dci << 16);
    command(hc, 0, 0, 0, trb_type(trb_stop_endpoint) | target, long_command_timeout_us);
    command(hc, 0, 0, 0, trb_type(trb_reset_endpoint) | target, long_command_timeout_us);
    uint64_t dq = xhci_ring_dequeue_value(r.phys, *r.pos);
    return command(hc, static_cast<uint32_t>(dq), static_cast<uint32_t>(dq >> 32), 0,
                   trb_type(trb_set_dequeue) | target, long_command_timeout_us) == xhci_completion_success;
}

// ---------------------------------------------------------------------------
// Control transfers (entries 7 and 8).

bool control_transfer(usb_hc* hc, const usb_dev* dev, const usb_setup* setup, void* buffer,
                      uint32_t length) {
    xhci_state* st = state_of(hc);
    uint32_t slot = dev->ref;
    ring_ref r;
    if (slot == 0 || slot > st->max_slots || !find_ring(st, slot, 1, &r)) return false;
    uint32_t want = setup->length;
    if (buffer == nullptr || want > length) want = buffer ? length : 0;
    if (want > bounce_size) want = bounce_size;
    bool in = want != 0;
    const uint8_t* s = reinterpret_cast<const uint8_t*>(setup);
    uint32_t s0 = s[0] | (s[1] << 8) | (s[2] << 16) | (uint32_t(s[3]) << 24);
    uint32_t s1 = s[4] | (s[5] << 8) | (uint32_t(want) << 16);
    if (in) mem_set(reinterpret_cast<void*>(st->bounce), 0, want);
    xhci_ring_push(r.trbs, r.phys, r.pos, s0, s1, 8,
                   trb_type(trb_setup) | trb_idt | (in ? (3u << 16) : 0));
    // Interrupt-on-Short-Packet on the data stage: a short reply gives an
    // event of its own with the untransferred length, then the status
    // stage completes as usual.
    if (in)
        xhci_ring_push(r.trbs, r.phys, r.pos, static_cast<uint32_t>(st->bounce_phys),
                       static_cast<uint32_t>(st->bounce_phys >> 32), want,
                       trb_type(trb_data) | trb_dir_in | trb_isp);
    xhci_ring_push(r.trbs, r.phys, r.pos, 0, 0, 0,
                   trb_type(trb_status) | trb_ioc | (in ? 0 : trb_dir_in));
    st->db.ring(slot, 1);
    uint32_t residue = 0;
    uint32_t code = wait_transfer(hc, slot, 1, &residue);
    if (in && code == xhci_completion_short_packet) {
        uint32_t rest = 0;
        code = wait_transfer(hc, slot, 1, &rest);
    } else {
        residue = 0;
    }
    if (code != xhci_completion_success) {
        recover_endpoint(hc, slot, 1);
        return false;
    }
    if (residue > want) residue = want;
    if (in) {
        mem_copy(buffer, reinterpret_cast<const void*>(st->bounce), want);
        hc->in_length = want - residue;
    }
    return true;
}

constexpr auto op_control = &usb_control_entries<control_transfer>::control;
constexpr auto op_control_in = &usb_control_entries<control_transfer>::control_in;

// ---------------------------------------------------------------------------
// Slots (entries 2, 3, 15).

void release_memory(xhci_state* st, uint32_t slot) {
    for (uint32_t i = 0; i < st->alloc_count; i++)
        if (st->alloc_slot[i] == slot && st->alloc_live[i]) st->alloc_live[i] = 0;
    // Give back everything above the newest slot still alive, one
    // allocation at a time: once testing runs the heap hands out its small
    // reserve only, and a mark from before it (a slot set up at start-up)
    // is refused there while the reserve's own marks are taken.
    while (st->alloc_count > 0 && !st->alloc_live[st->alloc_count - 1]) {
        st->alloc_count--;
        heap_rewind(low_heap, st->alloc_mark[st->alloc_count], st->owner);
    }
}

bool disable_slot(usb_hc* hc, uint32_t slot) {
    xhci_state* st = state_of(hc);
    if (slot == 0 || slot > st->max_slots) return false;
    if (command(hc, 0, 0, 0, trb_type(trb_disable_slot) | (slot << 24), command_timeout_us) !=
        xhci_completion_success)
        return false;
    volatile uint32_t* dcbaa = reinterpret_cast<volatile uint32_t*>(st->dcbaa);
    dcbaa[slot * 2] = 0;
    dcbaa[slot * 2 + 1] = 0;
    // The controller hands this slot number to the next device: no keyboard
    // record may still answer to it.
    for (uint32_t k = 0; k < usb_max_keyboards; k++)
        if (st->keyboard_slot[k] == slot) {
            st->keyboard_slot[k] = 0;
            st->keyboard_error[k] = 0;
        }
    for (uint32_t i = 0; i < st->tracked_count; i++) {
        if (st->tracked[i] != slot) continue;
        st->tracked[i] = st->tracked[--st->tracked_count];
        break;
    }
    release_memory(st, slot);
    return true;
}

bool op_alloc_device(usb_hc* hc, uint32_t* ref) {
    xhci_state* st = state_of(hc);
    if (st->tracking && st->tracked_count >= max_tracked_slots) return false;
    if (st->alloc_count >= max_allocations) return false;
    uint32_t mark = heap_save_point(low_heap);
    usb_memory page;
    if (!usb_take_memory(low_heap, slot_page_size, 4096, &page, st->owner)) return false;
    uint32_t slot_type = st->port_flags[st->current_port] & port_slot_type_mask;
    uint32_t slot = 0;
    uint32_t code = command(hc, 0, 0, 0, trb_type(trb_enable_slot) | (slot_type << 16), command_timeout_us, &slot);
    if (code != xhci_completion_success || slot == 0 || slot > st->max_slots) {
        heap_rewind(low_heap, mark, st->owner);   // not yet in the DCBAA: nothing points at it
        return false;
    }
    uint8_t* control_pos = reinterpret_cast<uint8_t*>(page.virt + slot_control_pos);
    xhci_ring_init(reinterpret_cast<volatile xhci_trb*>(page.virt + slot_control_ring),
                   page.phys + slot_control_ring, control_pos);
    volatile uint32_t* dcbaa = reinterpret_cast<volatile uint32_t*>(st->dcbaa);
    dcbaa[slot * 2] = static_cast<uint32_t>(page.phys);
    dcbaa[slot * 2 + 1] = static_cast<uint32_t>(page.phys >> 32);
    st->alloc_slot[st->alloc_count] = static_cast<uint8_t>(slot);
    st->alloc_mark[st->alloc_count] = mark;
    st->alloc_live[st->alloc_count] = 1;
    st->alloc_port[st->alloc_count] = st->current_port;
    st->alloc_hub[st->alloc_count] = 0;   // op_init_device names the hub
    st->alloc_hub_port[st->alloc_count] = 0;
    st->alloc_count++;
    if (st->tracking) st->tracked[st->tracked_count++] = static_cast<uint8_t>(slot);
    *ref = slot;
    return true;
}

bool op_release_device(usb_hc* hc, uint32_t ref) { return disable_slot(hc, ref); }

bool op_release_all(usb_hc* hc) {
    xhci_state* st = state_of(hc);
    bool ok = true;
    while (st->tracked_count > 0) {
        uint32_t slot = st->tracked[st->tracked_count - 1];
        if (!disable_slot(hc, slot)) {
            ok = false;
            st->tracked_count--;   // never loop on a slot the controller refuses
        }
        // Every tracked slot is a device the rescan set up and counted (one
        // that failed was released at once): the count goes with it, or
        // repeated rescans would run into the limit of devices.
        if (hc->devices > 0) hc->devices--;
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Address Device (entry 4).

uint32_t xhci_speed(uint8_t speed) {
    switch (speed) {
    case usb_speed_low: return 2;
    case usb_speed_full: return 1;
    case usb_speed_high: return 3;
    default: return 4;
    }
}

bool address_device(usb_hc* hc, uint32_t slot, bool block) {
    xhci_state* st = state_of(hc);
    return command(hc, static_cast<uint32_t>(st->input_phys), static_cast<uint32_t>(st->input_phys >> 32), 0,
                   trb_type(trb_address_device) | (slot << 24) | (block ? trb_bsr : 0),
                   address_timeout_us, nullptr, true) == xhci_completion_success;
}

bool op_init_device(usb_hc* hc, const usb_hub_path* hub, uint32_t port, uint8_t speed, uint32_t ref,
                    usb_dev* dev, uint8_t* descriptor) {
    xhci_state* st = state_of(hc);
    uint32_t slot = ref;
    ring_ref r;
    if (slot == 0 || slot > st->max_slots || !find_ring(st, slot, 1, &r)) return false;
    if (speed < usb_speed_low || speed > usb_speed_super) return false;
    uint16_t packet = usb_default_packet_size(speed);
    for (uint32_t i = 0; i < st->alloc_count; i++)
        if (st->alloc_live[i] && st->alloc_slot[i] == slot) {
            st->alloc_hub[i] = static_cast<uint8_t>(hub ? hub->hub.ref : 0);
            st->alloc_hub_port[i] = static_cast<uint8_t>(hub ? port : 0);
        }

    clear_input(st);
    set_add_flags(st, 3);   // A0 (slot) and A1 (endpoint 0)
    xhci_slot_context sc = input_slot(st);
    uint32_t route = 0, root_port = port;
    uint8_t tt_hub = 0, tt_port = 0;
    if (hub) {
        route = usb_child_route(*hub, port);
        root_port = hub->root_port;
        usb_child_tt(*hub, port, speed, &tt_hub, &tt_port);
    }
    sc.set_route(route);
    sc.set_speed(xhci_speed(speed));
    sc.set_context_entries(1);
    sc.set_root_port(root_port);
    sc.set_tt_hub(tt_hub);
    sc.set_tt_port(tt_port);
    xhci_endpoint_context ep0 = input_endpoint(st, 1);
    fill_endpoint_common(ep0, ep_control, packet, xhci_ring_dequeue_value(r.phys, *r.pos));
    ep0.set_average_trb_length(8);

    *dev = usb_dev{};
    dev->ref = slot;
    dev->speed = speed;
    dev->max_packet = packet;
    dev->interval = 1;
    usb_setup get{0x80, 6, 0x0100, 0, 8};
    if (speed <= usb_speed_full || (usb_options & usb_opt_early_desc)) {
        if (!address_device(hc, slot, true)) return false;
        uint8_t head[8];
        if (!op_control_in(hc, dev, &get, head, 8)) return false;
        if (head[0] != 18 || head[1] != usb_desc_device) return false;
        packet = usb_check_packet_size(speed, head[7]);
        if (packet == 0) return false;
        ep0.set_max_packet(packet);
        // The control ring moved on; the context must start where it is now.
        ep0.set_dequeue(xhci_ring_dequeue_value(r.phys, *r.pos));
        dev->max_packet = packet;
    }
    if (!address_device(hc, slot, false)) return false;
    udelay(3000);
    dev->address = static_cast<uint8_t>(output_slot(st, slot).device_address());
    get.length = 18;
    if (!op_control_in(hc, dev, &get, descriptor, 18)) return false;
    return descriptor[0] == 18 && descriptor[1] == usb_desc_device;
}

// ---------------------------------------------------------------------------
// Endpoint configuration (entries 5, 6, 11).

// Starts an input context for Configure Endpoint: A0 plus the endpoint's
// bit, the slot context copied from the output context.
xhci_slot_context begin_configure(xhci_state* st, uint32_t slot, uint32_t dci) {
    clear_input(st);
    set_add_flags(st, 1u | (dci ? (1u << dci) : 0));
    xhci_slot_context out = output_slot(st, slot);
    xhci_slot_context sc = input_slot(st);
    for (int i = 0; i < 4; i++) sc.dwords()[i] = out.dwords()[i];
    sc.clear_output_fields();
    if (dci != 0 && sc.context_entries() < dci) sc.set_context_entries(dci);
    return sc;
}

void fill_endpoint(xhci_state* st, uint32_t dci, uint32_t type, uint32_t packet, uint32_t interval,
                   uint64_t ring_phys, uint8_t pos, uint32_t average) {
    xhci_endpoint_context ep = input_endpoint(st, dci);
    ep.set_interval(interval);
    fill_endpoint_common(ep, type, packet, xhci_ring_dequeue_value(ring_phys, pos));
    ep.set_average_trb_length(average);
    if (type == ep_interrupt_in) ep.set_max_esit_payload(packet);
}

bool configure(usb_hc* hc, uint32_t slot, uint32_t timeout_us) {
    xhci_state* st = state_of(hc);
    return command(hc, static_cast<uint32_t>(st->input_phys), static_cast<uint32_t>(st->input_phys >> 32), 0,
                   trb_type(trb_configure_endpoint) | (slot << 24), timeout_us) == xhci_completion_success;
}

bool op_configure_hub(usb_hc* hc, const usb_hub_path* hub, uint8_t tt_think_time, const usb_dev* status) {
    xhci_state* st = state_of(hc);
    uint32_t slot = hub->hub.ref;
    uintptr_t page = slot_page(st, slot);
    if (page == 0) return false;
    uint32_t dci = status ? 2u * status->endpoint + 1 : 0;
    xhci_slot_context sc = begin_configure(st, slot, dci);
    sc.set_hub(true);
    sc.set_ports(hub->ports);
    if (hub->hub.speed == usb_speed_high) sc.set_tt_think_time(tt_think_time);
    if (status) {
        uint8_t pos;
        volatile xhci_trb* ring = reinterpret_cast<volatile xhci_trb*>(page + slot_status_ring);
        uint64_t ring_phys = slot_context_phys(st, slot) + slot_status_ring;
        xhci_ring_init(ring, ring_phys, &pos);
        fill_endpoint(st, dci, ep_interrupt_in, status->max_packet ? status->max_packet : 8,
                      usb_xhci_interval(hub->hub.speed, status->interval), ring_phys, pos, 8);
    }
    return configure(hc, slot, command_timeout_us);
}

bool op_prepare_keyboard(usb_hc* hc, const usb_dev* kbd) {
    xhci_state* st = state_of(hc);
    // The keyboard takes the next record of the controller's key state.
    uint32_t k = hc->keys.count;
    if (k >= usb_max_keyboards || slot_page(st, kbd->ref) == 0) return false;
    uint32_t dci = 2u * kbd->endpoint + 1;
    uint32_t len = kbd->max_packet < 8 ? 8 : kbd->max_packet > 64 ? 64 : kbd->max_packet;
    uint64_t ring_phys = st->phys + offsetof(xhci_state, keyboard_rings) + k * sizeof(st->keyboard_rings[0]);
    xhci_ring_init(st->keyboard_rings[k], ring_phys, &st->keyboard_pos[k]);
    begin_configure(st, kbd->ref, dci);
    fill_endpoint(st, dci, ep_interrupt_in, kbd->max_packet, usb_xhci_interval(kbd->speed, kbd->interval),
                  ring_phys, st->keyboard_pos[k], 8);
    if (!configure(hc, kbd->ref, command_timeout_us)) return false;
    st->keyboard_slot[k] = static_cast<uint8_t>(kbd->ref);
    st->keyboard_dci[k] = static_cast<uint8_t>(dci);
    st->keyboard_len[k] = static_cast<uint8_t>(len);
    return true;
}

bool op_prepare_bulk(usb_hc* hc, const usb_dev* ep, uint32_t index, bool in) {
    xhci_state* st = state_of(hc);
    if (slot_page(st, ep->ref) == 0 || index < 2 || index > 31 || ep->max_packet == 0) return false;
    usb_memory ring;
    if (!usb_take_memory(low_heap, 192, 64, &ring, st->owner)) return false;
    int i = in ? 0 : 1;
    st->bulk_ring[i] = ring.virt;
    st->bulk_ring_phys[i] = ring.phys;
    st->bulk_dci[i] = static_cast<uint8_t>(index);
    xhci_ring_init(reinterpret_cast<volatile xhci_trb*>(ring.virt), ring.phys, &st->bulk_pos[i]);
    begin_configure(st, ep->ref, index);
    fill_endpoint(st, index, in ? ep_bulk_in : ep_bulk_out, ep->max_packet, 0, ring.phys, st->bulk_pos[i], 0);
    if (configure(hc, ep->ref, long_command_timeout_us)) return true;
    st->bulk_dci[i] = 0;
    st->bulk_ring[i] = 0;
    return false;
}

// ---------------------------------------------------------------------------
// Bulk transfers and endpoint reset (entries 12, 13).

bool op_bulk(usb_hc* hc, const usb_dev* ep, void* buffer, uint32_t length, int direction) {
    xhci_state* st = state_of(hc);
    bool in = direction == usb_dir_in;
    uint32_t dci = 2u * ep->endpoint + (in ? 1 : 0);
    ring_ref r;
    if (!find_ring(st, ep->ref, dci, &r)) return false;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    // Through the bounce page, a page at a time: the caller's buffer may lie
    // anywhere the program can reach, not only where the controller can.
    while (length > 0) {
        uint32_t chunk = length > bounce_size ? bounce_size : length;
        if (!in) mem_copy(reinterpret_cast<void*>(st->bounce), p, chunk);
        xhci_ring_push(r.trbs, r.phys, r.pos, static_cast<uint32_t>(st->bounce_phys),
                       static_cast<uint32_t>(st->bounce_phys >> 32), chunk, trb_type(trb_normal) | trb_ioc);
        st->db.ring(ep->ref, dci);
        uint32_t residue = 0;
        uint32_t code = wait_transfer(hc, ep->ref, dci, &residue);
        if (code == 0) {
            recover_endpoint(hc, ep->ref, dci);
            return false;
        }
        if (code != xhci_completion_success && !(in && code == xhci_completion_short_packet)) return false;
        if (residue > chunk) residue = chunk;
        if (in) mem_copy(p, reinterpret_cast<const void*>(st->bounce), chunk - residue);
        if (residue != 0) return false;   // short either way: the caller's buffer is not whole
        p += chunk;
        length -= chunk;
    }
    return true;
}

bool op_reset_endpoint(usb_hc* hc, const usb_dev* ep, uint32_t index) {
    return recover_endpoint(hc, ep->ref, index);
}

// ---------------------------------------------------------------------------
// Keyboards (entries 9, 10).

// Brings keyboards whose transfer ended in an error back: Reset Endpoint
// on the halted endpoint (Stop Endpoint when it was not halted), the
// dequeue pointer moved past the failed TRB, and the transfer queued again.
// A keyboard that keeps failing is given up, and the user is told.
void recover_keyboards(usb_hc* hc, xhci_state* st) {
    for (uint32_t k = 0; k < hc->keys.count && k < usb_max_keyboards; k++) {
        uint8_t code = st->keyboard_error[k];
        if (code == 0) continue;
        st->keyboard_error[k] = 0;
        uint32_t slot = st->keyboard_slot[k], dci = st->keyboard_dci[k];
        if (slot == 0) continue;
        usb_key_release(hc, k);   // no report says whether the key is still down
        if (++st->keyboard_failures[k] > keyboard_max_failures) {
            st->keyboard_slot[k] = 0;
            usb_notice("USB keyboard %i on XHCI keeps failing (completion code %i), giving up", k + 1, code);
            continue;
        }
        uint32_t target = (slot << 24) | (dci << 16);
        if (command(hc, 0, 0, 0, trb_type(trb_reset_endpoint) | target, long_command_timeout_us) !=
            xhci_completion_success)
            command(hc, 0, 0, 0, trb_type(trb_stop_endpoint) | target, long_command_timeout_us);
        uint64_t ring_phys = st->phys + offsetof(xhci_state, keyboard_rings) + k * sizeof(st->keyboard_rings[0]);
        uint64_t dq = xhci_ring_dequeue_value(ring_phys, st->keyboard_pos[k]);
        if (command(hc, static_cast<uint32_t>(dq), static_cast<uint32_t>(dq >> 32), 0,
                    trb_type(trb_set_dequeue) | target, long_command_timeout_us) != xhci_completion_success) {
            // Tried again at the next poll; each try counts as a failure.
            st->keyboard_error[k] = code;
            continue;
        }
        requeue_keyboard(st, k);
    }
}

void op_poll_keyboards(usb_hc* hc) {
    xhci_state* st = state_of(hc);
    xhci_trb e;
    while (next_event(hc, st, &e)) {
    }
    recover_keyboards(hc, st);
}

void op_resume_keyboards(usb_hc* hc) {
    xhci_state* st = state_of(hc);
    for (uint32_t k = 0; k < usb_max_keyboards; k++) st->keyboard_done[k] = 0;
    xhci_trb e;
    while (xhci_event_take(st->events, &st->event_pos, &e)) {
        update_dequeue(st);
        int k = keyboard_of_event(hc, st, e);
        if (k < 0) continue;
        uint32_t code = completion_code(e);
        if (code == xhci_completion_success || code == xhci_completion_short_packet) {
            st->keyboard_done[k] = 1;
            st->keyboard_failures[k] = 0;
        } else if (code != xhci_completion_stopped && code != xhci_completion_stopped_length) {
            st->keyboard_error[k] = static_cast<uint8_t>(code == 0 ? 0xFF : code);
        }
    }
    for (uint32_t k = 0; k < hc->keys.count; k++)
        if (st->keyboard_done[k]) keyboard_completion(hc, st, k);
    recover_keyboards(hc, st);
}

// ---------------------------------------------------------------------------
// Root ports (entry 1) and the port walk.

uint8_t port_speed(uint32_t portsc) {
    switch (port_speed_field(portsc)) {
    case 1: return usb_speed_full;
    case 2: return usb_speed_low;
    case 3: return usb_speed_high;
    case 0: return usb_speed_none;
    default: return (port_speed_field(portsc) & 0xC) ? usb_speed_super : usb_speed_none;
    }
}

bool op_reset_port(usb_hc* hc, uint32_t port, uint8_t* speed) {
    xhci_state* st = state_of(hc);
    *speed = usb_speed_none;
    if (port == 0 || port > st->ports) return false;
    st->op.set_portsc(port, port_reset_value);
    usb_wait w = usb_wait_start(1000000);
    while ((st->op.portsc(port) & port_reset_change) == 0)
        if (!usb_wait_more(w)) return false;
    udelay(10000);
    uint32_t sc = st->op.portsc(port);
    if ((sc & (port_connected | port_enabled)) != (port_connected | port_enabled)) return false;
    *speed = port_speed(sc);
    return *speed != usb_speed_none;
}

void disable_port(xhci_state* st, uint32_t port) {
    st->op.set_portsc(port, port_disable_value);
    usb_wait w = usb_wait_start(1000000);
    while (st->op.portsc(port) & port_enabled)
        if (!usb_wait_more(w)) return;
}

// Resets, addresses and enumerates one root port. True on success.
bool try_port(usb_hc* hc, uint32_t port, uint32_t max_keyboards) {
    xhci_state* st = state_of(hc);
    st->current_port = static_cast<uint8_t>(port);
    usb_hubs_forget(hc, port);   // the reset takes any hub on it away
    uint8_t speed;
    if (!op_reset_port(hc, port, &speed)) return false;
    uint32_t slot;
    if (!op_alloc_device(hc, &slot)) return false;
    if (usb_enumerate(hc, nullptr, port, speed, slot, max_keyboards)) return true;
    disable_port(st, port);
    disable_slot(hc, slot);
    return false;
}

// Moves a live keyboard's record `from` into the freed record `to`: its
// endpoint is stopped and sent to the ring of `to` (Set TR Dequeue
// Pointer), the records follow, and a transfer is queued there. While it
// moves the record answers to no event: a report completing meanwhile is
// lost, never queued again on the ring being left. False (the keyboard
// going on where it was) when the controller refuses.
bool move_keyboard(usb_hc* hc, xhci_state* st, uint32_t from, uint32_t to) {
    uint32_t slot = st->keyboard_slot[from], dci = st->keyboard_dci[from];
    uint32_t target = (slot << 24) | (dci << 16);
    st->keyboard_slot[from] = 0;
    command(hc, 0, 0, 0, trb_type(trb_stop_endpoint) | target, long_command_timeout_us);
    uint64_t ring_phys = st->phys + offsetof(xhci_state, keyboard_rings) + to * sizeof(st->keyboard_rings[0]);
    xhci_ring_init(st->keyboard_rings[to], ring_phys, &st->keyboard_pos[to]);
    uint64_t dq = xhci_ring_dequeue_value(ring_phys, st->keyboard_pos[to]);
    if (command(hc, static_cast<uint32_t>(dq), static_cast<uint32_t>(dq >> 32), 0, trb_type(trb_set_dequeue) | target,
                long_command_timeout_us) != xhci_completion_success) {
        st->keyboard_slot[from] = static_cast<uint8_t>(slot);
        requeue_keyboard(st, from);
        return false;
    }
    usb_key_state& keys = hc->keys;
    keys.keyboards[to] = keys.keyboards[from];
    mem_copy(keys.previous[to], keys.previous[from], sizeof(keys.previous[from]));
    keys.held[to] = keys.held[from];
    keys.repeat_at[to] = keys.repeat_at[from];
    keys.held[from] = 0;
    st->keyboard_slot[to] = static_cast<uint8_t>(slot);
    st->keyboard_dci[to] = static_cast<uint8_t>(dci);
    st->keyboard_len[to] = st->keyboard_len[from];
    st->keyboard_failures[to] = 0;
    st->keyboard_error[to] = 0;
    st->keyboard_done[to] = 0;
    requeue_keyboard(st, to);
    return true;
}

// Gives back the keyboard records whose slot was disabled: the last live
// records move into the holes, so that keyboards unplugged in any order
// never use the table up. A record given up after repeated failures keeps
// its place (its endpoint may still hold its ring).
void compact_keyboards(usb_hc* hc, xhci_state* st) {
    uint32_t count = hc->keys.count;
    auto trim = [&]() {
        while (count > 0 && st->keyboard_slot[count - 1] == 0) count--;
    };
    trim();
    for (uint32_t hole = 0; hole + 1 < count; hole++) {
        if (st->keyboard_slot[hole] != 0 || st->keyboard_failures[hole] > keyboard_max_failures) continue;
        if (!move_keyboard(hc, st, count - 1, hole)) break;
        count--;
        trim();
    }
    uint32_t dropped = hc->keys.count - count;
    usb_keyboards_total = usb_keyboards_total > dropped ? usb_keyboards_total - dropped : 0;
    hc->keys.count = static_cast<uint8_t>(count);
}

// Root port `port` changed (a connect change, or a hub on it saw one):
// whatever hung from it is released (its slots disabled, its keyboard
// records dropped), and a device now connected is set up as at start-up,
// its keyboards armed at once.
void port_changed(usb_hc* hc, xhci_state* st, uint32_t port) {
    usb_hubs_forget(hc, port);
    for (uint32_t i = st->alloc_count; i-- > 0;)
        if (st->alloc_live[i] && st->alloc_port[i] == port) disable_slot(hc, st->alloc_slot[i]);
    compact_keyboards(hc, st);
    if (hc->devices >= st->port_devices[port]) hc->devices = static_cast<uint8_t>(hc->devices - st->port_devices[port]);
    st->port_devices[port] = 0;
    st->port_keyboards[port] = 0;
    st->port_flags[port] = static_cast<uint8_t>(st->port_flags[port] & ~port_has_storage);
    if (st->storage_port == port) {
        st->storage_port = 0;
        if (usb_storage.found && usb_storage.hc_index == static_cast<int32_t>(hc - usb_hcs)) usb_storage_clear();
    }
    if ((st->op.portsc(port) & port_connected) == 0) return;
    // A new connection is left to settle first (debounce); a contact that
    // bounced and is gone meanwhile is not walked.
    udelay(usb_settle_us);
    if ((st->op.portsc(port) & port_connected) == 0) return;
    uint32_t keyboards = hc->keys.count, devices = hc->devices;
    bool had_storage = usb_storage.found;
    if (!try_port(hc, port, usb_max_keyboards)) return;
    // A drive found here is this port's: pulled, it is forgotten with the
    // port, before its slot number goes to the next device.
    if (!had_storage && usb_storage.found) {
        st->port_flags[port] |= port_has_storage;
        st->storage_port = static_cast<uint8_t>(port);
    }
    st->port_devices[port] = static_cast<uint8_t>(hc->devices - devices);
    st->port_keyboards[port] = static_cast<uint8_t>(hc->keys.count - keyboards);
    for (uint32_t k = keyboards; k < hc->keys.count; k++) {
        st->keyboard_failures[k] = 0;
        st->keyboard_error[k] = 0;
        requeue_keyboard(st, k);
    }
    if (hc->keys.count > keyboards) usb_notice("USB keyboard found on XHCI port %i", port);
}

// Connect changes on the root ports (entry 16). A change is acknowledged
// at once and counted; the port is walked once its back-off is over.
void op_poll_ports(usb_hc* hc) {
    xhci_state* st = state_of(hc);
    if (st->failed) return;
    bool clock = tsc_rate_khz() != 0;
    uint32_t now = usb_now_ms();
    for (uint32_t port = 1; port <= st->ports; port++) {
        if ((st->port_flags[port] & (port_usb2 | port_usb3)) == 0) continue;
        uint32_t sc = st->op.portsc(port);
        bool tracked = port <= backoff_ports && clock;
        if (!tracked) {
            if ((sc & port_connect_change) == 0) continue;
            st->op.set_portsc(port, port_power | port_connect_change);
            port_changed(hc, st, port);
            continue;
        }
        usb_port_pace& pace = st->port_pace[port];
        if (sc & port_connect_change) {
            st->op.set_portsc(port, port_power | port_connect_change);
            usb_pace_change(&pace, now);
        }
        // Backed off, or the tick's budget spent: the change waits.
        if (usb_tick_over() || !usb_pace_take(&pace, now)) continue;
        port_changed(hc, st, port);
        // Connected, and nothing was set up there.
        bool failed = (st->op.portsc(port) & port_connected) != 0 && st->port_devices[port] == 0;
        usb_pace_done(&pace, now, failed);
    }
}

// Disables the slots hanging from port `port` of the hub in slot `hub_slot`
// (every port for 0), and what hangs from them in turn; the hubs among
// them are no longer watched. Returns the slots disabled.
uint32_t release_hub_port(usb_hc* hc, xhci_state* st, uint32_t hub_slot, uint32_t port, int depth = 0) {
    uint32_t released = 0;
    if (depth > usb_max_tiers) return 0;
    for (uint32_t i = st->alloc_count; i-- > 0;) {
        if (i >= st->alloc_count || !st->alloc_live[i] || st->alloc_hub[i] != hub_slot) continue;
        if (port != 0 && st->alloc_hub_port[i] != port) continue;
        uint32_t slot = st->alloc_slot[i];
        released += release_hub_port(hc, st, slot, 0, depth + 1);
        usb_hub_forget_ref(hc, slot);
        if (usb_storage.found && usb_storage.hc_index == static_cast<int32_t>(hc - usb_hcs) &&
            usb_storage.control.ref == slot) {
            usb_storage_clear();
            st->storage_port = 0;
        }
        if (disable_slot(hc, slot)) released++;
    }
    return released;
}

// Entry 18: port `port` of a watched hub saw a device come or go. Only
// the slots behind that hub port are released, and only that port is
// walked again: a keyboard on another port of the hub keeps its slot.
void op_renew_hub_port(usb_hc* hc, const usb_hub_path* hub, uint32_t port) {
    xhci_state* st = state_of(hc);
    uint32_t root = hub->root_port;
    if (st->failed || root == 0 || root > st->ports || (st->port_flags[root] & (port_usb2 | port_usb3)) == 0) return;
    st->current_port = static_cast<uint8_t>(root);
    uint32_t keyboards = hc->keys.count;
    uint32_t released = release_hub_port(hc, st, hub->hub.ref, port);
    compact_keyboards(hc, st);
    uint32_t dropped = keyboards - hc->keys.count;
    hc->devices = static_cast<uint8_t>(hc->devices > released ? hc->devices - released : 0);
    st->port_devices[root] = static_cast<uint8_t>(st->port_devices[root] > released ? st->port_devices[root] - released : 0);
    st->port_keyboards[root] = static_cast<uint8_t>(st->port_keyboards[root] > dropped ? st->port_keyboards[root] - dropped : 0);
    uint8_t speed;
    if (!usb_port_reset(hc, hub, port, &speed)) return;
    uint32_t slot;
    if (!op_alloc_device(hc, &slot)) return;
    keyboards = hc->keys.count;
    uint32_t devices = hc->devices;
    bool had_storage = usb_storage.found;
    if (!usb_enumerate(hc, hub, port, speed, slot, usb_max_keyboards)) {
        disable_slot(hc, slot);
        return;
    }
    if (!had_storage && usb_storage.found) {
        st->port_flags[root] |= port_has_storage;
        st->storage_port = static_cast<uint8_t>(root);
    }
    st->port_devices[root] = static_cast<uint8_t>(st->port_devices[root] + (hc->devices - devices));
    st->port_keyboards[root] = static_cast<uint8_t>(st->port_keyboards[root] + (hc->keys.count - keyboards));
    for (uint32_t k = keyboards; k < hc->keys.count; k++) {
        st->keyboard_failures[k] = 0;
        st->keyboard_error[k] = 0;
        requeue_keyboard(st, k);
    }
    if (hc->keys.count > keyboards) usb_notice("USB keyboard found on XHCI port %i", root);
}

// Entry 17: a hub on `port` saw a device come or go.
void op_renew_port(usb_hc* hc, uint32_t port) {
    xhci_state* st = state_of(hc);
    if (st->failed || port == 0 || port > st->ports || (st->port_flags[port] & (port_usb2 | port_usb3)) == 0) return;
    port_changed(hc, st, port);
}

bool op_rescan_storage(usb_hc* hc) {
    xhci_state* st = state_of(hc);
    st->rescanning = 1;
    st->tracking = 1;
    st->tracked_count = 0;
    // The rescan runs under the report writer's screen: no scan messages.
    bool was_silent = usb_log_silent;
    usb_log_silent = true;
    uint32_t mark = heap_save_point(low_heap);
    udelay(100000);
    st->storage_port = 0;
    bool found = false;
    for (uint32_t port = 1; port <= st->ports && !found; port++) {
        uint8_t flags = st->port_flags[port];
        if ((flags & (port_usb2 | port_usb3)) == 0) continue;
        // A reset would take the keyboards behind this port away from the
        // user for the rest of the run.
        if (st->port_keyboards[port]) continue;
        uint32_t sc = st->op.portsc(port);
        if ((sc & port_connect_change) || (sc & port_connected) == 0) {
            // The drive that was here went away (and perhaps another came):
            // a USB 3 port enables itself for the new one, so the tag alone
            // would skip it. The change bit is written back to clear it.
            flags = static_cast<uint8_t>(flags & ~port_has_storage);
            st->port_flags[port] = flags;
            if (sc & port_connect_change) st->op.set_portsc(port, port_power | port_connect_change);
        }
        if ((flags & port_has_storage) && (sc & (port_connected | port_enabled)) == (port_connected | port_enabled))
            continue;
        if ((sc & port_connected) == 0) continue;
        if (try_port(hc, port, 0) && usb_storage.found) {
            st->port_flags[port] |= port_has_storage;
            st->storage_port = static_cast<uint8_t>(port);
            found = true;
        }
    }
    // Pages go back only when every slot that used them was disabled: a
    // slot the controller would not disable may still write into its page.
    if (!found && op_release_all(hc)) heap_rewind(low_heap, mark, st->owner);
    st->rescanning = 0;
    usb_log_silent = was_silent;
    return found;
}

// ---------------------------------------------------------------------------
// Extended capabilities.

// Calls fn(offset, first_dword) for each extended capability; a bounded walk.
template <typename F>
void walk_ext_caps(uintptr_t base, F fn) {
    cap_regs cap{base};
    uint32_t offset = cap.ext_caps();
    for (int n = 0; offset != 0 && n < 64; n++) {
        uint32_t v = platform::mmio_read32(base + offset);
        if (v == 0xFFFFFFFF) return;
        if (!fn(offset, v)) return;
        uint32_t next = ((v >> 8) & 0xFF) * 4;
        if (next == 0) return;
        offset += next;
    }
}

// Clears Run/Stop, waits for HCHalted, then Host Controller Reset and the
// end of Controller Not Ready. False when the controller does not halt or
// does not finish its reset; it may then still be reading its rings.
bool halt_and_reset(const op_regs& op) {
    op.set_usbcmd(op.usbcmd() & ~op_regs::cmd_run);
    usb_wait w = usb_wait_start(1000000);
    while ((op.usbsts() & op_regs::sts_halted) == 0)
        if (!usb_wait_more(w)) return false;
    op.set_usbcmd(op.usbcmd() | op_regs::cmd_reset);
    udelay(1000);
    w = usb_wait_start(1000000);
    while (op.usbcmd() & op_regs::cmd_reset)
        if (!usb_wait_more(w)) return false;
    w = usb_wait_start(1000000);
    while (op.usbsts() & op_regs::sts_not_ready)
        if (!usb_wait_more(w)) return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------

bool xhci_take_over(uintptr_t registers, bool* owned) {
    bool ok = true;
    walk_ext_caps(registers, [&](uint32_t offset, uint32_t v) {
        if ((v & 0xFF) != ext_legacy) return true;
        // OS-owned semaphore (byte 3 bit 0), then wait for the BIOS to let go.
        platform::mmio_write8(registers + offset + 3, 1);
        for (int i = 0; i < 1000; i++) {
            if ((platform::mmio_read8(registers + offset + 2) & 1) == 0) break;
            udelay(1000);
        }
        ok = (platform::mmio_read8(registers + offset + 2) & 1) == 0;
        if (!ok) platform::mmio_write8(registers + offset + 3, 0);   // the request withdrawn
        if (ok) {
            // USBLEGCTLSTS: the firmware's SMI enables off (bits 0, 4,
            // 13-15) and the SMI events it latched cleared (bits 29-31, by
            // writing 1), as operating systems do after the hand-off.
            uint32_t ctl = platform::mmio_read32(registers + offset + 4);
            ctl &= ~(legacy_smi_enables | legacy_smi_events);
            platform::mmio_write32(registers + offset + 4, ctl | legacy_smi_events);
        }
        return false;
    });
    if (owned) *owned = ok;
    if (!ok) return false;
    cap_regs cap{registers};
    return halt_and_reset(op_regs{registers + cap.caplength()});
}


namespace {

// On a controller with Port Power Control every port is off after the
// reset and shows no connection until it is powered. Power them all and
// give the ports the power-on time (20 ms, xHCI 4.19.1.1) before anything
// reads their connect status. Only Port Power is written: the change bits
// are write-1-to-clear and Port Enabled is write-1-to-disable.
void power_ports(xhci_state* st) {
    if (!st->cap.port_power_control()) return;
    bool switched = false;
    for (uint32_t port = 1; port <= st->ports; port++) {
        if (st->op.portsc(port) & port_power) continue;
        st->op.set_portsc(port, port_power);
        switched = true;
    }
    if (switched) udelay(20000);
}

// Each controller started owns what its devices take from the reserve.
uint8_t next_owner() {
    static constinit uint8_t last = 0;
    if (++last == heap_owner_program) ++last;
    return last;
}

}  // namespace

uint32_t xhci_pages_needed(uintptr_t registers) {
    cap_regs cap{registers};
    op_regs op{registers + cap.caplength()};
    auto pages = [](uint64_t bytes) { return static_cast<uint32_t>((bytes + 4095) / 4096); };
    uint64_t n = pages(sizeof(xhci_state)) + pages((uint64_t(cap.max_slots()) + 1) * 8) + pages(2112) +
                 pages(bounce_size) + xhci_device_pages;
    uint32_t scratch = cap.scratchpads();
    if (scratch != 0) {
        uint32_t page = (op.pagesize() & 0xFFFF) * 4096;
        if (page == 0) page = 4096;
        n += pages(uint64_t(scratch) * page) + pages(uint64_t(scratch) * 8);
    }
    return n > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(n);
}

bool xhci_start(uintptr_t registers, usb_hc* hc) {
    uint32_t low_mark = heap_save_point(low_heap);
    uint32_t high_mark = heap_save_point(high_heap);
    cap_regs cap{registers};
    op_regs op{registers + cap.caplength()};
    // The controller may hold pointers into every page taken here: they go
    // back to testing only once it is halted and reset. One that will not
    // halt keeps them, so that it never writes into memory under test.
    auto fail = [&]() {
        if (!halt_and_reset(op)) {
            usb_log(" Controller would not halt, its memory stays out of testing");
            return false;
        }
        heap_rewind(low_heap, low_mark);
        heap_rewind(high_heap, high_mark);
        return false;
    };

    usb_memory block;
    if (!usb_take_memory(low_heap, sizeof(xhci_state), 4096, &block)) return fail();
    xhci_state* st = reinterpret_cast<xhci_state*>(block.virt);
    st->phys = block.phys;
    st->owner = next_owner();
    st->low_mark = low_mark;
    st->high_mark = high_mark;
    st->cap = cap;
    st->op = op;
    st->intr = interrupter_regs{registers + cap.rtsoff() + 0x20};
    st->db = doorbell_regs{registers + cap.dboff()};
    st->ctx_size = cap.context_64() ? 64 : 32;
    st->max_slots = cap.max_slots();
    st->ports = static_cast<uint8_t>(cap.max_ports());
    if (st->max_slots == 0) return fail();
    hc->priv = st;

    walk_ext_caps(registers, [&](uint32_t offset, uint32_t v) {
        if ((v & 0xFF) == ext_protocol) {
            uint32_t major = v >> 24;
            uint32_t ports = platform::mmio_read32(registers + offset + 8);
            uint32_t slot_type = platform::mmio_read32(registers + offset + 12) & port_slot_type_mask;
            uint32_t first = ports & 0xFF, count = (ports >> 8) & 0xFF;
            uint8_t tag = major == 2 ? port_usb2 : major == 3 ? port_usb3 : 0;
            for (uint32_t p = first; p < first + count && p < 256; p++)
                if (p != 0) st->port_flags[p] = static_cast<uint8_t>(tag | slot_type);
        }
        return true;
    });

    // Scratchpad buffers and the device-context base-address array.
    uint32_t scratch = cap.scratchpads();
    uint64_t scratch_array = 0;
    if (scratch != 0) {
        uint32_t page = (st->op.pagesize() & 0xFFFF) * 4096;
        if (page == 0) page = 4096;
        usb_memory pages, array;
        if (!usb_take_memory(high_heap, scratch * page, page, &pages)) return fail();
        if (!usb_take_memory(high_heap, scratch * 8, 64, &array)) return fail();
        volatile uint32_t* a = reinterpret_cast<volatile uint32_t*>(array.virt);
        for (uint32_t i = 0; i < scratch; i++) {
            uint64_t p = pages.phys + uint64_t(i) * page;
            a[i * 2] = static_cast<uint32_t>(p);
            a[i * 2 + 1] = static_cast<uint32_t>(p >> 32);
        }
        scratch_array = array.phys;
    }
    usb_memory dcbaa, input, bounce;
    if (!usb_take_memory(low_heap, (st->max_slots + 1) * 8, 64, &dcbaa)) return fail();
    if (!usb_take_memory(low_heap, 2112, 4096, &input)) return fail();
    if (!usb_take_memory(low_heap, bounce_size, 4096, &bounce)) return fail();
    st->dcbaa = dcbaa.virt;
    st->dcbaa_phys = dcbaa.phys;
    st->input = input.virt;
    st->input_phys = input.phys;
    st->bounce = bounce.virt;
    st->bounce_phys = bounce.phys;
    volatile uint32_t* d = reinterpret_cast<volatile uint32_t*>(st->dcbaa);
    d[0] = static_cast<uint32_t>(scratch_array);
    d[1] = static_cast<uint32_t>(scratch_array >> 32);

    // Rings and the controller's pointers to them.
    uint64_t cmd_phys = st->phys + offsetof(xhci_state, command_ring);
    xhci_ring_init(st->command_ring, cmd_phys, &st->command_pos);
    st->event_pos = event_cycle_bit;
    uint64_t events = st->phys + offsetof(xhci_state, events);
    st->erst[0] = static_cast<uint32_t>(events);
    st->erst[1] = static_cast<uint32_t>(events >> 32);
    st->erst[2] = xhci_event_trbs;
    st->op.set_crcr(cmd_phys | 1);
    st->intr.set_erstsz(1);
    st->intr.set_erdp(events);
    st->intr.set_erstba(st->phys + offsetof(xhci_state, erst));
    st->op.set_dcbaap(st->dcbaa_phys);
    st->op.set_config(st->max_slots);
    st->op.set_usbcmd(st->op.usbcmd() | op_regs::cmd_run);
    usb_wait w = usb_wait_start(1000000);
    while (st->op.usbsts() & op_regs::sts_halted)
        if (!usb_wait_more(w)) return fail();
    power_ports(st);
    udelay(100000);
    // Connections found from here on are the walk's: only later ones count
    // as plugged in (entry 16).
    for (uint32_t port = 1; port <= st->ports; port++)
        if (st->op.portsc(port) & port_connect_change) st->op.set_portsc(port, port_power | port_connect_change);

    uint32_t devices = 0;
    bool gave_storage = false;
    for (uint32_t port = 1; port <= st->ports; port++) {
        if (hc->keys.count >= usb_max_keyboards && usb_storage.found) break;
        if (st->failed || (st->op.usbsts() & (op_regs::sts_halted | op_regs::sts_host_error))) {
            // The controller stopped working under us: drop it.
            usb_log(" Controller stopped responding, ignoring controller");
            return fail();
        }
        uint8_t flags = st->port_flags[port];
        if ((flags & (port_usb2 | port_usb3)) == 0) continue;
        if ((flags & port_usb3) && usb_storage.found) continue;
        if ((st->op.portsc(port) & port_connected) == 0) continue;
        bool had_storage = usb_storage.found;
        uint32_t before = hc->devices;
        uint32_t keyboards_before = hc->keys.count;
        if (!try_port(hc, port, usb_max_keyboards)) continue;
        devices += hc->devices - before;
        st->port_devices[port] = static_cast<uint8_t>(hc->devices - before);
        st->port_keyboards[port] = static_cast<uint8_t>(hc->keys.count - keyboards_before);
        if (!had_storage && usb_storage.found) {
            st->port_flags[port] |= port_has_storage;
            st->storage_port = static_cast<uint8_t>(port);
            gave_storage = true;
        }
    }
    uint32_t k = hc->keys.count;
    usb_log(" Found %i device%s, %i keyboard%s%s", devices, devices == 1 ? "" : "s", k, k == 1 ? "" : "s",
            gave_storage ? ", 1 USB drive" : "");

    for (uint32_t i = 0; i < hc->keys.count; i++) requeue_keyboard(st, i);
    return true;
}

constinit const usb_hc_ops xhci_ops = {
    .reset_port = op_reset_port,
    .alloc_device = op_alloc_device,
    .release_device = op_release_device,
    .init_device = op_init_device,
    .configure_hub = op_configure_hub,
    .prepare_keyboard = op_prepare_keyboard,
    .control = op_control,
    .control_in = op_control_in,
    .poll_keyboards = op_poll_keyboards,
    .resume_keyboards = op_resume_keyboards,
    .prepare_bulk = op_prepare_bulk,
    .bulk = op_bulk,
    .reset_endpoint = op_reset_endpoint,
    .rescan_storage = op_rescan_storage,
    .release_all = op_release_all,
    .poll_ports = op_poll_ports,
    .renew_port = op_renew_port,
    .renew_hub_port = op_renew_hub_port,
};
