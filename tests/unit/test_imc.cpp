// Memory-controller readers: the generation code from CPUID, and each
// reader against simulated registers (MCHBAR windows, PCI functions, SMN)
// with values of a running controller and values the checks must reject.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "errors/errors.h"
#include "hw/cpu.h"
#include "output/event_log.h"
#include "ui/options.h"
#include "hw/imc.h"
#include "hw/pci.h"
#include "platform/hosted/pci_config.h"
#include "platform/hosted/sim.h"
#include "startup/paging.h"
#include "ui/options.h"
#include "ui/status.h"

namespace {

// A register window decoded as memory (MCHBAR).
struct mmio_window {
    uintptr_t base = 0;
    std::vector<uint8_t> bytes;
};
// There is one window shared by all tests; the handlers ignore their context pointer and use this
// global.
mmio_window mch;
// A read that would run past the window returns 0; in range, `width` bytes are copied into the
// first bytes of v.
uint32_t mch_read(void*, uintptr_t off, int width) {
    uint32_t v = 0;
    if (off + size_t(width) <= mch.bytes.size()) std::memcpy(&v, &mch.bytes[off], size_t(width));
    return v;
}
// A write past the window is ignored.
void mch_write(void*, uintptr_t off, uint32_t v, int width) {
    if (off + size_t(width) <= mch.bytes.size()) std::memcpy(&mch.bytes[off], &v, size_t(width));
}
// Test setup writes straight into the window bytes, bypassing the registered handlers.
void mch_set32(uint32_t off, uint32_t v) { std::memcpy(&mch.bytes[off], &v, 4); }
void mch_set16(uint32_t off, uint16_t v) { std::memcpy(&mch.bytes[off], &v, 2); }

// SMN registers behind 0:0.0 registers 0x60/0x64.
std::map<uint32_t, uint32_t> smn;
// A server channel's memory-clock counter: 0.8 counts per TSC tick.
uint8_t server_bus = 0, server_dev = 0, server_fn = 0;
// A northbridge node whose DCT select register (F1 0x10C) does not take a write.
uint32_t stuck_select_dev = 0xFF;
// Called on configuration reads with the function's register space, which it changes so that the
// read returns simulated hardware behaviour instead of stored bytes.
void read_hook(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t reg, uint8_t* space) {
    // On the stuck node the low two bits of F1 0x10C always read back as 2, whatever was written,
    // so a DCT select there never takes.
    if (bus == 0 && dev == stuck_select_dev && fn == 1 && reg == 0x10C) space[0x10C] = uint8_t((space[0x10C] & ~3) | 2);
    // A read of 0:0.0 register 0x64 returns the smn entry for the address last written to 0x60, or
    // 0 if there is none. The bridge's vendor is not checked here, so any guard against a foreign
    // bridge must come from the reader itself.
    if (bus == 0 && dev == 0 && fn == 0 && reg == 0x64) {
        uint32_t address;
        std::memcpy(&address, space + 0x60, 4);
        uint32_t v = smn.count(address) ? smn[address] : 0;
        std::memcpy(space + 0x64, &v, 4);
    }
    // The mask matches 0xF0 on either DCT's page, such as 0x1F0. The top bit of that dword is set
    // at once, so a loop polling for completion finishes on its first read.
    if (bus == 0 && dev == 0x18 && fn == 2 && (reg & 0xFF) == 0xF0) space[reg + 3] |= 0x80;   // DCT access done
    // Both 0xD0 and 0xD4 are refreshed on a read of either, giving a 48-bit counter: 32 low bits
    // plus 16 high.
    if (bus == server_bus && dev == server_dev && fn == server_fn && (reg == 0xD0 || reg == 0xD4)) {
        uint64_t counter = platform::rdtsc() * 4 / 5;
        uint32_t lo = uint32_t(counter), hi = uint32_t(counter >> 32) & 0xFFFF;
        std::memcpy(space + 0xD0, &lo, 4);
        std::memcpy(space + 0xD4, &hi, 4);
    }
}

// memcpy allows any offset, including the unaligned registers the Westmere case uses.
void set32(uint8_t* space, int reg, uint32_t v) { std::memcpy(space + reg, &v, 4); }
uint32_t get32(const uint8_t* space, int reg) {
    uint32_t v;
    std::memcpy(&v, space + reg, 4);
    return v;
}

constexpr uint32_t amd_zen2 = 0x00870F10;    // family 0x17
constexpr uint32_t amd_zen4 = 0x00A60F12;    // family 0x19, extended model 6

// SetUp gives each test a 1 GHz simulated TSC that matches cpu_profile, PCI mechanism 1 with
// read_hook installed, and an Intel-vendor bridge at 0:0.0. It also puts imc_timings back to
// "UNDEF" with zeros. Tests then choose a processor with cpu() and, for MCHBAR readers, a window
// with window().
class imc_test : public ::testing::Test {
protected:
    uint8_t* host = nullptr;
    void SetUp() override {
        sim::reset();
        sim::set_tsc_khz(1000000);
        sim::set_pause_ticks(100000);
        sim::pci_clear();
        sim::pci_install(1);
        pci_mechanism = 1;
        paging_mode = paging_off;
        sim::pci_set_read_hook(read_hook);
        smn.clear();
        server_bus = server_dev = server_fn = 0xFF;
        stuck_select_dev = 0xFF;
        host = sim::pci_function(0, 0, 0, 0x8086, 0x0C00);
        // Tests reset imc_timings again before each later read, so a value left by an earlier read
        // cannot satisfy an expectation.
        imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
        imc_enabled = true;
        ecc_polling = false;
        cpu_temp_shown = true;
        std::memset(&cpu_profile, 0, sizeof cpu_profile);
        cpu_profile.tsc_rate_khz = 1000000;
        cpu_profile.max_ext_leaf = 0x80000008;
    }
    void TearDown() override {
        // The window is global and registered with the simulator, so it is unregistered here and
        // does not outlive the test.
        sim::unregister_mmio(&mch);
        sim::pci_clear();
        sim::clear_msrs();
        cpu_temp_shown = true;
    }
    void cpu(const char* vendor, uint32_t version) {
        std::strcpy(cpu_profile.vendor, vendor);
        cpu_profile.version = version;
    }
    // A Zen root complex at 0:0.0, whose 0x60/0x64 pair reaches SMN.
    void amd_root() { host = sim::pci_function(0, 0, 0, 0x1022, 0x1480); }
    // MCHBAR at `base` of `size` bytes, enabled through 0:0.0 register 0x48.
    void window(uintptr_t base, size_t size) {
        // Unregistering first lets a test call window() again with a new base or size.
        sim::unregister_mmio(&mch);
        mch.base = base;
        mch.bytes.assign(size, 0);
        sim::register_mmio(base, size, mch_read, mch_write, &mch);
        // Only the low 32 bits of the base go into 0x48, with bit 0 set. The high dword at 0x4C
        // stays 0 unless a test writes it.
        set32(host, 0x48, uint32_t(base) | 1);
    }
};

// imc_code_for maps vendor, CPUID version and highest extended leaf to a generation code, with 0
// for anything not covered. The leaf matters on its own: the same Intel version gives 0x1070 with
// leaf 0x80000008 and 0 with 0x80000003. Among Atoms, the stepping alone separates 0x4030 from
// 0x4020.
TEST_F(imc_test, generation_codes_from_cpuid) {
    struct {
        const char* vendor;
        uint32_t version;
        uint32_t ext_leaf;
        uint16_t code;
    } cases[] = {
        {"AuthenticAMD", 0x00000F48, 0x80000018, 0x8000},   // K8
        {"AuthenticAMD", 0x00100F42, 0x8000001B, 0x8010},
        {"AuthenticAMD", 0x00800F11, 0x8000001F, 0x8060},
        {"AuthenticAMD", 0x00A20F10, 0x80000021, 0x8080},
        {"AuthenticAMD", 0x00A50F00, 0x80000021, 0x8081},
        {"AuthenticAMD", amd_zen4, 0x80000021, 0x8110},
        {"AuthenticAMD", 0x00A30F00, 0x80000021, 0},        // no such model row
        {"AuthenticAMD", 0x00B40F40, 0x80000021, 0x8210},
        {"HygonGenuine", 0x00900F01, 0x8000001F, 0x8070},
        {"AuthenticAMD", 0x00000611, 0x80000008, 0},        // base family not 0xF
        {"GenuineIntel", 0x000306C3, 0x80000008, 0x1040},
        {"GenuineIntel", 0x000906EA, 0x80000008, 0x1070},
        {"GenuineIntel", 0x000106CA, 0x80000008, 0x4030},   // model 0x1C stepping 10
        {"GenuineIntel", 0x000106C9, 0x80000008, 0x4020},   // stepping 9
        {"GenuineIntel", 0x00300F10, 0x80000008, 0x5000},
        {"GenuineIntel", 0x000006E8, 0x80000008, 0},        // no extended model
        {"GenuineIntel", 0x000906EA, 0x80000003, 0},        // no brand string
        {"CentaurHauls", 0x000006F2, 0x80000008, 0},
    };
    for (auto c : cases)
        EXPECT_EQ(imc_code_for(c.vendor, c.version, c.ext_leaf), c.code) << c.vendor << std::hex << " " << c.version;

    cpu("GenuineIntel", 0x000106C9);
    // imc_identify works from cpu_profile rather than from arguments, and besides the code it sets
    // cpu_temp_shown.
    imc_identify();
    EXPECT_EQ(imc_timings.imc_code, 0x4020);
    EXPECT_FALSE(cpu_temp_shown);   // those Atoms have no usable sensor
}

TEST_F(imc_test, zen_unified_memory_controller) {
    amd_root();
    cpu("AuthenticAMD", amd_zen2);
    smn[0x50200] = 0x18;   // 24 x 66.67
    // Every timing field here is 22, so this case cannot tell tRCD from tRP; only tRAS, at 52, is
    // distinct.
    smn[0x50204] = (22u << 16) | (52u << 8) | 22u;
    smn[0x50208] = 22u << 16;
    imc_read_timings();
    EXPECT_EQ(imc_timings.imc_code, 0x8060);
    EXPECT_STREQ(imc_timings.type_name, "DDR4");
    EXPECT_EQ(imc_timings.speed, 1600);
    EXPECT_EQ(imc_timings.tCL, 22);
    EXPECT_EQ(imc_timings.tRCD, 22);
    EXPECT_EQ(imc_timings.tRP, 22);
    EXPECT_EQ(imc_timings.tRAS, 52);

    // For Zen 4, bit 18 doubles the rate: 3000 with the bit gives 6000, without it 3000. Rates of
    // 12001 and 150 are rejected. When controller 0 reads 0, controller 1's register at 0x150200
    // is used.
    struct {
        uint32_t umc0, umc1;
        uint16_t speed;
    } ddr5[] = {
        {3000 | (1u << 18), 0, 6000},
        {3000, 0, 3000},
        {12001, 0, 0},                    // implausible
        {150, 0, 0},                      // implausible
        {0, 2400 | (1u << 18), 4800},     // controller 0 empty: controller 1
    };
    for (auto c : ddr5) {
        cpu("AuthenticAMD", amd_zen4);
        smn.clear();
        smn[0x50200] = c.umc0;
        smn[0x150200] = c.umc1;
        // The timing registers are placed under whichever controller's rate is expected to be
        // used.
        uint32_t base = c.umc0 ? 0x50000 : 0x150000;
        smn[base + 0x204] = (40u << 16) | (77u << 8) | 40u;
        smn[base + 0x208] = 40u << 16;
        imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
        imc_read_timings();
        EXPECT_EQ(imc_timings.speed, c.speed) << std::hex << c.umc0;
        if (c.speed) {
            EXPECT_STREQ(imc_timings.type_name, "DDR5");
            EXPECT_EQ(imc_timings.tCL, 40);
        }
    }
    // A timing field of 0 clears the rate; "nomch" reads nothing.
    smn[0x50200] = 3000;
    // With the rate present but the 0x50208 field at 0, the whole result is dropped, rate
    // included.
    smn[0x50208] = 0;
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_EQ(imc_timings.speed, 0);
    smn[0x50208] = 40u << 16;
    // With imc_enabled false no registers are read, but imc_read_timings still stores the
    // generation code.
    imc_enabled = false;
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_EQ(imc_timings.speed, 0);
    EXPECT_EQ(imc_timings.imc_code, 0x8110);   // the code is still known
}

TEST_F(imc_test, intel_mchbar_haswell_and_its_checks) {
    cpu("GenuineIntel", 0x000306C3);   // code 0x1040
    // The TSC is 1 GHz, so a non-turbo ratio of 10 gives the 100 MHz reference.
    sim::set_msr(0xCE, 10u << 8);      // non-turbo ratio 10: reference 100 MHz
    window(0xFED10000, 0x8000);
    mch_set32(0x5E04, 6);              // 6 x 133.34 MHz
    // Channel 0 has size 0, so timings must come from channel 1's registers at 0x4400 and 0x4414.
    mch_set16(0x5004, 0);              // channel 0 empty: channel 1's bank
    mch_set16(0x5008, 8);
    mch_set32(0x4414, 11);
    // tRCD and tRP sit at bits 0 and 5, both 11, and tRAS at bit 10.
    mch_set32(0x4400, 11u | (11u << 5) | (28u << 10));
    imc_read_timings();
    EXPECT_STREQ(imc_timings.type_name, "DDR3");
    EXPECT_EQ(imc_timings.speed, 1600);
    EXPECT_EQ(imc_timings.tCL, 11);
    EXPECT_EQ(imc_timings.tRCD, 11);
    EXPECT_EQ(imc_timings.tRP, 11);
    EXPECT_EQ(imc_timings.tRAS, 28);

    mch_set32(0x5E04, 31);   // 8266 MT/s: implausible
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_EQ(imc_timings.speed, 0);

    mch_set32(0x5E04, 6);
    // Without MSR 0xCE there is no ratio, so no reference clock can be derived and the rate stays
    // 0 even though 0x5E04 is valid again.
    sim::clear_msrs();       // no ratio: no reference clock
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_EQ(imc_timings.speed, 0);
}

TEST_F(imc_test, intel_mchbar_skylake_and_meteor_lake) {
    cpu("GenuineIntel", 0x000506E3);   // code 0x1060
    // A 3.4 GHz TSC divided by a ratio of 34 gives a 100 MHz reference.
    sim::set_msr(0xCE, 34u << 8);      // 3400 MHz / 34
    cpu_profile.tsc_rate_khz = 3400000;
    window(0xFED10000, 0x8000);
    mch_set32(0x5918, 0x80 | 24);      // 24 x 100 MHz
    // Both channels are populated.
    mch_set32(0x500C, 0x10);
    mch_set32(0x5010, 0x10);
    mch_set16(0x4072, 17);
    mch_set32(0x4000, 17u | (39u << 8));
    imc_read_timings();
    EXPECT_STREQ(imc_timings.type_name, "DDR4");
    EXPECT_EQ(imc_timings.speed, 2400);
    EXPECT_EQ(imc_timings.tCL, 17);
    EXPECT_EQ(imc_timings.tRAS, 39);
    // A window above 4 GiB is not used.
    set32(host, 0x4C, 1);
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_EQ(imc_timings.speed, 0);
    set32(host, 0x4C, 0);
    // An enable bit that does not stick.
    sim::unregister_mmio(&mch);
    // 0x48 is cleared and no window is registered, so the reader cannot find an enabled MCHBAR and
    // produces no rate.
    set32(host, 0x48, 0);
    sim::pci_function(0, 0, 0, 0x8086, 0x0C00);
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_EQ(imc_timings.speed, 0);

    cpu("GenuineIntel", 0x000A06A4);   // code 0x1120 (model 0xAA)
    // This generation uses a larger window at a different base.
    window(0xFE000000, 0x20000);
    mch_set32(0xD80C, 0x00010001);
    mch_set32(0x13D98, (2u << 20) | (24u << 12));   // 100 MHz x 24 x 2
    mch_set16(0xE072, 40);
    // tRCD and tRP are both 39, from bits 22 of 0xE138 and the byte at 0xE000, so the test does
    // not tell which gives which.
    mch_set32(0xE138, 39u << 22);
    mch.bytes[0xE000] = 39;
    mch_set32(0xE004, 77u << 13);
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_EQ(imc_timings.imc_code, 0x1120);
    EXPECT_STREQ(imc_timings.type_name, "DDR5");
    EXPECT_EQ(imc_timings.speed, 4800);
    EXPECT_EQ(imc_timings.tCL, 40);
    EXPECT_EQ(imc_timings.tRCD, 39);
    EXPECT_EQ(imc_timings.tRP, 39);
    EXPECT_EQ(imc_timings.tRAS, 77);
}

TEST_F(imc_test, intel_mchbar_other_generations) {
    // Westmere (0x1010): unaligned registers at 0x240-0x263, rate from the
    // counter, ratio and multiplier.
    cpu("GenuineIntel", 0x00020655);
    sim::set_msr(0xCE, 20u << 8);
    cpu_profile.tsc_rate_khz = 2666000;
    window(0xFED10000, 0x8000);
    mch_set32(0x260, 1u << 20);   // channel 0 populated
    mch_set32(0x2C20, 8);
    mch_set32(0x240, 4);          // CAS 4 + 3
    mch_set32(0x252, 7u << 13);
    mch_set32(0x258, 7u << 17);
    mch.bytes[0x25D] = 20;
    imc_read_timings();
    EXPECT_EQ(imc_timings.imc_code, 0x1010);
    EXPECT_EQ(imc_timings.speed, 533);
    EXPECT_EQ(imc_timings.tCL, 7);
    EXPECT_EQ(imc_timings.tRCD, 7);
    EXPECT_EQ(imc_timings.tRP, 7);
    EXPECT_EQ(imc_timings.tRAS, 20);
    // Clearing the multiplier drops the computed rate below the 350 MT/s floor, so it is rejected.
    mch_set32(0x2C20, 0);   // no multiplier: below 350 MT/s
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_EQ(imc_timings.speed, 0);

    // Sandy Bridge (0x1020): 100 MHz reference, both channels populated.
    cpu("GenuineIntel", 0x000206A7);
    sim::set_msr(0xCE, 34u << 8);
    cpu_profile.tsc_rate_khz = 3400000;
    window(0xFED10000, 0x8000);
    // The low byte carries the ratio of 8; 553 clears it and the rate goes with it.
    mch_set32(0x5E04, 0x100 | 8);
    mch_set16(0x5004, 8);
    mch_set16(0x5008, 8);
    mch_set32(0x4000, 11u | (11u << 4) | (11u << 8) | (28u << 16));
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_EQ(imc_timings.speed, 1600);
    EXPECT_EQ(imc_timings.tCL, 11);
    EXPECT_EQ(imc_timings.tRAS, 28);
    mch_set32(0x5E04, 0x100);   // ratio 0
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_EQ(imc_timings.speed, 0);

    // Ice Lake server-class client (0x1090): DDR4-3200 from 0x5F60 and 0x5E04.
    cpu("GenuineIntel", 0x000A0671);
    window(0xFED10000, 0x8000);
    mch_set32(0x5E04, 0x10000 | 0x100 | 16);
    // The rate of 3200 comes from this value together with the ratio of 16 in 0x5E04.
    mch_set32(0x5F60, 100000);
    mch_set32(0x500C, 0x10);
    mch_set32(0x5010, 0x10);
    mch_set16(0x4072, 22);
    mch_set32(0x4000, 22u | (52u << 9));
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_EQ(imc_timings.imc_code, 0x1090);
    EXPECT_STREQ(imc_timings.type_name, "DDR4");
    EXPECT_EQ(imc_timings.speed, 3200);
    EXPECT_EQ(imc_timings.tRCD, 22);
    EXPECT_EQ(imc_timings.tRAS, 52);

    // Alder Lake (0x1100): DDR5 on controller 0.
    cpu("GenuineIntel", 0x00090672);
    window(0xFE000000, 0x20000);
    mch_set32(0xD80C, 0x00010001);
    // Register 0xD800 puts DDR5 on controller 0, as this case's comment states.
    mch_set32(0xD800, 1);
    mch_set32(0x5E04, 0x1000 | 0x100);
    mch_set32(0x5F60, 100000);
    // A multiplier of 24 sits at bit 2.
    mch_set32(0x5918, 24u << 2);
    mch_set16(0xE072, 40);
    mch.bytes[0xE000] = 39;
    mch_set32(0xE004, (77u << 10) | (39u << 19));
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_EQ(imc_timings.imc_code, 0x1100);
    EXPECT_STREQ(imc_timings.type_name, "DDR5");
    EXPECT_EQ(imc_timings.speed, 4800);
    EXPECT_EQ(imc_timings.tCL, 40);
    EXPECT_EQ(imc_timings.tRCD, 39);
    EXPECT_EQ(imc_timings.tRP, 39);
    EXPECT_EQ(imc_timings.tRAS, 77);
    // A single timing field at zero drops the whole result, rate included.
    mch_set16(0xE072, 0);   // a zero timing: no controller values
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_EQ(imc_timings.speed, 0);
}

TEST_F(imc_test, nehalem_uncore) {
    cpu("GenuineIntel", 0x000106A5);   // code 0x2010
    sim::set_msr(0xCE, 20u << 8);
    cpu_profile.tsc_rate_khz = 2666000;
    // The uncore functions are on bus 255, and 0x48 of the QPI function marks only channel 1 as
    // enabled, so the channel 1 function at device 5 is read.
    uint8_t* qpi = sim::pci_function(255, 3, 0, 0x8086, 0x2C18);
    set32(qpi, 0x48, 1u << 9);   // channel 1 enabled
    uint8_t* ch1 = sim::pci_function(255, 5, 0, 0x8086, 0x2C30);
    // tRCD and tRP are both 9, from bits 0 and 9; tRAS of 24 is at bit 4.
    set32(ch1, 0x88, (9u << 9) | 9u | (24u << 4));
    set32(ch1, 0x70, (5u << 4));   // CAS code 5: tCL 9
    set32(sim::pci_function(255, 3, 4, 0x8086, 0x2C1C), 0x50, 8);   // 133.3 x 8 = 1066
    imc_read_timings();
    EXPECT_STREQ(imc_timings.type_name, "DDR3");
    EXPECT_EQ(imc_timings.speed, 1066);
    EXPECT_EQ(imc_timings.tCL, 9);
    EXPECT_EQ(imc_timings.tRCD, 9);
    EXPECT_EQ(imc_timings.tRAS, 24);
    // A CAS code of 0 is rejected, and with it the rate.
    set32(ch1, 0x70, 0);   // CAS code 0: rejected
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_EQ(imc_timings.speed, 0);
}

// One row per northbridge generation and controller: the rate code and
// timing fields of a running controller, decoded as each generation lays
// them out, and values each generation's checks must reject.
TEST_F(imc_test, amd_northbridge_other_generations) {
    struct {
        const char* what;
        uint32_t version;
        uint16_t device;
        uint32_t h;           // DRAM configuration high (0x94)
        uint16_t timing_at;   // 0x88, or 0x200 from family 0x15
        uint32_t timing;
        uint16_t extra_at;    // family 0x12/0x14: 0xF4 (through the DCT port); family 0x15 model 0x60: 0x78
        uint32_t extra;
        const char* type;
        uint16_t speed, cl, cl_half, rcd, rp, ras;
    } cases[] = {
        {"K8, DDR-333 CAS 2.5", 0x00000F48, 0x1102, (1u << 25) | (5u << 20), 0x88,
         5u | (3u << 12) | (7u << 20) | (3u << 24), 0, 0, "DDR", 333, 2, 5, 3, 3, 7},
        {"K8 rev F, DDR2-800", 0x00040F12, 0x1102, (1u << 3) | 3, 0x88, 4u | (2u << 4) | (2u << 8) | (15u << 12), 0, 0,
         "DDR2", 800, 5, 0, 5, 5, 18},
        {"K8 rev F, rate code 6: none", 0x00040F12, 0x1102, (1u << 3) | 6, 0x88, 4u, 0, 0, nullptr, 0, 0, 0, 0, 0, 0},
        {"family 0x10, DDR3-1333", 0x00100F42, 0x1202, (1u << 3) | (1u << 8) | 5, 0x88,
         5u | (4u << 4) | (4u << 7) | (9u << 12), 0, 0, "DDR3", 1333, 9, 0, 9, 9, 24},
        {"family 0x10, DDR2-1066 (wide fields)", 0x00100F42, 0x1202, (1u << 3) | 4, 0x88,
         6u | (3u << 4) | (3u << 7) | (7u << 12), 0, 0, "DDR2", 1066, 7, 0, 8, 8, 22},
        {"family 0x10 DDR2 with CAS 8: implausible", 0x00100F42, 0x1202, (1u << 3) | 2, 0x88, 7u, 0, 0, nullptr, 0, 0,
         0, 0, 0, 0},
        {"family 0x11, DDR2-800", 0x00200F31, 0x1302, (1u << 3) | 3, 0x88, 4u | (2u << 4) | (2u << 8) | (15u << 12), 0,
         0, "DDR2", 800, 5, 0, 5, 5, 18},
        {"family 0x11, not valid", 0x00200F31, 0x1302, 3, 0x88, 4u, 0, 0, nullptr, 0, 0, 0, 0, 0, 0},
        {"family 0x12, DDR3-1066", 0x00300F10, 0x1702, (1u << 7) | 10, 0x88, 3, 0xF4, 2u | (2u << 8) | (5u << 16),
         "DDR3", 1066, 7, 0, 7, 7, 20},
        {"family 0x14, DDR3-1333", 0x00500F10, 0x1702, (1u << 7) | 14, 0x88, 5, 0xF4, 4u | (4u << 8) | (9u << 16),
         "DDR3", 1333, 9, 0, 9, 9, 24},
        {"family 0x15 model 0x00, DDR3-1333", 0x00600F12, 0x1602, (1u << 7) | 14, 0x200,
         9u | (9u << 8) | (9u << 16) | (24u << 24), 0, 0, "DDR3", 1333, 9, 0, 9, 9, 24},
        {"family 0x15 model 0x00, bit 21 set", 0x00600F12, 0x1602, (1u << 7) | (1u << 21) | 14, 0x200,
         9u | (9u << 8) | (9u << 16) | (24u << 24), 0, 0, nullptr, 0, 0, 0, 0, 0, 0},
        {"family 0x15 model 0x30, DDR3-1866", 0x00630F01, 0x141C, (1u << 7) | 22, 0x200,
         13u | (13u << 8) | (13u << 16) | (33u << 24), 0, 0, "DDR3", 1866, 13, 0, 13, 13, 33},
        {"family 0x15 model 0x60, DDR4-2133", 0x00660F01, 0x1572, (1u << 7) | 26, 0x200,
         15u | (15u << 8) | (15u << 16) | (36u << 24), 0x78, 2u << 8, "DDR4", 2133, 15, 0, 15, 15, 36},
        {"family 0x15 model 0x60, unknown memory type", 0x00660F01, 0x1572, (1u << 7) | 26, 0x200, 15u | (15u << 8),
         0x78, 5u << 8, nullptr, 0, 0, 0, 0, 0, 0},
        {"family 0x15 model 0x70, DDR3-1600", 0x00670F00, 0x15B2, (1u << 7) | 18, 0x200,
         11u | (11u << 8) | (11u << 16) | (28u << 24), 0x78, 0, "DDR3", 1600, 11, 0, 11, 11, 28},
        {"family 0x16 model 0x00, DDR3-1066", 0x00700F01, 0x1532, (1u << 7) | 10, 0x200,
         7u | (7u << 8) | (7u << 16) | (20u << 24), 0, 0, "DDR3", 1066, 7, 0, 7, 7, 20},
        {"family 0x16 model 0x30, DDR3-1600", 0x00730F01, 0x1582, (1u << 7) | 18, 0x200,
         11u | (11u << 8) | (11u << 16) | (28u << 24), 0, 0, "DDR3", 1600, 11, 0, 11, 11, 28},
        {"family 0x16 model 0x30, not valid", 0x00730F01, 0x1582, 18, 0x200, 11u | (11u << 8) | (11u << 16) | (28u << 24),
         0, 0, nullptr, 0, 0, 0, 0, 0, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        sim::pci_clear();
        sim::pci_install(1);
        sim::pci_set_read_hook(read_hook);
        // MSR 0xC001001F starts at 0 in each row and is checked again after the read, rejected
        // rows included.
        sim::set_msr(0xC001001F, 0);
        cpu("AuthenticAMD", c.version);
        // F1 and F3 get device IDs one below and one above F2's.
        sim::pci_function(0, 0x18, 1, 0x1022, uint16_t(c.device - 1));
        sim::pci_function(0, 0x18, 3, 0x1022, uint16_t(c.device + 1));
        uint8_t* f2 = sim::pci_function(0, 0x18, 2, 0x1022, c.device);
        set32(f2, 0x94, c.h);
        // A chip select is enabled on the first DCT.
        set32(f2, 0x40, 1);
        set32(f2, c.timing_at, c.timing);
        if (c.extra_at) set32(f2, c.extra_at, c.extra);
        imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
        imc_read_timings();
        EXPECT_EQ(imc_timings.speed, c.speed);
        EXPECT_EQ(sim::msr_value(0xC001001F), 0u);   // extended configuration access put back
        // Rejected rows check only the rate and the restored MSR.
        if (!c.type) continue;
        EXPECT_STREQ(imc_timings.type_name, c.type);
        EXPECT_EQ(imc_timings.tCL, c.cl);
        // tCL_half is 5 only in the CAS 2.5 row and 0 in the others.
        EXPECT_EQ(imc_timings.tCL_half, c.cl_half);
        EXPECT_EQ(imc_timings.tRCD, c.rcd);
        EXPECT_EQ(imc_timings.tRP, c.rp);
        EXPECT_EQ(imc_timings.tRAS, c.ras);
    }
}

// Which DCT and which node is read: the second DCT's registers (0x100 up)
// when the first has no chip select or a disabled interface, only the
// first when the channels are ganged; the DCT select register (F1 0x10C)
// must take the write and is put back; a two-node package reads its second
// node too.
TEST_F(imc_test, amd_northbridge_channels_and_nodes) {
    // These constants are the same family 0x10 and 0x15 DDR3-1333 setups as in the table above, so
    // every row that reads expects tCL 9 and tRAS 24.
    constexpr uint32_t ddr3_1333 = (1u << 3) | (1u << 8) | 5;   // family 0x10
    constexpr uint32_t timing_1333 = 5u | (4u << 4) | (4u << 7) | (9u << 12);
    constexpr uint32_t f15_1333 = (1u << 7) | 14;
    constexpr uint32_t f15_timing = 9u | (9u << 8) | (9u << 16) | (24u << 24);
    struct reg {
        uint8_t node, fn;
        uint16_t at;
        uint32_t value;
    };
    struct {
        const char* what;
        uint32_t version;
        uint16_t device;
        std::vector<reg> regs;
        uint16_t speed;
    } cases[] = {
        {"family 0x10, second DCT only", 0x00100F42, 0x1202,
         {{0, 2, 0x140, 1}, {0, 2, 0x194, ddr3_1333}, {0, 2, 0x188, timing_1333}}, 1333},
        {"family 0x10, ganged: the second DCT is not read", 0x00100F42, 0x1202,
         {{0, 2, 0x110, 1u << 4}, {0, 2, 0x140, 1}, {0, 2, 0x194, ddr3_1333}, {0, 2, 0x188, timing_1333}}, 0},
        {"family 0x10, first DCT's interface disabled", 0x00100F42, 0x1202,
         {{0, 2, 0x40, 1}, {0, 2, 0x94, 1u << 14}, {0, 2, 0x140, 1}, {0, 2, 0x194, ddr3_1333},
          {0, 2, 0x188, timing_1333}}, 1333},
        {"family 0x15, one node", 0x00600F12, 0x1602,
         {{0, 1, 0x10C, 0x30}, {0, 2, 0x40, 1}, {0, 2, 0x94, f15_1333}, {0, 2, 0x200, f15_timing}}, 1333},
        {"family 0x15, second node not read without the two-node bit", 0x00600F12, 0x1602,
         {{0, 1, 0x10C, 0x30}, {0, 2, 0x40, 1}, {0, 2, 0x94, f15_1333}, {0, 2, 0x200, f15_timing}, {1, 1, 0x10C, 0x30},
          {1, 2, 0x40, 1}}, 1333},
        {"family 0x15, two-node package: the second node's select must take", 0x00600F12, 0x1602,
         {{0, 3, 0xE8, 1u << 29}, {0, 1, 0x10C, 0x30}, {0, 2, 0x40, 1}, {0, 2, 0x94, f15_1333},
          {0, 2, 0x200, f15_timing}, {1, 1, 0x10C, 0x30}, {1, 2, 0x40, 1}}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::pci_clear();
        sim::pci_install(1);
        sim::pci_set_read_hook(read_hook);
        sim::set_msr(0xC001001F, 0);
        // Node 1's F1 0x10C never takes a write in any row. This matters only when a row makes the
        // reader select a DCT on node 1.
        stuck_select_dev = 0x19;
        cpu("AuthenticAMD", c.version);
        uint8_t* fns[2][4] = {};
        // Functions are created only for nodes a row names. Without node 1's functions, the reader
        // finds only node 0.
        for (uint8_t node = 0; node < 2; node++) {
            bool used = false;
            for (const reg& r : c.regs) used = used || r.node == node;
            if (!used) continue;
            for (uint8_t fn = 1; fn <= 3; fn++)
                fns[node][fn] = sim::pci_function(0, 0x18 + node, fn, 0x1022, uint16_t(c.device + fn - 2));
        }
        // Some rows name a node-1 function but not the two-node bit in node 0's F3 0xE8. Node 1
        // must then stay unread, and its stuck select has no effect.
        for (const reg& r : c.regs) set32(fns[r.node][r.fn], r.at, r.value);
        imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
        imc_read_timings();
        EXPECT_EQ(imc_timings.speed, c.speed);
        if (c.speed) {
            EXPECT_STREQ(imc_timings.type_name, "DDR3");
            EXPECT_EQ(imc_timings.tCL, 9);
            EXPECT_EQ(imc_timings.tRAS, 24);
        }
        // Family 0x15 rows start 0x10C at 0x30 and expect it unchanged after the read; family 0x10
        // rows never write it and expect it still 0.
        EXPECT_EQ(get32(fns[0][1], 0x10C), c.device == 0x1602 ? 0x30u : 0u);   // the select put back
    }
}

TEST_F(imc_test, xeon_channels_and_measured_clock) {
    cpu("GenuineIntel", 0x000406F1);   // code 0x2060 (Broadwell-EP)
    // The Xeon reader uses ECAM; the window is undone at the end so later tests see mechanism 1
    // only.
    ecam_window = {1, 0xB0000000, 0, 255};
    sim::pci_ecam(0xB0000000, 0, 255);
    uint8_t* ha = sim::pci_function(0, 19, 2, 0x8086, 0x6FAA);
    // The home agent at 0:19.2 reports the channel as present with two ranks and none disabled.
    set32(ha, 0x80, (1u << 14) | (1u << 12));   // present, two ranks, none disabled
    set32(sim::pci_function(0, 19, 0, 0x8086, 0x6FA8), 0x7C, 1u << 14);   // DDR4
    uint8_t* timing = sim::pci_function(0, 20, 0, 0x8086, 0x6FB0);
    // tCL is at bit 0, tRP is 15 in both bits 9 and 27, and tRAS of 36 is at bit 19.
    set32(timing, 0x200, 15u | (15u << 9) | (36u << 19) | (15u << 27));
    set32(timing, 0xF0, 0x80000);
    // This points read_hook's counter at 0:20.0, so its 0xD0 and 0xD4 registers advance 0.8 counts
    // per TSC tick. Over 1 GHz that is 800 MHz, reported as 1600.
    server_bus = 0;
    server_dev = 20;
    server_fn = 0;
    imc_read_timings();
    EXPECT_STREQ(imc_timings.type_name, "DDR4");
    EXPECT_EQ(imc_timings.speed, 1600);   // 0.8 counts per TSC tick at 1 GHz
    EXPECT_EQ(imc_timings.tCL, 15);
    EXPECT_EQ(imc_timings.tRP, 15);
    EXPECT_EQ(imc_timings.tRAS, 36);
    // Bit 19 of 0xF0 was set before the read and is clear afterwards.
    EXPECT_EQ(get32(timing, 0xF0), 0u);   // restored without bit 19
    // A channel with its only rank disabled is not populated.
    set32(ha, 0x80, (1u << 14) | (1u << 16));
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_EQ(imc_timings.speed, 0);
    ecam_window = {0, 0, 0, -1};
}

TEST_F(imc_test, amd_northbridge_generations) {
    // Family 0x15 model 0x10 (generation 5, DCT select through 0x10C, MSR).
    cpu("AuthenticAMD", 0x00610F01);
    // MSR 0xC001001F starts non-zero here and must read back the same after the reader has used
    // it.
    sim::set_msr(0xC001001F, 0x1234);
    sim::pci_function(0, 0x18, 1, 0x1022, 0x1401);
    uint8_t* f2 = sim::pci_function(0, 0x18, 2, 0x1022, 0x1402);
    set32(f2, 0x94, (1u << 7) | 18);   // valid, 1600
    set32(f2, 0x40, 1);
    set32(f2, 0x200, 11u | (11u << 8) | (11u << 16) | (28u << 24));
    imc_read_timings();
    EXPECT_EQ(imc_timings.imc_code, 0x8040);
    EXPECT_STREQ(imc_timings.type_name, "DDR3");
    EXPECT_EQ(imc_timings.speed, 1600);
    EXPECT_EQ(imc_timings.tCL, 11);
    EXPECT_EQ(imc_timings.tRAS, 28);
    EXPECT_EQ(sim::msr_value(0xC001001F), 0x1234u);   // put back
    // Code 18 gives 1600, but 19 is not in the reader's list, so no rate is read.
    set32(f2, 0x94, (1u << 7) | 19);   // unlisted rate code
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_EQ(imc_timings.speed, 0);

    // K8 (generation 0): DDR-400 CAS 3.
    sim::pci_clear();
    sim::pci_install(1);
    sim::pci_set_read_hook(read_hook);
    cpu("AuthenticAMD", 0x00000F48);
    uint8_t* k8 = sim::pci_function(0, 0x18, 2, 0x1022, 0x1102);
    // A rate code of 7 in bits 20 and up, with bit 25 set, gives DDR-400.
    set32(k8, 0x94, (1u << 25) | (7u << 20));
    set32(k8, 0x40, 1);
    // A CAS code of 2 in bits 0 and up gives tCL 3; tRAS of 8 is in bits 12 and up.
    set32(k8, 0x88, 2u | (3u << 12) | (8u << 20) | (3u << 24));
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_STREQ(imc_timings.type_name, "DDR");
    EXPECT_EQ(imc_timings.speed, 400);
    EXPECT_EQ(imc_timings.tCL, 3);
    EXPECT_EQ(imc_timings.tRAS, 8);
    // A CAS code of 3 is not valid, and the whole result is rejected.
    set32(k8, 0x88, 3u | (3u << 12) | (8u << 20) | (3u << 24));   // CAS code 3: not valid
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    imc_read_timings();
    EXPECT_EQ(imc_timings.speed, 0);
}

// A Zen processor on a board whose 0:0.0 is an Intel host bridge (an
// emulator's i440FX): 0x60-0x67 there are the bridge's own DRAM row
// boundaries. Nothing may be written into them and no rate is invented from
// what they hold.
TEST_F(imc_test, zen_on_a_foreign_host_bridge_reads_nothing) {
    // Both Zen generations are run against the same Intel-vendor bridge.
    for (uint32_t version : {amd_zen2, amd_zen4}) {
        host = sim::pci_function(0, 0, 0, 0x8086, 0x1237);
        set32(host, 0x60, 0x04040404);   // 32 MB in every row
        set32(host, 0x64, 0x04040404);
        cpu("AuthenticAMD", version);
        // If the reader treated 0x60 and 0x64 as an SMN pair on this bridge, read_hook would
        // return 0x18 from this entry and a rate would appear.
        smn[0x04040404] = 0x18;   // what an unchecked access would find
        smn[0x50200] = 0x18;
        smn[0x50204] = (22u << 16) | (52u << 8) | 22u;
        smn[0x50208] = 22u << 16;
        imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
        imc_read_timings();
        // The generation code comes from CPUID alone, so it is still set even though no rate may
        // be read.
        EXPECT_NE(imc_timings.imc_code, 0) << std::hex << version;
        EXPECT_EQ(imc_timings.speed, 0) << std::hex << version;
        // Both row boundary registers must be unchanged, meaning the reader wrote no SMN address
        // into 0x60.
        EXPECT_EQ(get32(host, 0x60), 0x04040404u);
        EXPECT_EQ(get32(host, 0x64), 0x04040404u);
    }
}

TEST_F(imc_test, zen_ecc_events_go_through_the_error_path) {
    amd_root();
    cpu("AuthenticAMD", amd_zen2);
    smn[0x50200] = 0x18;
    smn[0x50204] = (22u << 16) | (52u << 8) | 22u;
    smn[0x50208] = 22u << 16;
    sim::set_msr(0x179, 2);                               // two banks
    sim::set_msr(0xC0002005, 0x0000000100000000ull);      // bank 0: not a UMC
    sim::set_msr(0xC0002015, 0x0000009600000000ull);      // bank 1: UMC
    sim::set_msr(0xC0002011, (1ull << 63) | (1ull << 46));   // an old event
    // Without ecc_polling set, reading timings does not start ECC polling.
    imc_read_timings();
    EXPECT_FALSE(ecc_polling_active);   // only with "ecc"
    ecc_polling = true;
    // With ecc_polling set, the read starts polling and clears the old event already in bank 1
    // without reporting it.
    imc_read_timings();
    ASSERT_TRUE(ecc_polling_active);
    EXPECT_EQ(sim::msr_value(0xC0002011), 0u);   // cleared, not reported

    // Counters are reset, logging is off and the mode counts only, so imc_poll_ecc is seen purely
    // through the totals.
    reset_errors();
    log_enabled = false;
    error_mode = error_mode_counts_only;
    imc_poll_ecc();
    EXPECT_EQ(corrected_ecc_total, 0u);   // nothing new
    // A new corrected event, with an address in the neighbouring MSR, counts once as corrected
    // ECC. It does not count as an error, and the status MSR is cleared again.
    sim::set_msr(0xC0002011, (1ull << 63) | (1ull << 58) | (1ull << 46));
    sim::set_msr(0xC0002012, 0x12345000);
    imc_poll_ecc();
    EXPECT_EQ(corrected_ecc_total, 1u);
    EXPECT_EQ(errors_total, 0u);
    EXPECT_EQ(sim::msr_value(0xC0002011), 0u);
    // An uncorrected event counts as an error but not as a corrected event.
    sim::set_msr(0xC0002011, (1ull << 63) | (1ull << 45));   // uncorrected: a failure
    imc_poll_ecc();
    EXPECT_EQ(corrected_ecc_total, 1u);
    EXPECT_EQ(errors_total, 1u);
    // Error state and mode are set back for tests that follow.
    reset_errors();
    error_mode = error_mode_addresses;
}

}  // namespace
