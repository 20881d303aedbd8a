// The USB host stack: controller discovery, device enumeration through hubs,
// boot keyboards and the one mass-storage device, over four kinds of host
// controller driver. Everything is polled; there are no interrupts.
//
// The operation table `usb_hc_ops` is the seam between the common code
// (enumeration, key decoding, the mass-storage transport) and the drivers.
// A started controller keeps only a driver selector, never a pointer to its
// table: the program moves itself between two load addresses while it runs,
// and a code or table address stored at run time would keep pointing into
// the copy it left behind. `usb_ops(hc)` looks the table up on every call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "usb/usb_keyboard.h"

// Controller kinds: the PCI programming interface byte shifted right by 4.
constexpr uint8_t usb_kind_uhci = 0;
constexpr uint8_t usb_kind_ohci = 1;
constexpr uint8_t usb_kind_ehci = 2;
constexpr uint8_t usb_kind_xhci = 3;
constexpr uint8_t usb_kind_count = 4;
// Driver selector of a table supplied from outside (host tests and tools
// only; see usb_external_ops).
constexpr uint8_t usb_driver_external = 4;

// Device speeds as the stack numbers them.
constexpr uint8_t usb_speed_none = 0;
constexpr uint8_t usb_speed_low = 1;
constexpr uint8_t usb_speed_full = 2;
constexpr uint8_t usb_speed_high = 3;
constexpr uint8_t usb_speed_super = 4;

constexpr int usb_max_controllers = 8;    // started drivers
constexpr int usb_max_functions = 16;     // PCI functions recorded
constexpr int usb_max_keyboards = 8;      // per controller
constexpr int usb_key_ring_size = 8;
constexpr int usb_max_tiers = 5;          // hub tiers a route string can name

// A device, or one endpoint of it. Twelve bytes.
struct usb_dev {
    uint32_t ref;          // UHCI/OHCI/EHCI: the USB address; xHCI: the slot number
    uint8_t speed;         // usb_speed_*
    uint8_t address;       // USB address (xHCI: as the controller assigned it)
    uint8_t interface;     // interface number
    uint8_t endpoint;      // endpoint number (0 for the control record)
    uint16_t max_packet;   // maximum packet size of the endpoint
    uint8_t interval;      // polling interval as the descriptor gave it, never 0
    uint8_t reserved;
};
static_assert(sizeof(usb_dev) == 12);

// The eight-byte setup packet of a control transfer (little-endian fields).
struct __attribute__((packed)) usb_setup {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};
static_assert(sizeof(usb_setup) == 8);

// The hub a device hangs from, passed down the tree. Describes the hub
// itself; usb_child_route / usb_child_tt give the values for a device on
// one of its ports.
struct usb_hub_path {
    usb_dev hub;           // the hub's control record
    uint32_t route;        // the hub's own route string (4 bits per tier)
    uint8_t depth;         // 1 for a hub on a root port, 2 behind it, ...
    uint8_t root_port;     // root port the whole branch hangs from (1-based)
    uint8_t tt_hub;        // reference of the high-speed hub whose transaction
    uint8_t tt_port;       //   translator serves this (low/full-speed) hub; 0 none
    uint8_t ports;         // number of downstream ports
    uint8_t quiet;         // failing children are skipped without disabling the port
    uint8_t reserved[2];
};

// Route string of a device on `port` of `hub`: the hub's route with the port
// (15 for ports above 15) in the nibble of the hub's tier.
uint32_t usb_child_route(const usb_hub_path& hub, uint32_t port);
// Transaction translator for a low- or full-speed device on `port` of
// `hub`: a high-speed hub serves it itself, a slower hub passes on its own.
// High- and super-speed devices get none (0, 0).
void usb_child_tt(const usb_hub_path& hub, uint32_t port, uint8_t child_speed, uint8_t* tt_hub,
                  uint8_t* tt_port);

// Bulk transfer direction (entry 12).
constexpr int usb_dir_in = 0;    // data from the device
constexpr int usb_dir_out = 1;   // data to the device

struct usb_hc;

