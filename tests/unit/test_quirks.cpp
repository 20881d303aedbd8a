// The quirk table: each condition on the simulated chipset and processor,
// the phase it registers for, and what its action does when the phase runs.
#include <functional>

#include "fw_fixture.h"
#include "hw/cpu.h"
#include "ui/status.h"

namespace {

using fw::bytes;

// Records the Super I/O index/data traffic and answers reads with 0xFF.
std::vector<std::pair<uint16_t, uint8_t>> superio_log;
uint32_t superio_read(void*, uint16_t port, int) {
    superio_log.push_back({port, 0xFF});
    return 0xFF;
}
// The width argument is ignored, and a written value is logged as its low byte only.
void superio_write(void*, uint16_t port, uint32_t v, int) { superio_log.push_back({port, uint8_t(v)}); }

// A small memory-mapped register block.
struct mmio_block {
    uint8_t bytes[0x4000] = {};
    // Copies w bytes at offset off of the block into a zeroed word, so narrow reads come back
    // zero-extended.
    static uint32_t rd(void* c, uintptr_t off, int w) {
        uint32_t v = 0;
        std::memcpy(&v, static_cast<mmio_block*>(c)->bytes + off, w);
        return v;
    }
    static void wr(void* c, uintptr_t off, uint32_t v, int w) { std::memcpy(static_cast<mmio_block*>(c)->bytes + off, &v, w); }
    // Reads four bytes at off, for checking what an action wrote into the block.
    uint32_t dword(uint32_t off) const {
        uint32_t v;
        std::memcpy(&v, bytes + off, 4);
        return v;
    }
};

// Each test starts on PCI mechanism 1 with an empty processor profile marked Intel, the
// temperature shown, and Super I/O ports 0x2E–0x2F routed into the cleared log.
struct Quirks : fw::machine {
    void SetUp() override {
        fw::machine::SetUp();
        sim::pci_install(1);
        pci_mechanism = 1;
        cpu_profile = {};
        cpu_profile.tsc_rate_khz = 1000000;   // delays run on the virtual clock
        std::strcpy(cpu_profile.vendor, "GenuineIntel");
        cpu_temp_shown = true;
        superio_log.clear();
        sim::register_ports(0x2E, 2, superio_read, superio_write, &superio_log);
    }
    // Puts the host bridge at 0:0.0 with the subsystem ids at config offsets 0x2C and 0x2E, and
    // returns its config bytes so that tests can preset chipset registers.
    static uint8_t* host(uint16_t vendor, uint16_t device, uint16_t sub_vendor = 0, uint16_t sub_device = 0) {
        uint8_t* hb = sim::pci_function(0, 0, 0, vendor, device);
        std::memcpy(hb + 0x2C, &sub_vendor, 2);
        std::memcpy(hb + 0x2E, &sub_device, 2);
        return hb;
    }
    // Switches the profile to AMD with the given version, ext_misc and brand; the brand is copied
    // whole, so it must fit the profile's field.
    static void amd(uint32_t version, const char* brand = "", uint32_t ext_misc = 0) {
        std::strcpy(cpu_profile.vendor, "AuthenticAMD");
        cpu_profile.version = version;
        cpu_profile.ext_misc = ext_misc;
        std::strcpy(cpu_profile.brand, brand);
    }
    // Lists the phase mask of each registered callback in registration order, which shows what
    // detection registered.
    static std::vector<uint16_t> phases() {
        std::vector<uint16_t> v;
        for (uint32_t i = 0; i < quirk_state.count; ++i) v.push_back(quirk_state.callbacks[i].phase_mask);
        return v;
    }
    static void run_all() {
        // Runs every phase bit these tests use, lowest first, so a quirk registered for any of
        // them gets its chance to act.
        for (uint16_t bit : {0x02, 0x10, 0x40, 0x80}) quirks_run_phase(bit);
    }
};

TEST_F(Quirks, BoardCacheSizes) {
    struct {
        const char* what;
        uint16_t vendor, device;
        uint8_t r41, r42, r50, r51;
        uint32_t l2_before;
        uint32_t expect_l2, expect_l3;
    } cases[] = {
        {"ALi 1531, code 3", 0x10B9, 0x1531, 3 << 1, 1, 0, 0, 0, 1024, 0},
        {"ALi 1531, cache off", 0x10B9, 0x1531, 3 << 1, 0, 0, 0, 0, 0, 0},
        {"ALi 1541, code 1, L2 known: goes to L3", 0x10B9, 0x1541, 1 << 2, 1, 0, 0, 256, 256, 512},
        {"VIA 0597", 0x1106, 0x0597, 0, 0, 0x90, 2, 0, 1024, 0},
        {"VIA 0598, control byte out of range", 0x1106, 0x0598, 0, 0, 0x70, 2, 0, 0, 0},
        {"SiS 0530", 0x1039, 0x0530, 0, 0, 0, 0x80 | 0x10, 0, 512, 0},
        {"SiS 0530, no cache", 0x1039, 0x0530, 0, 0, 0, 0x30, 0, 0, 0},
        {"other host bridge", 0x8086, 0x1237, 3 << 1, 1, 0x90, 0xFF, 0, 0, 0},
    };
    // Each case presets host-bridge registers 0x41, 0x42, 0x50 and 0x51. Phase 0x10 must leave L2
    // as it was, and phase 0x40 sets the cache sizes; for example, ALi 1541 with L2 already 256
    // keeps L2 at 256 and reports 512 as L3.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the registrations of the previous case, so only this case's detection is run.
        quirks_reset();
        uint8_t* hb = host(c.vendor, c.device);
        hb[0x41] = c.r41;
        hb[0x42] = c.r42;
        hb[0x50] = c.r50;
        hb[0x51] = c.r51;
        cpu_profile.l2_kb = c.l2_before;
        cpu_profile.l3_kb = 0;
        quirks_detect();
        quirks_run_phase(0x10);   // other phases do nothing to caches
        EXPECT_EQ(cpu_profile.l2_kb, c.l2_before);
        quirks_run_phase(0x40);
        EXPECT_EQ(cpu_profile.l2_kb, c.expect_l2);
        EXPECT_EQ(cpu_profile.l3_kb, c.expect_l3);
    }
}

