// SMBIOS entry points (2.1 "_SM_" and 3.0 "_SM3_"): as given, then with the
// checksum over the claimed length made good.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hw/smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> p(data, data + size);
    smbios_entry_info info;
    (void)smbios_entry21_parse(p.data(), size, &info);
    (void)smbios_entry30_parse(p.data(), size, &info);
    // Fix the checksum byte of each form over the length it claims.
    const struct {
        size_t sum_at, len_at;
    } forms[] = {{4, 5}, {5, 6}};
    for (auto f : forms) {
        if (size <= f.len_at) continue;
        size_t len = p[f.len_at];
        if (len > size) len = size;
        if (len <= f.sum_at) continue;
        p[f.sum_at] = 0;
        uint8_t s = 0;
        for (size_t i = 0; i < len; ++i) s = uint8_t(s + p[i]);
        p[f.sum_at] = uint8_t(-s);
        if (smbios_entry21_parse(p.data(), size, &info) && info.structure_count > 0xFFFF) __builtin_trap();
        if (smbios_entry30_parse(p.data(), size, &info) && info.table_address >> 32) __builtin_trap();
    }
    return 0;
}