// The operation table of a host-controller driver, in this order. An entry
// a driver does not provide is null; callers skip it.
struct usb_hc_ops {
    // 1. Resets root port `port` (1-based); the port's speed is reported
    //    through *speed (usb_speed_*), usb_speed_none when nothing usable.
    bool (*reset_port)(usb_hc* hc, uint32_t port, uint8_t* speed);
    // 2. A device reference for a new device behind a hub (xHCI: Enable Slot).
    bool (*alloc_device)(usb_hc* hc, uint32_t* ref);
    // 3. Gives a device reference back (xHCI: Disable Slot).
    bool (*release_device)(usb_hc* hc, uint32_t ref);
    // 4. Gives a new device its address and reads its device descriptor
    //    (18 bytes into `descriptor`). `hub` is null for a root port.
    bool (*init_device)(usb_hc* hc, const usb_hub_path* hub, uint32_t port, uint8_t speed,
                        uint32_t ref, usb_dev* dev, uint8_t* descriptor);
    // 5. Tells the controller that `hub` (already configured) is a hub.
    bool (*configure_hub)(usb_hc* hc, const usb_hub_path* hub, uint8_t tt_think_time,
                          const usb_dev* status_endpoint);
    // 6. Prepares a keyboard's interrupt-IN endpoint.
    bool (*prepare_keyboard)(usb_hc* hc, const usb_dev* keyboard);
    // 7. Control transfer without a data stage.
    bool (*control)(usb_hc* hc, const usb_dev* dev, const usb_setup* setup);
    // 8. Control transfer with an IN data stage of setup->length bytes
    //    (at most `length`, the size of `buffer`).
    bool (*control_in)(usb_hc* hc, const usb_dev* dev, const usb_setup* setup, void* buffer,
                       uint32_t length);
    // 9. Collects finished keyboard reports, decodes them into the key ring
    //    and re-arms the transfers.
    void (*poll_keyboards)(usb_hc* hc);
    // 10. Drains pending events and re-arms every keyboard transfer (after
    //     mass-storage traffic on the same controller).
    void (*resume_keyboards)(usb_hc* hc);
    // 11. Prepares a bulk endpoint; `index` is 2 x endpoint + 1 for IN,
    //     2 x endpoint for OUT.
    bool (*prepare_bulk)(usb_hc* hc, const usb_dev* endpoint, uint32_t index, bool in);
    // 12. Bulk transfer of `length` bytes; direction usb_dir_in / usb_dir_out.
    //     True only when every byte moved (a short IN fails too: the caller
    //     would otherwise use a buffer only partly filled).
    bool (*bulk)(usb_hc* hc, const usb_dev* endpoint, void* buffer, uint32_t length, int direction);
    // 13. Resets an endpoint's toggle/state after a halt was cleared
    //     (index as for entry 11).
    bool (*reset_endpoint)(usb_hc* hc, const usb_dev* endpoint, uint32_t index);
    // 14. Scans the ports again for a mass-storage device only; on success
    //     usb_storage is filled.
    bool (*rescan_storage)(usb_hc* hc);
    // 15. Releases every device reference a rescan took.
    bool (*release_all)(usb_hc* hc);
    // 16. Looks at the root ports' connect changes: releases what was
    //     unplugged and sets up (and arms) keyboards plugged in since.
    //     Called at the tick only, never while a lock is held.
    void (*poll_ports)(usb_hc* hc);
    // 17. A device behind a hub on root port `port` came or went (the hub's
    //     port said so): whatever the root port holds is released and the
    //     port walked again, hub and all. At the tick only, as entry 16.
    void (*renew_port)(usb_hc* hc, uint32_t port);
    // 18. A device came or went on port `port` of `hub` (a watched hub):
    //     only what hung from that hub port is released, and a device
    //     connected there now is set up; everything else on the root port
    //     (a keyboard on another port of the hub) is left alone. At the
    //     tick only, as entry 16. Without it entry 17 renews the root port.
    void (*renew_hub_port)(usb_hc* hc, const usb_hub_path* hub, uint32_t port);
};

// Keyboards of one controller and their key ring.
struct usb_key_state {
    usb_dev keyboards[usb_max_keyboards];
    uint8_t previous[usb_max_keyboards][8];   // last report of each keyboard
    uint8_t count;
    uint8_t ring[usb_key_ring_size];          // HID usage codes
    uint8_t write;                            // full when write + 1 == read (mod 8)
    uint8_t read;
    // Key repeat: the last key pressed on each keyboard while it is held,
    // and the time-stamp counter value of its next repeat.
    uint8_t held[usb_max_keyboards];
    uint64_t repeat_at[usb_max_keyboards];
    // Failed transfers of each keyboard since its last good one, and the
    // driver's error code of the last (drivers other than xHCI, which keeps
    // its own); usb_keyboard_given_up once the keyboard is given up.
    uint8_t failures[usb_max_keyboards];
    uint8_t failure_code[usb_max_keyboards];
};

