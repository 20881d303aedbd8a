#include "ui/options.h"

#include "control/main_loop.h"
#include "state/test_table.h"
#include "errors/errors.h"
#include "errors/diagnosis.h"
#include "platform/platform.h"
#include "ui/input.h"
#include "startup/boot_params.h"
#include "startup/memmap.h"
#include "startup/paging.h"
#include "text/screen.h"
#include "ui/status.h"

namespace {

constexpr uint32_t cmd_line_default_size = 255;

// The loader's line is copied before it is split: the mapping is only good
// during start-up, and other readers (the screen set-up, the EFI start-up)
// see the line unchanged.
char cmd_line_copy[cmd_line_default_size + 1];

bool same(const char* a, const char* b) {
    while (*a != 0 && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

bool starts_with(const char* text, const char* prefix) {
    while (*prefix != 0) {
        if (*text++ != *prefix++) return false;
    }
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal number after optional blanks; no digits give 0. Saturates instead
// of wrapping, so a long run of digits can never turn into a small number.
uint32_t read_decimal(const char*& p) {
    while (is_blank(*p)) p++;
    uint32_t v = 0;
    while (is_digit(*p)) {
        uint32_t d = static_cast<uint32_t>(*p - '0');
        v = (v > (0xFFFFFFFFu - d) / 10) ? 0xFFFFFFFFu : v * 10 + d;
        p++;
    }
    return v;
}

// The address of a memory-mapped UART: hex digits only, up to the end. An
// empty text, any other character or more than 32 bits of address is
// refused (0), since the UART could not be reached anyway.
uint32_t read_uart_address(const char* p) {
    uint32_t v = 0;
    if (*p == 0) return 0;
    for (; *p != 0; p++) {
        int d = hex_value(*p);
        if (d < 0 || (v >> 28) != 0) return 0;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    return v;
}

void set_mmio_console(const char* digits, uint32_t spacing) {
    uint32_t address = read_uart_address(digits);
    if (address <= 0xFFFF) {
        console_enabled = false;
        return;
    }
    serial_base_addr = address;
    if (spacing != 0) serial_reg_spacing = spacing;
}

void read_test_list(const char* p) {
    for (int t = 0; t < num_tests; t++) test_table[t].enabled = 0;
    // Runs of commas, spaces and tabs separate numbers; anything else (or a
    // number past the last test) ends the list.
    for (;;) {
        while (*p == ',' || is_blank(*p)) p++;
        if (!is_digit(*p)) return;
        uint32_t n = read_decimal(p);
        if (n >= static_cast<uint32_t>(num_tests)) return;
        test_table[n].enabled = 1;
        while (is_blank(*p)) p++;
        if (*p != ',' && *p != 0) return;
    }
}

// A list that selects nothing would run empty passes and report them as
// passed. It is refused as the menu refuses it: the default list stays, and
// the run says so on the screen and in the event log.
void apply_test_list(const char* p) {
    read_test_list(p);
    test_list_refused = !any_test_enabled();
    if (test_list_refused) test_table_select_defaults();
}

struct word_value {
    const char* word;
    int value;
};

// Looks `value` up in a table of words; false when it is not there.
template <size_t N>
bool lookup(const word_value (&table)[N], const char* value, int& out) {
    for (const word_value& e : table) {
        if (same(e.word, value)) {
            out = e.value;
            return true;
        }
    }
    return false;
}

constexpr word_value seq_modes[] = {
    {"par", cpu_seq_par}, {"seq", cpu_seq_seq}, {"rr", cpu_seq_rr}, {"one", cpu_seq_rr}};
constexpr word_value report_modes[] = {
    {"none", 0}, {"summary", 1}, {"address", 2}, {"badram", 3}, {"memmap", 4}, {"pages", 5}, {"map", 6}};
constexpr word_value keyboard_modes[] = {{"legacy", 1}, {"usb", 2}, {"both", 3}};
constexpr word_value power_modes[] = {{"off", 0}, {"low", 1}, {"high", 2}};
constexpr word_value usb_init_modes[] = {
    {"1", static_cast<int>(usb_opt_early_desc)},
    {"2", static_cast<int>(usb_opt_extra_reset)},
    {"3", static_cast<int>(usb_opt_early_desc | usb_opt_extra_reset)}};

}  // namespace

void parse_console_spec(const char* value) {
    console_enabled = true;
    if (starts_with(value, "ttyAMA,0x")) {
        set_mmio_console(value + 9, 0);
        return;
    }
    if (starts_with(value, "mmio,0x")) {
        set_mmio_console(value + 7, 1);
        return;
    }
    if (starts_with(value, "mmio16,0x")) {
        set_mmio_console(value + 9, 2);
        return;
    }
    if (starts_with(value, "mmio32,0x")) {
        set_mmio_console(value + 9, 4);
        return;
    }
    if (starts_with(value, "mmio")) {
        console_enabled = false;
        return;
    }
    // "ttyS" alone, or anything that is not a ttyS name, keeps the port.
    if (!starts_with(value, "ttyS") || value[4] == 0) return;

    static constexpr uint16_t ports[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    char n = value[4];
    if (n < '0' || n > '3') return;
    serial_base_addr = ports[n - '0'];
    if (value[5] != ',') return;

    // Only the leading digits of the rate are looked at; parity, data and
    // stop bits are ignored (the UART always runs 8N1).
    char d0 = value[6];
    char d1 = d0 != 0 ? value[7] : 0;
    uint32_t baud = 0;
    int interval = 0;
    switch (d0) {
    case '1':
        if (d1 == '9') {
            baud = 19200;
            interval = 4;
        } else {
            baud = 115200;
            interval = 2;
        }
        break;
    case '2': baud = 230400; interval = 2; break;
    case '3': baud = 38400; interval = 4; break;
    case '5': baud = 57600; interval = 3; break;
    case '7': baud = 76800; interval = 3; break;
    case '9': baud = 9600; interval = 5; break;
    default: return;
    }
    serial_baud_rate = baud;
    serial_refresh_interval = interval;
}

// A FAT volume serial as GRUB and other systems print it: XXXX-XXXX, hex.
void read_volume_serial(const char* p) {
    uint32_t serial = 0;
    int digits = 0;
    for (int i = 0; i < 9; i++) {
        char c = p[i];
        if (i == 4) {
            if (c != '-') return;
            continue;
        }
        int d = hex_value(c);
        if (d < 0) return;
        serial = serial << 4 | uint32_t(d);
        digits++;
    }
    if (digits != 8 || p[9] != 0) return;
    boot_volume_serial = serial;
    boot_volume_given = true;
}

void apply_option(const char* name, const char* value) {
    int v = 0;
    if (same(name, "console")) {
        parse_console_spec(value);
    } else if (same(name, "log")) {
        parse_console_spec(value);
        log_enabled = console_enabled;
    } else if (same(name, "maxpasses")) {
        const char* p = value;
        uint32_t n = read_decimal(p);
        max_passes = n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(n);
    } else if (same(name, "autosave")) {
        autosave_enabled = true;
    } else if (same(name, "bootvol")) {
        if (value != nullptr) read_volume_serial(value);
    } else if (same(name, "newline")) {
        serial_newline = true;
    } else if (same(name, "cpuseqmode")) {
        if (lookup(seq_modes, value, v)) cpu_seq_mode = v;
    } else if (same(name, "ecc")) {
        ecc_polling = true;
    } else if (same(name, "dark")) {
        dark_mode = true;
    } else if (same(name, "reportmode")) {
        if (lookup(report_modes, value, v)) error_mode = static_cast<uint32_t>(v);
    } else if (same(name, "keyboard")) {
        if (lookup(keyboard_modes, value, v)) keyboard_mode = static_cast<uint8_t>(v);
    } else if (same(name, "nobench")) {
        bench_enabled = false;
    } else if (same(name, "noconfirm")) {
        confirm_enabled = false;
    } else if (same(name, "nobigstatus")) {
        big_status = false;
    } else if (same(name, "noehci")) {
        usb_options |= usb_opt_no_ehci;
    } else if (same(name, "nomch")) {
        imc_enabled = false;
    } else if (same(name, "nopause")) {
        startup_pause = false;
    } else if (same(name, "nosm")) {
        memory_info_enabled = false;
    } else if (same(name, "nosmp")) {
        multi_cpu_enabled = false;
    } else if (same(name, "smt")) {
        exclude_smt = false;
    } else if (same(name, "nospdcrc")) {
        spd_crc_check = false;
    } else if (same(name, "powersave")) {
        if (lookup(power_modes, value, v)) power_saving = v;
    } else if (same(name, "trace")) {
        trace_enabled = true;
    } else if (same(name, "usbdebug")) {
        usb_options |= usb_opt_debug;
        if (same(value, "hub")) usb_options |= usb_opt_debug_hub;
        if (same(value, "kbd")) usb_options |= usb_opt_debug_kbd;
    } else if (same(name, "usbinit")) {
        if (lookup(usb_init_modes, value, v)) usb_options |= static_cast<uint32_t>(v);
    } else if (same(name, "testlist")) {
        apply_test_list(value);
    }
}

void apply_command_line(char* line, uint32_t size) {
    if (line == nullptr) return;
    if (size == 0) size = cmd_line_default_size;
    char* word = line;
    const char* value = "";
    for (uint32_t i = 0; i < size; i++) {
        char c = line[i];
        if (c == 0) {
            apply_option(word, value);
            break;
        }
        if (c == ' ') {
            line[i] = 0;
            apply_option(word, value);
            word = line + i + 1;
            value = "";
        } else if (c == '=') {
            // The name ends at the first "=", the value starts after the last.
            line[i] = 0;
            value = line + i + 1;
        }
    }
    // A word still open when the size runs out was cut by the loader and is
    // not applied: half an option could mean something else.

    // With the event log on, the serial line carries nothing else: no screen
    // repaint, no key input, no terminal set-up.
    if (log_enabled) console_enabled = false;
}

void parse_command_line() {
    lower_limit = 0;
    upper_limit = phys_segment_count > 0 ? phys_segment_list[phys_segment_count - 1].end_page : 0;
    cpu_seq_mode = cpu_seq_par;
    error_mode = error_mode_addresses;
    for (int c = 0; c < max_cpus; c++) cpu_run_state[c] = cpu_state_selected;
    power_saving = 2;

    const boot_params_block* bp = boot_block();
    if (bp == nullptr || bp->cmd_line_ptr == 0) return;
    uint32_t size = bp->cmdline_size;
    if (size == 0 || size > cmd_line_default_size) size = cmd_line_default_size;
    // The boot protocol's size does not count the terminating NUL: a line of
    // exactly that many characters ends with a NUL one byte further, and only
    // reading that byte tells that its last word is whole.
    const uint32_t bytes = size + 1;
    uintptr_t at = map_physical(bp->cmd_line_ptr, bytes, true);
    if (at != 0) {
        for (uint32_t n = 0; n < bytes; n++) {
            cmd_line_copy[n] = static_cast<char>(platform::mmio_read8(at + n));
            if (cmd_line_copy[n] == 0) break;
        }
        // Kept whole for the report before the split; anything unprintable
        // shows as "?".
        uint32_t k = 0;
        for (; k < bytes && k + 1 < boot_options_size && cmd_line_copy[k] != 0; k++) {
            const char c = cmd_line_copy[k];
            boot_options[k] = c >= ' ' && c <= '~' ? c : '?';
        }
        boot_options[k] = 0;
        apply_command_line(cmd_line_copy, bytes);
    }
}
