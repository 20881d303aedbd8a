#include "ui/pending_hw.h"

__attribute__((weak)) const char* cpu_name = "";
