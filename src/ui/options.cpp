#include "ui/options.h"

bool log_enabled = false;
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
