// SPD decoding: real module dumps (DDR3, DDR4, DDR5; LPDDR parts give no
// module), hand-built images of the older types after the JEDEC layouts,
// the rate and capacity rules, hostile contents, the integrity checks and
// the module line of the start-up screen.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/spd.h"
#include "platform/hosted/smbus_model.h"
#include "ui/options.h"
#include "text/screen.h"

namespace {

std::string fixture(const std::string& name) {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../fixtures/spd/" + name;
}

std::vector<uint8_t> load(const std::string& name) {
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_TRUE(sim::load_spd_hexdump(fixture(name), &image, &error)) << error;
    return image;
}

spd_module decode(const std::vector<uint8_t>& image, int slot = 0) {
    spd_module m;
    std::memset(&m, 0xAA, sizeof m);   // the decoder must clear it
    spd_decode_image(image.data(), image.size(), &m, slot);
    return m;
}

std::string row_text(int row) {
    std::string s;
    for (int c = 0; c < screen_cols; c++) s += char(shadow_screen[row][c].ch);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

void set16(std::vector<uint8_t>& b, int at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

void fix_crc(std::vector<uint8_t>& b, int count, int at) { set16(b, at, spd_crc16(b.data(), size_t(count))); }

void fix_sum(std::vector<uint8_t>& b) {
    uint8_t s = 0;
    for (int i = 0; i < 63; i++) s = uint8_t(s + b[i]);
    b[63] = s;
}

void put_text(std::vector<uint8_t>& b, int at, const char* text) {
    for (size_t i = 0; text[i]; i++) b[at + int(i)] = uint8_t(text[i]);
}

class spd_test : public ::testing::Test {
protected:
    void SetUp() override {
        spd_crc_check = true;
        screen_clear_all();
        spd_summary = {0, 0, 0, 0, 0, 0, "N/A"};
    }
};

// What an independent decoder reads from the dumps (fixture README), plus
// the rates and CAS latencies that follow from tCKmin and tAAmin.
struct fixture_case {
    const char* file;
    const char* type;
    const char* maker;   // prefix of the full JEP106 name
    const char* part;   // null: not stated
    int ecc;
    int speed;   // 0: not stated
    int tcl;     // 0: not stated
    int year, week;   // -1: not stated
};

TEST_F(spd_test, real_dumps_decode_to_what_an_independent_decoder_reads) {
    const fixture_case cases[] = {
        {"ddr3/MT36KSZF2G72LDZ-1G6E2A7.spd", "DDR3", "Micron Technology", "36KSZ2G72LD1G6E2A7", 1, 1600, 11, 9, 4},
        {"ddr4/36ASF8G72PZ-3G2E1.spd", "DDR4", "Micron Technology", "36ASF8G72PZ-3G2E1", 1, 0, 22, -1, -1},
        {"ddr4/AQD-D4U32N32-SBW.spd", "DDR4", "Apacer Technology", "AQD-D4U32N32-SBW", 0, 0, 0, -1, -1},
        {"ddr4/AQD-SD4U16GN32-SE1.spd", "DDR4", "Advantech", nullptr, 0, 3200, 22, -1, -1},
        {"ddr5/AQD-D5V16GR48-SB.spd", "DDR5", "A-DATA Technology", "AQD-D5V16GR48-SB", 1, 4800, 40, 115, 82},
    };
    for (const fixture_case& c : cases) {
        SCOPED_TRACE(c.file);
        spd_module m = decode(load(c.file), 3);
        ASSERT_EQ(m.present, 1);
        EXPECT_EQ(m.slot, 3);
        EXPECT_STREQ(m.type_name, c.type);
        const char* maker = jedec_manufacturer_name(m.jedec_id);
        ASSERT_NE(maker, nullptr);
        EXPECT_EQ(std::string(c.maker).rfind(maker, 0), 0u) << maker;
        if (c.part) { EXPECT_STREQ(m.part_number, c.part); }
        EXPECT_EQ(m.ecc, c.ecc);
        if (c.speed) { EXPECT_EQ(m.speed, c.speed); }
        if (c.tcl) { EXPECT_EQ(m.tCL, c.tcl); }
        if (c.year >= 0) {
            EXPECT_EQ(m.mfg_year, c.year);
            EXPECT_EQ(m.mfg_week, c.week);
        }
        EXPECT_EQ(m.bad_crc, 0);   // all stored CRCs are correct
        EXPECT_GT(m.size_mb, 0u);
        EXPECT_EQ(m.ddr5_hub, std::string(c.type) == "DDR5");
    }
}

TEST_F(spd_test, lpddr_parts_are_no_module) {
    for (const char* f : {"lpddr3/NT6CL256T32CQ.spd", "lpddr4/MT53D1024M32D4.spd", "lpddr5/CAMM2.spd",
                          "lpddr5/MT62F4G32D8DV-023.spd", "lpddr5/SOCAMM2.spd"}) {
        SCOPED_TRACE(f);
        spd_module m = decode(load(f), 2);
        EXPECT_EQ(m.present, 0);
        EXPECT_EQ(m.slot, 2);
        EXPECT_EQ(m.size_mb, 0u);
        EXPECT_EQ(m.type_name[0], 0);
    }
}

TEST_F(spd_test, module_lines_of_the_real_dumps) {
    const std::vector<uint8_t> ddr4 = load("ddr4/36ASF8G72PZ-3G2E1.spd");
    spd_module m = decode(ddr4, 0);
    spd_print_module_line(m, 13);
    EXPECT_EQ(row_text(13), " - Slot 0: 64GB DDR4-3200 ECC - Micron Technology 36ASF8G72PZ-3G2E1 (2021-W43)");
    spd_module d5 = decode(load("ddr5/AQD-D5V16GR48-SB.spd"), 2);
    spd_print_module_line(d5, 14);
    EXPECT_EQ(row_text(14), " - Slot 2: 16GB DDR5-4800 ECC - A-DATA Technology AQD-D5V16GR48-SB");
    // Summary: lowest rate, timings of the highest CAS latency, last type.
    EXPECT_EQ(spd_summary.speed, 3200);
    EXPECT_EQ(spd_summary.tCL, 40);
    EXPECT_STREQ(spd_summary.type_name, "DDR5");
}

// DDR4 base image: 8 Gb x8 dies, one rank, 64-bit bus (8 GiB).
std::vector<uint8_t> ddr4_image(uint8_t tck_mtb, int8_t tck_ftb) {
    std::vector<uint8_t> b(512, 0);
    b[0] = 0x23;
    b[2] = 12;
    b[4] = 0x85;
    b[12] = 0x01;
    b[13] = 0x03;
    b[18] = tck_mtb;
    b[125] = uint8_t(tck_ftb);
    b[24] = 110;   // 13.75 ns
    b[25] = 110;
    b[26] = 110;
    b[27] = 0x11;
    b[28] = 0x00;   // tRAS 32 ns
    b[29] = 0x50;
    b[320] = 0x80;
    b[321] = 0xCE;   // Samsung
    put_text(b, 329, "M378A1K43CB2-CTD    ");
    b[323] = 0x21;
    b[324] = 0x35;
    fix_crc(b, 126, 126);
    return b;
}

TEST_F(spd_test, ddr4_rates_snap_to_the_jedec_grid_and_size_follows_the_organisation) {
    struct {
        uint8_t mtb;
        int8_t ftb;
        int speed;
    } rates[] = {{8, -63, 2133}, {6, 0, 2666}, {5, 0, 3200}, {7, -42, 2400}, {10, 0, 1600}};
    for (auto r : rates) {
        spd_module m = decode(ddr4_image(r.mtb, r.ftb));
        EXPECT_EQ(m.speed, r.speed) << int(r.mtb) << " " << int(r.ftb);
        EXPECT_EQ(m.size_mb, 8192u);
    }
    std::vector<uint8_t> b = ddr4_image(6, 0);
    spd_module m = decode(b);
    EXPECT_EQ(m.tCL, 19);   // 13.75 / 0.75 + 0.9
    EXPECT_EQ(m.tRAS, 43);
    EXPECT_STREQ(m.part_number, "M378A1K43CB2-CTD");
    EXPECT_EQ(m.mfg_year, 21);
    EXPECT_EQ(m.mfg_week, 35);
    // 3DS: four dies per stack.
    b[6] = 0x32;
    fix_crc(b, 126, 126);
    EXPECT_EQ(decode(b).size_mb, 32768u);
}

TEST_F(spd_test, ddr4_xmp_profile_replaces_the_jedec_rate) {
    std::vector<uint8_t> b = ddr4_image(10, 0);
    b[384] = 0x0C;
    b[385] = 0x4A;
    b[396] = 5;      // 0.625 ns
    b[401] = 128;    // 16 ns
    b[402] = 144;
    b[403] = 144;
    b[404] = 0x11;
    b[405] = 0;
    b[406] = 0;
    spd_module m = decode(b);
    EXPECT_EQ(m.profile, 2);
    EXPECT_EQ(m.speed, 3200);
    EXPECT_EQ(m.tCL, 26);
    EXPECT_EQ(m.tRCD, 29);
    spd_print_module_line(m, 13);
    EXPECT_NE(row_text(13).find("DDR4-3200 XMP - Samsung M378A1K43CB2-CTD (2021-W35)"), std::string::npos)
        << row_text(13);
}

std::vector<uint8_t> ddr5_image() {
    std::vector<uint8_t> b(1024, 0);
    b[0] = 0x30;
    b[2] = 18;
    b[4] = 0x04;   // 16 Gb
    b[6] = 0x20;   // x8
    b[234] = 0x00;
    b[235] = 0x22;   // two 32-bit subchannels
    set16(b, 20, 416);
    set16(b, 30, 16000);
    set16(b, 32, 16000);
    set16(b, 34, 16000);
    set16(b, 36, 32000);
    set16(b, 38, 48000);
    b[512] = 0x80;
    b[513] = 0x2C;
    fix_crc(b, 510, 510);
    return b;
}

TEST_F(spd_test, ddr5_size_rate_and_xmp_profile_choice) {
    std::vector<uint8_t> b = ddr5_image();
    spd_module m = decode(b);
    EXPECT_EQ(m.size_mb, 16384u);
    EXPECT_EQ(m.speed, 4800);
    EXPECT_EQ(m.tCL, 40);
    EXPECT_EQ(m.tRAS, 77);
    EXPECT_EQ(m.ddr5_hub, 1);
    EXPECT_EQ(m.ecc, 0);

    b[640] = 0x0C;
    b[641] = 0x4A;
    set16(b, 709, 357);
    set16(b, 773, 312);
    set16(b, 717, 10000);
    set16(b, 717 + 64, 12480);
    m = decode(b);
    EXPECT_EQ(m.profile, 3);
    EXPECT_EQ(m.speed, 6400);   // profile 2 (312 ps)
    EXPECT_EQ(m.tCL, 40);       // its timings 64 bytes further on
    set16(b, 773, 357);
    m = decode(b);
    EXPECT_EQ(m.speed, 5600);   // equal: profile 1
    EXPECT_EQ(m.tCL, 28);
    set16(b, 709, 50);
    set16(b, 773, 99);
    EXPECT_EQ(decode(b).present, 0);   // no profile has a cycle time
    b[640] = 0;
    set16(b, 20, 0);
    EXPECT_EQ(decode(b).present, 0);   // no tCK
}

TEST_F(spd_test, ddr3_jedec_and_xmp) {
    std::vector<uint8_t> b(256, 0);
    b[0] = 0x92;
    b[2] = 11;
    b[4] = 0x03;   // 2 Gb
    b[7] = 0x09;   // x8, two ranks
    b[8] = 0x0B;   // 64-bit, ECC
    b[12] = 12;    // 1.5 ns
    b[16] = 108;   // 13.5 ns
    b[18] = 108;
    b[20] = 108;
    b[21] = 0x11;
    b[22] = 0x20;
    b[23] = 0x40;
    b[117] = 0x80;
    b[118] = 0xAD;   // SK Hynix
    put_text(b, 128, "HMT351U7CFR8C-H9 ");
    fix_crc(b, 117, 126);
    spd_module m = decode(b);
    EXPECT_STREQ(m.type_name, "DDR3");
    EXPECT_EQ(m.size_mb, 4096u);
    EXPECT_EQ(m.ecc, 1);
    EXPECT_EQ(m.speed, 1333);
    EXPECT_EQ(m.tCL, 9);
    EXPECT_EQ(m.bad_crc, 0);
    EXPECT_STREQ(m.part_number, "HMT351U7CFR8C-H9");
    EXPECT_STREQ(jedec_manufacturer_name(m.jedec_id), "SK Hynix");

    // XMP profile 1: 1.25 ns in units of 1/8 ns (time base 1/8).
    b[176] = 0x0C;
    b[177] = 0x4A;
    b[180] = 1;
    b[181] = 8;
    b[186] = 10;
    b[187] = 88;   // 11 ns
    b[191] = 88;
    b[192] = 88;
    b[194] = 0x11;
    b[195] = 0x20;
    b[196] = 0x40;
    m = decode(b);
    EXPECT_EQ(m.profile, 1);
    EXPECT_EQ(m.speed, 1600);
    EXPECT_EQ(m.tCL, 9);
}

// Older types: images after the JEDEC layouts of SDRAM, DDR, DDR2 and RDRAM.
std::vector<uint8_t> legacy_image(uint8_t type) {
    std::vector<uint8_t> b(256, 0);
    b[0] = 0x80;
    b[1] = 0x08;
    b[2] = type;
    b[64] = 0x7F;
    b[65] = 0x7F;
    b[66] = 0x98;   // bank 2, code 0x18: Kingston? no: bank 2 code 0x18
    put_text(b, 73, "KVR   ");
    b[93] = 0x03;
    b[94] = 0x12;
    return b;
}

TEST_F(spd_test, older_types_from_hand_built_images) {
    // SDRAM PC133: 13 rows, 10 columns, 1 rank, 4 banks -> 256 MB; 7.5 ns.
    std::vector<uint8_t> s = legacy_image(4);
    s[3] = 13;
    s[4] = 10;
    s[5] = 1;
    s[17] = 4;
    s[9] = 0x75;
    s[11] = 0x02;
    s[18] = 0x06;   // CL 2 and 3
    s[27] = 20;
    s[29] = 20;
    s[30] = 45;
    fix_sum(s);
    spd_module m = decode(s);
    EXPECT_STREQ(m.type_name, "SDRAM");
    EXPECT_EQ(m.size_mb, 256u);
    EXPECT_EQ(m.speed, 133);
    EXPECT_EQ(m.ecc, 1);
    EXPECT_EQ(m.tCL, 3);
    EXPECT_EQ(m.tRCD, 3);
    EXPECT_EQ(m.tRAS, 6);
    EXPECT_EQ(m.jedec_id, 0x0218);
    EXPECT_STREQ(m.part_number, "KVR");
    EXPECT_EQ(m.bad_crc, 0);

    // DDR-400: 512 MB per rank, two ranks; 5 ns; CL 2.5 and 3; tRCD 15 ns.
    std::vector<uint8_t> d = legacy_image(7);
    d[31] = 128;
    d[5] = 2;
    d[9] = 0x50;
    d[18] = 0x18;
    d[29] = 60;   // 15 ns in quarter ns
    d[27] = 60;
    d[30] = 40;
    fix_sum(d);
    m = decode(d);
    EXPECT_EQ(m.size_mb, 1024u);
    EXPECT_EQ(m.speed, 400);
    EXPECT_EQ(m.tCL, 3);
    EXPECT_EQ(m.tCL_half, 0);
    EXPECT_EQ(m.tRCD, 3);
    EXPECT_EQ(m.tRAS, 8);
    d[18] = 0x08;   // CL 2.5 is the highest
    fix_sum(d);
    m = decode(d);
    EXPECT_EQ(m.tCL, 2);
    EXPECT_EQ(m.tCL_half, 5);

    // DDR2-800 with an EPP profile at 2.5 ns (DDR2-800 stays; JEDEC 3.75 ns).
    std::vector<uint8_t> d2 = legacy_image(8);
    d2[31] = 2;
    d2[5] = 0x01;
    d2[9] = 0x3D;   // 3.75 ns
    d2[18] = 0x20;  // CL 5
    d2[29] = 60;
    d2[27] = 60;
    d2[30] = 45;
    fix_sum(d2);
    m = decode(d2);
    EXPECT_EQ(m.size_mb, 4096u);
    EXPECT_EQ(m.speed, 533);
    EXPECT_EQ(m.tCL, 5);
    EXPECT_EQ(m.tRCD, 4);
    EXPECT_EQ(m.profile, 0);
    d2[99] = 0x6D;
    d2[102] = 0xB1;
    d2[103] = 0;
    d2[109] = 0x25;   // 2.5 ns
    d2[110] = 0x10;   // CL 4
    d2[111] = 50;
    d2[112] = 50;
    d2[113] = 40;
    m = decode(d2);
    EXPECT_EQ(m.profile, 20);
    EXPECT_EQ(m.speed, 800);
    EXPECT_EQ(m.tCL, 4);
    EXPECT_EQ(m.tRCD, 5);

    // RDRAM: 16 x 32 MB devices, 800 MHz, ECC.
    std::vector<uint8_t> r = legacy_image(1);
    r[5] = 0xC5;
    r[99] = 32;
    r[15] = 19;
    r[100] = 0x12;
    r[14] = 8;
    r[12] = 7;
    r[10] = 8;
    r[11] = 20;
    m = decode(r);
    EXPECT_STREQ(m.type_name, "RDRAM");
    EXPECT_EQ(m.size_mb, 512u);
    EXPECT_EQ(m.speed, 800);
    EXPECT_EQ(m.ecc, 1);
    EXPECT_EQ(m.tCL, 8);
    r[15] = 13;   // unlisted speed code
    EXPECT_EQ(decode(r).present, 0);
    r[15] = 19;
    r[5] = 0x85;   // unlisted organisation
    EXPECT_EQ(decode(r).present, 0);
}

TEST_F(spd_test, hostile_contents_give_a_clear_result) {
    // Empty and blank EEPROMs.
    EXPECT_EQ(decode(std::vector<uint8_t>(1024, 0xFF)).present, 0);
    spd_module zero = decode(std::vector<uint8_t>(1024, 0x00));
    EXPECT_EQ(zero.present, 0);
    // An image shorter than what the decoder reads: the rest is 0xFF.
    std::vector<uint8_t> ddr4 = load("ddr4/36ASF8G72PZ-3G2E1.spd");
    std::vector<uint8_t> cut(ddr4.begin(), ddr4.begin() + 100);
    spd_module m = decode(cut);
    EXPECT_EQ(m.present, 1);
    EXPECT_EQ(m.bad_crc, 1);
    EXPECT_EQ(m.part_number[0], 0);   // 0xFF is not text
    // Unprintable part-number bytes end the text; trailing blanks go.
    std::vector<uint8_t> b = ddr4_image(6, 0);
    put_text(b, 329, "ABC   \x01XYZ");
    EXPECT_STREQ(decode(b).part_number, "ABC");
    b[332] = 0x80;
    b[329] = 'Q';
    EXPECT_STREQ(decode(b).part_number, "QBC");
    b[330] = 0x7F;   // DEL is not printable either
    EXPECT_STREQ(decode(b).part_number, "Q");
    // Capacity fields that would overflow or make no sense.
    std::vector<uint8_t> big = ddr5_image();
    big[4] = 0xA8;      // 8 x 64 Gb stacks
    big[6] = 0x00;      // x4
    big[234] = 0x38;    // 8 ranks
    big[235] = 0x23;
    EXPECT_EQ(decode(big).size_mb, 0u);   // beyond 4 TiB: unknown, no wrap
    std::vector<uint8_t> odd = ddr4_image(6, 0);
    odd[4] = 0x8F;   // undefined density
    EXPECT_EQ(decode(odd).size_mb, 0u);
    // DDR3 with device width above the bus width: no negative shift.
    std::vector<uint8_t> d3(256, 0);
    d3[2] = 11;
    d3[4] = 0x00;
    d3[7] = 0x07;
    d3[8] = 0x00;
    d3[12] = 10;
    EXPECT_EQ(decode(d3).size_mb, 0u);
    // Zero cycle times: no division by zero.
    std::vector<uint8_t> sd = legacy_image(4);
    sd[9] = 0;
    sd[18] = 0x02;
    m = decode(sd);
    EXPECT_EQ(m.speed, 0);
    EXPECT_EQ(m.tRCD, 0);
    std::vector<uint8_t> d4 = ddr4_image(0, -100);
    m = decode(d4);
    EXPECT_EQ(m.speed, 0);
    EXPECT_EQ(m.tCL, 0);
    // RDRAM organisation that would give a negative factor.
    std::vector<uint8_t> r = legacy_image(1);
    r[5] = 0x84;
    r[99] = 16;
    r[15] = 12;
    r[4] = 0xA0;
    EXPECT_EQ(decode(r).size_mb, 0u);
    // A null image reads as empty.
    spd_module n;
    spd_decode_image(nullptr, 100, &n, 1);
    EXPECT_EQ(n.present, 0);
}

TEST_F(spd_test, integrity_check_and_nospdcrc) {
    const auto* check = reinterpret_cast<const uint8_t*>("123456789");
    EXPECT_EQ(spd_crc16(check, 9), 0x31C3);
    EXPECT_EQ(spd_crc16(check + 4, 5, spd_crc16(check, 4)), 0x31C3);   // continued in two parts
    std::vector<uint8_t> b = ddr4_image(6, 0);
    b[126] ^= 1;
    spd_module m = decode(b);
    EXPECT_EQ(m.present, 1);
    EXPECT_EQ(m.bad_crc, 1);
    EXPECT_EQ(m.speed, 2666);   // decoded values still used
    spd_print_module_line(m, 13);
    std::string line = row_text(13);
    size_t at = line.find("BAD CRC!");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(shadow_screen[13][at].attr & 0x0F, 12);
    EXPECT_EQ(shadow_screen[13][at + 9].attr & 0x0F, colour_scheme.main_fore);

    spd_crc_check = false;
    EXPECT_EQ(decode(b).bad_crc, 0);
    spd_crc_check = true;

    // DDR3 CRC over bytes 0-116 when bit 7 of byte 0 says so.
    std::vector<uint8_t> d3(256, 0);
    d3[0] = 0x92;
    d3[2] = 11;
    d3[12] = 10;
    fix_crc(d3, 117, 126);
    d3[120] = 0x55;   // outside the covered range
    EXPECT_EQ(decode(d3).bad_crc, 0);
    d3[0] = 0x12;
    EXPECT_EQ(decode(d3).bad_crc, 1);
    // DDR5: the module's CRC covers bytes 0-509, read in several chunks;
    // a change in the first, a middle or the last covered byte is seen.
    std::vector<uint8_t> d5 = ddr5_image();
    EXPECT_EQ(decode(d5).bad_crc, 0);
    for (int at : {0, 200, 509}) {
        std::vector<uint8_t> bad = d5;
        bad[size_t(at)] ^= 0x40;
        EXPECT_EQ(decode(bad).bad_crc, 1) << at;
    }
    // Checksum of the older types.
    std::vector<uint8_t> s = legacy_image(7);
    s[31] = 64;
    s[5] = 1;
    s[9] = 0x60;
    fix_sum(s);
    EXPECT_EQ(decode(s).bad_crc, 0);
    s[63]++;
    EXPECT_EQ(decode(s).bad_crc, 1);
}

TEST_F(spd_test, maker_and_date_on_the_module_line) {
    struct {
        uint16_t id;
        uint8_t year, week;
        const char* text;   // the line from column 22 on
    } cases[] = {
        {0x0C50, 21, 35, "- Unknown (0xc50) (2021-W35)"},
        {0x0000, 99, 1, "- Noname (1999-W01)"},
        {0x0000, 45, 10, "- Noname"},
        {0x0000, 21, 54, "- Noname"},
        {0x0000, 21, 0, "- Noname"},
        {0x002C, 32, 10, "- Micron Technology"},
    };
    ASSERT_NE(jedec_manufacturer_name(0x0002), nullptr);
    EXPECT_EQ(jedec_manufacturer_name(0x0C50), nullptr);
    EXPECT_EQ(jedec_manufacturer_name(0x007F), nullptr);
    EXPECT_EQ(jedec_manufacturer_name(0x1F01), nullptr);
    EXPECT_STREQ(jedec_manufacturer_name(0xFFFF), "Unknown");
    for (auto c : cases) {
        spd_module m{};
        m.present = 1;
        m.slot = 1;
        m.size_mb = 8192;
        std::strcpy(m.type_name, "DDR4");
        m.speed = 2400;
        m.jedec_id = c.id;
        m.mfg_year = c.year;
        m.mfg_week = c.week;
        screen_clear_all();
        spd_print_module_line(m, 13);
        std::string expect = std::string(" - Slot 1: 8GB DDR4-2400 ") + c.text;
        EXPECT_EQ(row_text(13), expect);
    }
}

}  // namespace
