/*
 * Drives the simulated PS/2 controller through ports 0x60 and 0x64: queued bytes leave the data
 * port in order, while status bit 0 shows a byte waiting and bit 5 shows the flag it was queued
 * with. Commands 0x20 and 0x60 read and write the configuration byte.
 */
#include <gtest/gtest.h>

#include "platform/hosted/ps2.h"

namespace {

TEST(Ps2Model, QueueStatusAndConfigCommand) {
    sim::reset();
    sim::ps2::attach();
    EXPECT_EQ(platform::inb(0x64) & 0x01, 0);
    sim::ps2::push_byte(0x1C);
    sim::ps2::push_byte(0x42, true);
    EXPECT_EQ(platform::inb(0x64) & 0x21, 0x01);
    EXPECT_EQ(platform::inb(0x60), 0x1C);
    EXPECT_EQ(platform::inb(0x64) & 0x21, 0x21);
    EXPECT_EQ(platform::inb(0x60), 0x42);
    EXPECT_EQ(platform::inb(0x64) & 0x01, 0);

    sim::ps2::set_config(0x65);
    // Command 0x20 queues the configuration byte for the data port, and command 0x60 takes the
    // next data-port byte as the new configuration; each command counts once.
    platform::outb(0x64, 0x20);
    ASSERT_EQ(platform::inb(0x64) & 0x01, 0x01);
    EXPECT_EQ(platform::inb(0x60), 0x65);
    platform::outb(0x64, 0x60);
    platform::outb(0x60, 0x47);
    EXPECT_EQ(sim::ps2::config(), 0x47);
    EXPECT_EQ(sim::ps2::command_count(), 2u);

    sim::ps2::set_input_stuck(true);
    EXPECT_EQ(platform::inb(0x64) & 0x02, 0x02);
    sim::reset();
    EXPECT_EQ(platform::inb(0x64), 0xFF);   // no controller: floating bus
}

}  // namespace
