// Console input: one non-blocking key reader over the serial terminal, USB
// keyboards and the PS/2 controller, folding every source into one small
// alphabet of key codes.
#pragma once
#include <cstdint>

#include "startup/machine.h"   // input_ready, read_key

// Key codes returned by read_key(). Letters and digits are themselves; no
// shifted characters are produced. Function keys F1-F9 are '1'-'9' and F10
// is '0', so a terminal or keyboard without function keys works the menus
// with the digits; code that means a function key uses key_f1..key_f10.
// The arrows are 'u', 'd', 'l', 'r'. 0 means no key.
inline constexpr uint8_t key_none = 0;
inline constexpr uint8_t key_enter = '\n';
inline constexpr uint8_t key_escape = 0x1B;
inline constexpr uint8_t key_backspace = 0x08;
inline constexpr uint8_t key_tab = 0x09;
inline constexpr uint8_t key_space = ' ';
inline constexpr uint8_t key_f1 = '1';
inline constexpr uint8_t key_f2 = '2';
inline constexpr uint8_t key_f3 = '3';
inline constexpr uint8_t key_f4 = '4';
inline constexpr uint8_t key_f5 = '5';
inline constexpr uint8_t key_f6 = '6';
inline constexpr uint8_t key_f7 = '7';
inline constexpr uint8_t key_f8 = '8';
inline constexpr uint8_t key_f9 = '9';
inline constexpr uint8_t key_f10 = '0';
inline constexpr uint8_t key_up = 'u';
inline constexpr uint8_t key_down = 'd';
inline constexpr uint8_t key_left = 'l';
inline constexpr uint8_t key_right = 'r';

// PS/2 scan code set 1 make codes 0x00-0x53.
inline constexpr int ps2_table_size = 0x54;
extern const uint8_t ps2_scan_codes[ps2_table_size];
// Codes that follow the 0xE0 prefix (same range; larger codes give 0).
extern const uint8_t ps2_e0_codes[ps2_table_size];
// USB HID keyboard usage codes 0-100 (entry 0 unused).
inline constexpr int usb_table_size = 101;
extern const uint8_t usb_hid_codes[usb_table_size];

// Input state. keyboard_mode: 0 automatic, 1 legacy (PS/2 only), 2 USB only,
// 3 both; set by the "keyboard" option and resolved by input_setup().
extern uint8_t keyboard_mode;
extern bool ps2_aux_enabled;   // PS/2 second port in use: its bytes are dropped
extern bool ps2_extended;      // the last PS/2 byte was the 0xE0 prefix
// input_ready and read_key are declared in startup/machine.h, for the
// exception report's key wait.

// 8042 ports and status bits.
inline constexpr uint16_t ps2_data_port = 0x60;
inline constexpr uint16_t ps2_status_port = 0x64;
inline constexpr uint8_t ps2_status_output_full = 0x01;
inline constexpr uint8_t ps2_status_input_full = 0x02;
inline constexpr uint8_t ps2_status_aux_data = 0x20;
inline constexpr uint8_t ps2_cmd_read_config = 0x20;
inline constexpr uint8_t ps2_config_aux_clock_off = 0x20;

// Once, after the serial console is set up and before the status display.
void input_setup();


// The next byte received by the serial console UART, or 0 when none arrives
// within `timeout` character times (the line status is looked at least once).
uint8_t serial_read_char(uint32_t timeout);

// Translations of one code through the tables (out-of-range codes give 0).
uint8_t ps2_translate(uint8_t code, bool extended);
uint8_t usb_translate(uint32_t usage);
