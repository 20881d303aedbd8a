// SMBus: the controller scan over simulated PCI functions (every way of
// finding the register block), each byte protocol against a simulated
// controller with EEPROMs on its bus, the DDR4 page select, the DDR5 hub's
// page register and temperature sensor, bounded waits on a hung bus, and the
// "Memory SPD Information" block drawn from two modules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/cpu.h"
#include "hw/imc.h"
#include "hw/pci.h"
#include "hw/smbios.h"
#include "hw/smbus.h"
#include "hw/spd.h"
#include "platform/hosted/pci_config.h"
#include "platform/hosted/sim.h"
#include "platform/hosted/smbus_model.h"
#include "ui/options.h"
#include "text/screen.h"

namespace {

std::vector<uint8_t> load(const std::string& name) {
    std::string here = __FILE__;
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_TRUE(sim::load_spd_hexdump(here.substr(0, here.rfind('/')) + "/../fixtures/spd/" + name, &image, &error))
        << error;
    return image;
}

std::string row_text(int row) {
    std::string s;
    for (int c = 0; c < screen_cols; c++) s += char(shadow_screen[row][c].ch);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

void put16(uint8_t* space, int reg, uint16_t v) { std::memcpy(space + reg, &v, 2); }
uint16_t get16(const uint8_t* space, int reg) {
    uint16_t v;
    std::memcpy(&v, space + reg, 2);
    return v;
}

// AMD power-management registers behind index/data ports 0xCD6/0xCD7.
struct amd_pm {
    uint8_t index = 0;
    uint8_t regs[256];
    bool decode = true;
};
amd_pm pm;
uint32_t pm_read(void*, uint16_t port, int) { return port == 0xCD7 ? (pm.decode ? pm.regs[pm.index] : 0xFF) : 0xFF; }
void pm_write(void*, uint16_t port, uint32_t v, int) {
    if (port == 0xCD6) pm.index = uint8_t(v);
}
uint32_t acpi_mmio_value = 0;
uint32_t acpi_mmio_read(void*, uintptr_t, int) { return acpi_mmio_value; }

class smbus_test : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::set_tsc_khz(1000000);
        sim::set_pause_ticks(100000);
        cpu_profile.tsc_rate_khz = uint32_t(sim::tsc_khz());
        sim::pci_clear();
        sim::pci_install(1);
        pci_mechanism = 1;
        smbus_reset();
        quirks_reset();
        dmi_memory_type = 0;
        imc_timings.imc_code = 0;
        spd_crc_check = true;
        std::memset(pm.regs, 0xFF, sizeof pm.regs);
        pm.decode = true;
        sim::register_ports(0xCD6, 2, pm_read, pm_write, &pm);
        screen_clear_all();
        spd_summary = {0, 0, 0, 0, 0, 0, "N/A"};
    }
    void TearDown() override {
        sim::smbus_detach();
        sim::pci_clear();
        dmi_memory_type = 0;
    }
    // A host-register controller (ICH/PIIX4 layout) already found.
    void use_controller(uint32_t pci_id, uint16_t base, sim::smbus_flavour flavour) {
        sim::smbus_attach(base, flavour);
        smbus_controller.pci_id = pci_id;
        smbus_controller.base_port = base;
    }
};

TEST_F(smbus_test, scan_takes_the_first_controller_with_a_base_and_sets_up_intel) {
    // PIIX4 power management with no SMBus base yet: rejected, the scan goes on.
    sim::pci_function(0, 1, 3, 0x8086, 0x7113);
    // ICH9 SMBus with I/O decoding and the host enable off.
    uint8_t* ich = sim::pci_function(0, 31, 3, 0x8086, 0x2930);
    put16(ich, 0x20, 0x0B01);
    // Another one behind it on bus 128 is never reached.
    put16(sim::pci_function(128, 0, 0, 0x8086, 0x2930), 0x20, 0x0C01);
    sim::smbus_attach(0x0B00, sim::smbus_flavour::host);

    ASSERT_TRUE(smbus_find_controller());
    EXPECT_EQ(smbus_controller.pci_id, 0x80862930u);
    EXPECT_EQ(smbus_controller.base_port, 0x0B00);
    EXPECT_EQ(smbus_controller.device, 31);
    EXPECT_EQ(smbus_controller.function, 3);
    EXPECT_EQ(get16(ich, 0x04) & 1, 1);   // I/O space on
    EXPECT_EQ(ich[0x40] & 4, 4);          // host enable on

    // On a DDR5 board the host enable is left alone.
    smbus_reset();
    ich[0x40] = 0;
    dmi_memory_type = 0x22;
    ASSERT_TRUE(smbus_find_controller());
    EXPECT_EQ(ich[0x40] & 4, 0);

    // Nothing supported anywhere.
    sim::pci_clear();
    sim::pci_install(1);
    sim::pci_function(0, 0, 0, 0x8086, 0x29C0);
    EXPECT_FALSE(smbus_find_controller());
    EXPECT_EQ(smbus_controller.pci_id, 0u);
}

