// SPD decoding per memory type (JEDEC SPD layouts for SDRAM, RDRAM, DDR,
// DDR2, DDR3, DDR4 and DDR5, with the XMP and EPP overclocking profiles),
// integrity checks, the JEP106 maker list and the module lines of the
// start-up screen.
//
// The contents are outside input: a decoder reads only fixed offsets below
// 1024 through its source, guards every division, clamps every conversion
// and copies only printable ASCII, so any EEPROM contents give a clear
// result (no module, or the module with what could be decoded).
#include "hw/spd.h"

#include "hw/float_fit.h"

#include "hw/smbus.h"
#include "support/string.h"
#include "state/settings.h"
#include "text/screen.h"

// One record per slot, indexed by slot number; spd_scan_and_show overwrites each entry, absent
// slots included, so an empty slot holds a cleared record with only its slot number set.
spd_module spd_modules[spd_slots];
spd_slot_info_record spd_slot_info[spd_slots];
// Speed 0 means no module line has been drawn yet; spd_print_module_line lowers the speed, takes
// the type name and may take over the timings with each module it draws.
spd_summary_record spd_summary = {0, 0, 0, 0, 0, 0, "N/A"};

namespace {

#include "hw/jep106_names.inc"

// The names in jedec_manufacturer_names are NUL-terminated strings packed one after another in the
// same order as these codes, which is how jedec_manufacturer_name walks them in step.
constexpr size_t jedec_manufacturer_count = sizeof jedec_manufacturer_codes / sizeof jedec_manufacturer_codes[0];

constexpr float mtb = 0.125f;   // medium time base, ns
constexpr float ftb = 0.001f;   // fine time base, ns

// Every decoder reads through this wrapper: an offset below 0 or at 1024 and above returns 0xFF
// without calling the source, so reads near the top, such as le16(1023), stay in range.
struct spd_bytes {
    const spd_source& src;
    uint8_t operator[](int offset) const {
        if (offset < 0 || offset >= int(spd_image_max)) return 0xFF;
        return src.read(src.ctx, uint16_t(offset));
    }
    // A signed correction in fine-time-base units: 0xF6 is -10, that is -0.010 ns when scaled by
    // ftb.
    int8_t fine(int offset) const { return int8_t((*this)[offset]); }
    // Low byte first: bytes 0x40 and 0x01 give 0x0140.
    uint16_t le16(int offset) const { return uint16_t((*this)[offset] | ((*this)[offset + 1] << 8)); }
};

// Clock count of a time: truncate(t / tCK + 0.9), t and tCK in ns.
uint16_t clocks(float t, float tck, bool round_t = true) {
    // With round_t false, t goes in unchanged; only the DDR3 XMP path uses that. Adding 0.9 rounds
    // up any fraction above 0.1: 13.75 / 1.25 = 11.0 gives 11, but 13.91 / 1.25 = 11.13 gives 12.
    double tt = round_t ? double(single(t)) : double(t);
    double ck = double(single(tck));
    // Catches a zero, negative or NaN tCK, so an empty or garbled cycle-time byte gives 0 clocks
    // rather than a division by zero.
    if (!(ck > 0)) return 0;
    return trunc16(tt / ck + 0.9);
}

// Index of the highest set bit among bits 0 to 6, or -1.
int highest_bit(uint8_t v) {
    // Bit 7 is never looked at: 0x1C gives 4, and 0x80 or 0 gives -1.
    for (int i = 6; i >= 0; i--)
        if (v & (1u << i)) return i;
    return -1;
}

// SDRAM/DDR cycle time: whole ns in the high nibble, tenths in the low one.
float tenths_ns(uint8_t b) { return float(b >> 4) + float(b & 0xF) * 0.1f; }
// DDR/DDR2 tRCD/tRP: quarter ns in bits 0-1.
float quarter_ns(uint8_t b) { return float(b >> 2) + float(b & 3) * 0.25f; }

// Capacity in MiB from a 64-bit intermediate. Nothing real comes near 4 TiB
// per module (and the screen's KiB count ends there): beyond is unknown.
uint32_t fit_mb(uint64_t mb) { return mb >= 0x400000u ? 0 : uint32_t(mb); }

// Copies at most sizeof type_name - 1 characters and always terminates, so the longest name here,
// "RDRAM", just fits.
void set_type(spd_module* m, const char* name) {
    size_t i = 0;
    for (; name[i] && i + 1 < sizeof m->type_name; i++) m->type_name[i] = name[i];
    m->type_name[i] = 0;
}

// Subtracts 6 for each ten, so 0x23 gives 23; a non-BCD byte such as 0xFF gives 165, and the
// printer's range checks drop such dates.
uint8_t from_bcd(uint8_t v) { return uint8_t(v - 6 * (v >> 4)); }

// Part number: printable ASCII up to the first other byte, trailing blanks off.
void read_part_number(const spd_bytes& b, int first, int length, spd_module* m) {
    int n = 0;
    // At most 30 characters fit, whatever length the caller passes.
    for (; n < length && n < int(sizeof m->part_number) - 1; n++) {
        uint8_t c = b[first + n];
        // Stops at the first control or high byte, so the 0x00 or 0xFF padding of an unused field
        // ends the string early.
        if (c < 0x20 || c > 0x7E) break;
        m->part_number[n] = char(c);
    }
    while (n > 0 && m->part_number[n - 1] == ' ') n--;
    m->part_number[n] = 0;
}

// The maker code of the older types: a run of 0x7F continuation codes in
// bytes 64 to 71, then the identity code.
uint16_t legacy_maker(const spd_bytes& b) {
    // At most eight continuation codes are counted: bytes 0x7F, 0x7F, 0x2C at 64 to 66 give
    // 0x022C, and if all of 64 to 71 are 0x7F the identity comes from byte 72. Bit 7 of the
    // identity code is masked off.
    int g = 64;
    while (g < 72 && b[g] == 0x7F) g++;
    return uint16_t(((g - 64) << 8) | (b[g] & 0x7F));
}

// DDR3/DDR4 capacity: die density x (bus width / device width) x ranks.
// Density codes 8 and 9 are the 12 Gb and 24 Gb dies of the JEDEC tables;
// higher codes are not defined and give an unknown size.
uint32_t ddr34_size(uint8_t density_byte, uint8_t org_byte, uint8_t bus_byte) {
    static constexpr uint32_t die_mbit[10] = {256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 12288, 24576};
    unsigned code = density_byte & 0x0F;
    if (code >= 10) return 0;
    // Only bits 0-2 of the bus-width byte are used: code 3 is a 64-bit bus.
    uint64_t bus_bits = 8u << (bus_byte & 7);      // 2^(n+3)
    // Code 1 is an x8 device; the divisor is at least 4, so the division below never sees zero.
    uint64_t dev_bits = 4u << (org_byte & 7);      // 2^(n+2)
    uint64_t ranks = ((org_byte >> 3) & 7) + 1;
    // Dividing by 8 first turns Mbit into MiB. Example: code 4 (4096 Mbit), 64-bit bus, x8
    // devices, two ranks give 512 x 64 / 8 x 2 = 8192 MiB.
    return fit_mb(uint64_t(die_mbit[code]) / 8 * bus_bits / dev_bits * ranks);
}

bool decode_rdram(const spd_bytes& b, spd_module* m) {
    // Any other value in byte 1 rejects the module.
    if (b[1] != 8) return false;
    uint32_t unit;
    switch (b[5]) {
        case 0x84: unit = 8; break;
        case 0xC5: unit = 16; break;
        default: return false;
    }
    // The unit picked by byte 5 times byte 99; a zero byte 99 leaves the size unknown.
    uint64_t size = uint64_t(unit) * b[99];
    uint8_t org = b[4];
    if (org > 0x96) {
        // For org above 0x96 the nibble sum less 14 multiplies the size: 0xA7 gives 10 + 7 - 14 =
        // 3 and 0x97 gives 2, while 0xA0 gives -4 and zeroes it.
        int factor = (org >> 4) + (org & 0xF) - 14;
        size = factor > 0 ? size * uint32_t(factor) : 0;   // an impossible geometry: size unknown
    }
    m->size_mb = fit_mb(size);
    m->ecc = b[100] == 0x12;
    // Only these five speed codes are accepted; any other value rejects the whole module.
    switch (b[15]) {
        case 12: m->speed = 1200; break;
        case 14: m->speed = 1066; break;
        case 19: m->speed = 800; break;
        case 21: m->speed = 711; break;
        case 26: m->speed = 600; break;
        default: return false;
    }
    // These four bytes are copied as they stand, not converted through clocks.
    m->tCL = b[14];
    m->tRCD = b[12];
    m->tRP = b[10];
    m->tRAS = b[11];
    set_type(m, "RDRAM");
    return true;
}

bool decode_sdram(const spd_bytes& b, spd_module* m) {
    int rows = b[3] & 0x0F, cols = b[4] & 0x0F;
    uint32_t ranks = b[5], banks = b[17];
    // Size in MiB = ranks x banks x 2^(rows + cols - 17): rows 12, cols 9, one rank and four banks
    // give 1 x 4 x 16 = 64. Geometry that fails any test leaves the size 0.
    if (rows && cols && rows + cols != 30 && rows + cols > 17 && ranks <= 8 && banks <= 8)
        m->size_mb = ranks * banks * (1u << (rows + cols - 17));
    m->ecc = (b[11] >> 1) & 1;
    float tck = tenths_ns(b[9]);
    // SDRAM speed is the clock in MHz: tCK 7.5 ns gives 133.
    m->speed = tck > 0 ? trunc16(1000.0 / double(tck)) : 0;
    int cl = highest_bit(b[18]);
    // Bit i of the CAS-latency mask means CL i + 1; an empty mask gives -1, so tCL is 0.
    m->tCL = uint16_t(cl + 1);
    // SDRAM gives these times in whole ns: 20 ns at tCK 7.5 is 2.67 clocks, which clocks turns
    // into 3.
    m->tRCD = clocks(b[29], tck);
    m->tRP = clocks(b[27], tck);
    m->tRAS = clocks(b[30], tck);
    set_type(m, "SDRAM");
    return true;
}

bool decode_ddr(const spd_bytes& b, spd_module* m) {
    uint32_t size;
    // Codes 1, 2 and 4 are GiB sizes, 8 to 128 are 32 to 512 MiB; any other byte, two bits set
    // included, leaves the size 0. Byte 5 then multiplies it.
    switch (b[31]) {
        case 1: size = 1024; break;
        case 2: size = 2048; break;
        case 4: size = 4096; break;
        case 8: size = 32; break;
        case 16: size = 64; break;
        case 32: size = 128; break;
        case 64: size = 256; break;
        case 128: size = 512; break;
        default: size = 0; break;
    }
    m->size_mb = size * b[5];
    m->ecc = (b[11] >> 1) & 1;
    float tck = tenths_ns(b[9]);
    // Two transfers per clock: tCK 5.0 ns gives 400.
    m->speed = tck > 0 ? trunc16(2000.0 / double(tck)) : 0;
    int i = highest_bit(b[18]);
    if (i >= 0) {
        // Mask bits come in half steps: highest bit 3 gives CL 2 with tCL_half 5 (2.5), bit 4
        // gives CL 3. An empty mask leaves tCL at 0.
        m->tCL = uint16_t(1 + i / 2);
        m->tCL_half = (i == 1 || i == 3 || i == 5) ? 5 : 0;
    }
    // Byte 0x3C is 15.0 ns; at tCK 5.0 that is 3.0 + 0.9, so 3 clocks.
    m->tRCD = clocks(quarter_ns(b[29]), tck);
    m->tRP = clocks(quarter_ns(b[27]), tck);
    m->tRAS = clocks(b[30], tck);
    set_type(m, "DDR");
    return true;
}

bool decode_ddr2(const spd_bytes& b, spd_module* m) {
    uint32_t size;
    switch (b[31]) {
        case 1: size = 1024; break;
        case 2: size = 2048; break;
        case 4: size = 4096; break;
        case 8: size = 8192; break;
        case 16: size = 16384; break;
        case 32: size = 128; break;
        case 64: size = 256; break;
        // Every code not listed, 128 and 0 included, falls back to 512 MiB.
        default: size = 512; break;
    }
    // Ranks are bits 0-2 plus one, so the multiplier is 1 to 8.
    m->size_mb = size * ((b[5] & 7) + 1);
    m->ecc = (b[11] >> 1) & 1;
    // EPP: the profile's cycle time and timings replace the JEDEC ones.
    bool epp = b[99] == 0x6D && b[102] == 0xB1;
    // Bits 0-1 of byte 103 pick one of four 12-byte records from byte 109 (2 gives 133); the
    // record holds tCK, the CL mask, tRCD, tRP and tRAS at p to p + 4.
    int p = 109 + 12 * (b[103] & 3);
    if (epp) m->profile = 20;
    uint8_t ck = epp ? b[p] : b[9];
    // The low nibble is tenths for 0-9 and the listed fractions for 0xA-0xE; 0xF adds nothing.
    // Example: 0x3D is 3.75 ns, giving 2000 / 3.75 = 533.
    static constexpr float fraction[16] = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f,  0.5f,  0.6f,   0.7f,
                                           0.8f, 0.9f, 0.25f, 0.33f, 0.66f, 0.75f, 0.875f, 0.0f};
    float tck = single(float(ck >> 4) + fraction[ck & 0xF]);
    m->speed = tck > 0 ? trunc16(single(2000.0f / tck)) : 0;
    int cl = highest_bit(epp ? b[p + 1] : b[18]);
    // In DDR2 the bit index is the CL itself: mask 0x38 gives 5; bit 0 or an empty mask gives 0.
    m->tCL = cl > 0 ? uint16_t(cl) : 0;
    m->tRCD = clocks(quarter_ns(epp ? b[p + 2] : b[29]), tck);
    m->tRP = clocks(quarter_ns(epp ? b[p + 3] : b[27]), tck);
    m->tRAS = clocks(epp ? b[p + 4] : b[30], tck);
    set_type(m, "DDR2");
    return true;
}

