// Device enumeration, common to every driver: port reset, device set-up,
// hubs (route strings, transaction translators), boot keyboards and the
// first bulk-only drive. Also the USB messages and the small helpers the
// drivers share (waits with a budget, page-heap memory).
//
// Devices are outside input. Every transfer can fail or time out and every
// descriptor can lie; a failure abandons the device (and on a hub port
// disables the port), and the walk goes on with the next port.
#include "hw/cpu.h"
#include "platform/platform.h"
#include "startup/machine.h"
#include "startup/memmap.h"
#include "startup/paging.h"
#include "support/bytes.h"
#include "support/string.h"
#include "state/settings.h"
#include "text/screen.h"
#include "usb/descriptors.h"
#include "usb/usb.h"
#include "usb/usb_internal.h"

constinit usb_hc usb_hcs[usb_max_controllers] = {};
constinit uint32_t usb_hc_count = 0;
constinit uint32_t usb_keyboards_total = 0;
constinit usb_storage_state usb_storage = {false, -1, {}, {}, {}, 0, {}, {}, 0};
constinit usb_storage_passed usb_storage_passed_over[usb_storage_pass_max] = {};
constinit uint32_t usb_storage_passed_count = 0;
constinit bool usb_log_silent = false;
constinit int usb_log_row = 1;
constinit int usb_log_col = 0;

// ---------------------------------------------------------------------------
// Waits and memory.

usb_wait usb_wait_start(uint32_t budget_us) {
    usb_wait w{};
    uint32_t khz = tsc_rate_khz();
    // The poll count is set even when a clock exists. It is only read when `ticks` is 0, which is
    // the clock-less mode.
    w.polls_left = budget_us / 8 + 1;
    if (khz != 0) {
        w.start = platform::rdtsc();
        w.ticks = uint64_t(budget_us) * khz / 1000;
        // A tick count of 0 marks the clock-less mode in usb_wait_more and usb_wait_over, so a
        // very short budget is raised to one tick instead.
        if (w.ticks == 0) w.ticks = 1;
    }
    return w;
}

// Meant as a loop condition: it returns false once the budget is spent, and otherwise sleeps 8 us
// and returns true so the caller can look again.
bool usb_wait_more(usb_wait& w) {
    if (w.ticks != 0) {
        if (platform::rdtsc() - w.start >= w.ticks) return false;
    } else {
        if (w.polls_left == 0) return false;
        w.polls_left--;
    }
    udelay(8);
    return true;
}

// Checks the budget without sleeping. Without a clock it charges `step_us` as step/8+1 polls. The
// 100 ms hub port step charges 12,501 polls against the 3,750,001 of a 30 s budget, so about 300
// ports fit before it reports the wait over.
bool usb_wait_over(usb_wait& w, uint32_t step_us) {
    if (w.ticks != 0) return platform::rdtsc() - w.start >= w.ticks;
    uint32_t polls = step_us / 8 + 1;
    if (w.polls_left <= polls) return true;
    w.polls_left -= polls;
    return false;
}

// Milliseconds since the counter started, truncated to 32 bits; 0 when the rate is unknown.
// Callers compare differences of these values, so wrap-around is tolerated.
uint32_t usb_now_ms() {
    uint32_t khz = tsc_rate_khz();
    return khz == 0 ? 0 : static_cast<uint32_t>(platform::rdtsc() / khz);
}

// Records a port change. Bit 0 of `pending` asks for a walk and bit 1 remembers that a change was
// seen before. Only a change arriving within usb_flap_window_ms of the previous one adds to
// `flaps` (saturating at 255); a change after a quiet gap resets it to 0.
void usb_pace_change(usb_port_pace* pace, uint32_t now) {
    bool soon = (pace->pending & 2) != 0 && now - pace->changed_ms < usb_flap_window_ms;
    pace->flaps = soon ? static_cast<uint8_t>(pace->flaps < 255 ? pace->flaps + 1 : 255) : 0;
    pace->changed_ms = now;
    pace->pending = 3;
}

// Hands out the pending walk at most once: `pending` drops to 2, which keeps the "seen" bit for
// flap counting. During a back-off the signed difference keeps the comparison right across the
// 32-bit wrap of usb_now_ms.
bool usb_pace_take(usb_port_pace* pace, uint32_t now) {
    if ((pace->pending & 1) == 0) return false;
    if (pace->backoff != 0 && static_cast<int32_t>(now - pace->next_ms) < 0) return false;
    pace->pending = 2;
    return true;
}

// Without a clock every time stamp is 0, so back-off could never expire; pacing is skipped
// entirely.
void usb_pace_done(usb_port_pace* pace, uint32_t now, bool failed) {
    if (tsc_rate_khz() == 0) return;
    // A walk the tick's budget cut short is taken up again after the
    // back-off, as if the port had changed once more.
    if (failed && usb_tick_over()) pace->pending |= 1;
    // A failed walk, or a port flapping once too often, doubles the wait per step, up to
    // usb_max_backoff_step. For example, back-off 2 waits 4 × usb_port_poll_ms. A clean walk on a
    // calm port clears the back-off.
    if (failed || pace->flaps + 1 >= usb_flap_changes) {
        if (pace->backoff < usb_max_backoff_step) pace->backoff++;
        pace->next_ms = now + (usb_port_poll_ms << pace->backoff);
    } else {
        pace->backoff = 0;
    }
}

namespace {
// Budget for one tick of polling, opened by usb_tick_begin and read by usb_tick_over; a closed
// tick never reports its budget spent.
constinit bool tick_open = false;
// Zero means no look has been made yet in this tick, so the first look adds nothing.
constinit uint64_t tick_last = 0;    // time-stamp counter at the last look
constinit uint64_t tick_spent = 0;   // counter ticks (microseconds without a clock)
}  // namespace

