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

// Firmware hand-off and reset (discovery); false gives the controller up.
bool xhci_take_over(uintptr_t registers);
// Starts the controller at `registers` (physical base `phys`) as `hc`,
// enumerates its ports and arms the keyboards. False when it could not be
// started (its memory is then given back).
bool xhci_start(uintptr_t registers, usb_hc* hc);

extern const usb_hc_ops xhci_ops;