// The code is tCK in 0.125 ns units: 10 is 1.25 ns, 2000 / 1.25 = 1600. Unlisted codes give speed
// 0.
uint16_t ddr3_speed_code(uint8_t c) {
    switch (c) {
        case 6: return 2666;
        case 7: return 2400;
        case 8: return 2133;
        case 9: return 1866;
        case 10: return 1600;
        case 12: return 1333;
        case 15: return 1066;
        case 20: return 800;
        default: return 0;
    }
}

bool decode_ddr3(const spd_bytes& b, spd_module* m) {
    m->size_mb = ddr34_size(b[4], b[7], b[8]);
    m->ecc = (b[8] >> 3) & 1;
    bool xmp = b[176] == 0x0C && b[177] == 0x4A;
    uint8_t c = b[12];
    if (xmp) {
        m->profile = 1;
        // Byte 221 replaces byte 186 only when it is above 5 and below 186; the chosen code is
        // what ddr3_speed_code looks up.
        c = (b[221] > 5 && b[221] < b[186]) ? b[221] : b[186];
    }
    m->speed = ddr3_speed_code(c);
    if (xmp) {
        // Profile 1 with its own time base (dividend / divisor).
        float base = b[181] ? float(b[180]) / float(b[181]) : 0.125f;
        float u = b[186];
        if (b[181] == 12 && b[186] == 10)
            m->speed = 2400;
        else if (b[181] == 14 && b[186] == 15)
            m->speed = 1866;
        else if (m->speed > 1865 && b[181] == 8)
            u -= 0.4f;
        float tck = base * u;
        m->tCL = clocks(b[187] * base, tck, false);
        m->tRCD = clocks(b[192] * base, tck, false);
        m->tRP = clocks(b[191] * base, tck, false);
        // Both are 12-bit counts: the low nibble of 194 tops tRAS, the high nibble times 16 tops
        // tRC, so 0x10 adds 256 units to tRC.
        m->tRAS = clocks(float((b[194] & 0x0F) * 256 + b[195]) * base, tck, false);
        m->tRC = clocks(float((b[194] & 0xF0) * 16 + b[196]) * base, tck, false);
    } else {
        // Coarse byte in 0.125 ns plus the signed fine byte in 0.001 ns: byte 12 = 10 and fine 0
        // give 1.25 ns.
        float tck = b[12] * mtb + b.fine(34) * ftb;
        m->tCL = clocks(b[16] * mtb + b.fine(35) * ftb, tck);
        m->tRCD = clocks(b[18] * mtb + b.fine(36) * ftb, tck);
        m->tRP = clocks(b[20] * mtb + b.fine(37) * ftb, tck);
        m->tRAS = clocks(b[22] * mtb + float(b[21] & 0x0F) * 32.0f, tck);
        // The upper nibbles of byte 21 add 32 ns (256 units) each; tRC also gets a fixed 1.0 ns
        // before conversion.
        m->tRC = clocks(b[23] * mtb + float(b[21] >> 4) * 32.0f + 1.0f, tck);
    }
    // The low five bits of byte 117 become the bank in bits 8-12, byte 118 without its bit 7 the
    // code, matching the jedec_id layout.
    m->jedec_id = uint16_t(((b[117] << 8) & 0x1F00) | (b[118] & 0x7F));
    read_part_number(b, 128, 18, m);
    m->mfg_year = from_bcd(b[120]);
    m->mfg_week = from_bcd(b[121]);
    set_type(m, "DDR3");
    return true;
}

