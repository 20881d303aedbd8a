#include "ui/pending_hw.h"

__attribute__((weak)) const char* cpu_name = "";
__attribute__((weak)) uint8_t dmi_memory_type = 0;
__attribute__((weak)) void dmi_show_board_name() {}
__attribute__((weak)) void dmi_show_memory() {}
