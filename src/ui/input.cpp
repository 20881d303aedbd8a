// Console input. Three sources, tried in a fixed order on every call: the
// serial terminal, USB keyboards, the PS/2 controller. Nothing is buffered
// here; each source keeps its own queue (UART FIFO, USB stack, 8042).
#include "ui/input.h"

#include "platform/platform.h"
#include "ui/input_deps.h"
#include "usb/usb.h"
#include "state/settings.h"

// Scan code set 1, make codes 0x00-0x53. Keypad keys without an arrow or an
// operator meaning, modifiers and the lock keys stay 0.
constinit const uint8_t ps2_scan_codes[ps2_table_size] = {
    0,    key_escape, '1', '2', '3',  '4', '5', '6',           // 0x00
    '7',  '8', '9', '0', '-', '+', key_backspace, key_tab,      // 0x08
    'q',  'w', 'e', 'r', 't', 'y', 'u', 'i',                    // 0x10
    'o',  'p', '[', ']', key_enter, 0, 'a', 's',                // 0x18
    'd',  'f', 'g', 'h', 'j', 'k', 'l', ';',                    // 0x20
    '\'', '`', 0,   '\\', 'z', 'x', 'c', 'v',                   // 0x28
    'b',  'n', 'm', ',', '.', '/', 0,   '*',                    // 0x30
    0,    key_space, 0, key_f1, key_f2, key_f3, key_f4, key_f5,  // 0x38
    key_f6, key_f7, key_f8, key_f9, key_f10, 0, 0, 0,             // 0x40
    'u',  0,   '-', 'l', 0,   'r', '+', 0,                      // 0x48
    'd',  0,   0,   0,                                          // 0x50
};

// After 0xE0 only the grey arrow keys mean something; keypad Enter, the
// grey editing block and the rest give 0.
constinit const uint8_t ps2_e0_codes[ps2_table_size] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // 0x00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // 0x10
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // 0x20
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // 0x30
    0, 0, 0, 0, 0, 0, 0, 0,                           // 0x40
    'u', 0, 0, 'l', 0, 'r', 0, 0,                     // 0x48
    'd', 0, 0, 0,                                     // 0x50
};

// USB HID keyboard page usages 0-100.
constinit const uint8_t usb_hid_codes[usb_table_size] = {
    0,   0,   0,   0,   'a', 'b', 'c', 'd',                              // 0x00
    'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l',                              // 0x08
    'm', 'n', 'o', 'p', 'q', 'r', 's', 't',                              // 0x10
    'u', 'v', 'w', 'x', 'y', 'z', '1', '2',                              // 0x18
    '3', '4', '5', '6', '7', '8', '9', '0',                              // 0x20
    key_enter, key_escape, key_backspace, key_tab, key_space, '-', '+', '[',   // 0x28
    ']', '\\', '#', ';', '\'', '`', ',', '.',                            // 0x30
    '/', 0,   key_f1, key_f2, key_f3, key_f4, key_f5, key_f6,           // 0x38
    key_f7, key_f8, key_f9, key_f10, 0, 0, 0, 0,                         // 0x40
    0,   0,   0,   0,   0,   0,   0,   'r',                              // 0x48
    'l', 'd', 'u', 0,   '/', '*', '-', '+',                              // 0x50
    key_enter, 0, 'd', 0, 'l', 0, 'r', 0,                                // 0x58
    'u', 0,   0,   0,   '\\',                                            // 0x60
};

constinit uint8_t keyboard_mode = 0;
constinit bool ps2_aux_enabled = true;
constinit bool ps2_extended = false;
constinit bool input_ready = false;

uint8_t ps2_translate(uint8_t code, bool extended) {
    if (code >= ps2_table_size) return 0;
    return extended ? ps2_e0_codes[code] : ps2_scan_codes[code];
}

uint8_t usb_translate(uint32_t usage) {
    if (usage == 0 || usage >= usb_table_size) return 0;
    return usb_hid_codes[usage];
}

