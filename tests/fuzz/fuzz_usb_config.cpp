// Configuration descriptors as a device sends them, walked by the same code
// the enumeration uses: nothing may be read outside the buffer, the walk
// must end, and what it reports must stay within its limits.
#include <cstddef>
#include <cstdint>

#include "usb/descriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t n = size > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(size);
    const uint32_t limits[] = {uint32_t(usb_max_keyboards), 1, 0};
    for (uint32_t limit : limits) {
        usb_config_summary s;
        bool ok = usb_parse_config(data, n, limit, &s);
        if (s.keyboard_count > limit) __builtin_trap();
        if (!ok && (s.keyboard_count != 0 || s.storage)) __builtin_trap();
        for (uint32_t i = 0; i < s.keyboard_count; i++)
            if (s.keyboards[i].max_packet == 0 || s.keyboards[i].interval == 0) __builtin_trap();
        if (s.storage && (s.bulk_in.max_packet == 0 || s.bulk_out.max_packet == 0)) __builtin_trap();
    }
    // The same bytes as a string descriptor, and as a raw walk.
    char name[64];
    usb_string_to_ascii(data, n, name, sizeof name);
    for (const char* p = name; *p; p++)
        if (*p < 0x20 || *p > 0x7E) __builtin_trap();
    usb_desc_walker walk(data, n);
    const uint8_t* d;
    uint32_t len, count = 0;
    while (walk.next(&d, &len)) {
        if (d < data || d + len > data + n || len < 2) __builtin_trap();
        if (++count > n / 2) __builtin_trap();
    }
    return 0;
}
