// One ACPI system description table through every parser the program has
// for one (RSDT, XSDT, FADT, MADT, MCFG): first as given, then with its
// checksum made good, so that mutations reach past the checksum test.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hw/acpi.h"
#include "hw/pci.h"

namespace {

void parse_all(const uint8_t* t, size_t size) {
    for (bool xsdt : {false, true}) {
        const int32_t n = acpi_root_entries(t, size, xsdt);
        if (n > 0 && size_t(n) * (xsdt ? 8 : 4) + 36 > size) __builtin_trap();
        for (int32_t i = 0; i < n; ++i) (void)acpi_root_entry(t, xsdt, uint32_t(i));
    }
    acpi_fadt_fields fadt;
    (void)acpi_fadt_parse(t, size, &fadt);
    static acpi_madt_info madt;
    if (acpi_madt_parse(t, size, &madt) && madt.id_count > madt_max_ids) __builtin_trap();
    ecam_window_record window = {0, 0, 0, -1};
    if (mcfg_parse(t, size, &window) && window.last_bus < window.first_bus) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the input's size on the heap: a read past it is a finding.
    std::vector<uint8_t> table(data, data + size);
    parse_all(table.data(), size);
    if (size >= 36) {
        uint32_t len;
        std::memcpy(&len, table.data() + 4, 4);
        if (len > size) len = uint32_t(size);
        table[9] = 0;
        table[9] = uint8_t(-checksum(table.data(), len));
        parse_all(table.data(), size);
    }
    return 0;
}