// DDR4 data rate from tCK, snapped to the nearest x00, x33 or x66.
uint16_t ddr4_speed(float tck) {
    if (!(single(tck) > 0)) return 0;
    float m = single(2000.0f / single(tck));
    // A rate this large cannot be real, and stopping here keeps the int conversion below in range.
    if (!(m < 60000.0f)) return 0;
    // Snaps to the nearest x00, x33 or x66: tCK 0.682 ns gives 2932.55, offset -32.55 from 2900,
    // so 2900 + 33 = 2933; tCK 0.75 gives 2666.67, offset +33.33 from 2700, so 2666; offsets
    // within 16.5 keep the hundred.
    int n = int(m / 100.0f + 0.5f);
    float o = single(float(100 * n) - m);
    if (o < -16.5f) return trunc16(m + o + 33.0f);
    if (o > 16.5f) return trunc16(m + o - 34.0f);
    return trunc16(m + o);
}

bool decode_ddr4(const spd_bytes& b, spd_module* m) {
    uint64_t size = ddr34_size(b[4], b[12], b[13]);
    // For a 3DS stack (byte 6 bits 0-1 equal to 2), bits 4-6 plus one multiply the size; an
    // unknown size stays 0.
    if ((b[6] & 3) == 2) size *= ((b[6] >> 4) & 7) + 1;   // 3DS stack
    m->size_mb = fit_mb(size);
    m->ecc = (b[13] >> 3) & 1;
    bool xmp = b[384] == 0x0C && b[385] == 0x4A;
    float tck;
    if (xmp) {
        m->profile = 2;
        // Profile 1 starts at 396; its fine bytes run downwards from 431 to 427, one per time, and
        // tRC has none.
        tck = b[396] * mtb + b.fine(431) * ftb;
        m->tCL = clocks(b[401] * mtb + b.fine(430) * ftb, tck);
        m->tRCD = clocks(b[402] * mtb + b.fine(429) * ftb, tck);
        m->tRP = clocks(b[403] * mtb + b.fine(428) * ftb, tck);
        m->tRAS = clocks(b[405] * mtb + b.fine(427) * ftb + float(b[404] & 0x0F) * 32.0f, tck);
        m->tRC = clocks(b[406] * mtb + float(b[404] >> 4) * 32.0f, tck);
    } else {
        tck = b[18] * mtb + b.fine(125) * ftb;
        m->tCL = clocks(b[24] * mtb + b.fine(123) * ftb, tck);
        m->tRCD = clocks(b[25] * mtb + b.fine(122) * ftb, tck);
        m->tRP = clocks(b[26] * mtb + b.fine(121) * ftb, tck);
        m->tRAS = clocks(b[28] * mtb + float(b[27] & 0x0F) * 32.0f, tck);
        m->tRC = clocks(b[29] * mtb + float(b[27] >> 4) * 32.0f, tck);
    }
    // The speed follows whichever tCK was used, so an XMP module reports its profile rate.
    m->speed = ddr4_speed(tck);
    m->jedec_id = uint16_t(((b[320] << 8) & 0x1F00) | (b[321] & 0x7F));
    read_part_number(b, 329, 20, m);
    m->mfg_year = from_bcd(b[323]);
    m->mfg_week = from_bcd(b[324]);
    set_type(m, "DDR4");
    return true;
}

