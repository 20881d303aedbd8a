// OHCI host controller driver (Open Host Controller Interface 1.0a), by
// polling, for boot keyboards only: one control endpoint descriptor for
// every control transfer and an interrupt endpoint descriptor with one
// transfer descriptor per keyboard. The descriptor builders and the private
// state are exposed for host tests.
#pragma once
#include <cstdint>

#include "usb/usb.h"

// Endpoint descriptor. 16-byte aligned.
struct alignas(16) ohci_ed {
    uint32_t control;   // address, endpoint, direction, speed, skip, packet size
    uint32_t tail;      // TailP
    uint32_t head;      // HeadP, with Halted (bit 0) and toggle carry (bit 1)
    uint32_t next;      // NextED
};
static_assert(sizeof(ohci_ed) == 16);

// General transfer descriptor. 16-byte aligned.
struct alignas(16) ohci_td {
    uint32_t control;   // rounding, PID, delay interrupt, toggle, error count, condition code
    uint32_t buffer;    // current buffer pointer (0: no data)
    uint32_t next;      // NextTD
    uint32_t end;       // buffer end (last byte)
};
static_assert(sizeof(ohci_td) == 16);

// ED control word.
constexpr uint32_t ohci_ed_low_speed = 1u << 13;
constexpr uint32_t ohci_ed_skip = 1u << 14;
constexpr uint32_t ohci_ed_dir_in = 2u << 11;     // 0: direction from each TD
// ED head pointer flags.
constexpr uint32_t ohci_ed_halted = 1u << 0;
constexpr uint32_t ohci_ed_carry = 1u << 1;

// TD control word.
constexpr uint32_t ohci_td_rounding = 1u << 18;   // a short packet is no error
constexpr uint32_t ohci_td_pid_setup = 0u << 19;
constexpr uint32_t ohci_td_pid_out = 1u << 19;
constexpr uint32_t ohci_td_pid_in = 2u << 19;
constexpr uint32_t ohci_td_no_interrupt = 7u << 21;
constexpr uint32_t ohci_td_data0 = 2u << 24;      // toggle from the TD
constexpr uint32_t ohci_td_data1 = 3u << 24;
constexpr uint32_t ohci_td_carry = 0u << 24;      // toggle from the ED's carry
constexpr uint32_t ohci_td_not_accessed = 15u << 28;
inline constexpr uint32_t ohci_td_condition(uint32_t control) { return control >> 28; }
constexpr uint32_t ohci_cc_no_error = 0;

// ED control word for a device's endpoint (direction from the TDs unless
// `in`); `skip` keeps the controller off it while it is being changed.
uint32_t ohci_ed_control(const usb_dev& dev, bool in, bool skip);

constexpr uint32_t ohci_data_size = 512;   // the largest control IN data stage

// Builds a control transfer in tds[0..3): SETUP (DATA0, the 8 bytes at
// setup_phys), then when `length` is not 0 one IN TD of `length` bytes at
// data_phys (DATA1, rounding on: the device may send less), then the status
// stage (DATA1; OUT after IN data, IN otherwise). The last TD links to
// tds[count], the empty tail. Returns the number of TDs before the tail.
uint32_t ohci_build_control(ohci_td* tds, uint32_t tds_phys, uint32_t setup_phys, uint32_t data_phys,
                            uint32_t length);

// Host controller communications area (256 bytes, 256-aligned).
struct alignas(256) ohci_hcca {
    uint32_t interrupt_table[32];
    uint16_t frame_number;
    uint16_t pad1;
    uint32_t done_head;
    uint8_t reserved[116];
};
static_assert(sizeof(ohci_hcca) == 256);

// The private block (4096-aligned, from the low page heap).
struct alignas(256) ohci_state {
    ohci_hcca hcca;
    ohci_ed control_ed;                     // all control transfers
    ohci_td control_td[4];                  // setup, data, status, tail
    ohci_ed keyboard_ed[usb_max_keyboards];
    ohci_td keyboard_td[usb_max_keyboards];
    uint8_t setup[16];
    uint8_t reports[usb_max_keyboards][8];
    uint8_t data[ohci_data_size];
    uint32_t phys;                          // this block
    uintptr_t regs;                         // where the registers are reached
    uint32_t ports;
    usb_port_claim claims[15];              // what each root port's device took
    usb_port_pace pace[15];                 // each root port's back-off
};

// Sets up the state's own addresses (host tests call it on a block of
// their own; the start on its heap block).
void ohci_attach(usb_hc* hc, ohci_state* st, uint32_t phys, uintptr_t regs);
// Builds each keyboard's interrupt ED and TD, chains the EDs and enters the
// chain in every k-th of the 32 interrupt-table entries, k being the
// smallest keyboard interval (at most 32). Each ED keeps its toggle carry:
// a record new to the schedule starts from a cleared one.
void ohci_schedule_keyboards(usb_hc* hc);

// Firmware hand-off and reset (discovery); false gives the controller up.
bool ohci_take_over(uintptr_t registers);
// Starts the controller as `hc`, enumerates its ports and arms the
// keyboards. False when it could not be started (it is then left stopped
// and its memory given back).
bool ohci_start(uintptr_t registers, usb_hc* hc);

extern const usb_hc_ops ohci_ops;
