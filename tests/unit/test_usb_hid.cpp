// Boot keyboard reports into the key ring: new presses only, held keys
// once, roll-over reports ignored, a full ring drops new keys (never old
// ones), and each keyboard keeps its own previous report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