// One die set of a DDR5 module, in MiB.
uint64_t ddr5_die_set_mb(uint8_t density_byte, uint8_t width_byte, uint8_t channel_byte, uint32_t ranks) {
    static constexpr uint32_t die_mb[9] = {0, 512, 1024, 1536, 2048, 3072, 4096, 6144, 8192};
    unsigned d = density_byte & 0x1F;
    // Density codes above 8 give size 0, as does code 0.
    uint64_t mb = d <= 8 ? die_mb[d] : 0;
    unsigned dies_code = density_byte >> 5;
    // Die codes 2 to 5 mean 2, 4, 8 and 16 dies; other codes count as one.
    uint64_t dies = (dies_code >= 2 && dies_code <= 5) ? (1u << (dies_code - 1)) : 1;
    uint64_t subchannels = (channel_byte & 0x60) == 0x20 ? 2 : 1;
    uint64_t bus_width = 8u << (channel_byte & 3);
    uint64_t io_width = 4u << ((width_byte >> 5) & 3);
    // Example: density 4 (2048 MiB), one die, channel byte 0x22 (two subchannels, 32 bits), width
    // byte 0x20 (x8), one rank give 2048 x 2 x 32 / 8 = 16384 MiB.
    return mb * dies * subchannels * bus_width / io_width * ranks;
}

