// USB descriptors as devices send them: bounded walkers over a buffer and
// its length. Devices can be broken or hostile, so nothing here trusts a
// length field: every descriptor must have a length of at least 2 and end
// inside the data, and nothing is read outside [data, data + length).
// Pure functions: host tests and the fuzzer call them directly.
#pragma once
#include <cstddef>
#include <cstdint>

#include "usb/usb.h"

// Descriptor types and the few class codes the stack looks for.
constexpr uint8_t usb_desc_device = 1;
constexpr uint8_t usb_desc_config = 2;
constexpr uint8_t usb_desc_string = 3;
constexpr uint8_t usb_desc_interface = 4;
constexpr uint8_t usb_desc_endpoint = 5;
constexpr uint8_t usb_class_hid = 3;
constexpr uint8_t usb_class_storage = 8;
constexpr uint8_t usb_class_hub = 9;

constexpr uint32_t usb_config_max = 512;   // bytes of a configuration read

// Walks the descriptors of [data, data + length). next() gives each in turn
// and returns false at the end; a descriptor shorter than 2 bytes or one
// running past the end stops the walk and marks it broken.
struct usb_desc_walker {
    const uint8_t* data;
    uint32_t length;
    uint32_t pos;
    bool broken;

    usb_desc_walker(const uint8_t* d, uint32_t n) : data(d), length(n), pos(0), broken(false) {}
    // On true, *desc points at the descriptor and *desc_length is its length.
    bool next(const uint8_t** desc, uint32_t* desc_length);
};

// What the stack needs of one configuration descriptor (with its interfaces
// and endpoints).
struct usb_config_summary {
    uint8_t config_value;          // for SET_CONFIGURATION
    uint8_t keyboard_count;
    usb_dev keyboards[usb_max_keyboards];   // interface, endpoint, max_packet, interval
    bool has_interrupt_in;         // first interrupt-IN endpoint (a hub's status endpoint)
    usb_dev interrupt_in;
    bool storage;                  // a bulk-only SCSI interface with both bulk endpoints
    uint8_t storage_alternate;     // its alternate setting
    usb_dev bulk_in;               // interface, endpoint, max_packet
    usb_dev bulk_out;
};

// Parses a configuration descriptor of which `length` bytes were read.
// Keyboards are collected while fewer than max_keyboards exist. A total
// length larger than what was read is walked as far as it was read when the
// read was cut at usb_config_max; otherwise (and for any malformed
// descriptor) the result is false: the device is abandoned.
bool usb_parse_config(const uint8_t* data, uint32_t length, uint32_t max_keyboards,
                      usb_config_summary* out);

// Total length field of a configuration descriptor header (9 bytes read),
// or 0 when the header is not a configuration descriptor.
uint32_t usb_config_total_length(const uint8_t* header, uint32_t length);

// Copies the printable ASCII characters (0x20-0x7E) of a UTF-16LE string
// descriptor into name (at most name_size - 1 and a NUL), trailing spaces
// cut. Odd or oversized length fields are clamped to what was read.
void usb_string_to_ascii(const uint8_t* data, uint32_t length, char* name, uint32_t name_size);

// xHCI endpoint interval exponent for a polling interval (bInterval) at a speed.
uint8_t usb_xhci_interval(uint8_t speed, uint8_t interval);