constexpr uint32_t usb_length_unknown = 0xFFFFFFFF;

// Hubs whose ports are watched for devices plugged in or out later, per
// controller. A hub past these is still used; only hot plug behind it is
// not seen.
constexpr int usb_max_hubs = 4;

// One started controller.
struct usb_hc {
    uint8_t driver;        // usb_kind_* of the driver, or usb_driver_external
    uint8_t kind;          // usb_kind_*
    uint8_t devices;       // devices enumerated
    uint8_t reserved;
    uint32_t phys_base;    // register base (physical address or I/O port)
    // USB addresses in use, bit n for address n (drivers without
    // alloc_device); see usb_address_take.
    uint32_t addresses[4];
    void* priv;            // the driver's private state (page-heap memory)
    // Bytes the last control IN transfer delivered, for drivers that can
    // tell (usb_length_unknown otherwise); a device that sends less than
    // it announced is caught by it.
    uint32_t in_length;
    usb_key_state keys;
    // Hubs found at start-up or plugged in since, and the next of their
    // ports to look at (see usb_poll_hub_ports).
    usb_hub_path hubs[usb_max_hubs];
    uint8_t hub_count;
    uint8_t hub_next;
    uint8_t hub_next_port;
};

extern usb_hc usb_hcs[usb_max_controllers];
extern uint32_t usb_hc_count;
extern uint32_t usb_keyboards_total;

// The operation table of a started controller (never null for one in use).
const usb_hc_ops* usb_ops(const usb_hc* hc);
// Table for usb_driver_external; set by host tests only.
extern const usb_hc_ops* usb_external_ops;

// The mass-storage device the scan (or a rescan) found.
struct usb_storage_state {
    bool found;
    int32_t hc_index;      // index into usb_hcs, -1 when none
    usb_dev control;       // the device's control record
    usb_dev bulk_in;       // endpoint records (ref = the device's reference)
    usb_dev bulk_out;
    uint32_t tag;          // next command tag of the bulk-only transport
    char product[64];      // printable product name, at most 63 characters
    char vendor[32];       // printable manufacturer name, at most 31 characters
    uint32_t location;     // where it hangs: usb_storage_location of its port
};
extern usb_storage_state usb_storage;

// Forgets the drive (found flag, controller, records and names).
void usb_storage_clear();

// Drives passed over by the save in progress (not the stick it looks for,
// or not usable): a scan or rescan leaves them alone and takes the next.
// Each is named by its controller and location.
constexpr uint32_t usb_storage_pass_max = 8;
struct usb_storage_passed {
    int32_t hc_index;
    uint32_t location;
};
extern usb_storage_passed usb_storage_passed_over[usb_storage_pass_max];
extern uint32_t usb_storage_passed_count;
// A root port is its number; behind hubs, the root port in the low byte
// and the route (4 bits a tier, this port last) above it.
uint32_t usb_storage_location(const usb_hub_path* hub, uint32_t port);
// Adds the known drive to the drives passed over (false when full).
bool usb_storage_pass_over();
void usb_storage_pass_clear();

// ---------------------------------------------------------------------------
// The whole scan, the key source and the port poll: usb/usb_keyboard.h.
// Set once usb_scan ran (at start-up or for a save).
extern bool usb_scanned;

// One USB message at the message position (see enumerate.cpp); nothing while
// usb_log_silent is set.
void usb_log(const char* format, ...);
extern bool usb_log_silent;
extern int usb_log_row;
extern int usb_log_col;

// For drivers: the common enumeration of one port, recursive through hubs.
// `ref` is the device reference the driver chose (xHCI: an enabled slot).
// Returns true when the device was set up (a keyboard, a hub, the drive, or
// a device that is counted and ignored). `max_keyboards` limits the
// keyboards taken from this port (0 while rescanning for a drive).
bool usb_enumerate(usb_hc* hc, const usb_hub_path* hub, uint32_t port, uint8_t speed, uint32_t ref,
                   uint32_t max_keyboards);