TEST_F(Quirks, ProcessorTemperatureConditions) {
    struct {
        const char* what;
        uint32_t version, ext_misc;
        const char* brand;
        uint32_t nb_94;   // 0:18.2 register 0x94
        std::vector<uint16_t> expect_phases;
        bool temp_shown;
        float bias;
    } cases[] = {
        {"K8 rev 0x40, no sensor", 0x00F40, 0, "", 0, {0x80}, false, 0.0f},
        {"K8 rev 0x51, no sensor", 0x00F51, 0, "", 0, {0x80}, false, 0.0f},
        {"K8 rev 0x48", 0x00F48, 0, "", 0, {}, true, 0.0f},
        {"K8 ext model 6, stepping above 0x8F, brand 1", 0x60F92, 1u << 9, "", 0, {0x80}, true, 21.0f},
        {"K8 ext model 7, m 0xF0 brand 9 left alone", 0x70FF1, 9u << 9, "", 0, {0x80}, true, 0.0f},
        {"K8 ext model 7, m 0xB0 brand 12 left alone", 0x70FB1, 12u << 9, "", 0, {0x80}, true, 0.0f},
        {"K8 ext model 7, m 0xB0 brand 11", 0x70FB1, 11u << 9, "", 0, {0x80}, true, 21.0f},
        {"K8 ext model 4 (set-up only)", 0x40F32, 0, "", 0, {0x80}, true, 0.0f},
        {"family 0x10 package 0 rev 0x22", 0x100F22, 0, "", 0, {0x80}, false, 0.0f},
        {"family 0x10 package 1, NB bit 8 clear", 0x100F42, 1u << 28, "", 0, {0x80}, false, 0.0f},
        {"family 0x10 package 1, NB bit 8 set", 0x100F42, 1u << 28, "", 1u << 8, {}, true, 0.0f},
        {"family 0x10 rev 0x62", 0x100F62, 0, "", 0, {}, true, 0.0f},
        {"family 0x10 package 2", 0x100F22, 2u << 28, "", 0, {}, true, 0.0f},
        {"Zen 1800X", 0x800F11, 0, "AMD Ryzen 7 1800X Eight-Core Processor", 0, {0x80}, true, -20.0f},
        {"Zen Threadripper 1950X", 0x800F11, 0, "AMD Ryzen Threadripper 1950X", 0, {0x80}, true, -27.0f},
        {"Zen, other model", 0x800F11, 0, "AMD Ryzen 5 1500X", 0, {0x80}, true, 0.0f},
        {"Zen 2 (ext model 7)", 0x870F10, 0, "AMD Ryzen 7 1800X", 0, {0x80}, true, 0.0f},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        quirks_reset();
        // The bus is rebuilt for each case, so no function from the previous case stays visible.
        sim::pci_clear();
        sim::pci_install(1);
        host(0x1022, 0x1450);
        uint8_t* nb = sim::pci_function(0, 0x18, 2, 0x1022, 0x1202);
        // Register 0x94 of 0:18.2 gets the case's value as four little-endian bytes; with bit 8
        // set in family 0x10 package 1, nothing is registered and the temperature stays shown.
        std::memcpy(nb + 0x94, &c.nb_94, 4);
        uint8_t* misc = sim::pci_function(0, 0x18, 3, 0x1022, 0x1203);
        amd(c.version, c.brand, c.ext_misc);
        cpu_temp_shown = true;
        // Detection alone must not change cpu_temp_shown; only the 0x80 phase may hide it or set
        // the bias.
        quirks_detect();
        EXPECT_EQ(phases(), c.expect_phases);
        quirks_run_phase(0x10);
        EXPECT_TRUE(cpu_temp_shown);
        quirks_run_phase(0x80);
        EXPECT_EQ(cpu_temp_shown, c.temp_shown);
        EXPECT_EQ(cpu_temp_bias, c.bias);
        // The K8 set-up turns the thermal sensor on when it is off.
        const bool k8_setup = cpu_family(c.version) == 0xF && cpu_ext_family(c.version) == 0 &&
                              cpu_ext_model(c.version) > 3;
        EXPECT_EQ(misc[0xE4], k8_setup ? 4 : 0);
    }
}

