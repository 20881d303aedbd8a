// The command-line switches and their defaults. Plain data: the image has no
// constructors, and a fresh start must see these defaults.
#include "state/settings.h"

int max_passes = 0;
bool autosave_enabled = false;
bool boot_volume_given = false;
uint32_t boot_volume_serial = 0;

bool ecc_polling = false;
bool bench_enabled = true;
bool imc_enabled = true;
bool startup_pause = true;
bool memory_info_enabled = true;
bool exclude_smt = true;
bool spd_crc_check = true;
uint32_t usb_options = 0;
bool cpu_temp_shown = true, ram_temp_shown = true;
bool test_list_refused = false;
char boot_options[boot_options_size] = {};
