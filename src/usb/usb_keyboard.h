// What console input and the menu need of the USB host stack (src/usb/).
#pragma once
#include <cstdint>

// Scans the USB controllers; with wait_if_none the scan tells the user when
// no keyboard was found and counts down before going on. With the debug
// option a scan that shows its lines waits up to 10 s for a key read with
// `key_source` (console input's read_key, used during this call only and
// never kept; null: no key ends the wait).
void usb_scan(bool wait_if_none, uint8_t (*key_source)() = nullptr);
// HID usage code of the oldest unread key press of any USB keyboard, or 0.
uint8_t usb_poll_key();
// Keyboards plugged in or out since the last call: every controller's root
// ports are looked at (at most every usb_port_poll_ms). From the tick on
// the lead processor, where no lock is held, and from every key wait (the
// menu, the single-step wait, the exception's key wait), which hold the
// other processors for a person anyway: a keyboard unplugged and plugged
// back there (a KVM switch) must work again.
void usb_poll_ports();
//
// A keyboard plugged in is meant to work within about 2 s. The budget:
// up to usb_port_poll_ms until a root port's change is seen; for a hub
// port, usb_hub_ports_per_poll ports per look (400 ms for a hub of eight
// ports, 1.6 s for four of them); usb_settle_us (100 ms) of debounce; the
// root port's reset (50 ms on UHCI, 10-20 ms elsewhere); for a hub, its
// power-good time (at most 510 ms) and 100 ms more, then a reset of 10-20
// ms per port in use; then a few control transfers to address and
// configure each device. Under QEMU without acceleration a keyboard on a
// root port or behind a hub is found within about a second.
constexpr uint32_t usb_port_poll_ms = 200;

// The drivers serve one processor at a time. usb_poll_key on a processor
// that finds them in use by another reads no USB key this time (on the one
// using them, an exception's key wait, it goes on); usb_poll_ports never
// runs while they are in use, not even on the processor using them (a save
// going on). A save holds them from start to end: usb_hold_begin waits up
// to `wait_us` for them and says whether it got them; usb_hold_end only
// after a true begin.
bool usb_hold_begin(uint32_t wait_us);
void usb_hold_end();
struct usb_hold {
    bool held;
    explicit usb_hold(uint32_t wait_us) : held(usb_hold_begin(wait_us)) {}
    ~usb_hold() {
        if (held) usb_hold_end();
    }
    usb_hold(const usb_hold&) = delete;
    usb_hold& operator=(const usb_hold&) = delete;
};
// The message the USB stack left for the user since the last call, or null;
// the tick shows it in the message area.
const char* usb_take_notice();
// True when at least one USB host controller is in use.
bool usb_controllers_in_use();
// True when the PCI bus has USB host controllers and no scan took them
// over: the firmware drives them (and its SMIs interrupt the tests).
bool usb_left_to_firmware();
