// The SMBIOS structure table: the first two bytes are the structure count,
// the rest the table. Walks it, then uses everything the program takes
// from it: every string of every remembered structure, the cleaned copies,
// the memory devices, the board line and the memory block.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hw/smbios.h"

namespace {

void use_strings(const uint8_t* s) {
    if (!s) return;
    char out[64];
    for (unsigned i = 0; i < 256; ++i) {
        const char* text = dmi_get_string(s, uint8_t(i));
        if (text && (reinterpret_cast<const uint8_t*>(text) < smbios_table.base ||
                     reinterpret_cast<const uint8_t*>(text) >= smbios_table.base + smbios_table.length))
            __builtin_trap();
        (void)dmi_copy_string(out, sizeof out, s, uint8_t(i));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t count = uint32_t(data[0] | data[1] << 8);
    std::vector<uint8_t> table(data + 2, data + size);
    if (!smbios_walk(table.data(), uint32_t(table.size()), count)) return 0;
    use_strings(dmi_bios);
    use_strings(dmi_system);
    use_strings(dmi_board);
    for (uint32_t i = 0; i < dmi_memory_device_count; ++i) {
        (void)dmi_device_size_kb(dmi_memory_devices[i]);
        (void)dmi_device_speed(dmi_memory_devices[i]);
        (void)dmi_module_maker_code(dmi_memory_devices[i]);
    }
    dmi_show_board_name();
    dmi_show_memory();
    // The module of an address: at the start of every mapped range and at a
    // few fixed places; a named module's strings lie in the table.
    auto in_table = [](const char* text) {
        return text == nullptr || (reinterpret_cast<const uint8_t*>(text) >= smbios_table.base &&
                                   reinterpret_cast<const uint8_t*>(text) < smbios_table.base + smbios_table.length);
    };
    std::vector<uint64_t> addresses = {0, 0x100000, 1ull << 32, ~0ull};
    for (uint32_t i = 0; i < dmi_device_map_count; ++i) {
        const uint8_t* m = dmi_device_maps[i];
        addresses.push_back(uint64_t(m[4] | m[5] << 8 | m[6] << 16 | uint32_t(m[7]) << 24) << 10);
    }
    for (uint64_t a : addresses) {
        dmi_module_name name;
        dmi_module_answer answer = dmi_module_for_address(a, &name);
        if (answer == dmi_module_found && name.locator == nullptr) __builtin_trap();
        if (!in_table(name.locator) || !in_table(name.bank)) __builtin_trap();
    }
    smbios_clear();
    return 0;
}
