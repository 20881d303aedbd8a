// Placeholders for machine control and processor identification until they
// land: a reset that goes straight to the platform, no hybrid processor.
#include "platform/platform.h"
#include "ui/input_deps.h"

__attribute__((weak)) void machine_restart() { platform::reboot(); }
__attribute__((weak)) bool cpu_is_hybrid() { return false; }