TEST_F(smbus_test, base_register_of_each_chipset) {
    struct {
        uint16_t vendor, device;
        int reg;
        uint16_t value;
        uint16_t base;
        uint16_t delay;
    } cases[] = {
        {0x8086, 0x7113, 0x90, 0x0B01, 0x0B00, 0},  {0x1002, 0x4372, 0x90, 0x0B11, 0x0B10, 0},
        {0x1106, 0x3057, 0x90, 0x5001, 0x5000, 0},  {0x1106, 0x3227, 0xD0, 0x0401, 0x0400, 0},
        {0x10DE, 0x0064, 0x50, 0x1C41, 0x1C40, 0},  {0x10DE, 0x0752, 0x20, 0x4C01, 0x4C00, 0},
        {0x10B9, 0x1563, 0x80, 0xE801, 0xE800, 0},  {0x1166, 0x0201, 0x90, 0x0581, 0x0580, 1600},
        {0x10B9, 0x7101, 0x14, 0x8041, 0x8040, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.device);
        sim::pci_clear();
        sim::pci_install(1);
        smbus_reset();
        uint8_t* f = sim::pci_function(0, 7, 1, c.vendor, c.device);
        f[0x5B] = 0x06;
        put16(f, c.reg, c.value);
        ASSERT_TRUE(smbus_find_controller());
        EXPECT_EQ(smbus_controller.base_port, c.base);
        EXPECT_EQ(smbus_controller.start_delay_us, c.delay);
        if (c.device == 0x7101) {
            EXPECT_EQ(f[0x5B] & 6, 0);
            EXPECT_EQ(f[0x04] & 1, 1);
            EXPECT_EQ(f[0xE0] & 1, 1);
        }
    }
}

TEST_F(smbus_test, amd_southbridge_and_fch_methods) {
    // SB700 (0x4385, revision 0x3A and above 0x3D) and SB800 (0x780B).
    uint8_t* sb = sim::pci_function(0, 20, 0, 0x1002, 0x4385);
    sb[0x08] = 0x3A;
    put16(sb, 0x90, 0x0B01);
    ASSERT_TRUE(smbus_find_controller());
    EXPECT_EQ(smbus_controller.base_port, 0x0B00);

    sb[0x08] = 0x40;   // newer revision: power-management registers 0x2C/0x2D
    pm.regs[0x2C] = 0x21;
    pm.regs[0x2D] = 0x0B;
    smbus_reset();
    ASSERT_TRUE(smbus_find_controller());
    EXPECT_EQ(smbus_controller.base_port, 0x0B20);
    pm.regs[0x2C] = 0xE0;   // 0xFFE0: not enabled
    pm.regs[0x2D] = 0xFF;
    smbus_reset();
    EXPECT_FALSE(smbus_find_controller());

    // FCH (0x790B): registers 0x00/0x01 with the enable bit.
    sim::pci_clear();
    sim::pci_install(1);
    sim::pci_function(0, 20, 0, 0x1022, 0x790B);
    pm.regs[0x00] = 0x11;
    pm.regs[0x01] = 0x0B;
    smbus_reset();
    ASSERT_TRUE(smbus_find_controller());
    EXPECT_EQ(smbus_controller.base_port, 0x0B00);
    pm.regs[0x00] = 0x01;   // SMBus disabled
    smbus_reset();
    EXPECT_FALSE(smbus_find_controller());

    // Ports that do not decode on a newer processor: the ACPI MMIO block.
    pm.decode = false;
    sim::register_mmio(0xFED80300u, 4, acpi_mmio_read, nullptr, &acpi_mmio_value);
    acpi_mmio_value = 0x00000B20;
    imc_timings.imc_code = 0x8110;
    smbus_reset();
    ASSERT_TRUE(smbus_find_controller());
    EXPECT_EQ(smbus_controller.base_port, 0x0B00);
    // A zero base there ends the scan at once (success without a base).
    acpi_mmio_value = 0x00000010;
    sim::pci_function(0, 21, 0, 0x8086, 0x7113)[0x90] = 0x01;   // would be found later
    smbus_reset();
    EXPECT_FALSE(smbus_find_controller());
    // An older processor does not look there.
    imc_timings.imc_code = 0x8060;
    acpi_mmio_value = 0x00000B20;
    smbus_reset();
    put16(sim::pci_config(0, 21, 0), 0x90, 0x0C01);
    ASSERT_TRUE(smbus_find_controller());
    EXPECT_EQ(smbus_controller.base_port, 0x0C00);
    sim::unregister_mmio(&acpi_mmio_value);
}

