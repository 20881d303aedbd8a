// ACPI root pointer: the validity test at every 16-byte step of the input,
// as the BIOS-area search applies it, with the length that remains.
#include <cstddef>
#include <cstdint>

#include "hw/acpi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t off = 0; off < size; off += 16) {
        const uint32_t len = acpi_rsdp_valid(data + off, size - off);
        if (len != 0 && (len < 20 || len > size - off)) __builtin_trap();
    }
    return 0;
}
