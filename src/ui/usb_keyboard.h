// What console input needs of the USB host stack: finding keyboards (and the
// mass-storage device) and reading their key presses. Until the stack is
// built these are weak placeholders that find nothing.
#pragma once
#include <cstdint>

// Scans the USB controllers; with wait_if_none the scan tells the user when
// no keyboard was found and counts down before going on.
void usb_scan(bool wait_if_none);
// HID usage code of the oldest unread key press of any USB keyboard, or 0.
uint8_t usb_poll_key();
// True when the start-up scan found a USB drive (product name, may be empty,
// into name) or at least one host controller is in use.
bool usb_drive_known(char* name, uint32_t name_size);
bool usb_controllers_in_use();