// Clock count of a DDR5 time in ps: rounded up, with 30 ps of tolerance.
uint16_t ddr5_clocks(uint16_t t, uint32_t tck) { return trunc16(double((tck + t - 30) / tck)); }

bool decode_ddr5(const spd_bytes& b, spd_module* m) {
    uint8_t org = b[234], channel = b[235];
    uint32_t ranks = ((org >> 3) & 7) + 1;
    bool asymmetric = (org >> 6) & 1;
    // Bit 6 marks an asymmetric module: the first die set then takes its rank count from bits 4-5
    // plus one, and the second takes half of ranks.
    uint64_t size = ddr5_die_set_mb(b[4], b[6], channel, asymmetric ? ((org >> 4) & 3) + 1 : ranks);
    // A second die set, described by bytes 8 and 10, is added whenever bit 6 or bit 7 of the
    // organisation byte is set.
    if (org & 0xC0) size += ddr5_die_set_mb(b[8], b[10], channel, asymmetric ? ranks / 2 : ranks);
    m->size_mb = fit_mb(size);
    m->ecc = (channel & 0x18) != 0;

    uint32_t tck;
    int timings;
    if (b[640] == 0x0C && b[641] == 0x4A) {
        m->profile = 3;
        // Profile tCKs in ps at 709 and 773; only values above 99 count. The smaller valid one
        // wins, and the second profile's timings lie 64 bytes after the first's. With neither
        // valid, no module is reported.
        uint16_t t1 = b.le16(709), t2 = b.le16(773);
        bool has1 = t1 > 99, has2 = t2 > 99;
        if (has2 && (!has1 || t1 > t2)) {
            tck = t2;
            timings = 717 + 64;
        } else if (has1) {
            tck = t1;
            timings = 717;
        } else {
            return false;
        }
    } else {
        tck = b.le16(20);
        timings = 30;
        if (tck == 0) return false;
    }
    // 2,000,000 / tCK in ps, rounded to hundreds: 416 ps gives 4807, plus 50 then cut to 4800.
    m->speed = uint16_t(((uint32_t(single(2000000.0f / float(tck))) & 0xFFFF) + 50) / 100 * 100);
    uint16_t cl = ddr5_clocks(b.le16(timings), tck);
    // CL is rounded up to even: 16000 ps at 416 ps is (416 + 15970) / 416 = 39 in integer
    // division, and 39 becomes 40.
    m->tCL = uint16_t((cl + 1) & ~1u);
    m->tRCD = ddr5_clocks(b.le16(timings + 2), tck);
    m->tRP = ddr5_clocks(b.le16(timings + 4), tck);
    m->tRAS = ddr5_clocks(b.le16(timings + 6), tck);
    m->tRC = ddr5_clocks(b.le16(timings + 8), tck);
    m->jedec_id = uint16_t(((b[512] << 8) & 0x1F00) | (b[513] & 0x7F));
    read_part_number(b, 521, 30, m);
    m->mfg_year = from_bcd(b[515]);
    m->mfg_week = from_bcd(b[516]);
    // Set for each DDR5 module decoded; the scan copies it into spd_slot_info, which ram_temp_read
    // checks before reading a slot's hub.
    m->ddr5_hub = 1;
    set_type(m, "DDR5");
    return true;
}

