/*
 * Checks the hosted simulator. Port accesses reach a registered model's callbacks, and unclaimed
 * ports read as all ones. An MSR read fails until a value is set, and the time stamp counter moves
 * with simulated time. Each test calls `sim::reset` first, so registrations and MSRs from earlier
 * tests do not carry over.
 */
#include <gtest/gtest.h>

#include "platform/hosted/sim.h"

namespace {

struct latch {
    uint32_t value = 0;
    int writes = 0;
};
uint32_t latch_read(void* ctx, uint16_t, int) { return static_cast<latch*>(ctx)->value; }
void latch_write(void* ctx, uint16_t, uint32_t v, int) {
    auto* l = static_cast<latch*>(ctx);
    l->value = v;
    l->writes++;
}

TEST(Sim, PortsDispatchToModelsAndFloatElsewhere) {
    sim::reset();
    latch l;
    // Claims ports 0x80 to 0x83, so 0x84 lies just past the range and reads as unclaimed.
    sim::register_ports(0x80, 4, latch_read, latch_write, &l);
    platform::outb(0x81, 0x5A);
    EXPECT_EQ(l.writes, 1);
    EXPECT_EQ(platform::inb(0x83), 0x5A);
    EXPECT_EQ(platform::inb(0x84), 0xFF);
    EXPECT_EQ(platform::inw(0x70), 0xFFFF);
    sim::unregister_ports(&l);
    EXPECT_EQ(platform::inb(0x81), 0xFF);
}

TEST(Sim, MsrAbsentFaultsAndClockMoves) {
    sim::reset();
    uint64_t v = 0;
    EXPECT_FALSE(platform::rdmsr_safe(0x1A0, &v));
    sim::set_msr(0x1A0, 0x1234);
    ASSERT_TRUE(platform::rdmsr_safe(0x1A0, &v));
    EXPECT_EQ(v, 0x1234u);
    uint64_t t0 = platform::rdtsc();
    sim::advance_us(10);   // 1 GHz default
    // At the default rate, 10 µs is at least 10000 ticks.
    EXPECT_GE(platform::rdtsc() - t0, 10000u);
}

}  // namespace
