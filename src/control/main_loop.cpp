#include "control/main_loop.h"

#include "platform/platform.h"

[[noreturn]] void main_loop() {
    for (;;) platform::cpu_halt();
}