namespace {


bool mode_has_usb() { return keyboard_mode == 2 || keyboard_mode == 3; }
// USB keyboards are read when asked for, and always once the controllers
// were taken over from the firmware (a save did it): the firmware's
// keyboard emulation ended then.
bool usb_keys_read() { return mode_has_usb() || usb_controllers_in_use(); }
bool mode_has_legacy() { return keyboard_mode == 1 || keyboard_mode == 3; }

// Polls the 8042 status until (status & mask) == want, 1000 times 10 us apart.
bool ps2_wait(uint8_t mask, uint8_t want) {
    for (int i = 0; i < 1000; i++) {
        if ((platform::inb(ps2_status_port) & mask) == want) return true;
        udelay(10);
    }
    return false;
}

// The Linux boot protocol keeps the EFI loader signature at offset 0x1C0 of
// the zero page; any non-zero value means an EFI loader started us.
bool started_by_efi() {
    const uint8_t* bp = platform::boot_params();
    return (bp[0x1C0] | bp[0x1C1] | bp[0x1C2] | bp[0x1C3]) != 0;
}

// The rest of an escape sequence: at line rate it follows within two
// character times, but a terminal behind a USB adapter, a console server or
// an emulator's character device may hand the bytes over in separate pieces
// with a gap between them. Taking such a split arrow key for a lone Escape
// would reboot the machine in the middle of a test, so the wait for the next
// byte is never shorter than escape_gap_us; a real Escape is only that much
// later.
constexpr uint32_t escape_gap_us = 20000;

uint8_t sequence_byte() {
    uint32_t char_time = serial_char_time_us();
    uint32_t times = 2;
    if (char_time != 0 && 2 * char_time < escape_gap_us) times = (escape_gap_us + char_time - 1) / char_time;
    return serial_read_char(times);
}

uint8_t decode_escape() {
    uint8_t c2 = sequence_byte();
    switch (c2) {
    case 0: return key_escape;
    case 'A': return key_up;
    case 'B': return key_down;
    case 'C': return key_right;
    case 'D': return key_left;
    case 'O': {
        // SS3 P..S are F1-F4; some terminals continue the series to F10.
        uint8_t c3 = sequence_byte();
        if (c3 >= 'P' && c3 <= 'Y') return c3 == 'Y' ? key_f10 : static_cast<uint8_t>(key_f1 + (c3 - 'P'));
        return 0;
    }
    case '[': break;
    default: return 0;
    }

    uint8_t c3 = sequence_byte();
    switch (c3) {
    case 'A': return key_up;
    case 'B': return key_down;
    case 'C': return key_right;
    case 'D': return key_left;
    default: break;
    }
    if (c3 < '1' || c3 > '6') return 0;
    uint8_t c4 = sequence_byte();
    if (c4 == '~') return 0;   // Home, Insert, Delete, End, Page Up/Down
    uint8_t r = 0;
    if (c3 == '1') {
        // ESC [ 1 1 ~ .. ESC [ 1 5 ~ are F1-F5; F6-F8 skip 16.
        if (c4 >= '1' && c4 <= '5') r = static_cast<uint8_t>(key_f1 + (c4 - '1'));
        else if (c4 == '7') r = key_f6;
        else if (c4 == '8') r = key_f7;
        else if (c4 == '9') r = key_f8;
    } else if (c3 == '2') {
        if (c4 == '0') r = key_f9;
        else if (c4 == '1') r = key_f10;
    }
    uint8_t c5 = sequence_byte();
    return c5 == '~' ? r : 0;
}


// Decodes one key from the serial terminal. False when nothing was received;
// a sequence that was consumed but means nothing gives true and key 0.
bool serial_key(uint8_t* key) {
    uint8_t c = serial_read_char(0);
    if (c == 0) return false;
    // Most terminals send DEL (0x7F) for the Backspace key.
    *key = c == 0x0D ? key_enter : c == key_escape ? decode_escape() : c == 0x7F ? key_backspace : c;
    return true;
}

}  // namespace

uint8_t serial_read_char(uint32_t timeout) {
    int64_t budget = static_cast<int64_t>(timeout) * serial_char_time_us();
    for (;;) {
        if (uart_read_reg(uart_reg::lsr) & uart_reg::lsr_data_ready) return uart_read_reg(uart_reg::data);
        udelay(10);
        budget -= 10;
        if (budget <= 0) return 0;
    }
}

void input_setup() {
    const bool automatic = keyboard_mode == 0;
    if (automatic) keyboard_mode = started_by_efi() ? 3 : 1;
    // The automatic save needs the USB stick, so the controllers are scanned
    // (and taken over from the firmware) whatever the keyboard mode. The
    // firmware's PS/2 emulation of a USB keyboard ends with the hand-off:
    // in the automatic mode USB keyboards are then read by this program.
    if (autosave_enabled && automatic) keyboard_mode = 3;
    input_ready = true;

    // A USB-only system waits for a keyboard so it can tell the user when
    // there is none.
    if (mode_has_usb() || autosave_enabled) usb_scan(keyboard_mode == 2, read_key);
    else if (usb_left_to_firmware()) usb_notice("USB left to the firmware: its SMIs may disturb test timings");

    if (!mode_has_legacy()) return;
    if (!ps2_wait(ps2_status_input_full, 0)) return;
    platform::outb(ps2_status_port, ps2_cmd_read_config);
    if (!ps2_wait(ps2_status_output_full, ps2_status_output_full)) return;
    uint8_t config = platform::inb(ps2_data_port);
    ps2_aux_enabled = (config & ps2_config_aux_clock_off) == 0;
}

uint8_t read_key() {
    uint8_t key = 0;
    if (console_enabled && serial_console.enabled && serial_key(&key)) return key;
    if (__atomic_load_n(&key_waits, __ATOMIC_RELAXED) > 0 && usb_controllers_in_use()) usb_poll_ports();

    if (usb_keys_read()) {
        uint32_t u = usb_poll_key();
        if (u >= 1 && u < usb_table_size) return usb_hid_codes[u];
    }

    if (mode_has_legacy()) {
        uint8_t status = platform::inb(ps2_status_port);
        if ((status & ps2_status_output_full) == 0) return 0;
        uint8_t code = platform::inb(ps2_data_port);
        if ((status & ps2_status_aux_data) && ps2_aux_enabled) return 0;   // mouse byte
        if (ps2_extended) {
            ps2_extended = false;
            return ps2_translate(code, true);
        }
        if (code < ps2_table_size) return ps2_scan_codes[code];
        if (code == 0xE0) ps2_extended = true;
        return 0;   // key releases and other prefixes
    }
    return 0;
}
