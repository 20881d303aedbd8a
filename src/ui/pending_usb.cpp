// Placeholder for the report writer: nothing is saved yet. The USB host
// stack itself lives in src/usb/.
#include "ui/usb_keyboard.h"

__attribute__((weak)) void save_report() {}