TEST_F(Quirks, X3dCacheCorrection) {
    struct {
        const char* brand;
        uint32_t version, l3;
        uint32_t expect;
    } cases[] = {
        {"AMD Ryzen 9 7950X3D 16-Core Processor", 0xA60F12, 0x30000, 0x20000},
        {"AMD Ryzen 9 7950X3D", 0xA60F12, 0x30000, 0x20000},
        {"AMD Ryzen 9 7950X3DX", 0xA60F12, 0x30000, 0x30000},
        {"AMD Ryzen 9 7950X 16-Core Processor", 0xA60F12, 0x30000, 0x30000},
        {"AMD Ryzen 9 7950X3D", 0xA60F12, 0x18000, 0x18000},
        {"AMD Ryzen 9 7950X3D", 0xB40F00, 0x30000, 0x30000},   // family of the name differs
        {"AMD Ryzen 9 9950X3D 16-Core Processor", 0xB40F00, 0x30000, 0x20000},
    };
    // The L3 correction happens during detection itself, with no phase run. For example, "7950X3D"
    // with version 0xA60F12 goes from 0x30000 to 0x20000, while "X3DX", a smaller L3 or a family
    // that does not match the name leaves the size alone.
    for (auto& c : cases) {
        SCOPED_TRACE(c.brand);
        quirks_reset();
        amd(c.version, c.brand);
        cpu_profile.l3_kb = c.l3;
        quirks_detect();
        EXPECT_EQ(cpu_profile.l3_kb, c.expect);
    }
}

