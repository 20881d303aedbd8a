// ACPI: where the root pointer is found, RSDT against XSDT, the FADT's
// timer and version, and the MADT parser over malformed tables.
#include "fw_fixture.h"

namespace {

using fw::bytes;

struct Acpi : fw::machine {
    // FADT of `revision` whose byte 131 holds the minor version and whose
    // PM_TMR_BLK is 0x608.
    static bytes fadt(uint8_t revision, uint8_t minor, size_t length = 276) {
        bytes body(length - 36, 0);
        fw::put32(body, 76 - 36, 0x608);
        if (length > 131) body[131 - 36] = minor;
        return fw::acpi_table("FACP", revision, body);
    }
    // Places an RSDT and an XSDT listing the same tables, with distinct
    // FADTs (revision 1 behind the RSDT, 6.4 behind the XSDT).
    void both_roots() {
        write(0x200000, fw::acpi_table("APIC", 3, bytes(8, 0)));
        write(0x201000, fadt(1, 0, 116));
        write(0x202000, fadt(6, 4));
        bytes rsdt_body, xsdt_body;
        fw::put32(rsdt_body, 0, 0x200000);
        fw::put32(rsdt_body, 4, 0x201000);
        fw::put64(xsdt_body, 0, 0x200000);
        fw::put64(xsdt_body, 8, 0x202000);
        write(0x203000, fw::acpi_table("RSDT", 1, rsdt_body));
        write(0x204000, fw::acpi_table("XSDT", 1, xsdt_body));
    }
};

TEST_F(Acpi, RootPointerSourcesInOrder) {
    both_roots();
    // Only the BIOS area.
    write(0xF5A10, fw::rsdp(0, 0x203000));
    acpi_scan_tables();
    EXPECT_EQ(acpi_info.rsdp, 0xF5A10u);
    EXPECT_STREQ(rsdp_source, "BIOS reserved area");

    // The EBDA (segment at 0x40E) is searched first.
    acpi_reset();
    write16(0x40E, 0x9FC0);
    write(0x9FC00 + 0x40, fw::rsdp(0, 0x203000));
    acpi_scan_tables();
    EXPECT_EQ(acpi_info.rsdp, 0x9FC40u);
    EXPECT_STREQ(rsdp_source, "BIOS EBDA");

    // Under a 32-bit EFI loader the configuration table decides; an ACPI 1.0
    // entry listed before an ACPI 2.0 one gives way to it.
    acpi_reset();
    write(0x300000, fw::rsdp(0, 0x203000));
    write(0x300040, fw::rsdp(2, 0x203000, 0x204000));
    const uint8_t acpi10[16] = {0x30, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                                0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
    const uint8_t acpi20[16] = {0x71, 0xE8, 0x68, 0x88, 0xF1, 0xE4, 0xD3, 0x11,
                                0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81};
    bytes config(60, 0);
    std::memcpy(&config[0], acpi10, 16);
    fw::put32(config, 16, 0x300000);
    std::memset(&config[20], 0x55, 16);   // some other table
    std::memcpy(&config[40], acpi20, 16);
    fw::put32(config, 56, 0x300040);
    write(0x310000, config);
    bytes systab(72, 0);
    fw::put32(systab, 64, 3);
    fw::put32(systab, 68, 0x310000);
    write(0x311000, systab);
    params()->efi_loader_signature = efi_loader_signature_32;
    params()->efi_systab = 0x311000;
    acpi_scan_tables();
    EXPECT_EQ(acpi_info.rsdp, 0x300040u);
    EXPECT_STREQ(rsdp_source, "EFI32 system table");
    EXPECT_EQ(acpi_info.version_major, 6);
    EXPECT_EQ(acpi_info.version_minor, 4);
}

// GRUB for x86_64-efi enters with "EL64": a 64-bit system table whose
// configuration table has 24-byte entries. A table listed above 4 GB cannot
// be reached and is refused; the BIOS area is searched then.
TEST_F(Acpi, RootPointerFromA64BitEfiSystemTable) {
    both_roots();
    write(0x300040, fw::rsdp(2, 0x203000, 0x204000));
    write(0xF5A10, fw::rsdp(0, 0x203000));
    const uint8_t acpi20[16] = {0x71, 0xE8, 0x68, 0x88, 0xF1, 0xE4, 0xD3, 0x11,
                                0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81};
    for (const uint64_t listed : {uint64_t{0x300040}, uint64_t{0x100300040}}) {
        acpi_reset();
        bytes config(48, 0);
        std::memset(&config[0], 0x55, 16);   // some other table first
        fw::put64(config, 16, 0x12345000);
        std::memcpy(&config[24], acpi20, 16);
        fw::put64(config, 40, listed);
        write(0x310000, config);
        bytes systab(120, 0);
        fw::put64(systab, 104, 2);          // NumberOfTableEntries (UINTN)
        fw::put64(systab, 112, 0x310000);   // ConfigurationTable
        write(0x311000, systab);
        params()->efi_loader_signature = 0x34364C45;   // "EL64"
        params()->efi_systab = 0x311000;
        params()->efi_systab_hi = 0;
        acpi_scan_tables();
        if (listed == 0x300040) {
            EXPECT_EQ(acpi_info.rsdp, 0x300040u);
            EXPECT_STREQ(rsdp_source, "EFI64 system table");
            EXPECT_EQ(acpi_info.version_major, 6);
        } else {
            EXPECT_EQ(acpi_info.rsdp, 0xF5A10u);
            EXPECT_STREQ(rsdp_source, "BIOS reserved area");
        }
    }
}

TEST_F(Acpi, RevisionZeroUsesTheRsdtEvenWithAnXsdt) {
    both_roots();
    // A revision-0 pointer whose unused bytes still name an XSDT.
    bytes r = fw::rsdp(0, 0x203000);
    write(0xE0000, r);
    write32(0xE0000 + 24, 0x204000);
    acpi_scan_tables();
    EXPECT_EQ(acpi_info.madt, 0x200000u);
    EXPECT_EQ(acpi_info.fadt, 0x201000u);
    EXPECT_EQ(acpi_info.version_major, 1);
    EXPECT_EQ(acpi_info.pm_timer_port, 0x608u);
    EXPECT_EQ(acpi_info.pm_timer_valid, 1);

    acpi_reset();
    write(0xE0000, fw::rsdp(2, 0x203000, 0x204000));
    acpi_scan_tables();
    EXPECT_EQ(acpi_info.fadt, 0x202000u);
    EXPECT_EQ(acpi_info.version_major, 6);
    EXPECT_EQ(acpi_info.version_minor, 4);
    EXPECT_EQ(acpi_info.mcfg, 0u);
    EXPECT_EQ(acpi_find_table("APIC"), 0x200000u);
    EXPECT_EQ(acpi_find_table("SSDT"), 0u);
}

TEST_F(Acpi, DamagedPointersAndTablesAreSkippedOrLeaveNothing) {
    both_roots();
    // An extended pointer claiming 1024 bytes is skipped; the search goes on
    // 16 bytes later.
    bytes bad = fw::rsdp(2, 0x203000, 0x204000, 1024);
    write(0xE0000, bad);
    write(0xE0010, fw::rsdp(0, 0x203000));
    acpi_scan_tables();
    EXPECT_EQ(acpi_info.rsdp, 0xE0010u);

    // A pointer whose first 20 bytes do not sum to 0 is not one.
    acpi_reset();
    bytes r = fw::rsdp(0, 0x203000);
    r[16] ^= 1;
    write(0xE0000, r);
    write(0xE0010, bytes(20, 0));
    acpi_scan_tables();
    EXPECT_EQ(acpi_info.rsdp, 0u);
    EXPECT_STREQ(rsdp_source, "");

    // A damaged RSDT makes every lookup 0.
    acpi_reset();
    write(0xE0000, fw::rsdp(0, 0x203000));
    sim::phys_to_host(0x203000 + 20)[0] ^= 0x40;
    acpi_scan_tables();
    EXPECT_NE(acpi_info.rsdp, 0u);
    EXPECT_EQ(acpi_info.madt, 0u);
    EXPECT_EQ(acpi_info.fadt, 0u);

    // A FADT with a bad checksum: timer unusable, version from the pointer.
    acpi_reset();
    both_roots();
    write(0xE0000, fw::rsdp(2, 0x203000, 0x204000));
    sim::phys_to_host(0x202000 + 100)[0] ^= 1;
    acpi_scan_tables();
    EXPECT_EQ(acpi_info.fadt, 0x202000u);
    EXPECT_EQ(acpi_info.pm_timer_valid, 0);
    EXPECT_EQ(acpi_info.version_major, 2);
}

// An XSDT the program cannot use gives way to the RSDT the same pointer
// carries; an XSDT entry above 4 GiB is skipped, never read at its low half
// (here the low half is a real FADT's address).
TEST_F(Acpi, AnUnusableXsdtGivesWayToTheRsdt) {
    struct {
        const char* what;
        uint64_t xsdt;
        bool damage_xsdt;
        uint64_t fadt_entry;
        uint32_t fadt;
    } cases[] = {
        {"XSDT above 4 GiB", 0x100204000ull, false, 0x202000, 0x201000},
        {"XSDT with a bad checksum", 0x204000, true, 0x202000, 0x201000},
        {"no XSDT address", 0, false, 0x202000, 0x201000},
        {"FADT entry above 4 GiB", 0x204000, false, 0x100202000ull, 0},
        {"sound XSDT", 0x204000, false, 0x202000, 0x202000},
    };
    for (const auto& c : cases) {
        acpi_reset();
        both_roots();
        bytes xsdt_body;
        fw::put64(xsdt_body, 0, 0x200000);
        fw::put64(xsdt_body, 8, c.fadt_entry);
        write(0x204000, fw::acpi_table("XSDT", 1, xsdt_body));
        if (c.damage_xsdt) sim::phys_to_host(0x204000 + 20)[0] ^= 0x40;
        write(0xE0000, fw::rsdp(2, 0x203000, c.xsdt));
        acpi_scan_tables();
        EXPECT_EQ(acpi_info.madt, 0x200000u) << c.what;
        EXPECT_EQ(acpi_info.fadt, c.fadt) << c.what;
    }
}

bytes madt(std::initializer_list<bytes> entries) {
    bytes body(8, 0);
    fw::put32(body, 0, 0xFEE00000);
    for (const bytes& e : entries) body.insert(body.end(), e.begin(), e.end());
    return fw::acpi_table("APIC", 3, body);
}
bytes lapic(uint8_t id, uint8_t flags) { return {0, 8, id, id, flags, 0, 0, 0}; }
bytes x2apic(uint32_t id, uint8_t flags) {
    bytes e = {9, 16, 0, 0, 0, 0, 0, 0, flags, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(&e[4], &id, 4);
    return e;
}

// A FADT shorter than its revision promises gives only the fields it
// holds: the timer port from 80 bytes, the minor version from 132.
TEST(AcpiFadt, ShortTablesGiveOnlyTheFieldsTheyHold) {
    struct {
        size_t length;
        uint32_t port;
        uint8_t minor;
    } cases[] = {{36, 0, 0}, {79, 0, 0}, {80, 0x608, 0}, {131, 0x608, 0}, {132, 0x608, 4}, {276, 0x608, 4}};
    for (auto c : cases) {
        bytes body(c.length - 36, 0);
        if (c.length >= 80) fw::put32(body, 76 - 36, 0x608);
        if (c.length > 131) body[131 - 36] = 0xF4;   // the minor version is bits 3-0
        bytes t = fw::acpi_table("FACP", 6, body);
        std::vector<uint8_t> exact(t.begin(), t.end());   // nothing readable past the table
        acpi_fadt_fields f{};
        ASSERT_TRUE(acpi_fadt_parse(exact.data(), exact.size(), &f)) << c.length;
        EXPECT_EQ(f.revision, 6) << c.length;
        EXPECT_EQ(f.pm_timer_port, c.port) << c.length;
        EXPECT_EQ(f.minor, c.minor) << c.length;
        EXPECT_FALSE(acpi_fadt_parse(exact.data(), exact.size() - 1, &f)) << c.length << ": length beyond the span";
    }
}

TEST(AcpiMadt, ProcessorEntries) {
    acpi_madt_info info;
    bytes t = madt({lapic(0, 1), lapic(2, 2), lapic(4, 0), lapic(2, 1), {1, 12, 0, 0, 0, 0, 0xC0, 0xFE, 0, 0, 0, 0},
                    x2apic(300, 1), x2apic(301, 0), {5, 12, 0, 0, 0, 0, 0xC1, 0xFE, 0, 0, 0, 0}});
    ASSERT_TRUE(acpi_madt_parse(t.data(), t.size(), &info));
    EXPECT_EQ(info.lapic_address, 0xFEC10000u);   // the override replaces the header field
    ASSERT_EQ(info.id_count, 3u);   // 0, 2 (by its enabled entry only), 300
    EXPECT_EQ(info.ids[0], 0u);
    EXPECT_EQ(info.ids[1], 2u);
    EXPECT_EQ(info.ids[2], 300u);
}

TEST(AcpiMadt, MalformedTablesAreUnusable) {
    acpi_madt_info info;
    struct {
        const char* what;
        bytes table;
        size_t span_cut;
    } cases[] = {
        {"entry of length 0", madt({lapic(0, 1), {2, 0}}), 0},
        {"entry past the end", madt({lapic(0, 1), {2, 40, 0, 0}}), 0},
        {"processor entry of 10 bytes", madt({{0, 10, 0, 0, 1, 0, 0, 0, 0, 0}}), 0},
        {"x2APIC entry of 8 bytes", madt({{9, 8, 0, 0, 1, 0, 0, 0}}), 0},
        {"override of 8 bytes", madt({{5, 8, 0, 0, 0, 0, 0, 0}}), 0},
        {"length beyond the span", madt({lapic(0, 1)}), 4},
    };
    for (auto& c : cases) {
        EXPECT_FALSE(acpi_madt_parse(c.table.data(), c.table.size() - c.span_cut, &info)) << c.what;
    }
    bytes t = madt({lapic(0, 1)});
    t[20] ^= 1;
    EXPECT_FALSE(acpi_madt_parse(t.data(), t.size(), &info)) << "bad checksum";
}

}  // namespace

namespace {

// An extended root pointer at the very end of the searched area: only the
// bytes that are there may be read (found by fuzzing).
TEST(AcpiRsdp, ExtendedPointerCutByTheEndOfTheArea) {
    const fw::bytes r = fw::rsdp(2, 0x1000, 0x2000);
    for (size_t avail = 20; avail < 36; ++avail) {
        std::vector<uint8_t> cut(r.begin(), r.begin() + avail);
        EXPECT_EQ(acpi_rsdp_valid(cut.data(), cut.size()), 0u) << avail;
    }
    EXPECT_EQ(acpi_rsdp_valid(r.data(), r.size()), 36u);
    const fw::bytes r0 = fw::rsdp(0, 0x1000);
    EXPECT_EQ(acpi_rsdp_valid(r0.data(), 20), 20u);
    EXPECT_EQ(acpi_rsdp_valid(r0.data(), 19), 0u);
}

}  // namespace
