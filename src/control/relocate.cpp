#include "control/main_loop.h"

#include "platform/platform.h"

[[noreturn]] void relocate_program(uint32_t, int) {
    for (;;) platform::cpu_halt();
}