// Starts a fresh budget. Callers must close it with usb_tick_end, or later enumeration outside a
// tick would still be cut short.
void usb_tick_begin() {
    tick_open = true;
    tick_last = 0;
    tick_spent = 0;
}

void usb_tick_end() { tick_open = false; }

// Only the time between two looks less than a millisecond apart counts:
// that is a driver polling for an answer. The fixed waits between
// transfers (debounce, resets) are longer gaps and are left out.
bool usb_tick_over() {
    if (!tick_open) return false;
    uint32_t khz = tsc_rate_khz();
    // Without a clock each look is charged a fixed 10 us, so the budget allows
    // usb_tick_budget_us/10 looks.
    if (khz == 0) {
        tick_spent += 10;
        return tick_spent >= usb_tick_budget_us;
    }
    uint64_t now = platform::rdtsc();
    // `khz` ticks are one millisecond, so only gaps shorter than that are added to the time spent.
    if (tick_last != 0 && now - tick_last < khz) tick_spent += now - tick_last;
    tick_last = now;
    return tick_spent >= uint64_t(usb_tick_budget_us) * khz / 1000;
}

// Hands out the lowest free address in 1..127 from a four-word bitmap, where address a is bit a%32
// of word a/32; for example 40 is bit 8 of word 1. Address 0 is never handed out, and 0 is
// returned when all 127 are in use.
uint32_t usb_address_take(usb_hc* hc) {
    for (uint32_t a = 1; a <= 127; a++) {
        uint32_t bit = 1u << (a % 32);
        if (hc->addresses[a / 32] & bit) continue;
        hc->addresses[a / 32] |= bit;
        return a;
    }
    return 0;
}

// Address 0 and values above 127 are ignored, so a failed usb_address_take result can be passed
// back harmlessly.
void usb_address_give(usb_hc* hc, uint32_t address) {
    if (address == 0 || address > 127) return;
    hc->addresses[address / 32] &= ~(1u << (address % 32));
}

// Adds to `claim` the addresses set since the `before` snapshot, and the growth of the device
// count. For example, word 0 going from 0b0110 to 0b1110 adds 0b1000. Claims accumulate by OR, so
// several enumerations can share one claim.
void usb_port_claim_record(const usb_hc* hc, const uint32_t before[4], uint8_t devices_before,
                           usb_port_claim* claim) {
    for (int i = 0; i < 4; i++) claim->addresses[i] |= hc->addresses[i] & ~before[i];
    claim->devices = static_cast<uint8_t>(claim->devices + (hc->devices > devices_before ? hc->devices - devices_before : 0));
}

// Removes every keyboard whose address is in `claim`, compacting the survivors to the front in
// their old order. `moved` lets the driver move its own per-keyboard state from slot k to slot
// kept. The claimed addresses and devices are then freed, and the number of dropped keyboards is
// returned.
uint32_t usb_port_release(usb_hc* hc, usb_port_claim* claim, void (*moved)(usb_hc*, uint32_t, uint32_t)) {
    usb_key_state& keys = hc->keys;
    uint32_t kept = 0, count = keys.count < usb_max_keyboards ? keys.count : usb_max_keyboards;
    for (uint32_t k = 0; k < count; k++) {
        // The address is masked to 7 bits so it always indexes inside the four-word bitmap.
        uint32_t a = keys.keyboards[k].address & 0x7F;
        if (claim->addresses[a / 32] & (1u << (a % 32))) continue;
        if (kept != k) {
            keys.keyboards[kept] = keys.keyboards[k];
            mem_copy(keys.previous[kept], keys.previous[k], sizeof(keys.previous[k]));
            keys.held[kept] = keys.held[k];
            keys.repeat_at[kept] = keys.repeat_at[k];
            keys.failures[kept] = keys.failures[k];
            keys.failure_code[kept] = keys.failure_code[k];
            if (moved) moved(hc, k, kept);
        }
        kept++;
    }
    // Uses the unclamped count, so records beyond the array's size are counted as dropped too.
    uint32_t dropped = keys.count - kept;
    // Freed slots are emptied so a keyboard placed there later starts with no held key and no
    // failures; take_keyboards clears `previous` itself.
    for (uint32_t k = kept; k < usb_max_keyboards; k++) {
        keys.keyboards[k] = usb_dev{};
        keys.held[k] = 0;
        keys.failures[k] = 0;
    }
    keys.count = static_cast<uint8_t>(kept);
    // Saturating subtraction: the global total never wraps below 0.
    usb_keyboards_total = usb_keyboards_total > dropped ? usb_keyboards_total - dropped : 0;
    for (int i = 0; i < 4; i++) {
        hc->addresses[i] &= ~claim->addresses[i];
        claim->addresses[i] = 0;
    }
    hc->devices = static_cast<uint8_t>(hc->devices > claim->devices ? hc->devices - claim->devices : 0);
    claim->devices = 0;
    return dropped;
}

// Enumerates the device on a root port at a new address. The address snapshot taken first lets the
// claim capture that device and every address taken below it through hubs. On failure only the
// root address is returned and the claim stays untouched.
bool usb_enumerate_root_port(usb_hc* hc, uint32_t port, uint8_t speed, uint32_t max_keyboards, usb_port_claim* claim) {
    uint32_t before[4] = {hc->addresses[0], hc->addresses[1], hc->addresses[2], hc->addresses[3]};
    uint8_t devices = hc->devices;
    uint32_t address = usb_address_take(hc);
    if (address == 0) return false;
    if (usb_enumerate(hc, nullptr, port, speed, address, max_keyboards)) {
        if (claim) usb_port_claim_record(hc, before, devices, claim);
        return true;
    }
    usb_address_give(hc, address);
    return false;
}

