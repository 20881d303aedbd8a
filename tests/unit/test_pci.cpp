// PCI configuration access on the simulated chipset: both port mechanisms
// and their detection, ECAM from an MCFG, SMN, and BAR reallocation.
#include "fw_fixture.h"

#include "hw/cpu.h"
#include "startup/memmap.h"

namespace {

using fw::bytes;

struct Pci : fw::machine {
    void SetUp() override {
        fw::machine::SetUp();
        cpu_profile = {};
        phys_segment_count = 0;
    }
    // A host bridge at 0:0.0 (class 0x0600) and a device with a few registers.
    static void board() {
        uint8_t* hb = sim::pci_function(0, 0, 0, 0x8086, 0x29C0);
        hb[0x0A] = 0x00;
        hb[0x0B] = 0x06;
        uint8_t* dev = sim::pci_function(0, 3, 1, 0x1234, 0x5678);
        for (int i = 0x40; i < 0x48; ++i) dev[i] = uint8_t(i);
        uint8_t* far = sim::pci_function(2, 9, 0, 0x1AF4, 0x1041);
        far[0x104] = 0xAB;   // extended configuration space
    }
    // MCFG at 0x100000 for segment 0, buses first..last at `base`.
    void mcfg(uint64_t base, uint8_t first, uint8_t last, uint16_t segment = 0) {
        bytes entry(16, 0);
        fw::put64(entry, 0, base);
        fw::put16(entry, 8, segment);
        entry[10] = first;
        entry[11] = last;
        bytes body(8, 0);
        body.insert(body.end(), entry.begin(), entry.end());
        write(0x100000, fw::acpi_table("MCFG", 1, body));
        acpi_info.mcfg = 0x100000;
    }
    static void ram_to(uint64_t top) {
        phys_segment_list[0] = {0, 0x9F};
        phys_segment_list[1] = {0x100, uint32_t(top >> 12)};
        phys_segment_count = 2;
    }
};

TEST_F(Pci, BothMechanismsReachTheSameRegisters) {
    board();
    for (int mechanism : {1, 2}) {
        SCOPED_TRACE(mechanism);
        sim::pci_install(mechanism);
        pci_mechanism = uint8_t(mechanism);
        uint8_t* dev = sim::pci_config(0, 3, 1);
        for (int i = 0x40; i < 0x48; ++i) dev[i] = uint8_t(i);
        EXPECT_EQ(pci_cfg_read32(0, 3, 1, 0), 0x56781234u);
        EXPECT_EQ(pci_cfg_read16(0, 3, 1, 0x42), 0x4342);
        EXPECT_EQ(pci_cfg_read8(0, 3, 1, 0x47), 0x47);
        pci_cfg_write8(0, 3, 1, 0x45, 0xEE);
        pci_cfg_write16(0, 3, 1, 0x42, 0xBEEF);
        EXPECT_EQ(pci_cfg_read32(0, 3, 1, 0x44), 0x4746EE44u);
        EXPECT_EQ(pci_cfg_read32(0, 3, 1, 0x40), 0xBEEF4140u);
        pci_cfg_write32(0, 3, 1, 0x40, 0x40414243);
        pci_cfg_write32(0, 3, 1, 0x44, 0x44454645);
        EXPECT_EQ(pci_cfg_read16(0, 3, 1, 0x44), 0x4645);
        EXPECT_EQ(pci_cfg_read16(2, 9, 0, 0), 0x1AF4);   // another bus
        EXPECT_EQ(pci_cfg_read16(0, 4, 0, 0), 0xFFFF);   // absent
        EXPECT_EQ(pci_cfg_read32(0, 3, 2, 0), 0xFFFFFFFFu);
    }
    // Registers above 0xFF: mechanism 1 carries them in address bits 24-27;
    // mechanism 2 cannot reach them (nor devices above 15) and reads ones
    // rather than an aliased standard register.
    sim::pci_install(1);
    pci_mechanism = 1;
    EXPECT_EQ(pci_cfg_read8(2, 9, 0, 0x104), 0xAB);
    sim::pci_function(0, 17, 0, 0x1111, 0x2222);
    sim::pci_install(2);
    pci_mechanism = 2;
    EXPECT_EQ(pci_cfg_read8(2, 9, 0, 0x104), 0xFF);
    EXPECT_EQ(pci_cfg_read16(0, 17, 0, 0), 0xFFFF);
    const uint32_t writes = sim::pci_config_writes();
    pci_cfg_write32(0, 17, 0, 0x40, 1);
    EXPECT_EQ(sim::pci_config_writes(), writes);
    // Mechanism 0: all ones, writes go nowhere.
    pci_mechanism = 0;
    EXPECT_EQ(pci_cfg_read8(0, 3, 1, 0), 0xFF);
    EXPECT_EQ(pci_cfg_read16(0, 3, 1, 0), 0xFFFF);
    EXPECT_EQ(pci_cfg_read32(0, 3, 1, 0), 0xFFFFFFFFu);
    pci_cfg_write32(0, 3, 1, 0x40, 0);
    EXPECT_EQ(sim::pci_config_writes(), writes);
}

TEST_F(Pci, MechanismDetection) {
    struct {
        const char* what;
        int chipset;        // mechanism the simulated chipset decodes
        bool host_bridge;   // 0:0.0 has class 0x0600
        bool uefi;
        const char* vendor;
        uint32_t version;
        uint8_t expect;
    } cases[] = {
        {"mechanism 1 chipset", 1, true, false, "GenuineIntel", 0x906A3, 1},
        {"mechanism 2 chipset", 2, true, false, "GenuineIntel", 0x543, 2},
        {"no chipset", 0, true, false, "GenuineIntel", 0x906A3, 0},
        {"ports but no host bridge", 1, false, false, "GenuineIntel", 0x906A3, 0},
        {"UEFI without probing", 0, false, true, "GenuineIntel", 0x906A3, 1},
        {"AMD family 0xF without probing", 0, false, false, "AuthenticAMD", 0x20F12, 1},
        {"AMD family 0x17 (base family 0xF) without probing", 0, false, false, "AuthenticAMD", 0x800F82, 1},
        {"AMD family 6 probes", 0, false, false, "AuthenticAMD", 0x681, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::pci_clear();
        sim::pci_install(c.chipset);
        uint8_t* hb = sim::pci_function(0, 0, 0, 0x8086, 0x1237);
        if (c.host_bridge) hb[0x0B] = 0x06;
        params()->efi_loader_signature = c.uefi ? efi_loader_signature_32 : 0;
        std::strcpy(cpu_profile.vendor, c.vendor);
        cpu_profile.version = c.version;
        pci_mechanism = 9;
        pci_detect_mechanism();
        EXPECT_EQ(pci_mechanism, c.expect);
    }
}

TEST_F(Pci, EcamAgreesWithThePortsOrFailsCleanly) {
    board();
    sim::pci_install(1);
    pci_mechanism = 1;
    // No MCFG at all (a PC without PCI Express): every ECAM read fails.
    EXPECT_EQ(pci_ecam_read32(0, 0, 0, 0), 0xFFFFFFFFu);

    struct {
        const char* what;
        uint64_t base;
        uint8_t first, last;
        int skew;
        uint16_t segment;
        bool damage;   // checksum broken
        bool short_table;
        bool works;
    } cases[] = {
        {"good window", 0xB0000000, 0, 255, 0, 0, false, false, true},
        {"window disagrees with the ports", 0xB0000000, 0, 255, 1, 0, false, false, false},
        {"bad checksum", 0xB0000000, 0, 255, 0, 0, true, false, false},
        {"table shorter than 60 bytes", 0xB0000000, 0, 255, 0, 0, false, true, false},
        {"bus 2 outside the window", 0xB0000000, 0, 1, 0, 0, false, false, false},
        {"other segment group only", 0xB0000000, 0, 255, 0, 1, false, false, false},
        {"bus 2 above 4 GiB", 0xFFE00000, 0, 3, 0, 0, false, false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ecam_window = {0, 0, 0, -1};
        sim::pci_ecam(c.base, c.first, c.last, c.skew);
        mcfg(c.base, c.first, c.last, c.segment);
        if (c.damage) sim::phys_to_host(0x100000 + 50)[0] ^= 1;
        if (c.short_table) {
            fw::bytes t(59);
            std::memcpy(t.data(), sim::phys_to_host(0x100000), 59);
            fw::put32(t, 4, 59);
            fw::fix_sum(t, 9);
            write(0x100000, t);
        }
        if (c.works) {
            EXPECT_EQ(pci_ecam_read32(2, 9, 0, 0x104) & 0xFF, 0xABu);
            EXPECT_EQ(pci_ecam_read32(0, 3, 1, 0x44), pci_cfg_read32(0, 3, 1, 0x44));
            EXPECT_EQ(pci_ecam_read32(0, 0, 0, 0), pci_cfg_read32(0, 0, 0, 0));
        } else {
            EXPECT_EQ(pci_ecam_read32(2, 9, 0, 0x104), 0xFFFFFFFFu);
        }
    }
    // The MCFG is read once: a table that appears later is not seen.
    ecam_window = {0, 0, 0, -1};
    acpi_info.mcfg = 0;
    EXPECT_EQ(pci_ecam_read32(0, 0, 0, 0), 0xFFFFFFFFu);
    mcfg(0xB0000000, 0, 255);
    EXPECT_EQ(pci_ecam_read32(0, 0, 0, 0), 0xFFFFFFFFu);
}

TEST_F(Pci, SmnGoesThroughTheHostBridge) {
    sim::pci_install(1);
    pci_mechanism = 1;
    uint8_t* hb = sim::pci_function(0, 0, 0, 0x1022, 0x1480);
    fw::bytes v = {0x78, 0x56, 0x34, 0x12};
    std::memcpy(hb + 0x64, v.data(), 4);
    EXPECT_EQ(smn_read(0x00059800), 0x12345678u);
    uint32_t index;
    std::memcpy(&index, hb + 0x60, 4);
    EXPECT_EQ(index, 0x00059800u);
    smn_write(0x0005A000, 0xCAFE);
    std::memcpy(&index, hb + 0x60, 4);
    EXPECT_EQ(index, 0x0005A000u);
    EXPECT_EQ(pci_cfg_read32(0, 0, 0, 0x64), 0xCAFEu);
}

// SMN exists only behind AMD's (or Hygon's) root complex. Behind any other
// host bridge 0x60-0x67 are that bridge's own registers: neither a read nor
// a write touches them, and a read gives all ones.
TEST_F(Pci, SmnIsRefusedOnAnyOtherHostBridge) {
    sim::pci_install(1);
    pci_mechanism = 1;
    const uint16_t vendors[] = {0x8086, 0x1106, 0x10DE};
    for (uint16_t vendor : vendors) {
        uint8_t* hb = sim::pci_function(0, 0, 0, vendor, 0x1237);
        fw::bytes rows = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
        std::memcpy(hb + 0x60, rows.data(), rows.size());
        EXPECT_FALSE(smn_available()) << std::hex << vendor;
        EXPECT_EQ(smn_read(0x00050200), 0xFFFFFFFFu) << std::hex << vendor;
        smn_write(0x0005A000, 0xCAFE);
        EXPECT_EQ(fw::bytes(hb + 0x60, hb + 0x68), rows) << std::hex << vendor;
    }
    sim::pci_function(0, 0, 0, 0x1D94, 0x1450);   // Hygon
    EXPECT_TRUE(smn_available());
}

void set_bar(uint8_t* cfg, uint32_t off, uint32_t value) { std::memcpy(cfg + off, &value, 4); }
uint32_t bar(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off) {
    uint32_t v;
    std::memcpy(&v, sim::pci_config(bus, dev, fn) + off, 4);
    return v;
}

TEST_F(Pci, BarReallocation) {
    sim::pci_install(1);
    pci_mechanism = 1;
    sim::pci_function(0, 0, 0, 0x8086, 0x29C0);
    uint8_t* usb = sim::pci_function(0, 29, 7, 0x8086, 0x293A);   // function 7 of a multi-function device
    uint8_t* usb0 = sim::pci_function(0, 29, 0, 0x8086, 0x2934);
    usb0[0x0E] = 0x80;
    set_bar(usb, 0x10, 0);   // points at nothing

    // 64 KiB with RAM up to 3 GiB and nothing else mapped: just below 0xFEC00000.
    ram_to(0xC0000000);
    EXPECT_EQ(pci_reallocate_bar(0, 29, 7, 0x10, 0x10000), 0xFEBF0000u);
    EXPECT_EQ(bar(0, 29, 7, 0x10), 0xFEBF0000u);
    EXPECT_EQ(realloc_table.count, 1u);
    // The next one avoids the first.
    EXPECT_EQ(pci_reallocate_bar(0, 29, 0, 0x10, 0x1000), 0xFEBEF000u);

    // A device BAR at 0xE0000000 counts as 64 MiB; a bridge's window and an
    // earlier move are busy too; the candidate walks down past them.
    pci_reset();
    pci_mechanism = 1;
    uint8_t* gpu = sim::pci_function(1, 0, 0, 0x10DE, 0x1234);
    set_bar(gpu, 0x10, 0xFE000000);   // 32 MiB aligned: counts 32 MiB
    set_bar(gpu, 0x14, 0xE0000000);   // counts 64 MiB (capped)
    uint8_t* bridge = sim::pci_function(0, 1, 0, 0x8086, 0x29C1);
    bridge[0x0E] = 0x01;
    const uint16_t mem_base = 0xFD00, mem_limit = 0xFDF0;
    std::memcpy(bridge + 0x20, &mem_base, 2);
    std::memcpy(bridge + 0x22, &mem_limit, 2);
    const uint16_t pref_base = 0xFFF1, pref_limit = 0x0001;   // empty window (64-bit type)
    std::memcpy(bridge + 0x24, &pref_base, 2);
    std::memcpy(bridge + 0x26, &pref_limit, 2);
    EXPECT_EQ(pci_reallocate_bar(0, 29, 7, 0x10, 0x100000), 0xFCF00000u);

    // Top of RAM above the next free place: no room.
    ram_to(0xFCF80000u);
    EXPECT_EQ(pci_reallocate_bar(0, 29, 7, 0x10, 0x100000), 0u);

    // Refused outright: size not a power of two, size 0, no RAM below 4 GiB.
    ram_to(0xC0000000);
    EXPECT_EQ(pci_reallocate_bar(0, 29, 7, 0x10, 0x3000), 0u);
    EXPECT_EQ(pci_reallocate_bar(0, 29, 7, 0x10, 0), 0u);
    phys_segment_count = 0;
    EXPECT_EQ(pci_reallocate_bar(0, 29, 7, 0x10, 0x1000), 0u);

    // A 64-bit BAR gets its upper half cleared; eight moves at most.
    ram_to(0xC0000000);
    set_bar(usb, 0x10, 0x4);
    set_bar(usb, 0x14, 0x12);
    const uint32_t got = pci_reallocate_bar(0, 29, 7, 0x10, 0x1000);
    ASSERT_NE(got, 0u);
    EXPECT_EQ(bar(0, 29, 7, 0x10), got | 4);
    EXPECT_EQ(bar(0, 29, 7, 0x14), 0u);
    while (realloc_table.count < realloc_max) ASSERT_NE(pci_reallocate_bar(0, 29, 7, 0x10, 0x1000), 0u);
    EXPECT_EQ(pci_reallocate_bar(0, 29, 7, 0x10, 0x1000), 0u);
}

TEST_F(Pci, BarReallocationFailsWhenTheBusyListOverflows) {
    sim::pci_install(1);
    pci_mechanism = 1;
    ram_to(0xC0000000);
    // 65 busy BARs: more than the list holds, so no place can be proven free.
    for (uint8_t d = 0; d < 11; ++d) {
        uint8_t* cfg = sim::pci_function(3, d, 0, 0x1234, 0x0001);
        for (uint32_t off = 0x10; off <= 0x24; off += 4) set_bar(cfg, off, 0xD0000000u + (d * 6 + off) * 0x10000);
    }
    EXPECT_EQ(pci_reallocate_bar(0, 29, 7, 0x10, 0x1000), 0u);
}

}  // namespace
