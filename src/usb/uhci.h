// UHCI host controller driver (Universal Host Controller Interface 1.1), by
// polling, for boot keyboards only: control transfers for enumeration and
// one interrupt-IN descriptor per keyboard. The descriptor builders and the
// private state are exposed for host tests.
#pragma once
#include <cstdint>

#include "usb/usb.h"

// Transfer descriptor: the four words the controller reads, then four the
// driver keeps for itself. 16-byte aligned.
struct alignas(16) uhci_td {
    uint32_t link;
    uint32_t status;   // control and status
    uint32_t token;
    uint32_t buffer;
    uint32_t toggle;   // driver: data toggle of the next transaction (keyboards)
    uint32_t reserved[3];
};
static_assert(sizeof(uhci_td) == 32);

// Queue head: horizontal link and element (vertical) link.
struct alignas(16) uhci_qh {
    uint32_t head;
    uint32_t element;
    uint32_t reserved[2];
};
static_assert(sizeof(uhci_qh) == 16);

// Link pointer bits (frame list entries, TD and QH links).
constexpr uint32_t uhci_link_terminate = 1u << 0;
constexpr uint32_t uhci_link_qh = 1u << 1;
constexpr uint32_t uhci_link_depth = 1u << 2;   // TD: go on down the queue first

// TD control and status word.
constexpr uint32_t uhci_td_bitstuff = 1u << 17;
constexpr uint32_t uhci_td_crc_timeout = 1u << 18;
constexpr uint32_t uhci_td_nak = 1u << 19;
constexpr uint32_t uhci_td_babble = 1u << 20;
constexpr uint32_t uhci_td_buffer_error = 1u << 21;
constexpr uint32_t uhci_td_stalled = 1u << 22;
constexpr uint32_t uhci_td_active = 1u << 23;
constexpr uint32_t uhci_td_ioc = 1u << 24;
constexpr uint32_t uhci_td_low_speed = 1u << 26;
constexpr uint32_t uhci_td_three_errors = 3u << 27;
constexpr uint32_t uhci_td_spd = 1u << 29;   // short packet detect
constexpr uint32_t uhci_td_errors =
    uhci_td_bitstuff | uhci_td_crc_timeout | uhci_td_babble | uhci_td_buffer_error | uhci_td_stalled;

// Token PIDs.
constexpr uint8_t uhci_pid_in = 0x69;
constexpr uint8_t uhci_pid_out = 0xE1;
constexpr uint8_t uhci_pid_setup = 0x2D;

// Token word: maximum length (n - 1, 0x7FF for none), data toggle, endpoint,
// device address and PID.
uint32_t uhci_token(uint8_t pid, uint32_t address, uint32_t endpoint, uint32_t toggle, uint32_t length);
// Status word of a TD handed to the controller: active, three errors
// allowed, low speed for a low-speed device (wherever it hangs: the
// controller sends the preamble itself), short packet detect on IN data.
uint32_t uhci_td_status(uint8_t speed, bool short_packet_detect);
// Bytes a finished TD moved (its ActLen field, n - 1 encoded).
uint32_t uhci_actual_length(uint32_t status);
// Maximum length of a token (bytes, 0..1280).
uint32_t uhci_token_length(uint32_t token);

constexpr uint32_t uhci_control_tds = 66;    // setup, 64 data packets of 8, status
constexpr uint32_t uhci_data_size = 512;     // the largest control IN data stage
constexpr uint32_t uhci_frames = 1024;
constexpr uint32_t uhci_max_ports = 8;

// Builds a control transfer: SETUP (DATA0) with the 8 bytes at setup_phys,
// then `length` bytes IN at data_phys in packets of dev.max_packet with
// toggles from DATA1, then the status stage (DATA1; OUT after IN data, IN
// otherwise). The TDs are chained depth-first, the last terminates. Returns
// the number of TDs, 0 when they would not fit in max_tds.
uint32_t uhci_build_control(uhci_td* tds, uint32_t max_tds, uint32_t tds_phys, const usb_dev& dev,
                            uint32_t setup_phys, uint32_t data_phys, uint32_t length);

// Arms a keyboard's interrupt-IN TD (8 bytes into buffer_phys) with the
// toggle kept in it; `link` is what follows it in the frame.
void uhci_arm_keyboard(uhci_td* td, const usb_dev& keyboard, uint32_t buffer_phys, uint32_t link);

// Frame list: every entry reaches the queue head; with keyboards, every
// `every`-th entry (from 0) enters the keyboard TD chain first.
void uhci_fill_frame_list(uint32_t* list, uint32_t qh_phys, uint32_t first_keyboard_phys, uint32_t every);

// The private block (4096-aligned, from the low page heap).
struct alignas(16) uhci_state {
    uhci_qh qh;                                 // every frame reaches it; control transfers hang here
    uhci_td control[uhci_control_tds];
    uhci_td keyboard[usb_max_keyboards];
    uint8_t setup[16];
    uint8_t reports[usb_max_keyboards][8];
    uint8_t data[uhci_data_size];
    uint32_t phys;                              // this block
    uint32_t frame_list_phys;
    uint32_t* frame_list;
    uint16_t io;                                // I/O base
    uint8_t ports;
    uint8_t failed;                             // would not halt to change its schedule: left alone
    usb_port_claim claims[uhci_max_ports];      // what each root port's device took
    usb_port_pace pace[uhci_max_ports];         // each root port's back-off
};

// Sets up the state's own addresses (host tests call it on a block of
// their own; the start on its heap block).
void uhci_attach(usb_hc* hc, uhci_state* st, uint32_t phys, uint32_t* frame_list, uint32_t frame_list_phys,
                 uint16_t io);
// Hangs the keyboards' TDs into the frame list (every k-th entry, k being
// the smallest keyboard interval). Each TD keeps the data toggle it holds:
// a record new to the schedule starts from a cleared one.
void uhci_schedule_keyboards(usb_hc* hc);

// Firmware hand-off and reset (discovery); false gives the controller up.
bool uhci_take_over(uint32_t bus, uint32_t device, uint32_t function, uint16_t io);
// Starts the controller at I/O base `io` as `hc`, enumerates its ports and
// arms the keyboards. False when it could not be started (it is then
// stopped and its memory given back).
bool uhci_start(uint16_t io, usb_hc* hc);

extern const usb_hc_ops uhci_ops;