// Gives back what a port claimed. An empty claim succeeds without pausing the controller. A failed
// pause returns false with nothing released. Keyboards are polled once before their records go, so
// keys already reported are not lost.
bool usb_release_claim(usb_hc* hc, usb_port_claim* claim, bool (*pause)(usb_hc*), void (*resume)(usb_hc*),
                       void (*moved)(usb_hc*, uint32_t, uint32_t)) {
    bool held = claim->devices != 0;
    for (uint32_t i = 0; i < 4; i++) held = held || claim->addresses[i] != 0;
    if (!held) return true;
    if (!pause(hc)) return false;
    const usb_hc_ops* ops = usb_ops(hc);
    if (ops->poll_keyboards) ops->poll_keyboards(hc);   // reports already in stay typed
    usb_port_release(hc, claim, moved);
    resume(hc);
    return true;
}

namespace {
// A single pending notice: a newer one overwrites one not yet taken, and usb_take_notice hands
// each out once.
char notice_text[screen_cols + 1];
bool notice_pending = false;
}  // namespace

void usb_notice(const char* format, ...) {
    va_list_t args;
    drvk_va_start(args, format);
    vformat_to_buffer(notice_text, sizeof notice_text, format, args);
    drvk_va_end(args);
    notice_pending = true;
}

const char* usb_take_notice() {
    if (!notice_pending) return nullptr;
    notice_pending = false;
    return notice_text;
}

// Takes page-aligned memory, maps it and zeroes it. Memory at or above 4 GB is refused because
// controller structures hold 32-bit physical addresses. The mapping covers whole pages: a size of
// 0x1801 maps and clears 0x2000 bytes.
bool usb_take_memory(int heap, uint32_t size, uint32_t alignment, usb_memory* out, uint8_t owner) {
    uint64_t phys = heap_take(heap, size, alignment < 4096 ? 4096 : alignment, owner);
    if (phys == 0 || phys + size > 0x100000000ull) return false;
    uint32_t rounded = (size + 0xFFF) & ~0xFFFu;
    uintptr_t virt = map_physical(phys, rounded, false);
    if (virt == 0) return false;
    mem_set(reinterpret_cast<void*>(virt), 0, rounded);
    *out = {phys, virt};
    return true;
}

// ---------------------------------------------------------------------------
// Messages.

namespace {

// Past the last screen row the log scrolls up one line and keeps writing on the bottom row. The
// row is cleared from `usb_log_col` onward before printing so longer older text does not show
// through, and the row is mirrored to serial when the console is on.
void log_line(const char* text) {
    if (usb_log_row >= screen_rows) {
        scroll_region_up(0, 0, screen_rows - 1, screen_cols - 1);
        usb_log_row = screen_rows - 1;
        if (console_enabled) serial_mirror_region(0, 0, screen_rows - 1, screen_cols - 1);
    }
    clear_region(usb_log_row, usb_log_col, usb_log_row, screen_cols - 1);
    print_string(usb_log_row, usb_log_col, text);
    if (console_enabled) serial_mirror_region(usb_log_row, 0, usb_log_row, screen_cols - 1);
}

}  // namespace

// Moves to the next row after printing. usb_log_same_row does not, so its line is overwritten by
// the next message.
void usb_log(const char* format, ...) {
    if (usb_log_silent) return;
    char line[screen_cols + 1];
    va_list_t args;
    drvk_va_start(args, format);
    vformat_to_buffer(line, sizeof line, format, args);
    drvk_va_end(args);
    log_line(line);
    usb_log_row++;
}

void usb_log_same_row(const char* format, ...) {
    if (usb_log_silent) return;
    char line[screen_cols + 1];
    va_list_t args;
    drvk_va_start(args, format);
    vformat_to_buffer(line, sizeof line, format, args);
    drvk_va_end(args);
    log_line(line);
}

// ---------------------------------------------------------------------------
// Tree addressing.

uint32_t usb_child_route(const usb_hub_path& hub, uint32_t port) {
    uint32_t nibble = port > 15 ? 15 : port;
    uint32_t tier = hub.depth == 0 ? 0 : hub.depth - 1u;
    if (tier >= usb_max_tiers) return hub.route;
    return hub.route | (nibble << (4 * tier));
}

// Only low- and full-speed children need a transaction translator. Behind a high-speed hub the
// translator is that hub at the child's port. Behind a slower hub the parent's own translator is
// passed down unchanged. Faster children get 0 for both.
void usb_child_tt(const usb_hub_path& hub, uint32_t port, uint8_t child_speed, uint8_t* tt_hub,
                  uint8_t* tt_port) {
    *tt_hub = 0;
    *tt_port = 0;
    if (child_speed != usb_speed_low && child_speed != usb_speed_full) return;
    if (hub.hub.speed == usb_speed_high) {
        *tt_hub = static_cast<uint8_t>(hub.hub.ref);
        *tt_port = static_cast<uint8_t>(port);
    } else {
        *tt_hub = hub.tt_hub;
        *tt_port = hub.tt_port;
    }
}

// Control packet size assumed before the device descriptor has been read.
uint16_t usb_default_packet_size(uint8_t speed) {
    switch (speed) {
    case usb_speed_low: return 8;
    case usb_speed_super: return 512;
    default: return 64;
    }
}

// Validates bMaxPacketSize0. SuperSpeed gives an exponent, so 9 means 512. Eight is accepted at
// any speed, and 16, 32 and 64 only at full and high speed. Anything else yields 0, which makes
// usb_init_device reject the device.
uint16_t usb_check_packet_size(uint8_t speed, uint8_t value) {
    if (speed == usb_speed_super && value == 9) return 512;
    if (value == 8) return 8;
    if (speed == usb_speed_full || speed == usb_speed_high)
        if (value == 16 || value == 32 || value == 64) return value;
    return 0;
}

