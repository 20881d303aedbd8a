// Temperature paths with simulated MSR, PCI and SMN answers, and the DDR5
// hub's sensor over a simulated SMBus.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "hw/cpu.h"
#include "hw/imc.h"
#include "hw/pci.h"
#include "hw/quirks.h"
#include "hw/smbios.h"
#include "hw/smbus.h"
#include "hw/spd.h"
#include "hw/temperature.h"
#include "platform/hosted/pci_config.h"
#include "platform/hosted/sim.h"
#include "platform/hosted/smbus_model.h"
#include "ui/status.h"

namespace {

std::map<uint32_t, uint32_t> smn;
void smn_hook(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t reg, uint8_t* space) {
    if (bus || dev || fn) return;
    if (reg == 0x64) {
        uint32_t address;
        std::memcpy(&address, space + 0x60, 4);
        uint32_t v = smn.count(address) ? smn[address] : 0;
        std::memcpy(space + 0x64, &v, 4);
    }
    if (reg == 0xBC) {   // SMU index/data: answers only the thermal index
        uint32_t index;
        std::memcpy(&index, space + 0xB8, 4);
        uint32_t v = index == 0xD8200CA4 ? 0x2D000000u : 0;
        std::memcpy(space + 0xBC, &v, 4);
    }
}

void set32(uint8_t* space, int reg, uint32_t v) { std::memcpy(space + reg, &v, 4); }

class temperature_test : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::set_tsc_khz(1000000);
        sim::set_pause_ticks(100000);
        sim::pci_clear();
        sim::pci_install(1);
        pci_mechanism = 1;
        sim::pci_set_read_hook(smn_hook);
        smn.clear();
        quirks_reset();
        std::memset(&cpu_profile, 0, sizeof cpu_profile);
        cpu_profile.tsc_rate_khz = 1000000;
        imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
        tjmax_celsius = 0;
        cpu_temp_bias = 0;
        cpu_temp_shown = true;
        dmi_memory_type = 0;
    }
    void TearDown() override {
        sim::pci_clear();
        sim::clear_msrs();
        sim::smbus_detach();
        dmi_memory_type = 0;
        for (spd_slot_info_record& s : spd_slot_info) s = {};
    }
    void cpu(const char* vendor, uint32_t version) {
        std::strcpy(cpu_profile.vendor, vendor);
        cpu_profile.version = version;
    }
};

TEST_F(temperature_test, intel_digital_sensor_against_tjmax) {
    cpu("GenuineIntel", 0x000906EA);
    cpu_profile.max_leaf = 0x16;
    cpu_profile.power_flags = 1;
    struct {
        uint32_t target;   // MSR 0x1A2 bits 16-22
        int tjmax;
    } cases[] = {{0, 100}, {105, 105}, {40, 100}, {126, 100}, {50, 50}};
    for (auto c : cases) {
        tjmax_celsius = 0;
        sim::set_msr(0x1A2, uint64_t(c.target) << 16);
        sim::set_msr(0x19C, uint64_t(30) << 16 | 0x88000000u);
        cpu_temp_init();
        EXPECT_EQ(tjmax_celsius, c.tjmax) << c.target;
        EXPECT_EQ(cpu_temp_read(), c.tjmax - 30);
    }
    // Fixed limits: the Atom codes and the 0x6E8 part.
    tjmax_celsius = 0;
    imc_timings.imc_code = 0x4020;
    cpu_temp_init();
    EXPECT_EQ(tjmax_celsius, 90);
    // Reading Valid (bit 31) clear: the readout field means nothing. A
    // register of zeros, as an emulator gives, must not read as TjMax.
    for (uint64_t status : {uint64_t(0), uint64_t(30) << 16 | 0x08000000u, uint64_t(0x7F) << 16}) {
        sim::set_msr(0x19C, status);
        EXPECT_EQ(cpu_temp_read(), temp_invalid_reading) << std::hex << status;
    }
    sim::set_msr(0x19C, uint64_t(0) << 16 | 0x80000000u);   // valid, at TjMax
    EXPECT_EQ(cpu_temp_read(), 90);
    // No thermal sensor flag, or the MSR faults: unavailable.
    sim::clear_msrs();
    EXPECT_EQ(cpu_temp_read(), temp_invalid_reading);
    cpu_profile.power_flags = 0;
    EXPECT_EQ(cpu_temp_read(), temp_invalid_reading);
    // Another vendor whose string starts as Intel's does has no such sensor.
    cpu_profile.power_flags = 1;
    sim::set_msr(0x19C, uint64_t(30) << 16 | 0x88000000u);
    EXPECT_EQ(cpu_temp_read(), 60);
    for (const char* vendor : {"GenuineTMx86", "Geode by NSC"}) {
        cpu(vendor, 0x000906EA);
        EXPECT_EQ(cpu_temp_read(), temp_invalid_reading) << vendor;
    }
    cpu("GenuineIntel", 0x000906EA);
    // Switched off: no set-up at all.
    cpu_temp_shown = false;
    tjmax_celsius = 0;
    sim::set_msr(0x1A2, uint64_t(105) << 16);
    cpu_temp_init();
    EXPECT_EQ(tjmax_celsius, 0);
}

