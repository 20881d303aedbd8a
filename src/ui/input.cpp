#include "ui/input.h"

constinit const uint8_t ps2_scan_codes[ps2_table_size] = {};
constinit const uint8_t ps2_e0_codes[ps2_table_size] = {};
constinit const uint8_t usb_hid_codes[usb_table_size] = {};

constinit uint8_t keyboard_mode = 0;
constinit bool ps2_aux_enabled = true;
constinit bool ps2_extended = false;

void input_setup() {}
uint8_t read_key() { return 0; }
uint8_t serial_read_char(uint32_t) { return 0; }
uint8_t ps2_translate(uint8_t, bool) { return 0; }
uint8_t usb_translate(uint32_t) { return 0; }