// ---------------------------------------------------------------------------
// Control requests.

bool usb_control(usb_hc* hc, const usb_dev& dev, uint8_t type, uint8_t request, uint16_t value,
                 uint16_t index) {
    const usb_hc_ops* ops = usb_ops(hc);
    if (ops->control == nullptr) return false;
    usb_setup s{type, request, value, index, 0};
    return ops->control(hc, &dev, &s);
}

bool usb_control_in(usb_hc* hc, const usb_dev& dev, uint8_t type, uint8_t request, uint16_t value,
                    uint16_t index, void* buffer, uint16_t length) {
    const usb_hc_ops* ops = usb_ops(hc);
    if (ops->control_in == nullptr) return false;
    usb_setup s{type, request, value, index, length};
    // Drivers that know how many bytes arrived overwrite this, and read_config and read_string
    // check it; the reset keeps a stale length from an earlier transfer out.
    hc->in_length = usb_length_unknown;
    return ops->control_in(hc, &dev, &s, buffer, length);
}

namespace {

// Requests and hub features.
constexpr uint8_t req_get_status = 0;
constexpr uint8_t req_clear_feature = 1;
constexpr uint8_t req_set_feature = 3;
constexpr uint8_t req_set_address = 5;
constexpr uint8_t req_get_descriptor = 6;
constexpr uint8_t req_set_configuration = 9;
constexpr uint8_t req_set_interface = 0x0B;
constexpr uint8_t req_set_idle = 0x0A;
constexpr uint8_t req_set_protocol = 0x0B;
constexpr uint16_t feature_port_enable = 1;
constexpr uint16_t feature_port_reset = 4;
constexpr uint16_t feature_port_power = 8;
constexpr uint16_t feature_c_port_connection = 16;
// Bit 0 of wPortChange, the second word of a hub's port status.
constexpr uint16_t port_change_connection = 1u << 0;
constexpr uint16_t port_status_connected = 1u << 0;
constexpr uint16_t port_status_enabled = 1u << 1;
constexpr uint16_t port_status_reset = 1u << 4;
constexpr uint16_t port_status_power = 1u << 8;
constexpr uint16_t port_status_power_ss = 1u << 9;   // SuperSpeed hubs
// Same bit as port_status_power_ss: on a SuperSpeed hub it means power, so hub_child_speed tests
// for a SuperSpeed hub before reading it as low speed.
constexpr uint16_t port_status_low = 1u << 9;
constexpr uint16_t port_status_high = 1u << 10;
// Limit of hc->devices, which counts every device enumerated on the controller, hubs included.
constexpr uint32_t max_devices_per_controller = 127;
// A hub's walk (with every hub below it) ends after this long: a hostile
// hub with 255 ports, each slow to answer, would otherwise hold the
// start-up for tens of minutes.
constexpr uint32_t hub_walk_budget_us = 30000000;
// Without a clock, each port walked is charged this much against hub_walk_budget_us, allowing
// roughly 300 ports.
constexpr uint32_t hub_port_step_us = 100000;   // a port's least cost, counted without a clock
// Shared by a hub on a root port and all hubs below it; only a depth-1 hub resets it.
usb_wait hub_walk_deadline{};
constexpr uint32_t max_configurations = 8;

// Class GET_STATUS to a port (request type 0xA3): four bytes, wPortStatus then wPortChange, both
// little-endian.
bool hub_port_status(usb_hc* hc, const usb_hub_path& hub, uint32_t port, uint16_t* status,
                     uint16_t* change = nullptr) {
    uint8_t s[4] = {};
    if (!usb_control_in(hc, hub.hub, 0xA3, req_get_status, 0, static_cast<uint16_t>(port), s, 4)) return false;
    *status = le16(s);
    if (change) *change = le16(s + 2);
    return true;
}

// Acknowledges a hub port's connect change.
void hub_clear_connect_change(usb_hc* hc, const usb_hub_path& hub, uint32_t port) {
    // The result is not checked; a change left set shows up again on the next poll.
    usb_control(hc, hub.hub, 0x23, req_clear_feature, feature_c_port_connection, static_cast<uint16_t>(port));
}

// Starts watching a hub's ports for hot plug.
void watch_hub(usb_hc* hc, const usb_hub_path& hub) {
    // When the list is full the hub is simply not watched for hot plug.
    if (hc->hub_count >= usb_max_hubs) return;
    hc->hubs[hc->hub_count++] = hub;
}

// Every port of a SuperSpeed hub is SuperSpeed. Otherwise the status bits pick low or high speed,
// and neither bit set means full speed.
uint8_t hub_child_speed(const usb_hub_path& hub, uint16_t status) {
    if (hub.hub.speed == usb_speed_super) return usb_speed_super;
    if (status & port_status_low) return usb_speed_low;
    if (status & port_status_high) return usb_speed_high;
    return usb_speed_full;
}

// Reads the device descriptor's first `length` bytes (8 or 18), up to
// three attempts (no more once the tick's budget is spent); before a retry
// of a device without an address its port is reset again.
bool read_device_descriptor(usb_hc* hc, const usb_hub_path* hub, uint32_t port, const usb_dev& dev,
                            uint8_t* out, uint16_t length, bool reset_between) {
    // Even the 8-byte read must show bLength 18 and the device descriptor type. There is a 100 ms
    // pause before each retry, and the speed from a repeated reset is not used.
    for (int attempt = 0; attempt < 3; attempt++) {
        if (attempt > 0) {
            if (usb_tick_over()) break;   // the tick's budget is spent: no more resets
            udelay(100000);
            uint8_t speed;
            if (reset_between) usb_port_reset(hc, hub, port, &speed);
        }
        // Cleared so bytes from an earlier attempt cannot pass the check.
        mem_set(out, 0, length);
        if (usb_control_in(hc, dev, 0x80, req_get_descriptor, 0x0100, 0, out, length) && out[0] == 18 &&
            out[1] == usb_desc_device)
            return true;
    }
    return false;
}

// One configuration into the shared buffer: the 9-byte header first, then
// the whole of it (at most usb_config_max bytes). Returns the bytes read.
uint8_t config_buffer[usb_config_max];

// The low byte of the request value is the configuration index. The declared total is capped at
// usb_config_max, and a device that sends fewer bytes than it announced yields 0.
uint32_t read_config(usb_hc* hc, const usb_dev& dev, uint32_t index) {
    mem_set(config_buffer, 0, sizeof config_buffer);
    uint16_t value = static_cast<uint16_t>(0x0200 | (index & 0xFF));
    if (!usb_control_in(hc, dev, 0x80, req_get_descriptor, value, 0, config_buffer, 9)) return 0;
    uint32_t total = usb_config_total_length(config_buffer, 9);
    if (total == 0) return 0;
    if (total > usb_config_max) total = usb_config_max;
    // What the device does not send stays zero, and a zero length ends
    // the walk as broken.
    mem_set(config_buffer, 0, sizeof config_buffer);
    if (!usb_control_in(hc, dev, 0x80, req_get_descriptor, value, 0, config_buffer, static_cast<uint16_t>(total)))
        return 0;
    if (hc->in_length != usb_length_unknown && hc->in_length < total) return 0;   // announced more than it sent
    return total;
}

void debug_pause() { sdelay(1); }

// Each descriptor's length is checked against the fields read: 9 bytes for an interface, 7 for an
// endpoint.
void show_endpoints(bool with_interfaces, uint32_t length) {
    usb_desc_walker walk(config_buffer, length);
    const uint8_t* d;
    uint32_t n;
    while (walk.next(&d, &n)) {
        if (with_interfaces && d[1] == usb_desc_interface && n >= 9) {
            usb_log("interface %i class %i subclass %i protocol %i", d[2], d[5], d[6], d[7]);
            debug_pause();
        } else if (d[1] == usb_desc_endpoint && n >= 7) {
            if (with_interfaces)
                usb_log("endpoint addr 0x%02x attr 0x%02x maxpkt %i interval %i", d[2], d[3],
                        d[4] | (d[5] << 8), d[6]);
            else
                usb_log("endpoint addr 0x%02x attr 0x%02x", d[2], d[3]);
            debug_pause();
        }
    }
}

// Taken from the device descriptor: class at offset 4, vendor 8-9, product 10-11, string indices
// 14 and 15, configuration count 17; `location` comes from usb_storage_location.
struct device_info {
    usb_dev dev;
    uint8_t device_class;
    uint16_t vendor;
    uint16_t product;
    uint8_t product_string;
    uint8_t configurations;
    uint8_t vendor_string;
    uint32_t location;
};

// A drive is skipped when the same controller index and location were recorded by
// usb_storage_pass_over.
bool storage_passed_over(const usb_hc* hc, uint32_t location) {
    for (uint32_t i = 0; i < usb_storage_passed_count; i++)
        if (usb_storage_passed_over[i].hc_index == static_cast<int32_t>(hc - usb_hcs) &&
            usb_storage_passed_over[i].location == location)
            return true;
    return false;
}

// A string descriptor of the device as printable text ("" when none).
void read_string(usb_hc* hc, const device_info& info, uint8_t index, char* out, uint32_t size) {
    out[0] = 0;
    // Only the bytes the drive sent are its name: the rest of the buffer
    // is cleared, and a driver that knows the length received says so.
    mem_set(config_buffer, 0, sizeof config_buffer);
    if (index != 0 && usb_control_in(hc, info.dev, 0x80, req_get_descriptor, static_cast<uint16_t>(0x0300 | index),
                                     0x0409, config_buffer, usb_config_max)) {
        // The received length is capped at the buffer size; bytes past what arrived were zeroed
        // above.
        uint32_t got = hc->in_length < usb_config_max ? hc->in_length : usb_config_max;
        usb_string_to_ascii(config_buffer, got, out, size);
    }
}

// Sets up a hub, then walks its ports depth-first, enumerating each connected device through
// usb_enumerate. Hubs below recurse back here. False means the hub itself failed; failures on its
// ports only skip those ports.
bool enumerate_hub(usb_hc* hc, const usb_hub_path* parent, uint32_t port, const device_info& info,
                   const usb_config_summary& config, uint32_t max_keyboards) {
    const usb_hc_ops* ops = usb_ops(hc);
    usb_hub_path path{};
    path.hub = info.dev;
    path.depth = static_cast<uint8_t>(parent ? parent->depth + 1 : 1);
    // Route strings have one nibble per tier, so a deeper hub's children could not be addressed.
    if (path.depth > usb_max_tiers) return false;   // its children could not be addressed
    path.root_port = static_cast<uint8_t>(parent ? parent->root_port : port);
    path.route = parent ? usb_child_route(*parent, port) : 0;
    if (parent) usb_child_tt(*parent, port, info.dev.speed, &path.tt_hub, &path.tt_port);
    // For this one vendor and product pair, a child's failure neither disables its port nor frees
    // its address.
    path.quiet = info.vendor == 0x046B && info.product == 0xFF01;

    uint8_t hd[12] = {};
    uint16_t type = info.dev.speed == usb_speed_super ? 0x2A00 : 0x2900;
    if (!usb_control_in(hc, info.dev, 0xA0, req_get_descriptor, type, 0, hd, 7)) return false;
    // bNbrPorts is byte 2: a descriptor shorter than 7 bytes or one with no ports is refused.
    if (hd[0] < 7 || hd[2] == 0) return false;
    path.ports = hd[2];
    uint16_t characteristics = static_cast<uint16_t>(hd[3] | (hd[4] << 8));
    // bPwrOn2PwrGood counts 2 ms units, for example 50 gives 100 ms.
    uint32_t power_good_ms = hd[5] * 2u;
    uint8_t think_time = static_cast<uint8_t>((characteristics >> 5) & 3);

    if (!usb_control(hc, info.dev, 0x00, req_set_configuration, config.config_value, 0)) return false;
    if (ops->configure_hub &&
        !ops->configure_hub(hc, &path, think_time, config.has_interrupt_in ? &config.interrupt_in : nullptr))
        return false;
    usb_log("%i port hub found on port %i", path.ports, port);

    for (uint32_t p = 1; p <= path.ports; p++)
        usb_control(hc, info.dev, 0x23, req_set_feature, feature_port_power, static_cast<uint16_t>(p));
    udelay(power_good_ms * 1000);
    udelay(100000);

    uint16_t powered = info.dev.speed == usb_speed_super ? port_status_power_ss : port_status_power;
    // One deadline for a whole branch, set by the hub on the root port.
    if (path.depth == 1) hub_walk_deadline = usb_wait_start(hub_walk_budget_us);
    // A rescan for a drive (no keyboards wanted) takes its devices back
    // afterwards: its hubs are not watched.
    if (max_keyboards > 0) watch_hub(hc, path);
    for (uint32_t p = 1; p <= path.ports; p++) {
        // Stops once every keyboard slot is used and a drive is known: further devices would only
        // be counted.
        if (hc->keys.count >= max_keyboards && usb_storage.found) break;
        if (usb_wait_over(hub_walk_deadline, hub_port_step_us)) {
            usb_log("Hub on port %i too slow, ports %i to %i skipped", port, p, path.ports);
            break;
        }
        uint16_t status, change;
        // A hub that stops answering is left alone: its other ports would
        // each wait out the full time-out.
        if (!hub_port_status(hc, path, p, &status, &change)) break;
        // The connection seen now is the one walked: only a later change
        // is hot plug.
        if (change & port_change_connection) hub_clear_connect_change(hc, path, p);
        if ((status & port_status_connected) == 0 || (status & powered) == 0) continue;
        uint8_t speed;
        // A port whose reset fails is skipped and left as it was.
        if (!usb_port_reset(hc, &path, p, &speed)) continue;
        uint32_t ref = 0;
        if (ops->alloc_device) {
            // With no reference left to give, no later port could be set up, so the walk ends.
            if (!ops->alloc_device(hc, &ref)) break;
        } else {
            ref = usb_address_take(hc);
            if (ref == 0) break;
        }
        if (usb_enumerate(hc, &path, p, speed, ref, max_keyboards)) continue;
        if (!path.quiet)
            usb_control(hc, info.dev, 0x23, req_clear_feature, feature_port_enable, static_cast<uint16_t>(p));
        if (ops->release_device) ops->release_device(hc, ref);
        // A child on a quiet hub keeps its enabled port and may still answer
        // at its address.
        else if (!path.quiet) usb_address_give(hc, ref);
    }
    return true;
}

// Sets the configuration, then records each boot keyboard from the parsed configuration, while
// slots remain. Each gets the device's reference, speed and address, and is switched to the boot
// protocol. A keyboard is only counted after its requests succeed; on failure usb_enumerate
// restores the counts.
bool take_keyboards(usb_hc* hc, uint32_t port, const device_info& info, const usb_config_summary& config) {
    const usb_hc_ops* ops = usb_ops(hc);
    if (!usb_control(hc, info.dev, 0x00, req_set_configuration, config.config_value, 0)) return false;
    for (uint32_t i = 0; i < config.keyboard_count && hc->keys.count < usb_max_keyboards; i++) {
        usb_dev k = config.keyboards[i];
        k.ref = info.dev.ref;
        k.speed = info.dev.speed;
        k.address = info.dev.address;
        uint32_t index = hc->keys.count;
        hc->keys.keyboards[index] = k;
        // Cleared so the first report is compared against no keys held.
        for (uint8_t& b : hc->keys.previous[index]) b = 0;
        hc->keys.failures[index] = 0;
        if (ops->prepare_keyboard && !ops->prepare_keyboard(hc, &k)) return false;
        // Many keyboards refuse SET_IDLE (it is optional for them); only
        // the boot protocol is needed.
        usb_control(hc, info.dev, 0x21, req_set_idle, 0, k.interface);
        if (!usb_control(hc, info.dev, 0x21, req_set_protocol, 0, k.interface)) return false;
        hc->keys.count++;
        usb_keyboards_total++;
        usb_log("Keyboard %04x:%04x found on port %i interface %i endpoint %i", info.vendor, info.product, port,
                k.interface, k.endpoint);
    }
    return true;
}

// Looks through the configurations for a bulk-only SCSI interface and
// records it as the drive. False when the device failed on the way.
bool take_storage(usb_hc* hc, uint32_t port, const device_info& info, usb_config_summary& config) {
    const usb_hc_ops* ops = usb_ops(hc);
    uint32_t count = info.configurations;
    if (count > max_configurations) count = max_configurations;
    for (uint32_t c = 0; c < count; c++) {
        if (c > 0) {
            uint32_t length = read_config(hc, info.dev, c);
            if (length == 0 || !usb_parse_config(config_buffer, length, 0, &config)) return false;
        }
        if (!config.storage) continue;
        if (!usb_control(hc, info.dev, 0x00, req_set_configuration, config.config_value, 0)) return false;
        // A nonzero alternate setting is selected with SET_INTERFACE (recipient interface) on the
        // bulk interface, followed by a 1 ms pause.
        if (config.storage_alternate != 0) {
            if (!usb_control(hc, info.dev, 0x01, req_set_interface, config.storage_alternate,
                             config.bulk_in.interface))
                return false;
            udelay(1000);
        }
        usb_dev in = config.bulk_in, out = config.bulk_out;
        in.ref = out.ref = info.dev.ref;
        in.speed = out.speed = info.dev.speed;
        in.address = out.address = info.dev.address;
        // The index passed is 2·endpoint+1 for IN and 2·endpoint for OUT; endpoint 2 gives 5 and
        // 4.
        if (!ops->prepare_bulk(hc, &in, 2u * in.endpoint + 1, true)) return false;
        if (!ops->prepare_bulk(hc, &out, 2u * out.endpoint, false)) return false;
        usb_storage.found = true;
        usb_storage.hc_index = static_cast<int32_t>(hc - usb_hcs);
        usb_storage.control = info.dev;
        usb_storage.bulk_in = in;
        usb_storage.bulk_out = out;
        usb_storage.location = info.location;
        read_string(hc, info, info.product_string, usb_storage.product, sizeof usb_storage.product);
        read_string(hc, info, info.vendor_string, usb_storage.vendor, sizeof usb_storage.vendor);
        if (usb_storage.product[0])
            usb_log("USB drive found on port %i (%s)", port, usb_storage.product);
        else
            usb_log("USB drive found on port %i", port);
        return true;
    }
    return true;
}

}  // namespace

