// Boot-protocol keyboard reports and the per-controller key ring.
//
// A boot report is eight bytes: modifiers, a reserved byte and six key
// slots. A key is reported for as long as it is held, so only codes that
// were not in the keyboard's previous report are new presses. Codes 1 to 3
// are the keyboard's error codes; a report made of them only (roll-over:
// too many keys at once) says nothing about which keys are down, so it must
// not become the previous report, or every held key would count as pressed
// again once the roll-over ends.
#include "hw/cpu.h"
#include "platform/platform.h"
#include "usb/usb.h"

namespace {

constexpr int report_first_key = 2;
constexpr int report_size = 8;
constexpr uint8_t first_usage = 4;   // below: no key or an error code

bool in_report(const uint8_t* report, uint8_t code) {
    for (int i = report_first_key; i < report_size; i++)
        if (report[i] == code) return true;
    return false;
}

bool rollover_report(const uint8_t* report) {
    for (int i = report_first_key; i < report_size; i++)
        if (report[i] < 1 || report[i] > 3) return false;
    return true;
}

void ring_put(usb_key_state& keys, uint8_t code) {
    uint8_t next = static_cast<uint8_t>((keys.write + 1) % usb_key_ring_size);
    if (next == keys.read) return;   // full: the key is lost, never an old one
    keys.ring[keys.write % usb_key_ring_size] = code;
    keys.write = next;
}

}  // namespace

void usb_decode_report(usb_hc* hc, uint32_t index, const uint8_t* report) {
    if (index >= usb_max_keyboards) return;
    usb_key_state& keys = hc->keys;
    uint8_t* previous = keys.previous[index];
    if (rollover_report(report)) return;   // says nothing about which keys are down
    for (int i = report_first_key; i < report_size; i++) {
        uint8_t code = report[i];
        if (code < first_usage || in_report(previous, code)) continue;
        bool repeated = false;   // the same code twice in one report is one press
        for (int j = report_first_key; j < i; j++) repeated = repeated || report[j] == code;
        if (repeated) continue;
        ring_put(keys, code);
        // The newest press is the one that repeats.
        keys.held[index] = code;
        keys.repeat_at[index] = platform::rdtsc() + uint64_t(usb_repeat_delay_ms) * tsc_rate_khz();
    }
    if (keys.held[index] != 0 && !in_report(report, keys.held[index])) keys.held[index] = 0;
    for (int i = 0; i < report_size; i++) previous[i] = report[i];
}

void usb_key_repeat(usb_hc* hc) {
    usb_key_state& keys = hc->keys;
    uint32_t khz = tsc_rate_khz();
    if (khz == 0) return;
    uint64_t now = platform::rdtsc();
    for (uint32_t k = 0; k < keys.count && k < usb_max_keyboards; k++) {
        if (keys.held[k] == 0 || now < keys.repeat_at[k]) continue;
        if (keys.read == keys.write) ring_put(keys, keys.held[k]);
        keys.repeat_at[k] = now + uint64_t(usb_repeat_period_ms) * khz;
    }
}

void usb_key_release(usb_hc* hc, uint32_t index) {
    if (index < usb_max_keyboards) hc->keys.held[index] = 0;
}

void usb_keyboard_failed(usb_hc* hc, uint32_t index, uint32_t code) {
    if (index >= usb_max_keyboards) return;
    usb_key_release(hc, index);   // a failed transfer says nothing of the held key
    uint8_t& failures = hc->keys.failures[index];
    if (failures == usb_keyboard_given_up) return;
    if (failures < usb_keyboard_max_failures) failures++;
    hc->keys.failure_code[index] = static_cast<uint8_t>(code);
}

void usb_give_up_failing_keyboards(usb_hc* hc) {
    static constexpr const char names[usb_kind_count][5] = {"UHCI", "OHCI", "EHCI", "XHCI"};
    for (uint32_t k = 0; k < hc->keys.count && k < usb_max_keyboards; k++) {
        uint8_t& failures = hc->keys.failures[k];
        if (failures < usb_keyboard_max_failures || failures == usb_keyboard_given_up) continue;
        failures = usb_keyboard_given_up;
        usb_notice("USB keyboard %i on %s keeps failing (completion code %i), giving up", k + 1,
                   hc->kind < usb_kind_count ? names[hc->kind] : "USB", hc->keys.failure_code[k]);
    }
}

uint8_t usb_key_ring_take(usb_key_state& keys) {
    if (keys.read == keys.write) return 0;
    uint8_t code = keys.ring[keys.read % usb_key_ring_size];
    keys.read = static_cast<uint8_t>((keys.read + 1) % usb_key_ring_size);
    return code;
}
