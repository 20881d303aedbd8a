// Reading the CMOS clock in each of its encodings, and rejecting nonsense.
#include <gtest/gtest.h>

#include "hw/rtc.h"
#include "platform/hosted/cmos.h"
#include "platform/hosted/sim.h"

namespace {

class RtcTest : public ::testing::Test {
protected:
    // Each test starts from a reset simulator with the simulated CMOS installed, so register
    // contents and read counters do not carry over between tests.
    void SetUp() override {
        sim::reset();
        sim::cmos_install();
    }
    void TearDown() override { sim::reset(); }
};

void expect_time(const rtc_time& t, int y, int mo, int d, int h, int mi, int s) {
    EXPECT_EQ(t.year, y);
    EXPECT_EQ(t.month, mo);
    EXPECT_EQ(t.day, d);
    EXPECT_EQ(t.hour, h);
    EXPECT_EQ(t.minute, mi);
    EXPECT_EQ(t.second, s);
}

// The 12-hour cases include midnight (hour 0) and noon (hour 12), where the 12-hour form is
// hardest to map back to a 24-hour value.
TEST_F(RtcTest, EncodingsDecodeToTheSameTime) {
    struct enc_case {
        uint8_t status_b;   // bit 2 binary, bit 1 24-hour
        int hour;
        const char* what;
    };
    const enc_case cases[] = {
        {0x02, 18, "BCD 24-hour"},   {0x06, 18, "binary 24-hour"}, {0x00, 18, "BCD 12-hour PM"},
        {0x04, 18, "binary 12-hour PM"}, {0x00, 7, "BCD 12-hour AM"}, {0x00, 0, "BCD 12-hour midnight"},
        {0x00, 12, "BCD 12-hour noon"},  {0x04, 23, "binary 12-hour 11 PM"}, {0x02, 0, "BCD 24-hour midnight"},
    };
    for (const enc_case& c : cases) {
        sim::cmos_set_time(c.status_b, 20, 26, 12, 13, c.hour, 45, 59);
        rtc_time t{};
        EXPECT_TRUE(rtc_read(&t)) << c.what;
        // Whatever the encoding in status B, the decoded hour must come back in 24-hour form,
        // matching the hour passed to cmos_set_time.
        expect_time(t, 2026, 12, 13, c.hour, 45, 59);
    }
    // The encoded hour bytes really differ: 6 PM is 0x86 in BCD 12-hour.
    sim::cmos_set_time(0x00, 20, 26, 12, 13, 18, 45, 59);
    EXPECT_EQ(sim::cmos_get(0x04), 0x86);
    EXPECT_FALSE(sim::cmos_nmi_masked());   // NMI stays enabled: it wakes halted CPUs
}

TEST_F(RtcTest, CenturyRegisterAndItsAbsence) {
    sim::cmos_set_time(0x02, 19, 99, 12, 31, 23, 59, 58);
    rtc_time t{};
    EXPECT_TRUE(rtc_read(&t));
    EXPECT_EQ(t.year, 1999);
    // A century of 0 stands for a board without a century register, and the two-digit year 07 is
    // then read as 2007.
    sim::cmos_set_time(0x02, 0, 7, 1, 2, 3, 4, 5);   // no century register
    EXPECT_TRUE(rtc_read(&t));
    expect_time(t, 2007, 1, 2, 3, 4, 5);
    // In binary mode (status B 0x06) century 21 and year 07 still decode to 2107, which is also
    // the latest year the test accepts as valid.
    sim::cmos_set_time(0x06, 21, 7, 6, 5, 4, 3, 2);
    EXPECT_TRUE(rtc_read(&t));
    EXPECT_EQ(t.year, 2107);
}

TEST_F(RtcTest, InvalidReadingsGiveTheFallbackTime) {
    struct bad_case {
        uint8_t reg;
        uint8_t value;
        const char* what;
    };
    const bad_case cases[] = {
        {0x08, 0x13, "month 13"}, {0x08, 0x00, "month 0"},  {0x07, 0x00, "day 0"},
        {0x07, 0x32, "day 32"},   {0x04, 0x24, "hour 24"},  {0x02, 0x60, "minute 60"},
        {0x00, 0x60, "second 60"}, {0x32, 0x19, "year 1979"}, {0x32, 0x21, "year 2108"},
        {0x08, 0xFF, "floating bus"},
    };
    for (const bad_case& c : cases) {
        sim::cmos_set_time(0x02, 20, 79, 12, 13, 18, 45, 59);
        // Register 0x09 holds the two-digit year. Together with century 0x21, the value 0x08 makes
        // the "year 2108" case, so only the range check can reject it.
        if (c.reg != 0x32) sim::cmos_set(0x09, 0x26);
        if (c.reg == 0x32 && c.value == 0x21) sim::cmos_set(0x09, 0x08);
        sim::cmos_set(c.reg, c.value);
        rtc_time t{};
        EXPECT_FALSE(rtc_read(&t)) << c.what;
        // A rejected reading still fills t, with the fixed fallback time instead of zeros.
        expect_time(t, 2026, 12, 3, 12, 42, 27);
    }
    // The edges themselves are valid.
    sim::cmos_set_time(0x02, 19, 80, 1, 31, 0, 0, 0);
    rtc_time t{};
    EXPECT_TRUE(rtc_read(&t));
    EXPECT_EQ(t.year, 1980);
}

TEST_F(RtcTest, WaitsOutAnUpdateButNotForever) {
    sim::cmos_set_time(0x02, 20, 26, 12, 13, 18, 45, 7);
    sim::cmos_set_update_reads(5);
    rtc_time t{};
    EXPECT_TRUE(rtc_read(&t));
    // Five status A reads report an update in progress and the sixth finds it finished, so the
    // read waits exactly that long.
    EXPECT_EQ(sim::cmos_status_a_reads(), 6);

    sim::cmos_install();
    sim::cmos_set_time(0x02, 20, 26, 12, 13, 18, 45, 7);
    sim::cmos_set_update_reads(-1);   // a clock stuck in its update
    EXPECT_TRUE(rtc_read(&t));
    // A clock that never leaves its update is polled 20000 times. The time is then read anyway and
    // reported as valid.
    EXPECT_EQ(sim::cmos_status_a_reads(), 20000);
    expect_time(t, 2026, 12, 13, 18, 45, 7);
}

TEST_F(RtcTest, NoClockAtAllIsInvalid) {
    sim::reset();   // nothing decodes ports 0x70/0x71: every read is 0xFF
    rtc_time t{};
    EXPECT_FALSE(rtc_read(&t));
    expect_time(t, 2026, 12, 3, 12, 42, 27);
}

}  // namespace