// A root port is reset by the driver. A hub port is reset with SET_FEATURE, then polled every 1 ms
// for up to 200 ms until the reset bit clears, given 10 ms to recover, and must then be both
// connected and enabled. The speed stays none on any failure.
bool usb_port_reset(usb_hc* hc, const usb_hub_path* hub, uint32_t port, uint8_t* speed) {
    *speed = usb_speed_none;
    if (hub == nullptr) {
        const usb_hc_ops* ops = usb_ops(hc);
        return ops->reset_port && ops->reset_port(hc, port, speed);
    }
    uint16_t p = static_cast<uint16_t>(port);
    if (!usb_control(hc, hub->hub, 0x23, req_set_feature, feature_port_reset, p)) return false;
    // Starts with the reset bit set so the status is read at least once.
    uint16_t status = port_status_reset;
    for (int i = 0; i < 200 && (status & port_status_reset); i++) {
        udelay(1000);
        if (!hub_port_status(hc, *hub, port, &status)) return false;
    }
    if (status & port_status_reset) return false;
    udelay(10000);
    if (!hub_port_status(hc, *hub, port, &status)) return false;
    if ((status & (port_status_connected | port_status_enabled)) != (port_status_connected | port_status_enabled))
        return false;
    *speed = hub_child_speed(*hub, status);
    return true;
}

