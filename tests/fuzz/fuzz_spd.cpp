// libFuzzer target: the SPD decoders over arbitrary EEPROM contents, then
// the module line. A decode must never read past the image, and whatever it
// yields must be printable and bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hw/spd.h"
#include "ui/options.h"
#include "text/screen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte chooses the options; the rest is the EEPROM image.
    spd_crc_check = size > 0 && (data[0] & 1);
    const uint8_t* image = size > 0 ? data + 1 : data;
    size_t length = size > 0 ? size - 1 : 0;
    if (length > spd_image_max) length = spd_image_max;

    spd_module m;
    spd_decode_image(image, length, &m, 3);
    if (m.slot != 3) abort();
    for (char c : m.part_number) {
        if (c == 0) break;
        if (c < 0x20 || c > 0x7E) abort();
    }
    if (m.part_number[sizeof m.part_number - 1] != 0 || m.type_name[sizeof m.type_name - 1] != 0) abort();
    if (m.present) {
        if (m.type_name[0] == 0) abort();
        spd_print_module_line(m, 13);
    } else if (m.size_mb != 0 || m.speed != 0) {
        abort();
    }
    (void)jedec_manufacturer_name(m.jedec_id);
    return 0;
}
