#include "output/pending_hw.h"

__attribute__((weak)) void dmi_board_names(const char** vendor, const char** product) {
    *vendor = nullptr;
    *product = nullptr;
}
__attribute__((weak)) void dmi_serials(const char** system_serial, const char** board_serial) {
    *system_serial = nullptr;
    *board_serial = nullptr;
}
__attribute__((weak)) void dmi_bios_info(const char** version, const char** release_date) {
    *version = nullptr;
    *release_date = nullptr;
}
__attribute__((weak)) spd_module spd_modules[spd_slots] = {};
__attribute__((weak)) const char* jedec_manufacturer_name(uint16_t) { return nullptr; }
