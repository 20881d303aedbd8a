// Exception and NMI handling (placeholder bodies; the report follows).
#include "startup/machine.h"

const char* const exception_names[exception_vectors] = {
    "Divide by 0", "Debug",       "NMI",         "Breakpoint", "Overflow",
    "Bounds",      "Invalid Op",  "No FPU",      "Double fault", "Seg overrun",
    "Invalid TSS", "Seg fault",   "Stack fault", "Gen prot.",  "Page fault",
    "Reserved",    "FPU error",   "Alignment",   "Machine chk", "SIMD FPE"};

uint32_t msr_fault_count = 0;

void draw_exception_report(const exception_context&) {}

extern "C" void interrupt_handler(interrupt_frame*) {
    for (;;) {
    }
}