TEST_F(temperature_test, amd_paths) {
    // Zen: SMN 0x59800, with the 49-degree range offset when flagged.
    cpu("AuthenticAMD", 0x00800F11);
    sim::pci_function(0, 0, 0, 0x1022, 0x1450);
    smn[0x59800] = 0x05500000;   // 42 x 0.125
    cpu_temp_init();
    EXPECT_EQ(cpu_temp_read(), 5);
    smn[0x59800] = 0x05580000;   // range bit 19
    cpu_temp_bias = 0;
    cpu_temp_init();
    EXPECT_EQ(cpu_temp_bias, -49.0f);
    smn[0x59800] = 0x05500000;
    EXPECT_EQ(cpu_temp_read(), -43);   // truncation toward zero

    // Family 0x15 models 0x60-0x7F: SMU register through 0xB8/0xBC.
    cpu("AuthenticAMD", 0x00660F01);
    cpu_temp_bias = 0;
    EXPECT_EQ(cpu_temp_read(), 45);
    // Families 0x10-0x16: 0:18.3 register 0xA4, top byte; 0 is no reading.
    cpu("AuthenticAMD", 0x00100F42);
    uint8_t* nb = sim::pci_function(0, 0x18, 3, 0x1022, 0x1203);
    set32(nb, 0xA4, 0x3A000000);
    EXPECT_EQ(cpu_temp_read(), 58);
    set32(nb, 0xA4, 0);
    EXPECT_EQ(cpu_temp_read(), temp_invalid_reading);
    // K8: 0xE4 bits 16-23 minus 49 plus the bias; at or below 0 no reading.
    cpu("AuthenticAMD", 0x00000F48);
    set32(nb, 0xE4, 30u << 16);
    EXPECT_EQ(cpu_temp_read(), temp_invalid_reading);
    cpu_temp_bias = 21;
    EXPECT_EQ(cpu_temp_read(), 2);
}

TEST_F(temperature_test, absent_devices_give_no_number) {
    // An AMD-looking processor (as QEMU's default one) on a chipset without
    // AMD northbridge functions: all-ones registers are not temperatures.
    sim::pci_function(0, 0, 0, 0x8086, 0x1237);
    for (uint32_t v : {0x00000F48u, 0x00100F42u, 0x00800F11u, 0x00660F01u}) {
        cpu("AuthenticAMD", v);
        cpu_temp_init();
        EXPECT_EQ(cpu_temp_read(), temp_invalid_reading) << std::hex << v;
    }
    cpu("Foreign", 0x00000633);
    EXPECT_EQ(cpu_temp_read(), temp_invalid_reading);
}

TEST_F(temperature_test, via_and_zhaoxin) {
    cpu("CentaurHauls", 0x000006FD);   // model 0xF: MSR 0x1423
    sim::set_msr(0x1423, 0xAB000037);
    EXPECT_EQ(cpu_temp_read(), 0x37);
    cpu("  Shanghai  ", 0x000007B0);   // family 7
    EXPECT_EQ(cpu_temp_read(), 0x37);
    cpu("CentaurHauls", 0x000006A9);   // model 0xA: MSR 0x1169
    sim::set_msr(0x1169, 0x29);
    EXPECT_EQ(cpu_temp_read(), 0x29);
    cpu("CentaurHauls", 0x00000690);   // model 9: none
    EXPECT_EQ(cpu_temp_read(), temp_invalid_reading);
}

TEST_F(temperature_test, ddr5_module_sensor) {
    dmi_memory_type = 0x22;
    sim::smbus_attach(0x0B00, sim::smbus_flavour::host);
    smbus_reset();
    smbus_controller.pci_id = 0x80867A23;
    smbus_controller.base_port = 0x0B00;
    std::vector<uint8_t> image(1024, 0);
    image[2] = 18;
    sim::smbus_set_module(1, image, sim::spd_device_kind::ddr5_hub);
    spd_slot_info[1] = {1, 0, 1, 1};
    sim::smbus_set_hub_temperature(1, 0x0190);
    EXPECT_EQ(ram_temp_read(1), 25);
    sim::smbus_set_hub_temperature(1, 0x0000);
    EXPECT_EQ(ram_temp_read(1), temp_invalid_reading);
    sim::smbus_set_hub_temperature(1, 0xFFFF);
    EXPECT_EQ(ram_temp_read(1), temp_invalid_reading);
    sim::smbus_set_hub_temperature(1, 0x0190);
    EXPECT_EQ(ram_temp_read(2), temp_invalid_reading);   // no module there
    EXPECT_EQ(ram_temp_read(9), temp_invalid_reading);
    EXPECT_EQ(ram_temp_read(-1), temp_invalid_reading);
    dmi_memory_type = 0x1A;
    EXPECT_EQ(ram_temp_read(1), temp_invalid_reading);   // DDR4: never
}

}  // namespace