// The generic device set-up. For low and full speed, or with the early option, the first 8 bytes
// are read at address 0 to learn the control packet size from byte 7. Then SET_ADDRESS is sent and
// the full 18 bytes are read at the new address, without resets, since the device now has an
// address.
bool usb_init_device(usb_hc* hc, const usb_hub_path* hub, uint32_t port, uint8_t speed, uint32_t address,
                     usb_dev* dev, uint8_t* descriptor) {
    // Only addresses 1..127 and speeds from low to super are accepted.
    if (address == 0 || address > 127 || speed < usb_speed_low || speed > usb_speed_super) return false;
    *dev = usb_dev{};
    dev->speed = speed;
    dev->max_packet = usb_default_packet_size(speed);
    dev->interval = 1;
    if (speed <= usb_speed_full || (usb_options & usb_opt_early_desc)) {
        uint8_t head[18];
        if (!read_device_descriptor(hc, hub, port, *dev, head, 8, true)) return false;
        uint16_t packet = usb_check_packet_size(speed, head[7]);
        if (packet == 0) return false;
        dev->max_packet = packet;
        if (usb_options & usb_opt_extra_reset) {
            uint8_t s;
            if (!usb_port_reset(hc, hub, port, &s)) return false;
        }
    }
    if (!usb_control(hc, *dev, 0x00, req_set_address, static_cast<uint16_t>(address), 0)) return false;
    dev->ref = address;
    dev->address = static_cast<uint8_t>(address);
    udelay(3000);
    return read_device_descriptor(hc, hub, port, *dev, descriptor, 18, false);
}

