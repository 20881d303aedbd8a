// Boot keyboard reports into the key ring: new presses only, held keys
// once, roll-over reports ignored, a full ring drops new keys (never old
// ones), and each keyboard keeps its own previous report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/cpu.h"
#include "platform/hosted/sim.h"
#include "usb/usb.h"

namespace {

using report = std::vector<uint8_t>;   // the six key bytes; modifiers 0

std::vector<uint8_t> drain(usb_hc& hc) {
    std::vector<uint8_t> keys;
    while (uint8_t k = usb_key_ring_take(hc.keys)) keys.push_back(k);
    return keys;
}

void feed(usb_hc& hc, uint32_t keyboard, const report& keys, uint8_t modifiers = 0) {
    uint8_t r[8] = {modifiers, 0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < keys.size() && i < 6; i++) r[2 + i] = keys[i];
    usb_decode_report(&hc, keyboard, r);
}

struct sequence_case {
    const char* name;
    std::vector<report> reports;
    std::vector<uint8_t> keys;
};

class HidSequence : public ::testing::TestWithParam<sequence_case> {};

TEST_P(HidSequence, YieldsEachPressOnce) {
    usb_hc hc{};
    for (const report& r : GetParam().reports) feed(hc, 0, r);
    EXPECT_EQ(drain(hc), GetParam().keys);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, HidSequence,
    ::testing::Values(
        sequence_case{"held", {{0x04}, {0x04}, {0x04}}, {0x04}},
        sequence_case{"release_and_press_again", {{0x04}, {}, {0x04}}, {0x04, 0x04}},
        sequence_case{"second_key_while_held", {{0x04}, {0x04, 0x05}, {0x05}}, {0x04, 0x05}},
        sequence_case{"both_at_once_in_report_order", {{0x3A, 0x29}}, {0x3A, 0x29}},
        // Roll-over: the error report says nothing; the held key is not new
        // afterwards and the key pressed during it is.
        sequence_case{"rollover_keeps_previous", {{0x04}, {1, 1, 1, 1, 1, 1}, {0x04, 0x05}}, {0x04, 0x05}},
        sequence_case{"error_codes_are_no_keys", {{2, 3}, {1}}, {}},
        sequence_case{"same_code_twice_in_a_report", {{0x28, 0x28}}, {0x28}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hid, ModifiersAloneGiveNoKey) {
    usb_hc hc{};
    feed(hc, 0, {}, 0x02);   // left shift
    feed(hc, 0, {0x04}, 0x02);
    EXPECT_EQ(drain(hc), (std::vector<uint8_t>{0x04}));
}

TEST(Hid, FullRingKeepsTheOldestKeys) {
    usb_hc hc{};
    for (uint8_t code = 0x04; code < 0x04 + 10; code++) {
        feed(hc, 0, {code});
        feed(hc, 0, {});
    }
    // Eight slots, one kept free to tell full from empty: seven keys.
    EXPECT_EQ(drain(hc), (std::vector<uint8_t>{0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}));
    feed(hc, 0, {0x1E});
    EXPECT_EQ(drain(hc), (std::vector<uint8_t>{0x1E}));   // room again after reading
}

TEST(Hid, KeyboardsKeepTheirOwnPreviousReport) {
    usb_hc hc{};
    feed(hc, 0, {0x04});
    feed(hc, 1, {0x04});   // the same key held on another keyboard is a press there
    feed(hc, 0, {0x04});
    EXPECT_EQ(drain(hc), (std::vector<uint8_t>{0x04, 0x04}));
    usb_decode_report(&hc, usb_max_keyboards, std::vector<uint8_t>(8, 0x05).data());   // no such keyboard
    EXPECT_TRUE(drain(hc).empty());
}

// A held key repeats after half a second, then about thirty times a second,
// one at a time, until it is released or another key is pressed; a failed
// transfer stops it.
TEST(Hid, HeldKeyRepeatsLikeATypematicKeyboard) {
    sim::reset();
    sim::set_tsc_khz(1000);
    cpu_profile.tsc_rate_khz = 1000;
    usb_hc hc{};
    hc.keys.count = 2;
    auto keys_after = [&](uint32_t ms) {
        std::vector<uint8_t> got;
        for (uint32_t t = 0; t < ms; t++) {
            sim::advance_us(1000);
            usb_key_repeat(&hc);
            for (uint8_t k : drain(hc)) got.push_back(k);
        }
        return got;
    };
    feed(hc, 0, {0x51});   // down arrow
    EXPECT_EQ(drain(hc), (std::vector<uint8_t>{0x51}));
    EXPECT_TRUE(keys_after(490).empty());
    std::vector<uint8_t> repeats = keys_after(510);   // to one second after the press
    EXPECT_GE(repeats.size(), 14u);
    EXPECT_LE(repeats.size(), 17u);
    EXPECT_EQ(repeats.front(), 0x51);
    // A second key pressed with the first held: the new one repeats.
    feed(hc, 0, {0x51, 0x1E});
    EXPECT_EQ(drain(hc), (std::vector<uint8_t>{0x1E}));
    repeats = keys_after(600);
    ASSERT_FALSE(repeats.empty());
    EXPECT_EQ(repeats.back(), 0x1E);
    // Released: nothing more. An unread ring gets no backlog either.
    feed(hc, 0, {0x51});
    EXPECT_TRUE(keys_after(1000).empty());
    feed(hc, 1, {0x04});
    for (int i = 0; i < 2000; i++) {
        sim::advance_us(1000);
        usb_key_repeat(&hc);
    }
    EXPECT_EQ(drain(hc), (std::vector<uint8_t>{0x04}));   // the press alone: it was never read
    EXPECT_EQ(keys_after(40), (std::vector<uint8_t>{0x04}));
    usb_key_release(&hc, 1);
    drain(hc);
    EXPECT_TRUE(keys_after(1000).empty());
    cpu_profile.tsc_rate_khz = 0;
    sim::reset();
}

}  // namespace
