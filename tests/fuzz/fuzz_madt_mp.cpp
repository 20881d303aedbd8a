// The processor tables of the firmware: the ACPI MADT, the MultiProcessor
// floating pointer and configuration table. Every parser gets the same
// bytes; none may read past them, and what they return must stay inside
// their own limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hw/acpi.h"
#include "startup/smp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static acpi_madt_info madt;
    if (acpi_madt_parse(data, size, &madt) && madt.id_count > madt_max_ids) std::abort();

    long at = mp_find_floating(data, size);
    if (at >= 0 && (size < 16 || size_t(at) > size - 16)) std::abort();

    static smp_cpu_table mp;
    mp_result r = mp_parse_config(data, size, &mp);
    if (mp.count < 1 || mp.count > smp_max_cpus) std::abort();
    if (r != mp_result::ok && mp.count != 1) std::abort();

    if (size >= 4) {
        // The boot CPU first, for whatever list the bytes make.
        uint32_t ids[16] = {};
        uint32_t n = uint32_t(size / 4 > 16 ? 16 : size / 4);
        for (uint32_t i = 0; i < n; ++i) ids[i] = uint32_t(data[i * 4]);
        smp_boot_cpu_first(ids, n, data[0] ^ data[size - 1]);
        if (ids[0] != uint32_t(data[0] ^ data[size - 1])) std::abort();
    }
    return 0;
}
