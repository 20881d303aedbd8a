/*
 * Weak definitions reporting no hardware data: unreadable temperatures, no modules found,
 * controller timings with zero speed, and no ECC polling.
 */
#include "ui/pending_hw.h"

// 0x80000000 is the value the header defines for an unreadable sensor.
__attribute__((weak)) int32_t cpu_temp_read() { return static_cast<int32_t>(0x80000000u); }
__attribute__((weak)) int32_t ram_temp_read(int) { return static_cast<int32_t>(0x80000000u); }
__attribute__((weak)) spd_slot_info_record spd_slot_info[8] = {};
__attribute__((weak)) spd_summary_record spd_summary = {0, 0, 0, 0, 0, 0, "N/A"};
__attribute__((weak)) int spd_scan_and_show() { return 0; }
__attribute__((weak)) imc_timings_record imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
__attribute__((weak)) bool ecc_polling_active = false;
__attribute__((weak)) void imc_poll_ecc() {}
