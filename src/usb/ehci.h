// EHCI host controller driver (Enhanced Host Controller Interface 1.0), by
// polling only. High-speed devices are enumerated here; low- and full-speed
// devices on a root port are handed to the companion UHCI/OHCI controllers
// through Port Owner. The queue head and transfer descriptor builders are
// plain functions over the in-memory layouts, exposed for host tests.
#pragma once
#include <cstddef>
#include <cstdint>

#include "usb/usb.h"

// Queue element transfer descriptor (qTD), 32-byte aligned. A controller
// with 64-bit addressing reads the high halves of the page pointers after
// them (kept 0 here: everything lies below 4 GB), so every qTD takes 64
// bytes.
struct ehci_qtd {
    uint32_t next;        // next qTD (bit 0: terminate)
    uint32_t alt_next;    // alternate next qTD after a short packet (bit 0: terminate)
    uint32_t token;       // status, PID, error counter, bytes, toggle
    uint32_t buffer[5];   // 4 KB page pointers; the first carries the start offset
    uint32_t buffer_high[5];
    uint32_t pad[3];
};
static_assert(sizeof(ehci_qtd) == 64);

// Queue head: 48 bytes, or 68 with the high halves of the overlay's page
// pointers (64-bit addressing); padded to 96 to stay 32-byte aligned.
struct ehci_qh {
    uint32_t link;              // horizontal link (type QH in bits 1-2, bit 0: terminate)
    uint32_t characteristics;   // address, endpoint, speed, toggle control, packet size
    uint32_t capabilities;      // S-mask, C-mask, hub address, port, multiplier
    uint32_t current;           // current qTD (controller-owned)
    ehci_qtd overlay;           // transfer overlay, then the high page pointers
    uint32_t pad[4];
};
static_assert(sizeof(ehci_qh) == 96);
static_assert(offsetof(ehci_qtd, buffer_high) == 32);                              // dwords 8-12
static_assert(offsetof(ehci_qh, overlay) + offsetof(ehci_qtd, buffer_high) == 48);   // dwords 12-16

constexpr uint32_t ehci_terminate = 1;
constexpr uint32_t ehci_link_qh = 1u << 1;   // type 01: queue head

// qTD token fields.
constexpr uint32_t qtd_active = 1u << 7;
constexpr uint32_t qtd_halted = 1u << 6;
constexpr uint32_t qtd_status_mask = 0xFF;
constexpr uint32_t qtd_pid_out = 0;
constexpr uint32_t qtd_pid_in = 1;
constexpr uint32_t qtd_pid_setup = 2;
constexpr uint32_t qtd_toggle = 1u << 31;
inline constexpr uint32_t qtd_bytes_of(uint32_t token) { return (token >> 16) & 0x7FFF; }

// Queue head characteristics and capabilities.
constexpr uint32_t qh_toggle_control = 1u << 14;   // toggle from the qTDs
constexpr uint32_t qh_head = 1u << 15;             // head of the reclamation list
constexpr uint32_t qh_control_endpoint = 1u << 27;
constexpr uint32_t qh_mult_one = 1u << 30;
constexpr uint32_t qh_smask_interrupt = 0x01;      // start in micro-frame 0
constexpr uint32_t qh_cmask_split = 0x1C;          // complete splits in micro-frames 2-4

// Largest transfer of one qTD: five 4 KB pages, less the buffer's offset
// in its first page.
constexpr uint32_t ehci_qtd_max_bytes = 5 * 4096;
inline constexpr uint32_t ehci_qtd_limit(uint32_t buffer_phys) { return ehci_qtd_max_bytes - (buffer_phys & 0xFFF); }

// Speed field of a queue head (00 full, 01 low, 10 high).
uint32_t ehci_speed_code(uint8_t speed);

// Fills a qTD for `length` bytes at physical `buffer` (0 for none): Active,
// the PID, error counter 3, the toggle, the page pointers; next and
// alternate next terminate. False (nothing written) when the buffer would
// span more than five pages.
bool ehci_qtd_fill(volatile ehci_qtd* td, uint32_t pid, uint32_t buffer, uint32_t length, bool toggle);

// Fills a queue head for `dev` (address, endpoint, speed, packet size):
// `tt_hub`/`tt_port` name the transaction translator of a low- or
// full-speed device behind a high-speed hub. An interrupt queue head gets
// the S-mask (and, below high speed, the C-mask) and keeps the toggle
// itself; an asynchronous one takes the toggle from its qTDs. The overlay
// is left empty (not Active) pointing at nothing.
void ehci_qh_fill(volatile ehci_qh* qh, const usb_dev& dev, uint8_t tt_hub, uint8_t tt_port, bool interrupt);

// Frames between polls of an interrupt endpoint: bInterval in frames below
// high speed, 2^(bInterval-1) micro-frames at high speed; 1..1024, a power
// of two.
uint32_t ehci_interval_frames(uint8_t speed, uint8_t interval);

// Firmware hand-off through the legacy-support capability in the PCI
// configuration space of bus/device/function, then halt and reset. False
// when the controller could not be halted or reset (its ports are then
// given to the companions).
bool ehci_take_over(uint32_t bus, uint32_t device, uint32_t function, uintptr_t registers);
// Starts the controller at `registers` as `hc`, walks its root ports and
// arms the keyboards. False when it could not be started (its memory is
// given back, it is halted and its ports belong to the companions).
bool ehci_start(uintptr_t registers, usb_hc* hc);
// Pages a start takes (the periodic frame list and the private block).
uint32_t ehci_pages_needed();

extern const usb_hc_ops ehci_ops;
