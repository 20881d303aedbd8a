// Bulk-Only Transport and SCSI against a simulated drive that misbehaves:
// wrong tags, failed status, phase errors, stalls, units slow to get ready,
// capacities that need the 16-byte commands, block sizes nobody can use.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hw/cpu.h"
#include "platform/hosted/sim.h"
#include "sim_drive.h"
#include "startup/memmap.h"
#include "usb/msd.h"

namespace {

class Msd : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        cpu_profile.tsc_rate_khz = 1000000;
        sim::set_pause_ticks(100000);
        ops = simdrive::make_ops();
        simdrive::plug(&drive, &ops);
        ASSERT_TRUE(msd_get_device(&msd));
    }
    void TearDown() override {
        usb_hc_count = 0;
        usb_storage_clear();
        sim::reset();
    }
    bool read0(uint8_t* out) { return usb_msd_read(&msd, 0, 0, 1, out); }

    simdrive::drive drive;
    usb_hc_ops ops;
    usb_msd msd;
};

std::vector<std::string> without_stalls(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const std::string& s : log)
        if (s.rfind("stall", 0) != 0) out.push_back(s);
    return out;
}

TEST_F(Msd, InitReadsTheCapacityAndPicksTheCommandForm) {
    struct cap_case {
        uint64_t last10, last16;
        uint32_t block_size;
        bool ok;
        uint64_t blocks;
        bool sixteen;
    };
    const cap_case cases[] = {
        {63, 63, 512, true, 64, false},
        {0xFFFFFFFF, 0x1FFFFFFFFull, 512, true, 0x200000000ull, true},
        {63, 63, 4096, true, 64, false},
        {63, 63, 520, false, 0, false},
        {0xFFFFFFFF, 0x1FFFFFFFFull, 520, false, 0, false},   // refused in the 16-byte form too
    };
    for (const cap_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.last10) + " / " + std::to_string(c.block_size));
        drive.capacity10_last = c.last10;
        drive.capacity16_last = c.last16;
        drive.block_size = c.block_size;
        drive.blocks.assign(64 * size_t(c.block_size), 0x5A);
        ASSERT_TRUE(msd_get_device(&msd));
        EXPECT_EQ(msd_init(&msd), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(msd.block_count, c.blocks);
        EXPECT_EQ(msd.block_size, c.block_size);
        EXPECT_EQ(msd.use_16_byte_commands, c.sixteen);
        drive.opcodes.clear();
        std::vector<uint8_t> buf(c.block_size);
        ASSERT_TRUE(read0(buf.data()));
        ASSERT_TRUE(usb_msd_write(&msd, 1, 0, 1, buf.data()));
        EXPECT_EQ(drive.opcodes, (std::vector<uint8_t>{uint8_t(c.sixteen ? 0x88 : 0x28), uint8_t(c.sixteen ? 0x8A : 0x2A)}));
        EXPECT_EQ(buf[0], 0x5A);
    }
    // A block beyond 32 bits always takes the 16-byte form.
    drive.capacity10_last = 63;
    drive.block_size = 512;
    ASSERT_TRUE(msd_get_device(&msd));
    ASSERT_TRUE(msd_init(&msd));
    drive.opcodes.clear();
    uint8_t buf[512];
    msd.block_count = 0x200000000ull;
    EXPECT_FALSE(usb_msd_read(&msd, 5, 1, 1, buf));
    EXPECT_EQ(drive.opcodes.front(), 0x88);
    // Past the drive's last block nothing is sent at all.
    msd.block_count = 64;
    drive.opcodes.clear();
    EXPECT_FALSE(usb_msd_write(&msd, 64, 0, 1, buf));
    EXPECT_FALSE(usb_msd_write(&msd, 63, 0, 2, buf));
    EXPECT_FALSE(usb_msd_write(&msd, 5, 1, 1, buf));
    EXPECT_TRUE(drive.opcodes.empty());
}

TEST_F(Msd, AUnitSlowToGetReadyIsAskedFiveTimes) {
    drive.not_ready = 4;
    EXPECT_TRUE(msd_init(&msd));
    // Each failed TEST UNIT READY is followed by REQUEST SENSE.
    EXPECT_EQ(std::vector<uint8_t>(drive.opcodes.begin(), drive.opcodes.begin() + 9),
              (std::vector<uint8_t>{0, 3, 0, 3, 0, 3, 0, 3, 0}));
    drive.not_ready = 5;
    drive.opcodes.clear();
    EXPECT_FALSE(msd_init(&msd));
    EXPECT_EQ(std::count(drive.opcodes.begin(), drive.opcodes.end(), 0), 5);
}

