// Descriptor walking and the configuration summary (see descriptors.h).
#include "usb/descriptors.h"

#include "support/bytes.h"

namespace {

constexpr uint8_t subclass_boot = 1;
constexpr uint8_t protocol_keyboard = 1;
constexpr uint8_t subclass_scsi = 6;
constexpr uint8_t protocol_bulk_only = 0x50;
constexpr uint8_t ep_type_mask = 3;
constexpr uint8_t ep_type_bulk = 2;
constexpr uint8_t ep_type_interrupt = 3;
constexpr uint8_t ep_dir_in = 0x80;
// Masking keeps bits 0-10, the packet size itself: a field of 0x0840 gives 64.
constexpr uint16_t ep_size_mask = 0x7FF;   // bits 11-12: extra transactions per microframe

// Fills an endpoint record from an endpoint descriptor (7 bytes or more).
usb_dev endpoint_record(const uint8_t* ep, uint8_t interface) {
    usb_dev d{};
    d.interface = interface;
    // Only the endpoint number is kept; the direction bit is read from the same byte by the
    // caller.
    d.endpoint = ep[2] & 0x0F;
    d.max_packet = le16(ep + 4) & ep_size_mask;
    // A zero bInterval is stored as 1.
    d.interval = ep[6] == 0 ? 1 : ep[6];
    return d;
}

}  // namespace

bool usb_desc_walker::next(const uint8_t** desc, uint32_t* desc_length) {
    // Once broken, every later call returns false without reading.
    if (broken || pos >= length) return false;
    uint32_t left = length - pos;
    // A single trailing byte cannot hold both the length and the type.
    if (left < 2) {
        broken = true;
        return false;
    }
    uint32_t n = data[pos];
    // A length under 2 would never move pos on (0 would repeat the same descriptor forever); one
    // above left would run past the end.
    if (n < 2 || n > left) {
        broken = true;
        return false;
    }
    *desc = data + pos;
    *desc_length = n;
    pos += n;
    return true;
}

uint32_t usb_config_total_length(const uint8_t* header, uint32_t length) {
    // The header must be read in full and its bLength must cover the 9 bytes that hold the total
    // length.
    if (length < 9 || header[0] < 9 || header[1] != usb_desc_config) return 0;
    uint32_t total = le16(header + 2);
    // A total under 9 cannot hold its own header, so it counts as no configuration.
    return total < 9 ? 0 : total;
}

bool usb_parse_config(const uint8_t* data, uint32_t length, uint32_t max_keyboards,
                      usb_config_summary* out) {
    *out = usb_config_summary{};
    uint32_t total = usb_config_total_length(data, length);
    if (total == 0) return false;
    // A configuration longer than the stack reads is walked as far as it
    // was read; one that claims more than it delivered is broken.
    bool cut = false;
    if (total > length) {
        // A total of 600 read as 512 bytes is walked to 512 and marked cut; the same total read as
        // 300 bytes fails.
        if (length < usb_config_max) return false;
        total = length;
        cut = true;
    }
    // The clamp keeps keyboard_count inside the keyboards array whatever the caller asks.
    if (max_keyboards > usb_max_keyboards) max_keyboards = usb_max_keyboards;
    out->config_value = data[5];

    usb_desc_walker walk(data, total);
    const uint8_t* d;
    uint32_t n;
    bool keyboard_pending = false;   // a boot-keyboard interface waits for its endpoint
    uint8_t interface = 0;
    bool storage_interface = false;
    bool have_in = false, have_out = false;
    uint8_t alternate = 0;
    while (walk.next(&d, &n)) {
        // Interface descriptors shorter than 9 bytes are skipped, so d[2] to d[7] are never read
        // past the descriptor.
        if (d[1] == usb_desc_interface && n >= 9) {
            interface = d[2];
            // Each interface descriptor resets the claim: a boot keyboard without an interrupt-IN
            // endpoint before the next interface gets none.
            keyboard_pending = d[5] == usb_class_hid && d[6] == subclass_boot &&
                               d[7] == protocol_keyboard && out->keyboard_count < max_keyboards;
            // After a storage interface is complete, later interfaces no longer reset the bulk
            // search state.
            if (!out->storage) {
                storage_interface = d[5] == usb_class_storage && d[6] == subclass_scsi &&
                                    d[7] == protocol_bulk_only;
                have_in = have_out = false;
                alternate = d[3];
            }
        } else if (d[1] == usb_desc_endpoint && n >= 7) {
            uint8_t type = d[3] & ep_type_mask;
            bool in = (d[2] & ep_dir_in) != 0;
            usb_dev ep = endpoint_record(d, interface);
            // An endpoint that cannot carry a byte is no endpoint at all.
            if (ep.max_packet == 0 || ep.endpoint == 0) continue;
            // The first interrupt-IN endpoint of any interface is recorded, whatever its class.
            if (type == ep_type_interrupt && in) {
                if (!out->has_interrupt_in) {
                    out->has_interrupt_in = true;
                    out->interrupt_in = ep;
                }
                if (keyboard_pending) {
                    out->keyboards[out->keyboard_count++] = ep;
                    keyboard_pending = false;
                }
            }
            // Only the first bulk IN and first bulk OUT of the current storage interface are
            // taken.
            if (storage_interface && !out->storage && type == ep_type_bulk) {
                if (in && !have_in) {
                    out->bulk_in = ep;
                    have_in = true;
                } else if (!in && !have_out) {
                    out->bulk_out = ep;
                    have_out = true;
                }
                if (have_in && have_out) {
                    out->storage = true;
                    out->storage_alternate = alternate;
                }
            }
        }
    }
    // A cut walk may end broken on a descriptor split by the read; that is accepted.
    if (walk.broken && !cut) {
        // Nothing found in a malformed configuration is trusted.
        *out = usb_config_summary{};
        return false;
    }
    return true;
}

void usb_string_to_ascii(const uint8_t* data, uint32_t length, char* name, uint32_t name_size) {
    if (name_size == 0) return;
    uint32_t used = 0;
    if (length >= 2 && data[1] == usb_desc_string) {
        uint32_t n = data[0];
        // The length field is clamped to the bytes read; the loop's i + 1 < n test drops an odd
        // final byte, so a field of 7 gives two characters.
        if (n > length) n = length;
        for (uint32_t i = 2; i + 1 < n && used + 1 < name_size; i += 2) {
            uint16_t c = le16(data + i);
            // Characters outside printable ASCII are dropped, not replaced.
            if (c >= 0x20 && c <= 0x7E) name[used++] = static_cast<char>(c);
        }
    }
    while (used > 0 && name[used - 1] == ' ') used--;
    name[used] = 0;
}

uint8_t usb_xhci_interval(uint8_t speed, uint8_t interval) {
    // At high and super speed bInterval 1-16 is the exponent plus one; anything else falls back to
    // 3, eight microframes (1 ms).
    if (speed == usb_speed_high || speed == usb_speed_super)
        return interval >= 1 && interval <= 16 ? static_cast<uint8_t>(interval - 1) : 3;
    // Low and full speed: bInterval counts 1 ms frames; the exponent counts
    // 125 us microframes.
    uint8_t e = 3;
    // The exponent is the largest power of two not above the frame count: 10 frames halve to 5, 2,
    // 1, giving 6 (64 microframes, 8 ms); the cap of 10 means 128 ms at most.
    for (uint32_t frames = interval == 0 ? 1 : interval; frames > 1 && e < 10; frames >>= 1) e++;
    return e;
}
