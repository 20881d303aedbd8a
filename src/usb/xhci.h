// xHCI host controller driver (eXtensible Host Controller Interface 1.x),
// by polling only. Rings are the plain building blocks and are exposed for
// host tests: a producer ring of 8 TRBs whose eighth is a Link TRB back to
// the first with Toggle Cycle, and a 16-TRB event ring.
#pragma once
#include <cstdint>

#include "usb/usb.h"

// One transfer request block as the controller reads it.
struct xhci_trb {
    uint32_t d[4];
};
static_assert(sizeof(xhci_trb) == 16);

constexpr uint32_t xhci_ring_trbs = 8;     // producer rings (command, transfer)
constexpr uint32_t xhci_event_trbs = 16;   // the event ring

// TRB types.
constexpr uint32_t trb_normal = 1;
constexpr uint32_t trb_setup = 2;
constexpr uint32_t trb_data = 3;
constexpr uint32_t trb_status = 4;
constexpr uint32_t trb_link = 6;
constexpr uint32_t trb_enable_slot = 9;
constexpr uint32_t trb_disable_slot = 10;
constexpr uint32_t trb_address_device = 11;
constexpr uint32_t trb_configure_endpoint = 12;
constexpr uint32_t trb_reset_endpoint = 14;
constexpr uint32_t trb_stop_endpoint = 15;
constexpr uint32_t trb_set_dequeue = 16;
constexpr uint32_t trb_transfer_event = 32;
constexpr uint32_t trb_command_completion = 33;

constexpr uint32_t trb_cycle = 1u << 0;
constexpr uint32_t trb_toggle_cycle = 1u << 1;   // Link TRB
constexpr uint32_t trb_isp = 1u << 2;
constexpr uint32_t trb_ioc = 1u << 5;
constexpr uint32_t trb_idt = 1u << 6;
constexpr uint32_t trb_bsr = 1u << 9;            // Address Device: block SET_ADDRESS
constexpr uint32_t trb_dir_in = 1u << 16;        // Data and Status stages
inline constexpr uint32_t trb_type(uint32_t type) { return type << 10; }
inline constexpr uint32_t trb_type_of(uint32_t d3) { return (d3 >> 10) & 0x3F; }

constexpr uint32_t xhci_completion_success = 1;
constexpr uint32_t xhci_completion_stall = 6;
constexpr uint32_t xhci_completion_short_packet = 13;
constexpr uint32_t xhci_completion_stopped = 26;
constexpr uint32_t xhci_completion_stopped_length = 27;

// Producer position: index in bits 0-2, producer cycle in bit 3.
constexpr uint8_t ring_index_mask = 7;
constexpr uint8_t ring_cycle_bit = 8;
// Event consumer position: index in bits 0-3, consumer cycle in bit 4.
constexpr uint8_t event_index_mask = 15;
constexpr uint8_t event_cycle_bit = 16;

// Clears the ring, writes the Link TRB (pointing at ring_phys) and sets the
// position to index 0 with cycle 1.
void xhci_ring_init(volatile xhci_trb* ring, uint64_t ring_phys, uint8_t* pos);
// Writes one TRB at the enqueue position, its cycle bit last, and moves on,
// handing the Link TRB to the controller and flipping the cycle at the end
// of the ring. Returns the physical address of the TRB written.
uint64_t xhci_ring_push(volatile xhci_trb* ring, uint64_t ring_phys, uint8_t* pos, uint32_t d0,
                        uint32_t d1, uint32_t d2, uint32_t d3);
// Physical address of the enqueue position (for Set TR Dequeue Pointer,
// with the cycle in bit 0).
uint64_t xhci_ring_dequeue_value(uint64_t ring_phys, uint8_t pos);
// Takes the next event when the controller has written one (its cycle bit
// matches the consumer cycle); advances and flips the cycle after the 16th.
bool xhci_event_take(const volatile xhci_trb* events, uint8_t* pos, xhci_trb* out);

// Device contexts (xHCI 1.2, 6.2). A context is 32 bytes, or 64 on a
// controller with the 64-byte context flag (the upper half reserved); the
// driver fills the first eight dwords of each through these accessors,
// which read and write named fields in place (the context lives in memory
// the controller reads).
struct xhci_context_dwords {
    uint32_t d[8];
};
struct xhci_context_64 {
    xhci_context_dwords used;
    uint32_t reserved[8];
};
static_assert(sizeof(xhci_context_dwords) == 32);
static_assert(sizeof(xhci_context_64) == 64);

// A field: its dword, lowest bit and width.
struct xhci_context_field {
    uint8_t dword, shift, bits;
};

class xhci_context {
public:
    explicit xhci_context(volatile uint32_t* dwords) : d_(dwords) {}
    uint32_t get(xhci_context_field f) const { return (d_[f.dword] >> f.shift) & mask(f); }
    void set(xhci_context_field f, uint32_t v) const {
        d_[f.dword] = (d_[f.dword] & ~(mask(f) << f.shift)) | ((v & mask(f)) << f.shift);
    }
    volatile uint32_t* dwords() const { return d_; }

private:
    static uint32_t mask(xhci_context_field f) { return f.bits >= 32 ? 0xFFFFFFFFu : (1u << f.bits) - 1; }
    volatile uint32_t* d_;
};