// Entry 4 for drivers that address devices by SET_ADDRESS themselves.
bool usb_init_device(usb_hc* hc, const usb_hub_path* hub, uint32_t port, uint8_t speed,
                     uint32_t address, usb_dev* dev, uint8_t* descriptor);
// Resets a root port (entry 1) or a hub port; the new speed in *speed.
bool usb_port_reset(usb_hc* hc, const usb_hub_path* hub, uint32_t port, uint8_t* speed);
// Default control packet size for a speed (8, 64, 64, 512).
uint16_t usb_default_packet_size(uint8_t speed);
// Checks the eighth byte of a device descriptor for the speed; returns the
// control packet size or 0 when the value is not allowed.
uint16_t usb_check_packet_size(uint8_t speed, uint8_t value);

// USB addresses for drivers that give them themselves: the lowest free one
// of 1..127 (0 when none is left), and giving one back when its device is
// released, so that repeated scans never run out.
uint32_t usb_address_take(usb_hc* hc);
void usb_address_give(usb_hc* hc, uint32_t address);

// What one root port holds on a driver that gives addresses itself: the
// addresses of the devices enumerated through it (hubs and what hangs from
// them included) and how many devices were counted, so that all of it can
// be given back when the port reports a connect change.
struct usb_port_claim {
    uint32_t addresses[4];
    uint8_t devices;
};
// Adds what an enumeration of a root port took to its claim: `before` is
// the controller's address set and device count from before it.
void usb_port_claim_record(const usb_hc* hc, const uint32_t before[4], uint8_t devices_before,
                           usb_port_claim* claim);
// Gives back what `claim` holds: its addresses, its device count and every
// keyboard record answering to one of its addresses. The records that stay
// move down, in order; `moved(hc, from, to)` lets the driver move its own
// per-keyboard state along (called for from > to only). Returns the number
// of keyboard records dropped; the claim is empty afterwards.
uint32_t usb_port_release(usb_hc* hc, usb_port_claim* claim, void (*moved)(usb_hc*, uint32_t, uint32_t));

// Back-off of a root port that flaps or whose device fails to set up: a
// port whose connection changed usb_flap_changes times in a row, each
// within usb_flap_window_ms of the last (an unplug and a plug back are two),
// or whose device failed, is looked at again only after
// usb_port_poll_ms << step (the step growing by one each time, up to
// usb_max_backoff_step: 6.4 s); a change after a quiet spell starts over.
// Times are milliseconds of the time-stamp counter (usb_now_ms); without a
// measured clock nothing is backed off.
constexpr uint32_t usb_flap_window_ms = 1000;
constexpr uint8_t usb_flap_changes = 5;
constexpr uint8_t usb_max_backoff_step = 5;
struct usb_port_pace {
    uint32_t changed_ms;   // time of the last change seen
    uint32_t next_ms;      // not walked before this while backed off
    uint8_t backoff;       // current step, 0 when not backed off
    uint8_t flaps;         // changes in a row, each soon after the last
    uint8_t pending;       // 1: a change to walk; 2: a change time seen
    uint8_t reserved;
};
// Milliseconds of the time-stamp counter (wrapping), 0 without a clock.
uint32_t usb_now_ms();
// The port reported a connect change at `now`.
void usb_pace_change(usb_port_pace* pace, uint32_t now);
// True when the port has a change to walk and is not backed off at `now`;
// the change is then taken (no longer pending).
bool usb_pace_take(usb_port_pace* pace, uint32_t now);
// The walk of a change taken at `now` ended; `failed`: a device is
// connected and nothing was set up. A failed walk that the tick's budget
// cut short stays pending, to be walked again once the back-off is over.
void usb_pace_done(usb_port_pace* pace, uint32_t now, bool failed);

// The tick's USB work waits for devices' answers at most usb_tick_budget_us
// in all (transfers a device NAKs, commands it holds up): usb_poll_ports
// opens the budget and closes it. While it is open every transfer wait of a
// driver also ends once usb_tick_over says so, a device descriptor is not
// tried again, and the drivers walk no further root port (its change stays
// for the next tick). Fixed waits the bus asks for (debounce, port reset, a
// hub's power-good time) are not counted: only the time a driver spends
// polling for an answer, each look at most a millisecond after the last.
constexpr uint32_t usb_tick_budget_us = 100000;
void usb_tick_begin();
void usb_tick_end();
// True once the open budget is spent; false when none is open. Without a
// measured clock each look counts as 10 microseconds.
bool usb_tick_over();