TEST_F(smbus_test, each_protocol_reads_the_eeprom_and_fails_cleanly) {
    struct {
        uint32_t pci_id;
        sim::smbus_flavour flavour;
    } cases[] = {
        {0x80862930, sim::smbus_flavour::host},    {0x1022790B, sim::smbus_flavour::host},
        {0x11660201, sim::smbus_flavour::host},    {0x10DE0264, sim::smbus_flavour::nvidia},
        {0x10B97101, sim::smbus_flavour::ali7101}, {0x10B91563, sim::smbus_flavour::ali},
    };
    std::vector<uint8_t> image(256);
    for (int i = 0; i < 256; i++) image[i] = uint8_t(i * 7 + 3);
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.pci_id);
        smbus_reset();
        use_controller(c.pci_id, 0x0B00, c.flavour);
        if (c.pci_id == 0x11660201) smbus_controller.start_delay_us = 1600;
        sim::smbus_set_module(2, image, sim::spd_device_kind::eeprom);
        for (int off : {0, 1, 63, 128, 255}) EXPECT_EQ(smbus_read_spd_byte(2, uint16_t(off)), image[off]) << off;
        EXPECT_EQ(smbus_read_spd_byte(3, 0), 0xFF);   // nobody answers
        EXPECT_EQ(smbus_read_spd_byte(8, 0), 0xFF);   // no such slot
        // A hung bus costs a bounded wait and reads 0xFF.
        sim::smbus_set_hang(true);
        uint64_t before = platform::rdtsc();
        EXPECT_EQ(smbus_read_spd_byte(2, 5), 0xFF);
        uint64_t us = (platform::rdtsc() - before) / 1000;
        EXPECT_LE(us, 60000u);
        EXPECT_GE(us, 20000u);
        sim::smbus_set_hang(false);
    }
}

TEST_F(smbus_test, ddr4_page_select_is_cached) {
    dmi_memory_type = 0x1A;
    use_controller(0x80862930, 0x0B00, sim::smbus_flavour::host);
    std::vector<uint8_t> image = load("ddr4/36ASF8G72PZ-3G2E1.spd");
    sim::smbus_set_module(0, image, sim::spd_device_kind::ee1004);
    EXPECT_EQ(smbus_read_spd_byte(0, 2), 12);
    EXPECT_EQ(sim::smbus_statistics().spa_writes, 1u);   // first use selects page 0
    EXPECT_EQ(smbus_read_spd_byte(0, 320), image[320]);
    EXPECT_EQ(sim::smbus_statistics().ee1004_page, 1);
    EXPECT_EQ(smbus_read_spd_byte(0, 321), image[321]);
    EXPECT_EQ(sim::smbus_statistics().spa_writes, 2u);
    EXPECT_EQ(smbus_read_spd_byte(0, 2), 12);
    EXPECT_EQ(sim::smbus_statistics().ee1004_page, 0);
    EXPECT_EQ(sim::smbus_statistics().spa_writes, 3u);

    // Decoding through the bus gives what decoding the image gives.
    spd_module via_bus, direct;
    spd_decode_module(&via_bus, 0);
    spd_decode_image(image.data(), image.size(), &direct, 0);
    EXPECT_EQ(0, std::memcmp(&via_bus, &direct, sizeof direct));
    EXPECT_STREQ(via_bus.part_number, "36ASF8G72PZ-3G2E1");

    // Without a DMI memory type nothing is paged: the upper page's bytes
    // come from whatever page is selected.
    dmi_memory_type = 0;
    uint32_t spa = sim::smbus_statistics().spa_writes;
    EXPECT_EQ(smbus_read_spd_byte(0, 320), image[64]);
    EXPECT_EQ(sim::smbus_statistics().spa_writes, spa);
}