namespace {

// Sets up one device, then sorts it: a hub is walked, keyboards are armed, and otherwise it may
// become the first drive. Any device whose configuration parses is counted before sorting, so an
// ignored one still takes a place among the 127.
bool enumerate_device(usb_hc* hc, const usb_hub_path* hub, uint32_t port, uint8_t speed, uint32_t ref,
                      uint32_t max_keyboards) {
    const usb_hc_ops* ops = usb_ops(hc);
    if (ops->init_device == nullptr || hc->devices >= max_devices_per_controller) return false;
    device_info info{};
    uint8_t desc[18] = {};
    if (!ops->init_device(hc, hub, port, speed, ref, &info.dev, desc)) return false;
    info.device_class = desc[4];
    info.vendor = static_cast<uint16_t>(desc[8] | (desc[9] << 8));
    info.product = static_cast<uint16_t>(desc[10] | (desc[11] << 8));
    info.product_string = desc[15];
    info.vendor_string = desc[14];
    info.configurations = desc[17];
    info.location = usb_storage_location(hub, port);

    uint32_t length = read_config(hc, info.dev, 0);
    if (length == 0) return false;
    if (max_keyboards > usb_max_keyboards) max_keyboards = usb_max_keyboards;
    // Free keyboard slots for this device, for example a limit of 4 with 3 taken leaves 1.
    uint32_t room = hc->keys.count < max_keyboards ? max_keyboards - hc->keys.count : 0;
    usb_config_summary config;
    if (!usb_parse_config(config_buffer, length, room, &config)) return false;
    hc->devices++;

    if (info.device_class == usb_class_hub) {
        if (usb_options & usb_opt_debug_hub) show_endpoints(false, length);
        return enumerate_hub(hc, hub, port, info, config, max_keyboards);
    }
    if (usb_options & usb_opt_debug_kbd) show_endpoints(true, length);
    if (config.keyboard_count > 0) return take_keyboards(hc, port, info, config);
    // Only the first drive is kept, only on drivers with bulk transfers, and not at a location
    // already passed over.
    if (!usb_storage.found && ops->prepare_bulk && !storage_passed_over(hc, info.location))
        return take_storage(hc, port, info, config);
    return true;   // counted and ignored
}

}  // namespace