// Hub ports looked at for connect changes: at most usb_hub_ports_per_poll
// of them per call, in turn, so that a poll costs a bounded number of
// control transfers however many hubs there are (each a millisecond or two
// on a USB 1.1 controller, taken from the lead processor's testing time).
// Returns the root port a changed hub port hangs from (its change
// acknowledged), or 0. A hub that no longer answers is no longer watched.
constexpr uint32_t usb_hub_ports_per_poll = 4;
uint32_t usb_poll_hub_ports(usb_hc* hc);
// The same, telling the hub (a copy of its record) and the port that changed;
// false when none did.
bool usb_poll_hub_port_change(usb_hc* hc, usb_hub_path* hub, uint32_t* port);
// Stops watching the hub whose control record answers to `ref` (it was
// released).
void usb_hub_forget_ref(usb_hc* hc, uint32_t ref);
// Stops watching the hubs hanging from root port `port` (its branch is
// being released or walked again).
void usb_hubs_forget(usb_hc* hc, uint32_t port);

// For drivers that give addresses themselves: enumerates the device on
// root port `port` (already reset, at `speed`) with the lowest free
// address and adds what it took to `claim`. On failure the address is given
// back and false returned; the caller disables the port.
bool usb_enumerate_root_port(usb_hc* hc, uint32_t port, uint8_t speed, uint32_t max_keyboards, usb_port_claim* claim);
// Gives back what a root port's claim holds (usb_port_release), with the
// driver's keyboard schedule paused around it and the reports already in
// collected first. False when the schedule would not pause: nothing was
// released. True at once when the claim is empty.
bool usb_release_claim(usb_hc* hc, usb_port_claim* claim, bool (*pause)(usb_hc*), void (*resume)(usb_hc*),
                       void (*moved)(usb_hc*, uint32_t, uint32_t));

// A message for the user from a place that must not print (the keyboard
// poll may run while a processor holds the screen lock): kept until the
// tick shows it (usb_take_notice). A newer one replaces an unshown one.
void usb_notice(const char* format, ...);

// Feeds one eight-byte boot report of keyboard `index` of `hc` into the key
// ring (see hid.cpp).
void usb_decode_report(usb_hc* hc, uint32_t index, const uint8_t* report);
// A held key repeats as a PS/2 keyboard's does: after usb_repeat_delay_ms,
// then every usb_repeat_period_ms, one repeat at a time (only into an empty
// ring, so that a slow reader never finds a backlog). Needs a measured clock.
constexpr uint32_t usb_repeat_delay_ms = 500;
constexpr uint32_t usb_repeat_period_ms = 33;
void usb_key_repeat(usb_hc* hc);
// Forgets keyboard `index`'s held key (its transfers failed).
void usb_key_release(usb_hc* hc, uint32_t index);
// A keyboard whose transfers fail usb_keyboard_max_failures times in a row
// is given up: its driver no longer arms it, and the user is told. The
// driver counts (usb_keyboard_failed, with its own error code) and re-arms
// meanwhile; the decision is taken at the tick, after the port changes,
// so that a keyboard unplugged (whose transfers fail until its port is
// looked at) is released, never reported as failing.
constexpr uint8_t usb_keyboard_max_failures = 8;
constexpr uint8_t usb_keyboard_given_up = 0xFF;
void usb_keyboard_failed(usb_hc* hc, uint32_t index, uint32_t code);
// A good report: the count starts again.
inline void usb_keyboard_good(usb_hc* hc, uint32_t index) {
    if (index < usb_max_keyboards && hc->keys.failures[index] != usb_keyboard_given_up) hc->keys.failures[index] = 0;
}
inline bool usb_keyboard_gone(const usb_hc* hc, uint32_t index) {
    return index < usb_max_keyboards && hc->keys.failures[index] == usb_keyboard_given_up;
}
// The tick's decision: gives up the keyboards that failed too often.
void usb_give_up_failing_keyboards(usb_hc* hc);
// The oldest key of one controller's ring, or 0.
uint8_t usb_key_ring_take(usb_key_state& keys);