void legacy_identity(const spd_bytes& b, spd_module* m) {
    m->jedec_id = legacy_maker(b);
    // The older types keep the part number at 73 to 90 and the date at 93 and 94.
    read_part_number(b, 73, 18, m);
    m->mfg_year = from_bcd(b[93]);
    m->mfg_week = from_bcd(b[94]);
}

// CRC-16/XMODEM of bytes [0, count) read from the module, a chunk at a time.
uint16_t crc_of(const spd_bytes& b, int count) {
    uint8_t chunk[64];
    uint16_t crc = 0;
    // Chunks of 64 bytes chain through spd_crc16, so 510 bytes take eight chunks and give the same
    // CRC as one pass.
    for (int at = 0; at < count; at += int(sizeof chunk)) {
        const int n = count - at < int(sizeof chunk) ? count - at : int(sizeof chunk);
        for (int i = 0; i < n; i++) chunk[i] = b[at + i];
        crc = spd_crc16(chunk, size_t(n), crc);
    }
    return crc;
}

bool integrity_ok(const spd_bytes& b, uint8_t type) {
    switch (type) {
        case spd_type_sdram:
        case spd_type_ddr:
        case spd_type_ddr2: {
            uint8_t sum = 0;
            // Bytes 0 to 62 summed modulo 256 must equal byte 63.
            for (int i = 0; i < 63; i++) sum = uint8_t(sum + b[i]);
            return sum == b[63];
        }
        // Bit 7 of byte 0 chooses whether the DDR3 CRC covers 117 or 126 bytes.
        case spd_type_ddr3: return crc_of(b, (b[0] & 0x80) ? 117 : 126) == b.le16(126);
        case spd_type_ddr4: return crc_of(b, 126) == b.le16(126);
        case spd_type_ddr5: return crc_of(b, 510) == b.le16(510);
        // RDRAM has no check here and always passes.
        default: return true;
    }
}