// Undoes the counting of a device that failed. The snapshot covers devices, this controller's
// keyboards and the global total, including everything a hub walk added below it.
bool usb_enumerate(usb_hc* hc, const usb_hub_path* hub, uint32_t port, uint8_t speed, uint32_t ref,
                   uint32_t max_keyboards) {
    uint8_t devices = hc->devices;
    uint8_t keyboards = hc->keys.count;
    uint32_t total = usb_keyboards_total;
    if (enumerate_device(hc, hub, port, speed, ref, max_keyboards)) return true;
    // The caller releases a device that failed: whatever it was counted
    // as goes with it. A composite keyboard whose second interface failed
    // would otherwise leave its first one behind, a record that answers to
    // a reference the next device is given.
    hc->devices = devices;
    hc->keys.count = keyboards;
    usb_keyboards_total = total;
    return false;
}

// Returns the drive record to its initial state, hc_index -1 included.
void usb_storage_clear() {
    usb_storage.found = false;
    usb_storage.hc_index = -1;
    usb_storage.control = usb_dev{};
    usb_storage.bulk_in = usb_dev{};
    usb_storage.bulk_out = usb_dev{};
    usb_storage.product[0] = 0;
    usb_storage.vendor[0] = 0;
    usb_storage.location = 0;
}

// A root device's location is its port number. Below a hub it is the root port in the low byte,
// then the hub's route and the port nibble from bit 8. For example, root port 2, route 0x3, port 5
// gives 0x3502.
uint32_t usb_storage_location(const usb_hub_path* hub, uint32_t port) {
    if (hub == nullptr) return port;
    return hub->root_port | ((hub->route << 4 | (port & 0x0F)) << 8);
}

// Marks the current drive so later scans skip it; false when there is no drive or the list is
// full.
bool usb_storage_pass_over() {
    if (!usb_storage.found || usb_storage_passed_count >= usb_storage_pass_max) return false;
    usb_storage_passed_over[usb_storage_passed_count++] = {usb_storage.hc_index, usb_storage.location};
    return true;
}

void usb_storage_pass_clear() { usb_storage_passed_count = 0; }

// Root port of a watched hub whose port changed, or 0 when none did within this call's share of
// looks.
uint32_t usb_poll_hub_ports(usb_hc* hc) {
    usb_hub_path hub;
    uint32_t port;
    return usb_poll_hub_port_change(hc, &hub, &port) ? hub.root_port : 0;
}

// Drops every watched hub with this reference. The polling cursor restarts only when something was
// removed, so an unrelated call keeps its place.
void usb_hub_forget_ref(usb_hc* hc, uint32_t ref) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < hc->hub_count; i++)
        if (hc->hubs[i].hub.ref != ref) hc->hubs[kept++] = hc->hubs[i];
    if (kept == hc->hub_count) return;
    hc->hub_count = static_cast<uint8_t>(kept);
    hc->hub_next = 0;
    hc->hub_next_port = 0;
}

// Round-robin over watched hubs, at most usb_hub_ports_per_poll port looks per call. The cursor
// advances port by port; after a 4-port hub's port 4 it moves to the next hub. The first
// connection change is acknowledged and reported.
bool usb_poll_hub_port_change(usb_hc* hc, usb_hub_path* changed, uint32_t* changed_port) {
    for (uint32_t n = 0; n < usb_hub_ports_per_poll && hc->hub_count > 0; n++) {
        if (hc->hub_next >= hc->hub_count) {
            hc->hub_next = 0;
            hc->hub_next_port = 0;
        }
        uint32_t index = hc->hub_next;
        // Copied because a failing hub's slot is overwritten below.
        const usb_hub_path hub = hc->hubs[index];
        uint32_t port = ++hc->hub_next_port;
        if (port >= hub.ports) {
            hc->hub_next++;
            hc->hub_next_port = 0;
        }
        uint16_t status, change;
        if (!hub_port_status(hc, hub, port, &status, &change)) {
            // Every later look would wait out the time-out again.
            hc->hubs[index] = hc->hubs[--hc->hub_count];
            hc->hub_next = static_cast<uint8_t>(index);
            hc->hub_next_port = 0;
            continue;
        }
        if ((change & port_change_connection) == 0) continue;
        hub_clear_connect_change(hc, hub, port);
        *changed = hub;
        *changed_port = port;
        return true;
    }
    return false;
}

// Drops all hubs below one root port and restarts the polling cursor.
void usb_hubs_forget(usb_hc* hc, uint32_t port) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < hc->hub_count; i++)
        if (hc->hubs[i].root_port != port) hc->hubs[kept++] = hc->hubs[i];
    hc->hub_count = static_cast<uint8_t>(kept);
    hc->hub_next = 0;
    hc->hub_next_port = 0;
}