// Slot context fields.
constexpr xhci_context_field xhci_slot_route{0, 0, 20};
constexpr xhci_context_field xhci_slot_speed{0, 20, 4};
constexpr xhci_context_field xhci_slot_hub{0, 26, 1};
constexpr xhci_context_field xhci_slot_context_entries{0, 27, 5};
constexpr xhci_context_field xhci_slot_root_port{1, 16, 8};
constexpr xhci_context_field xhci_slot_ports{1, 24, 8};
constexpr xhci_context_field xhci_slot_tt_hub{2, 0, 8};
constexpr xhci_context_field xhci_slot_tt_port{2, 8, 8};
constexpr xhci_context_field xhci_slot_tt_think_time{2, 16, 2};
constexpr xhci_context_field xhci_slot_device_address{3, 0, 8};
constexpr xhci_context_field xhci_slot_state{3, 27, 5};

constexpr bool xhci_field_fits(xhci_context_field f) {
    return f.dword < 8 && f.bits > 0 && f.shift + f.bits <= 32;
}
static_assert(xhci_field_fits(xhci_slot_route) && xhci_field_fits(xhci_slot_speed) && xhci_field_fits(xhci_slot_hub) &&
              xhci_field_fits(xhci_slot_context_entries) && xhci_field_fits(xhci_slot_root_port) &&
              xhci_field_fits(xhci_slot_ports) && xhci_field_fits(xhci_slot_tt_hub) && xhci_field_fits(xhci_slot_tt_port) &&
              xhci_field_fits(xhci_slot_tt_think_time) && xhci_field_fits(xhci_slot_device_address) &&
              xhci_field_fits(xhci_slot_state));

class xhci_slot_context : public xhci_context {
public:
    using xhci_context::xhci_context;
    uint32_t route() const { return get(xhci_slot_route); }
    void set_route(uint32_t v) const { set(xhci_slot_route, v); }
    void set_speed(uint32_t v) const { set(xhci_slot_speed, v); }
    void set_hub(bool v) const { set(xhci_slot_hub, v ? 1 : 0); }
    uint32_t context_entries() const { return get(xhci_slot_context_entries); }
    void set_context_entries(uint32_t v) const { set(xhci_slot_context_entries, v); }
    uint32_t root_port() const { return get(xhci_slot_root_port); }
    void set_root_port(uint32_t v) const { set(xhci_slot_root_port, v); }
    void set_ports(uint32_t v) const { set(xhci_slot_ports, v); }
    void set_tt_hub(uint32_t v) const { set(xhci_slot_tt_hub, v); }
    void set_tt_port(uint32_t v) const { set(xhci_slot_tt_port, v); }
    void set_tt_think_time(uint32_t v) const { set(xhci_slot_tt_think_time, v); }
    uint32_t device_address() const { return get(xhci_slot_device_address); }
    // Address and state are the controller's (output) fields; an input
    // context copied from an output one has them cleared.
    void clear_output_fields() const { dwords()[3] = 0; }
};

// Endpoint context fields.
constexpr xhci_context_field xhci_ep_interval{0, 16, 8};
constexpr xhci_context_field xhci_ep_error_count{1, 1, 2};
constexpr xhci_context_field xhci_ep_type{1, 3, 3};
constexpr xhci_context_field xhci_ep_max_packet{1, 16, 16};
constexpr xhci_context_field xhci_ep_average_trb_length{4, 0, 16};
constexpr xhci_context_field xhci_ep_max_esit_payload{4, 16, 16};

static_assert(xhci_field_fits(xhci_ep_interval) && xhci_field_fits(xhci_ep_error_count) && xhci_field_fits(xhci_ep_type) &&
              xhci_field_fits(xhci_ep_max_packet) && xhci_field_fits(xhci_ep_average_trb_length) &&
              xhci_field_fits(xhci_ep_max_esit_payload));

class xhci_endpoint_context : public xhci_context {
public:
    using xhci_context::xhci_context;
    void set_interval(uint32_t v) const { set(xhci_ep_interval, v); }
    void set_error_count(uint32_t v) const { set(xhci_ep_error_count, v); }
    void set_type(uint32_t v) const { set(xhci_ep_type, v); }
    void set_max_packet(uint32_t v) const { set(xhci_ep_max_packet, v); }
    // TR Dequeue Pointer with the dequeue cycle state in bit 0 (dwords 2, 3).
    void set_dequeue(uint64_t v) const {
        dwords()[2] = static_cast<uint32_t>(v);
        dwords()[3] = static_cast<uint32_t>(v >> 32);
    }
    uint64_t dequeue() const { return dwords()[2] | (uint64_t(dwords()[3]) << 32); }
    void set_average_trb_length(uint32_t v) const { set(xhci_ep_average_trb_length, v); }
    void set_max_esit_payload(uint32_t v) const { set(xhci_ep_max_esit_payload, v); }
};

// Firmware hand-off and reset (discovery); false gives the controller up.
// *owned (when given) tells whether the firmware let go: a controller it
// let go of that then fails is driven by nobody. A request the firmware
// does not answer in time is withdrawn, so that a late release never ends
// its keyboard support with no driver to take over.
bool xhci_take_over(uintptr_t registers, bool* owned = nullptr);
// Starts the controller at `registers` (physical base `phys`) as `hc`,
// enumerates its ports and arms the keyboards. False when it could not be
// started (its memory is then given back).
bool xhci_start(uintptr_t registers, usb_hc* hc);

// Pages a start of the controller at `registers` takes (its private block,
// scratchpad buffers as HCSPARAMS2 asks, contexts, rings), with room for
// xhci_device_pages of devices set up later; from its capability and
// operational registers, read before the hand-off.
constexpr uint32_t xhci_device_pages = 12;
uint32_t xhci_pages_needed(uintptr_t registers);

extern const usb_hc_ops xhci_ops;
