// Controller discovery on the simulated chipset: which PCI functions are
// USB host controllers, the 16-function limit, the multi-function rule,
// the address-space rules with their messages, the register check and the
// power-state wake-up.
#include <gtest/gtest.h>

#include <string>

#include "hw/pci.h"
#include "platform/hosted/pci_config.h"
#include "platform/hosted/sim.h"
#include "startup/memmap.h"
#include "text/screen.h"
#include "usb/usb.h"
#include "usb_fixture.h"

struct usb_controller_slot {
    int8_t kind;
    uint8_t bus, device, function;
    uint64_t phys_base;
    uintptr_t regs;
    uint32_t size;
    uint8_t bar_offset;
};
extern usb_controller_slot usb_controllers[usb_max_functions];
extern uint32_t usb_controller_count;

namespace {

uint8_t* usb_function(uint8_t bus, uint8_t dev, uint8_t fn, uint8_t prog_if, uint32_t bar, uint8_t header = 0) {
    uint8_t* c = sim::pci_function(bus, dev, fn, 0x1B36, 0x000D);
    c[0x09] = prog_if;
    c[0x0A] = 0x03;
    c[0x0B] = 0x0C;
    c[0x0E] = header;
    uint32_t off = (prog_if >> 4) == 0 ? 0x20 : 0x10;
    for (int i = 0; i < 4; i++) c[off + i] = uint8_t(bar >> (8 * i));
    return c;
}

// Memory-mapped registers that read as one fixed word.
uint32_t fixed_word;
uint32_t read_fixed(void*, uintptr_t, int) { return fixed_word; }
void write_nothing(void*, uintptr_t, uint32_t, int) {}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::pci_clear();
        sim::pci_install(1);
        pci_reset();
        pci_mechanism = 1;
        phys_segment_count = 0;
        screen_clear_all();
        usb_log_row = 0;
        usb_hc_count = 0;
    }
    void TearDown() override {
        sim::pci_clear();
        pci_reset();
        sim::reset();
    }
};

TEST_F(Discovery, RecordsAtMostSixteenUsbFunctions) {
    // 17 xHCI functions with an I/O BAR (each refused), one function of
    // class 0x0C03 that is a USB device rather than a host (0xFE), and a
    // serial-bus function of another kind.
    for (uint8_t d = 0; d < 17; d++) usb_function(0, d, 0, 0x30, 0xE001);
    usb_function(1, 0, 0, 0xFE, 0);
    uint8_t* fw = sim::pci_function(1, 1, 0, 0x8086, 0x1234);
    fw[0x0A] = 0x00;
    fw[0x0B] = 0x0C;   // FireWire
    usb_scan(false);
    EXPECT_EQ(usb_controller_count, 16u);
    for (uint32_t i = 0; i < usb_controller_count; i++) {
        EXPECT_EQ(usb_controllers[i].device, i);
        EXPECT_EQ(usb_controllers[i].kind, -1);   // dropped: I/O space on xHCI
    }
    // The messages scrolled: the last ones are on the bottom rows.
    std::string text = screen_text();
    EXPECT_EQ(usb_log_row, screen_rows);
    EXPECT_NE(text.find("Found XHCI controller 1b36:000d at 0000e000 size 00000010 in I/O space"), std::string::npos)
        << text;
    EXPECT_NE(text.find(" Unsupported address mapping for this controller type"), std::string::npos);
    EXPECT_EQ(usb_hc_count, 0u);
}

// Start-up that did not scan (a BIOS start with default options) says so
// once: only when there are USB controllers, and never after a scan.
TEST_F(Discovery, UsbLeftToTheFirmwareOnlyWithControllersAndNoScan) {
    usb_scanned = false;
    EXPECT_FALSE(usb_left_to_firmware()) << "no USB controller at all";
    usb_function(0, 3, 0, 0x00, 0xC001);
    EXPECT_TRUE(usb_left_to_firmware());
    usb_scanned = true;
    EXPECT_FALSE(usb_left_to_firmware());
}

TEST_F(Discovery, SingleFunctionDevicesAreNotSearchedFurther) {
    fixed_word = 0xFFFFFFFF;   // the EHCI's registers: unreadable, dropped
    sim::register_mmio(0xFE000000, 0x10000, read_fixed, write_nothing, &fixed_word);
    usb_function(0, 3, 0, 0x00, 0xC001);               // UHCI, single-function
    usb_function(0, 3, 1, 0x10, 0xFE000000);           // not looked at
    usb_function(0, 4, 0, 0x00, 0xC021, 0x80);         // multi-function
    usb_function(0, 4, 2, 0x20, 0xFE001000);
    usb_scan(false);
    EXPECT_NE(screen_text().find("Scanning for USB keyboards & Mass Storage Devices..."), std::string::npos);
    ASSERT_EQ(usb_controller_count, 3u);
    EXPECT_EQ(usb_controllers[0].device, 3);
    EXPECT_EQ(usb_controllers[1].function, 0);
    EXPECT_EQ(usb_controllers[2].function, 2);
    EXPECT_EQ(usb_controllers[2].bar_offset, 0x10);
    EXPECT_EQ(usb_controllers[0].bar_offset, 0x20);   // UHCI: I/O BAR at 0x20
    EXPECT_EQ(usb_controllers[0].phys_base, 0xC000u);
    // Decoding and bus mastering switched on for the BAR's space.
    EXPECT_EQ(sim::pci_config(0, 3, 0)[0x04] & 7, 0x5);
}

TEST_F(Discovery, MemoryBarOnUhciIsRefused) {
    usb_function(0, 5, 0, 0x00, 0xFE000000);
    usb_scan(false);
    ASSERT_EQ(usb_controller_count, 1u);
    EXPECT_EQ(usb_controllers[0].kind, -1);
    EXPECT_NE(screen_text().find(" Unsupported address mapping for this controller type"), std::string::npos);
}

TEST_F(Discovery, UnreadableRegistersDropTheController) {
    // All ones where the capability registers should be, and no place to
    // move the BAR to (no memory map known).
    fixed_word = 0xFFFFFFFF;
    sim::register_mmio(0xFEBF0000, 0x10000, read_fixed, write_nothing, &fixed_word);
    usb_function(0, 6, 0, 0x30, 0xFEBF0000);
    usb_scan(false);
    ASSERT_EQ(usb_controller_count, 1u);
    EXPECT_EQ(usb_controllers[0].kind, -1);
    EXPECT_NE(screen_text().find(" Controller registers unreadable, ignoring controller"), std::string::npos)
        << screen_text();
}

TEST_F(Discovery, SleepingControllerIsWokenToD0) {
    fixed_word = 0x00000110;   // an OHCI revision register
    sim::register_mmio(0xFEBE0000, 0x10000, read_fixed, write_nothing, &fixed_word);
    uint8_t* c = usb_function(0, 7, 0, 0x10, 0xFEBE0000);
    c[0x06] = 0x10;   // capability list
    c[0x34] = 0x50;
    c[0x50] = 0x05;   // MSI first
    c[0x51] = 0x60;
    c[0x60] = 0x01;   // power management
    c[0x61] = 0x00;
    c[0x64] = 0x03;   // D3hot
    usb_scan(false);
    EXPECT_EQ(c[0x64] | (c[0x65] << 8), 0x8000);
    EXPECT_NE(screen_text().find("Found OHCI controller 1b36:000d at febe0000"), std::string::npos) << screen_text();
}

}  // namespace