// How one READ (10) goes when the drive misbehaves once or more; the log of
// control requests and the commands sent tell the recovery taken.
TEST_F(Msd, RecoveryFromEachKindOfFault) {
    struct fault_case {
        const char* what;
        int status1, wrong_tag, phase_error, stall_data, stall_csw;
        bool ok;
        std::vector<uint8_t> opcodes;
        std::vector<std::string> log;
    };
    const std::vector<std::string> reset = {"reset 0", "clear 81", "toggle 3", "clear 02", "toggle 4"};
    const fault_case cases[] = {
        {"status 1 once", 1, 0, 0, 0, 0, true, {0x28, 0x03, 0x28}, {}},
        {"status 1 three times", 3, 0, 0, 0, 0, false, {0x28, 0x03, 0x28, 0x03, 0x28, 0x03}, {}},
        {"wrong tag", 0, 1, 0, 0, 0, true, {0x28, 0x28}, reset},
        {"phase error", 0, 0, 1, 0, 0, true, {0x28, 0x28}, reset},
        {"stalled data", 0, 0, 0, 1, 0, true, {0x28, 0x03, 0x28}, {"clear 81", "toggle 3"}},
        {"stalled status", 0, 0, 0, 0, 1, true, {0x28}, {"clear 81", "toggle 3"}},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        drive.status1 = c.status1;
        drive.wrong_tag = c.wrong_tag;
        drive.phase_error = c.phase_error;
        drive.stall_data = c.stall_data;
        drive.stall_csw = c.stall_csw;
        drive.opcodes.clear();
        drive.log.clear();
        drive.blocks[0] = 0xC3;
        uint8_t buf[512] = {};
        uint64_t t0 = platform::rdtsc();
        EXPECT_EQ(read0(buf), c.ok);
        if (c.ok) { EXPECT_EQ(buf[0], 0xC3); }
        EXPECT_EQ(drive.opcodes, c.opcodes);
        EXPECT_EQ(without_stalls(drive.log), c.log);
        // A reset recovery waits 10 ms; every failed attempt 20 ms.
        uint64_t waited_ms = (platform::rdtsc() - t0) / 1000000;
        int failed_attempts = int(std::count(c.opcodes.begin(), c.opcodes.end(), 0x28)) - (c.ok ? 1 : 0);
        EXPECT_GE(waited_ms, uint64_t(failed_attempts * 20 + (c.log == reset ? 10 : 0)));
        drive.stage = 0;
    }
}

TEST_F(Msd, TagsGrowForEveryCommandBlockAndAcrossSaves) {
    uint32_t first = msd.tag;
    ASSERT_TRUE(msd_init(&msd));
    uint8_t buf[512];
    ASSERT_TRUE(read0(buf));
    EXPECT_EQ(msd.tag, first + drive.opcodes.size());
    msd_save_tag(&msd);
    usb_msd again;
    ASSERT_TRUE(msd_get_device(&again));
    EXPECT_EQ(again.tag, msd.tag);
}

// A write-protected stick is known before anything is written when it
// says so (MODE SENSE), and from the sense key of a refused write when it
// does not; a failed write for another reason is not called protection.
TEST_F(Msd, AWriteProtectedDriveIsToldApartFromAFailedWrite) {
    struct wp_case {
        const char* what;
        bool protect, hidden, other_failure;
        bool mode_sense_says, write_ok, flagged;
    };
    const wp_case cases[] = {
        {"writable", false, false, false, false, true, false},
        {"write-protected, says so", true, false, false, true, false, true},
        {"write-protected, MODE SENSE silent", true, true, false, false, false, true},
        {"writable, write fails otherwise", false, false, true, false, false, false},
    };
    for (const wp_case& c : cases) {
        SCOPED_TRACE(c.what);
        drive.write_protect = c.protect;
        drive.wp_hidden = c.hidden;
        drive.fail_opcode = 0x2A;
        drive.status1 = c.other_failure ? 3 : 0;
        ASSERT_TRUE(msd_get_device(&msd));
        ASSERT_TRUE(msd_init(&msd));
        EXPECT_EQ(msd_write_protected(&msd), c.mode_sense_says);
        fat_block_device* dev = msd_block_device(&msd);
        uint8_t buf[512] = {1, 2, 3};
        EXPECT_EQ(dev->write_block(dev->context, 5, buf), c.write_ok);
        EXPECT_EQ(dev->write_protected, c.flagged);
        std::vector<uint8_t> stored(drive.blocks.begin() + 5 * 512, drive.blocks.begin() + 6 * 512);
        EXPECT_EQ(stored[0] == 1 && stored[2] == 3, c.write_ok);
        drive.blocks.assign(drive.blocks.size(), 0);
        drive.stage = 0;
    }
}

TEST_F(Msd, AnUnpluggedDriveIsForgottenAndAfterwardsNotFound) {
    EXPECT_TRUE(msd_find_drive());
    drive.gone = true;
    EXPECT_FALSE(msd_find_drive());   // no controller can rescan here
    EXPECT_FALSE(usb_storage.found);
    EXPECT_EQ(usb_storage.hc_index, -1);
    usb_msd m;
    EXPECT_FALSE(msd_get_device(&m));
}

// What start-up sets aside of the low heap for USB: a known drive, or a
// controller that can rescan for one, needs the pages a save takes.
TEST_F(Msd, LowHeapPagesSetAsideForUsb) {
    EXPECT_EQ(usb_low_reserve_pages(), low_reserve_pages);   // a drive is known
    usb_storage_clear();
    EXPECT_EQ(usb_low_reserve_pages(), 0u);   // its controller cannot rescan
    ops.rescan_storage = [](usb_hc*) { return false; };
    EXPECT_EQ(usb_low_reserve_pages(), low_reserve_pages);
    usb_hc_count = 0;   // scanned, and nothing started
    EXPECT_EQ(usb_low_reserve_pages(), 0u);
}

}  // namespace
