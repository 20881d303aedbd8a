#include "output/pending_hw.h"

__attribute__((weak)) void dmi_board_names(const char** vendor, const char** product) {
    *vendor = nullptr;
    *product = nullptr;
}
__attribute__((weak)) void dmi_serials(const char** system_serial, const char** board_serial) {
    *system_serial = nullptr;
    *board_serial = nullptr;
}