TEST_F(Quirks, BoardAndChipsetActions) {
    // Super I/O unlock on one board, before the SPD scan.
    host(0x8086, 0x1130, 0x1043, 0x8027);
    quirks_detect();
    // Only phase 0x10 is registered for this board, so phase 0x80 must cause no port traffic at
    // all.
    EXPECT_EQ(phases(), std::vector<uint16_t>{0x10});
    quirks_run_phase(0x80);
    EXPECT_TRUE(superio_log.empty());
    quirks_run_phase(0x10);
    const std::vector<std::pair<uint16_t, uint8_t>> want = {
        {0x2E, 0x87}, {0x2E, 0x87}, {0x2E, 0x07}, {0x2F, 0x08}, {0x2E, 0xF1}, {0x2F, 0xFF},
        {0x2E, 0xF1}, {0x2F, 0xF7}, {0x2E, 0xAA}};
    // The whole log is compared, so the count and order of index and data accesses matter; reads
    // appear as 0xFF.
    EXPECT_EQ(superio_log, want);

    // One server board runs on the boot processor only.
    quirks_reset();
    host(0x8086, 0x6F00, 0x15D9, 0x0832);
    quirks_detect();
    // The flag follows the subsystem vendor: the same device with subsystem vendor 0x1028 leaves
    // single_cpu at 0.
    EXPECT_EQ(quirk_state.single_cpu, 1);
    EXPECT_TRUE(phases().empty());
    quirks_reset();
    host(0x8086, 0x6F00, 0x1028, 0x0832);
    quirks_detect();
    EXPECT_EQ(quirk_state.single_cpu, 0);

    // ICH function-disable register: the SMBus bit comes out.
    quirks_reset();
    host(0x8086, 0x2570);
    uint8_t* lpc = sim::pci_function(0, 31, 0, 0x8086, 0x24D0);
    const uint32_t fd = 0x000A0001;
    std::memcpy(lpc + 0xF0, &fd, 4);
    quirks_detect();
    quirks_run_phase(0x10);
    // 0x000A0001 becomes 0x00020001: only bit 19 (0x00080000) is cleared, and bits 17 and 0 stay.
    EXPECT_EQ(pci_cfg_read32(0, 31, 0, 0xF0), 0x00020001u);

    // The same LPC device behind another vendor's host bridge: nothing.
    quirks_reset();
    host(0x1106, 0x3189);
    // The LPC function at 0:31.0 survives the new host bridge because the bus is not cleared, so
    // only the host vendor differs from the previous case.
    std::memcpy(lpc + 0xF0, &fd, 4);
    quirks_detect();
    run_all();
    EXPECT_EQ(pci_cfg_read32(0, 31, 0, 0xF0), fd);

    // A Dell board: root complex register block enabled, function-disable
    // bit 3 cleared there.
    quirks_reset();
    // Rebuilt so that 0:31.0 holds the other LPC device id.
    sim::pci_clear();
    sim::pci_install(1);
    host(0x8086, 0x2A40, 0x1028, 0x0182);
    lpc = sim::pci_function(0, 31, 0, 0x8086, 0x2641);
    const uint32_t rcba = 0x7E000000;
    // Register 0xF0 holds the block base 0x7E000000 with bit 0 clear; after phase 0x10 the
    // register reads 0x7E000001.
    std::memcpy(lpc + 0xF0, &rcba, 4);
    mmio_block rcrb;
    const uint32_t fdreg = 0xFFFFFFFF;
    std::memcpy(rcrb.bytes + 0x3418, &fdreg, 4);
    // The 0x4000-byte block covers offset 0x3418, where the all-ones register loses bit 3 and
    // becomes 0xFFFFFFF7.
    sim::register_mmio(0x7E000000, sizeof rcrb.bytes, mmio_block::rd, mmio_block::wr, &rcrb);
    quirks_detect();
    quirks_run_phase(0x10);
    EXPECT_EQ(pci_cfg_read32(0, 31, 0, 0xF0), 0x7E000001u);
    EXPECT_EQ(rcrb.dword(0x3418), 0xFFFFFFF7u);
    // Unregistered before rcrb leaves scope, so the simulator keeps no pointer to it.
    sim::unregister_mmio(&rcrb);
}