// Lives on the stack of spd_decode_image only while that one decode runs.
struct span_ctx {
    const uint8_t* data;
    size_t length;
};

uint8_t span_read(void* ctx, uint16_t offset) {
    auto* s = static_cast<span_ctx*>(ctx);
    // Bytes at or past the length read as 0xFF, like an unreadable byte.
    return offset < s->length ? s->data[offset] : 0xFF;
}

uint8_t smbus_source_read(void* ctx, uint16_t offset) {
    // The context carries the slot number itself, not a pointer.
    return smbus_read_spd_byte(int(reinterpret_cast<uintptr_t>(ctx)), offset);
}

}  // namespace

uint16_t spd_crc16(const uint8_t* data, size_t length, uint16_t crc) {
    for (size_t i = 0; i < length; i++) {
        crc ^= uint16_t(data[i] << 8);
        // MSB first: each byte goes into the top of the register, then eight shifts, XORing 0x1021
        // whenever bit 15 was set.
        for (int k = 0; k < 8; k++) crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

void spd_decode(const spd_source& src, spd_module* m, int slot) {
    *m = spd_module{};
    // The slot is kept even when nothing decodes, so each record still names its slot.
    m->slot = uint8_t(slot);
    spd_bytes b{src};
    // A source that cannot be read at all also returns 0xFF here, so it shows as an empty slot.
    if (b[0] == 0xFF) return;   // empty slot
    uint8_t type = b[2];
    bool ok;
    switch (type) {
        case spd_type_rdram: ok = decode_rdram(b, m); break;
        case spd_type_sdram: ok = decode_sdram(b, m); break;
        case spd_type_ddr: ok = decode_ddr(b, m); break;
        case spd_type_ddr2: ok = decode_ddr2(b, m); break;
        case spd_type_ddr3: ok = decode_ddr3(b, m); break;
        case spd_type_ddr4: ok = decode_ddr4(b, m); break;
        case spd_type_ddr5: ok = decode_ddr5(b, m); break;
        default: ok = false; break;   // LPDDR and others: no module
    }
    if (!ok) {
        *m = spd_module{};
        m->slot = uint8_t(slot);
        return;
    }
    // DDR3 and newer set maker, part number and date in their own decoders.
    if (type == spd_type_rdram || type == spd_type_sdram || type == spd_type_ddr || type == spd_type_ddr2)
        legacy_identity(b, m);
    m->present = 1;
    // The check is repeated, and bad_crc is set only when both attempts fail, so a single failed
    // pass over the bus does not mark the module.
    if (spd_crc_check && !integrity_ok(b, type) && !integrity_ok(b, type)) m->bad_crc = 1;
}

void spd_decode_image(const uint8_t* image, size_t length, spd_module* record, int slot) {
    // A null image is treated as length 0, so every byte reads 0xFF and the slot comes out empty.
    span_ctx ctx{image, image ? length : 0};
    spd_decode(spd_source{span_read, &ctx}, record, slot);
}

void spd_decode_module(spd_module* record, int slot) {
    spd_decode(spd_source{smbus_source_read, reinterpret_cast<void*>(uintptr_t(slot))}, record, slot);
}

const char* jedec_manufacturer_name(uint16_t code) {
    const char* name = jedec_manufacturer_names;
    // The first matching code wins; a code not in the list gives nullptr.
    for (size_t i = 0; i < jedec_manufacturer_count; i++) {
        if (jedec_manufacturer_codes[i] == code) return name;
        name += str_len(name) + 1;
    }
    return nullptr;
}

void spd_print_module_line(const spd_module& m, int row) {
    // The size is passed as KiB; fit_mb keeps size_mb below 0x400000, so the product stays within
    // 32 bits.
    int col = printf_at(row, 0, " - Slot %i: %kB %s-%i", m.slot, m.size_mb * 1024u, m.type_name, m.speed);
    if (m.bad_crc) {
        // BAD CRC is drawn in colour 12, then the main foreground colour is restored for the rest
        // of the line.
        set_text_colour(12);
        col = print_string(row, col + 1, "BAD CRC!");
        set_text_colour(colour_scheme.main_fore);
    }
    if (m.ecc) col = print_string(row, col + 1, "ECC");
    // Profiles 1 to 19 show as XMP and 20 as EPP; JEDEC (0) adds nothing.
    if (m.profile >= 1 && m.profile <= 19)
        col = print_string(row, col + 1, "XMP");
    else if (m.profile == 20)
        col = print_string(row, col + 1, "EPP");
    const char* maker = jedec_manufacturer_name(m.jedec_id);
    // A listed code prints its name, an unlisted nonzero code prints in hex, and 0 prints Noname.
    if (maker)
        col = printf_at(row, col + 1, "- %s", maker);
    else if (m.jedec_id != 0)
        col = printf_at(row, col + 1, "- Unknown (0x%x)", m.jedec_id);
    else
        col = print_string(row, col + 1, "- Noname");
    if (m.part_number[0]) col = print_string(row, col + 1, m.part_number);
    // The date is drawn only while the line ends by column 69, with week 1 to 53 and year 0 to 31
    // (prefixed 20) or 96 to 99 (prefixed 19).
    if (col <= 69 && m.mfg_week >= 1 && m.mfg_week <= 53 && (m.mfg_year <= 31 || (m.mfg_year >= 96 && m.mfg_year <= 99)))
        printf_at(row, col + 1, "(%02i%02i-W%02i)", m.mfg_year <= 31 ? 20 : 19, m.mfg_year, m.mfg_week);

    // All six bytes are copied, so the summary takes the type name of the last module drawn.
    for (size_t i = 0; i < sizeof spd_summary.type_name; i++) spd_summary.type_name[i] = m.type_name[i];
    if (spd_summary.speed == 0 || spd_summary.speed > m.speed) spd_summary.speed = m.speed;
    // Timings come from the module with the strictly highest tCL; a tie keeps the earlier
    // module's.
    if (m.tCL > spd_summary.tCL) {
        spd_summary.tCL = m.tCL;
        spd_summary.tCL_half = m.tCL_half;
        spd_summary.tRCD = m.tRCD;
        spd_summary.tRP = m.tRP;
        spd_summary.tRAS = m.tRAS;
    }
}

int spd_scan_and_show() {
    // Without a controller nothing is decoded and the arrays keep their earlier contents.
    if (!smbus_find_controller()) return 0;
    int order = 0;
    for (int slot = 0; slot < spd_slots; slot++) {
        spd_module record;
        spd_decode_module(&record, slot);
        spd_modules[slot] = record;
        spd_slot_info[slot] = {uint8_t(slot), 0, record.present, record.ddr5_hub};
        // Present modules are numbered in slot order, giving each its row offset.
        if (record.present) spd_slot_info[slot].order = uint8_t(order++);
    }
    int count = 0;
    for (const spd_module& m : spd_modules) {
        if (!m.present) continue;
        // The heading goes on rows 11 and 12 once, before the first module; module lines start at
        // row 13.
        if (count == 0) {
            print_string(11, 0, "Memory SPD Information");
            print_string(12, 0, "----------------------");
        }
        spd_print_module_line(m, 13 + count);
        count++;
    }
    return count;
}
