#include "ui/options.h"

bool console_enabled = false;
bool log_enabled = false;
uint32_t serial_base = 0x3F8;
uint32_t serial_baud = 115200;
uint32_t serial_reg_spacing = 4;
bool serial_newline = false;
int max_passes = 0;

bool ecc_polling = false;
bool bench_enabled = true;
bool imc_enabled = true;
bool startup_pause = true;
bool memory_info_enabled = true;
bool exclude_smt = true;
bool spd_crc_check = true;
uint32_t usb_options = 0;

void parse_command_line() {}
void apply_command_line(char*, uint32_t) {}
void apply_option(const char*, const char*) {}
void parse_console_spec(const char*) {}