TEST_F(Quirks, UsbControllerActions) {
    // VIA EHCI functions at 0:16.3/0:16.4 behind a VIA host bridge.
    host(0x1106, 0x3189);
    uint8_t* e3 = sim::pci_function(0, 16, 3, 0x1106, 0x3104);
    uint8_t* e4 = sim::pci_function(0, 16, 4, 0x1106, 0x3038);   // UHCI: left alone
    e3[0x4B] = 0x01;
    e4[0x4B] = 0x01;
    quirks_detect();
    // Only phase 0x02 is registered. The function at 0:16.3 gets 0x20 set in register 0x4B (0x01
    // to 0x21), and the one at 0:16.4 with another device id keeps 0x01.
    EXPECT_EQ(phases(), std::vector<uint16_t>{0x02});
    quirks_run_phase(0x10);
    EXPECT_EQ(e3[0x4B], 0x01);
    quirks_run_phase(0x02);
    EXPECT_EQ(e3[0x4B], 0x21);
    EXPECT_EQ(e4[0x4B], 0x01);

    // Loongson bridge: the USB set-up registers are written in order.
    quirks_reset();
    sim::pci_clear();
    sim::pci_install(1);
    host(0x0014, 0x7A00);
    sim::pci_function(0, 4, 1, 0x0014, 0x7A14);
    mmio_block regs;
    // The block is registered at 0x10010000 before detection, so the phase-0x02 action's writes
    // land in regs.
    sim::register_mmio(0x10010000, sizeof regs.bytes, mmio_block::rd, mmio_block::wr, &regs);
    // Preset non-zero, so clearing it shows in the check.
    regs.bytes[0x3820] = 0x5A;
    quirks_detect();
    quirks_run_phase(0x02);
    EXPECT_EQ(regs.dword(0x3100), 0xFFFFFFFFu);
    EXPECT_EQ(regs.dword(0x3180), 0xFFFFFFFFu);
    EXPECT_EQ(regs.bytes[0x3820], 0);
    EXPECT_EQ(regs.bytes[0x3830], 0);
    sim::unregister_mmio(&regs);
}

// Actions are kept as selectors; each run does what its selector names.
TEST_F(Quirks, RegistryKeepsFourInOrderAndRunsByPhaseBit) {
    // Preset so that the effect of the X3D action can be seen.
    cpu_profile.l3_kb = 0x30000;
    quirk_register(0x02 | 0x10, quirk_set_single_cpu);
    quirk_register(0x10, quirk_cpu_temp_off);
    quirk_register(0x80, quirk_x3d_l3);
    quirk_register(0x02, quirk_action_count);   // not an action: dropped
    quirk_register(0x40, quirk_x3d_l3);
    quirk_register(0x02, quirk_cpu_temp_off);   // fifth: dropped
    EXPECT_EQ(quirk_state.count, 4u);
    // Phase 0x02 runs only the callbacks whose mask includes 0x02, here the single-CPU action,
    // because the later temperature registration for 0x02 was dropped.
    quirks_run_phase(0x02);
    EXPECT_EQ(quirk_state.single_cpu, 1);
    EXPECT_TRUE(cpu_temp_shown);
    EXPECT_EQ(cpu_profile.l3_kb, 0x30000u);
    quirks_run_phase(0x10);
    quirks_run_phase(0x10);   // phases may run more than once
    EXPECT_FALSE(cpu_temp_shown);
    EXPECT_EQ(cpu_profile.l3_kb, 0x30000u);
    // Only the 0x80 registration of the X3D action runs, taking 0x30000 to 0x20000; its 0x40
    // registration is never run here.
    quirks_run_phase(0x80);
    EXPECT_EQ(cpu_profile.l3_kb, 0x20000u);
}

}  // namespace
