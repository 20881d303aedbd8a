// SMBIOS: entry points in the BIOS area and the EFI configuration table,
// the bounded structure walk over damaged tables, the identification
// strings, the board line and the DMI memory block on the screen.
#include <string>

#include "fw_fixture.h"
#include "text/screen.h"

namespace {

using fw::bytes;

// Rebuilds a screen row from the shadow cells and drops trailing spaces, so a cleared row compares
// equal to "".
std::string row_text(int row) {
    std::string s;
    for (int c = 0; c < screen_cols; ++c) s += char(shadow_screen[row][c].ch);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Field indexes are structure offsets minus the 4-byte header, and each value is a string number.
// The padded version string checks that surrounding spaces are trimmed.
bytes bios_struct() {
    bytes f(0x12 - 4, 0);
    f[0] = 1;   // vendor
    f[1] = 2;   // version (offset 5)
    f[4] = 3;   // release date (offset 8)
    return fw::smbios_struct(0, f, {"DrvkBios", "  V1.2.3  ", "01/02/2025"});
}
// Type 1 needs 0x1B bytes; f[3] is offset 7, which points at string 4, the serial.
bytes system_struct(const std::string& serial = "SYS-SER-42") {
    bytes f(0x1B - 4, 0);
    f[0] = 1, f[1] = 2, f[2] = 3, f[3] = 4;
    return fw::smbios_struct(1, f, {"SysMaker", "SysProd", "1.0", serial});
}
// Type 2 board: string 1 is the maker, 2 the product, 4 the serial, all referenced from offsets 4
// to 7.
bytes board_struct(const std::string& maker = "BoardCo", const std::string& product = "Mainboard X1") {
    bytes f(0x0F - 4, 0);
    f[0] = 1, f[1] = 2, f[2] = 3, f[3] = 4;
    return fw::smbios_struct(2, f, {maker, product, "rev A", "BRD-7"});
}
// Type 127 end-of-table marker with no fields.
bytes end_struct() { return fw::smbios_struct(127, {}); }

bytes table_of(std::initializer_list<bytes> parts) {
    bytes t;
    for (const bytes& p : parts) t.insert(t.end(), p.begin(), p.end());
    return t;
}

// 2.1 entry point for a table at `address`.
bytes entry21(uint32_t address, uint16_t length, uint16_t count, uint8_t major = 2, uint8_t minor = 8) {
    // Builds a 2.1 entry point of 0x1F bytes: anchor, entry length at 5, version at 6 and 7, then
    // the "_DMI_" area with the table length, 32-bit address and structure count. The "_DMI_"
    // area's own checksum at 0x15 is set first because the whole-entry checksum at 4 also covers
    // that byte.
    bytes e(0x1F, 0);
    std::memcpy(&e[0], "_SM_", 4);
    e[5] = 0x1F;
    e[6] = major;
    e[7] = minor;
    std::memcpy(&e[0x10], "_DMI_", 5);
    fw::put16(e, 0x16, length);
    fw::put32(e, 0x18, address);
    fw::put16(e, 0x1C, count);
    fw::fix_sum(e, 0x15, 0x10, 0x0F);
    fw::fix_sum(e, 4);
    return e;
}
// Builds a 3.x entry point of 0x18 bytes: version 3.2 at 7 and 8, entry revision at 10, maximum
// table size at 0x0C and a 64-bit table address at 0x10, sealed by the checksum at 5.
bytes entry30(uint64_t address, uint32_t max_size) {
    bytes e(0x18, 0);
    std::memcpy(&e[0], "_SM3_", 5);
    e[6] = 0x18;
    e[7] = 3;
    e[8] = 2;
    e[10] = 1;
    fw::put32(e, 0x0C, max_size);
    fw::put64(e, 0x10, address);
    fw::fix_sum(e, 5);
    return e;
}

struct Smbios : fw::machine {
    void SetUp() override {
        fw::machine::SetUp();
        // A cleared screen gives `row_text` a blank start for the checks on rows 11 and 23.
        screen_clear_all();
    }
    // EFI system table at 0x311000 listing `guid` -> `address`.
    void efi_lists(const uint8_t* guid, uint32_t address) {
        // Two 20-byte configuration entries, each a 16-byte GUID and a 32-bit pointer. The first
        // is all 0x55 filler, so the lookup has to step past a non-matching entry to reach the
        // GUID in the second.
        bytes config(40, 0x55);
        std::memcpy(&config[20], guid, 16);
        fw::put32(config, 36, address);
        write(0x310000, config);
        bytes systab(72, 0);
        // The system table holds the entry count at 0x40 and the table's address at 0x44.
        fw::put32(systab, 0x40, 2);
        fw::put32(systab, 0x44, 0x310000);
        write(0x311000, systab);
        // The 32-bit loader signature makes the system table be read with 32-bit pointers.
        params()->efi_loader_signature = efi_loader_signature_32;
        params()->efi_systab = 0x311000;
    }
};

constexpr uint8_t guid_smbios[16] = {0x31, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                                     0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
constexpr uint8_t guid_smbios3[16] = {0x44, 0x15, 0xFD, 0xF2, 0x94, 0x97, 0x2C, 0x4A,
                                      0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94};

TEST_F(Smbios, BiosAreaTableGivesStringsBoardLineAndAccessors) {
    const bytes t = table_of({bios_struct(), system_struct(), board_struct(),
                              fw::memory_device(0x4000, 0x1A, 3200, 3200, "Maker", "PART-1"), end_struct()});
    write(0x200000, t);
    write(0xF0000, bytes(16, 0));
    // The entry point sits on a 16-byte boundary inside the 0xF0000 area. It claims five
    // structures, matching the table.
    write(0xF5A20, entry21(0x200000, uint16_t(t.size()), 5));
    ASSERT_EQ(smbios_locate(), 0);
    EXPECT_STREQ(bios_version, "V1.2.3");
    EXPECT_STREQ(bios_date, "01/02/2025");
    EXPECT_STREQ(system_serial, "SYS-SER-42");
    EXPECT_STREQ(board_serial, "BRD-7");
    EXPECT_EQ(dmi_memory_type, 0x1A);
    EXPECT_EQ(dmi_memory_device_count, 1u);

    const char *v, *p, *ss, *bs, *bv, *bd;
    // The log has the board whether or not the screen shows it.
    dmi_board_names(&v, &p);
    EXPECT_STREQ(v, "BoardCo");
    EXPECT_EQ(row_text(23), "");
    dmi_show_board_name();
    // The 20-character line starts at column 31; the 16-character system line below starts at 33.
    EXPECT_EQ(row_text(23), std::string(31, ' ') + "BoardCo Mainboard X1");
    dmi_board_names(&v, &p);
    EXPECT_STREQ(v, "BoardCo");
    EXPECT_STREQ(p, "Mainboard X1");
    dmi_serials(&ss, &bs);
    EXPECT_STREQ(ss, "SYS-SER-42");
    EXPECT_STREQ(bs, "BRD-7");
    dmi_bios_info(&bv, &bd);
    EXPECT_STREQ(bv, "V1.2.3");
    EXPECT_STREQ(bd, "01/02/2025");
}

TEST_F(Smbios, BoardLineFallsBackToTheSystemAndStaysOnTheRow) {
    // No board structure: the system's maker and product.
    bytes t = table_of({system_struct(), end_struct()});
    // Walks a host buffer directly; the count of 10 exceeds the two structures, and the end marker
    // stops the walk.
    ASSERT_TRUE(smbios_walk(t.data(), uint32_t(t.size()), 10));
    dmi_show_board_name();
    EXPECT_EQ(row_text(23), std::string(33, ' ') + "SysMaker SysProd");

    // Names longer than the row are cut at its end, never drawn outside it.
    screen_clear_all();
    t = table_of({board_struct(std::string(50, 'V'), std::string(50, 'P')), end_struct()});
    ASSERT_TRUE(smbios_walk(t.data(), uint32_t(t.size()), 10));
    dmi_show_board_name();
    // 50 + 1 + 29 = 80 columns, so the product is cut exactly at the row's end.
    EXPECT_EQ(row_text(23), std::string(50, 'V') + " " + std::string(29, 'P'));
    const char *v, *p;
    dmi_board_names(&v, &p);
    EXPECT_EQ(std::string(p), std::string(50, 'P'));   // the log gets the whole name

    // No product string: no line, no names.
    screen_clear_all();
    t = table_of({board_struct(), end_struct()});
    // Byte 5 is the board's product string number; 0 means no string.
    t[5] = 0;
    ASSERT_TRUE(smbios_walk(t.data(), uint32_t(t.size()), 10));
    dmi_show_board_name();
    EXPECT_EQ(row_text(23), "");
    EXPECT_FALSE(board_name_valid);
}

TEST_F(Smbios, EntryPoints) {
    const bytes t = table_of({board_struct(), end_struct()});
    write(0x200000, t);
    struct {
        const char* what;
        bytes entry;
        bool efi3;   // listed as SMBIOS 3 in the EFI table, else in the BIOS area
        int expect;
    } cases[] = {
        {"2.8 in the BIOS area", entry21(0x200000, uint16_t(t.size()), 2), false, 0},
        {"2.0 in the BIOS area", entry21(0x200000, uint16_t(t.size()), 2, 2, 0), false, 0},
        {"version 1.2 refused", entry21(0x200000, uint16_t(t.size()), 2, 1, 2), false, -1},
        {"3.2 from the EFI table", entry30(0x200000, 0x1000), true, 0},
        {"3.2 with its table above 4 GiB", entry30(0x100200000ull, 0x1000), true, -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case wipes the BIOS area and the boot parameters, so an entry point or EFI pointer
        // left by an earlier case cannot be found.
        std::memset(sim::phys_to_host(0xF0000), 0, 0x10000);
        std::memset(sim::boot_params_block(), 0, 4096);
        if (c.efi3) {
            write(0x300000, c.entry);
            efi_lists(guid_smbios3, 0x300000);
        } else {
            write(0xF8000, c.entry);
        }
        EXPECT_EQ(smbios_locate(), c.expect);
        // `dmi_board` is set exactly when locating succeeded.
        EXPECT_EQ(dmi_board != nullptr, c.expect == 0);
    }
    // A damaged checksum: nothing found; under EFI the SMBIOS 2 GUID wins.
    bytes bad = entry21(0x200000, uint16_t(t.size()), 2);
    // Flipping a bit of the table address after both checksums were sealed breaks them.
    bad[0x18] ^= 1;
    std::memset(sim::boot_params_block(), 0, 4096);
    write(0xF8000, bad);
    EXPECT_EQ(smbios_locate(), -1);
    // The damaged entry stays at 0xF8000, yet locating succeeds through the EFI table's SMBIOS 2
    // GUID.
    write(0x300000, entry21(0x200000, uint16_t(t.size()), 2));
    efi_lists(guid_smbios, 0x300000);
    EXPECT_EQ(smbios_locate(), 0);
}

TEST_F(Smbios, DamagedTablesNeverReadOutsideOrLoop) {
    // Each table sits in a buffer of exactly its size, so a read past the end
    // is caught by the address sanitizer.
    const bytes good = table_of({board_struct(), fw::memory_device(0x4000, 0x1A, 3200, 0, "M", "P"), end_struct()});
    bytes past_end = good;
    // Byte 1 is a structure's length; 200 runs the board's formatted area past the table.
    past_end[1] = 200;   // board formatted area runs past the table
    bytes zero_len = good;
    zero_len[1] = 0;
    bytes no_double_nul = table_of({board_struct(), fw::memory_device(0x4000, 0x1A, 3200, 0, "M", "P")});
    // Dropping the final NUL leaves the memory device's string set unterminated at the buffer's
    // end.
    no_double_nul.pop_back();   // the last string set never ends
    bytes tail_no_nul = table_of({board_struct()});
    // A type 17 header claims 0x28 bytes, but only two more bytes follow before the buffer ends.
    tail_no_nul.insert(tail_no_nul.end(), {17, 0x28, 0, 0, 'x', 'y'});
    struct {
        const char* what;
        bytes table;
        uint32_t count;
        bool ok;
    } cases[] = {
        {"intact", good, 3, true},
        {"intact, no end marker needed", table_of({board_struct(), board_struct()}), 2, true},
        {"formatted area past the end", past_end, 3, false},
        {"zero-length structure", zero_len, 3, false},
        {"string set without a double NUL", no_double_nul, 3, false},
        {"last structure cut inside its fields", tail_no_nul, 3, false},
        {"count smaller than the structures", good, 1, false},
        {"table of 24 bytes", bytes(good.begin(), good.begin() + 24), 3, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> exact(c.table);
        EXPECT_EQ(smbios_walk(exact.data(), uint32_t(exact.size()), c.count), c.ok);
        EXPECT_EQ(dmi_board != nullptr, c.ok);
        if (!c.ok) {
            // A failed walk also leaves the memory type and device count at zero.
            EXPECT_EQ(dmi_memory_type, 0);
            EXPECT_EQ(dmi_memory_device_count, 0u);
        }
    }

    // String numbers past the strings, or 0, give nothing; a string at the
    // very end of the table without its NUL is not read past the end.
    bytes t = table_of({board_struct(), end_struct()});
    ASSERT_TRUE(smbios_walk(t.data(), uint32_t(t.size()), 5));
    // String 4 is the board serial. Number 5 is past the four strings, and 0 means "no string".
    EXPECT_STREQ(dmi_get_string(dmi_board, 4), "BRD-7");
    EXPECT_EQ(dmi_get_string(dmi_board, 5), nullptr);
    EXPECT_EQ(dmi_get_string(dmi_board, 0), nullptr);
    char out[8] = "junk";
    // The output is emptied even when the copy fails, so "junk" does not survive.
    EXPECT_FALSE(dmi_copy_string(out, sizeof out, dmi_board, 9));
    EXPECT_STREQ(out, "");
    bytes cut = board_struct();
    // Dropping the last two bytes leaves "BRD-7" without its NUL and removes the set's terminating
    // NUL.
    cut.resize(cut.size() - 2);   // "...BRD-7" without its NUL and the set's end
    std::vector<uint8_t> exact(cut);
    // `smbios_table` bounds the string lookup to this exact buffer.
    smbios_table = {exact.data(), uint32_t(exact.size())};
    EXPECT_STREQ(dmi_get_string(exact.data(), 1), "BoardCo");
    EXPECT_EQ(dmi_get_string(exact.data(), 4), nullptr);
}

// Placeholder text is rejected in any case and after trimming, as are "Default string" and a blank
// string. "N/A x" is kept because only whole placeholders are rejected. A capacity of 5 keeps four
// characters plus the NUL.
TEST_F(Smbios, StringCleaning) {
    const bytes t = table_of({fw::smbios_struct(2, bytes(11, 0),
                                                {"  To Be Filled By O.E.M.  ", "to be filled by o.e.m.", "  Real  ",
                                                 "Default string", "   ", "ABCDEFGHIJKLMNOP", "N/A x"}),
                              end_struct()});
    ASSERT_TRUE(smbios_walk(t.data(), uint32_t(t.size()), 5));
    struct {
        uint8_t index;
        size_t capacity;
        bool ok;
        const char* text;
    } cases[] = {
        {1, 64, false, ""},      {2, 64, false, ""}, {3, 64, true, "Real"}, {4, 64, false, ""},
        {5, 64, false, ""},      {6, 5, true, "ABCD"}, {7, 64, true, "N/A x"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.index));
        char out[64];
        EXPECT_EQ(dmi_copy_string(out, c.capacity, dmi_board, c.index), c.ok);
        EXPECT_STREQ(out, c.text);
    }
}

// Overwrites four bytes of a copy in host byte order, which is little-endian on the x86 hosts the
// shown code targets.
bytes with_u32(bytes dev, size_t off, uint32_t v) {
    std::memcpy(&dev[off], &v, 4);
    return dev;
}

// Size: bit 15 of 0x8200 selects KB units, giving 0x200 = 512 KB. 0x0800 is 2048 MB. 0x7FFF defers
// to Extended Size at 0x1C in MB (0x10000 MB = 64 GiB), which a 0x1C-byte structure lacks, giving
// 0. Maker ID at 0x2C: the low byte with bit 7 stripped is the bank, and the high byte with bit 7
// stripped is the code. So 0x9B85 gives bank 5, code 0x1B, 0x051B; codes 0 and 0x7F give 0.
TEST_F(Smbios, MemoryDeviceSizeSpeedAndMaker) {
    struct {
        const char* what;
        bytes dev;
        uint64_t size_kb;
        uint32_t speed;
        uint16_t maker;
    } cases[] = {
        {"0x8200 is 512 KB", fw::memory_device(0x8200, 0x1A, 0, 0, "", ""), 512, 0, 0},
        {"0x0800 is 2048 MB", fw::memory_device(0x0800, 0x1A, 0, 0, "", ""), 2048 * 1024, 0, 0},
        {"0x7FFF with Extended Size 0x10000 is 64 GiB",
         with_u32(fw::memory_device(0x7FFF, 0x22, 0, 0, "", ""), 0x1C, 0x10000), 64ull << 20, 0, 0},
        {"0x7FFF in a short structure", fw::memory_device(0x7FFF, 0x22, 0, 0, "", "", 0x1C), 0, 0, 0},
        {"0xFFFF unknown", fw::memory_device(0xFFFF, 0x22, 0, 0, "", ""), 0, 0, 0},
        {"configured speed first", fw::memory_device(0x4000, 0x1A, 3200, 2933, "", ""), 16 << 20, 2933, 0},
        {"speed when none configured", fw::memory_device(0x4000, 0x1A, 3200, 0, "", ""), 16 << 20, 3200, 0},
        {"short structure: speed only", fw::memory_device(0x4000, 0x1A, 2400, 0, "", "", 0x1C), 16 << 20, 2400, 0},
        {"maker ID 0x2C80 is code 0x002C",
         with_u32(fw::memory_device(0x4000, 0x1A, 0, 0, "", "", 0x30), 0x2C, 0x2C80), 16 << 20, 0, 0x002C},
        {"maker ID bank 5", with_u32(fw::memory_device(0x4000, 0x1A, 0, 0, "", "", 0x30), 0x2C, 0x9B85), 16 << 20, 0,
         0x051B},
        {"maker code 0 falls back", with_u32(fw::memory_device(0x4000, 0x1A, 0, 0, "", "", 0x30), 0x2C, 0x8080),
         16 << 20, 0, 0},
        {"maker code 0x7F falls back", with_u32(fw::memory_device(0x4000, 0x1A, 0, 0, "", "", 0x30), 0x2C, 0xFF80),
         16 << 20, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dmi_device_size_kb(c.dev.data()), c.size_kb);
        EXPECT_EQ(dmi_device_speed(c.dev.data()), c.speed);
        EXPECT_EQ(dmi_module_maker_code(c.dev.data()), c.maker);
    }
    // Extended speeds behind 0xFFFF in a structure long enough for them.
    bytes dev = fw::memory_device(0x4000, 0x22, 0xFFFF, 0xFFFF, "", "", 0x5C);
    // Both speed fields are 0xFFFF, so the extended fields decide: 0x58 is used when non-zero,
    // otherwise 0x54.
    EXPECT_EQ(dmi_device_speed(with_u32(dev, 0x58, 8800).data()), 8800u);
    EXPECT_EQ(dmi_device_speed(with_u32(with_u32(dev, 0x58, 0), 0x54, 9600).data()), 9600u);
}

TEST_F(Smbios, MemoryBlockGroupsIdenticalDevices) {
    const bytes dimm = fw::memory_device(0x4000, 0x1A, 3200, 3200, "Maker", "PART-1");
    const bytes t = table_of({dimm, dimm, dimm, dimm,
                              fw::memory_device(0x2000, 0x1A, 2666, 2666, "Not Specified", " To Be Filled By O.E.M. "),
                              fw::memory_device(0, 0x1A, 0, 0, "", ""),   // empty slot: not recorded
                              end_struct()});
    // Four identical DIMMs plus one 8 GB device make five; the size-0 slot is not recorded.
    ASSERT_TRUE(smbios_walk(t.data(), uint32_t(t.size()), 10));
    EXPECT_EQ(dmi_memory_device_count, 5u);
    dmi_show_memory();
    // The underline is as long as the title. The title shows DDR4-3200 though one device runs at
    // 2666.
    EXPECT_EQ(row_text(11), "Memory DMI Information (DDR4-3200)");
    EXPECT_EQ(row_text(12), std::string(34, '-'));
    EXPECT_EQ(row_text(13), " - 4x 16GB DDR4-3200 - Maker PART-1");
    // Placeholder maker and part strings are dropped, leaving the size and speed alone.
    EXPECT_EQ(row_text(14), " - 8GB DDR4-2666");
    EXPECT_EQ(row_text(15), "");

    // Two memory types: a plain title; an unnamed type shows its speed alone.
    screen_clear_all();
    const bytes t2 = table_of({fw::memory_device(0x2000, 0x1A, 3200, 0, "A", "P1"),
                               fw::memory_device(0x2000, 0x07, 1600, 0, "QEMU", ""), end_struct()});
    ASSERT_TRUE(smbios_walk(t2.data(), uint32_t(t2.size()), 10));
    dmi_show_memory();
    EXPECT_EQ(row_text(11), "Memory DMI Information");
    EXPECT_EQ(row_text(12), std::string(22, '-'));
    EXPECT_EQ(row_text(13), " - 8GB DDR4-3200 - A P1");
    // Type 0x07 has no name here, so only the speed in MT/s is shown.
    EXPECT_EQ(row_text(14), " - 8GB 1600 MT/s - QEMU");

    // No devices: no title.
    screen_clear_all();
    const bytes t3 = table_of({board_struct(), end_struct()});
    ASSERT_TRUE(smbios_walk(t3.data(), uint32_t(t3.size()), 10));
    dmi_show_memory();
    EXPECT_EQ(row_text(11), "");
}

// The cases show 0x01 and 0x02 being passed over when a later type follows, 0x02 being the result
// when nothing else is present, and 0 for no devices.
TEST_F(Smbios, MemoryTypeTakesTheFirstRealOne) {
    struct {
        std::vector<uint8_t> types;
        uint8_t expect;
    } cases[] = {
        {{0x1A, 0x22}, 0x1A},
        {{0x02, 0x22, 0x1A}, 0x22},
        {{0x01, 0x02}, 0x02},
        {{}, 0},
    };
    for (auto& c : cases) {
        bytes t;
        for (uint8_t ty : c.types) {
            bytes d = fw::memory_device(0x2000, ty, 0, 0, "", "");
            t.insert(t.end(), d.begin(), d.end());
        }
        // A board structure closes each table.
        bytes e = board_struct();
        t.insert(t.end(), e.begin(), e.end());
        ASSERT_TRUE(smbios_walk(t.data(), uint32_t(t.size()), 10));
        EXPECT_EQ(dmi_memory_type, c.expect);
    }
}

// Type 17 with a handle, a Device Locator and a Bank Locator; type 20
// giving it the byte range [first, last] (KB fields) and an interleave
// position.
bytes located_device(uint16_t handle, const std::string& locator, const std::string& bank) {
    // The size field at 0x0C is 0x2000, giving 8 GB. The Device Locator at 0x10 is string 1, and
    // the Bank Locator at 0x11 is string 2, or 0 when there is no bank.
    bytes d = fw::smbios_struct(17, [&] {
        bytes f(0x28 - 4, 0);
        f[0x0C - 4] = 0x00;
        f[0x0D - 4] = 0x20;   // 8 GB
        f[0x10 - 4] = 1;
        f[0x11 - 4] = bank.empty() ? 0 : 2;
        return f;
    }(), bank.empty() ? std::vector<std::string>{locator} : std::vector<std::string>{locator, bank});
    // The handle at offset 2 is what type 20 structures refer to.
    fw::put16(d, 2, handle);
    return d;
}
// Type 20: first and last addresses in KB at 4 and 8 (hence `>> 10`), the device handle at 0x0C
// and the interleave position at 0x11.
bytes device_map(uint16_t device, uint64_t first, uint64_t last, uint8_t interleave = 0) {
    bytes f(0x13 - 4, 0);
    auto at = [&](size_t off) { return off - 4; };
    fw::put32(f, at(4), uint32_t(first >> 10));
    fw::put32(f, at(8), uint32_t(last >> 10));
    fw::put16(f, at(0x0C), device);
    f[at(0x11)] = interleave;
    return fw::smbios_struct(20, f);
}

// A module is named only when ranges do not overlap and positions are 0. Position 0xFF on any
// range gives `interleave_unknown`, overlapping ranges or positions 1 and 2 give interleaved, and
// an address outside every range or mapped to a missing handle gives unmapped.
TEST_F(Smbios, ModuleOfAnAddressOnlyWhenTheRangesAreSeparate) {
    constexpr uint64_t gb = 1ull << 30;
    const bytes a1 = located_device(0x1100, "DIMM_A1", "BANK 0");
    const bytes b1 = located_device(0x1101, "DIMM_B1", "");
    struct {
        const char* what;
        bytes table;
        uint64_t address;
        dmi_module_answer answer;
        const char* locator;
        const char* bank;
    } cases[] = {
        {"separate ranges, first module", table_of({a1, b1, device_map(0x1100, 0, gb - 1), device_map(0x1101, gb, 2 * gb - 1), end_struct()}),
         0x6000000 + 0x5A4, dmi_module_found, "DIMM_A1", "BANK 0"},
        {"separate ranges, second module, no bank", table_of({a1, b1, device_map(0x1100, 0, gb - 1), device_map(0x1101, gb, 2 * gb - 1), end_struct()}),
         gb + 0x1000, dmi_module_found, "DIMM_B1", nullptr},
        {"separate ranges, interleave position unknown", table_of({a1, b1, device_map(0x1100, 0, gb - 1, 0xFF), device_map(0x1101, gb, 2 * gb - 1, 0xFF), end_struct()}),
         gb + 0x1000, dmi_module_interleave_unknown, nullptr, nullptr},
        {"one range of unknown interleave beside a plain one", table_of({a1, b1, device_map(0x1100, 0, gb - 1), device_map(0x1101, gb, 2 * gb - 1, 0xFF), end_struct()}),
         0x1000, dmi_module_interleave_unknown, nullptr, nullptr},
        {"address outside every range", table_of({a1, b1, device_map(0x1100, 0, gb - 1), device_map(0x1101, gb, 2 * gb - 1), end_struct()}),
         3 * gb, dmi_module_unmapped, nullptr, nullptr},
        {"range of an unknown device", table_of({a1, device_map(0x1100, 0, gb - 1), device_map(0x1199, gb, 2 * gb - 1), end_struct()}),
         gb + 0x1000, dmi_module_unmapped, nullptr, nullptr},
        {"overlapping ranges (channel interleave)", table_of({a1, b1, device_map(0x1100, 0, 2 * gb - 1), device_map(0x1101, 0, 2 * gb - 1), end_struct()}),
         0x1000, dmi_module_interleaved, nullptr, nullptr},
        {"partly overlapping ranges", table_of({a1, b1, device_map(0x1100, 0, gb - 1), device_map(0x1101, gb - 4096, 2 * gb - 1), end_struct()}),
         0x1000, dmi_module_interleaved, nullptr, nullptr},
        {"stated interleave position", table_of({a1, b1, device_map(0x1100, 0, gb - 1, 1), device_map(0x1101, gb, 2 * gb - 1, 2), end_struct()}),
         0x1000, dmi_module_interleaved, nullptr, nullptr},
        {"no type 20 at all", table_of({a1, b1, end_struct()}), 0x1000, dmi_module_no_map, nullptr, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(smbios_walk(c.table.data(), uint32_t(c.table.size()), 10));
        // Starting from "junk" shows that any answer other than found, and a missing bank, clear
        // the fields to null.
        dmi_module_name name{"junk", "junk"};
        EXPECT_EQ(dmi_module_for_address(c.address, &name), c.answer);
        if (c.locator) EXPECT_STREQ(name.locator, c.locator);
        else EXPECT_EQ(name.locator, nullptr);
        if (c.bank) EXPECT_STREQ(name.bank, c.bank);
        else EXPECT_EQ(name.bank, nullptr);
    }
}

}  // namespace