TEST_F(smbus_test, ddr5_hub_pages_and_temperature) {
    dmi_memory_type = 0x22;
    std::vector<uint8_t> image = load("ddr5/AQD-D5V16GR48-SB.spd");
    for (bool intel : {true, false}) {
        SCOPED_TRACE(intel ? "intel" : "amd");
        smbus_reset();
        use_controller(intel ? 0x80867A23 : 0x1022790B, 0x0B00, sim::smbus_flavour::host);
        sim::smbus_set_module(1, image, sim::spd_device_kind::ddr5_hub);
        sim::smbus_set_module(3, image, sim::spd_device_kind::ddr5_hub);
        sim::smbus_set_hub_temperature(3, 0x0190);

        spd_module via_bus, direct;
        spd_decode_module(&via_bus, 1);
        spd_decode_image(image.data(), image.size(), &direct, 1);
        EXPECT_EQ(0, std::memcmp(&via_bus, &direct, sizeof direct));
        EXPECT_EQ(via_bus.present, 1);
        EXPECT_EQ(via_bus.bad_crc, 0);
        sim::smbus_stats s = sim::smbus_statistics();
        EXPECT_EQ(s.process_calls, intel ? s.hub_page_writes : 0u);
        // The decode and the CRC pass walk the pages a few times, not per byte.
        EXPECT_LT(s.hub_page_writes, 30u);
        EXPECT_GT(s.hub_page_writes, 3u);

        // Same page, other module: the page is set again there.
        EXPECT_EQ(smbus_read_spd_byte(3, 512), image[512]);
        EXPECT_EQ(smbus_read_spd_byte(1, 513), image[513]);
        EXPECT_EQ(smbus_controller.ddr5_page_slot, 1);
        EXPECT_EQ(smbus_controller.ddr_page, 4);

        // Hub registers need no paging.
        uint32_t writes = sim::smbus_statistics().hub_page_writes;
        EXPECT_EQ(spd5_hub_read_register(3, 49), 0x90);
        EXPECT_EQ(spd5_hub_read_register(3, 50), 0x01);
        EXPECT_EQ(spd5_hub_read_register(3, 0), 0x51);
        EXPECT_EQ(sim::smbus_statistics().hub_page_writes, writes);
    }
    // A device that is no SPD hub reads as nothing at all.
    std::vector<uint8_t> eeprom(256, 0x12);
    sim::smbus_set_module(5, eeprom, sim::spd_device_kind::eeprom);
    EXPECT_EQ(smbus_read_spd_byte(5, 0), 0xFF);
    EXPECT_EQ(smbus_read_spd_byte(5, 300), 0xFF);
    // Not DDR5: hub reads do not touch the bus.
    dmi_memory_type = 0x1A;
    uint32_t before = sim::smbus_statistics().transactions;
    EXPECT_EQ(spd5_hub_read_register(3, 49), 0);
    EXPECT_EQ(sim::smbus_statistics().transactions, before);
}

TEST_F(smbus_test, scan_and_show_draws_the_module_block) {
    dmi_memory_type = 0x1A;
    put16(sim::pci_function(0, 31, 4, 0x8086, 0xA323), 0x20, 0xEFA1);
    sim::smbus_attach(0xEFA0, sim::smbus_flavour::host);
    sim::smbus_set_module(0, load("ddr4/36ASF8G72PZ-3G2E1.spd"), sim::spd_device_kind::ee1004);
    sim::smbus_set_module(2, load("ddr4/AQD-SD4U16GN32-SE1.spd"), sim::spd_device_kind::ee1004);
    sim::smbus_set_module(4, load("lpddr4/MT53D1024M32D4.spd"), sim::spd_device_kind::ee1004);
    EXPECT_EQ(spd_scan_and_show(), 2);
    EXPECT_EQ(row_text(11), "Memory SPD Information");
    EXPECT_EQ(row_text(12), "----------------------");
    EXPECT_EQ(row_text(13), " - Slot 0: 64GB DDR4-3200 ECC - Micron Technology 36ASF8G72PZ-3G2E1 (2021-W43)");
    EXPECT_EQ(row_text(14).rfind(" - Slot 2: ", 0), 0u) << row_text(14);
    EXPECT_NE(row_text(14).find("DDR4-3200 - Advantech"), std::string::npos) << row_text(14);
    EXPECT_EQ(row_text(15), "");
    EXPECT_EQ(spd_slot_info[2].order, 1);
    EXPECT_EQ(spd_slot_info[2].present, 1);
    EXPECT_EQ(spd_slot_info[4].present, 0);
    EXPECT_EQ(spd_modules[0].present, 1);
    EXPECT_EQ(spd_summary.speed, 3200);

    // No controller: nothing drawn, 0 modules.
    screen_clear_all();
    sim::pci_clear();
    sim::pci_install(1);
    EXPECT_EQ(spd_scan_and_show(), 0);
    EXPECT_EQ(row_text(11), "");
}

}  // namespace
