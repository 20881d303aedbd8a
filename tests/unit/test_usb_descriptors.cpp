// Descriptor walking over device-supplied bytes, well-formed and hostile,
// plus the small rules the enumeration applies: control packet sizes,
// route strings and transaction translators, the xHCI interval exponent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usb/descriptors.h"

namespace {

using bytes = std::vector<uint8_t>;

// A configuration descriptor header followed by `body`, with the total
// length field set to the real length unless `total` says otherwise.
bytes config(const bytes& body, int total = -1, uint8_t value = 1) {
    bytes c = {9, 2, 0, 0, 1, value, 0, 0x80, 50};
    c.insert(c.end(), body.begin(), body.end());
    uint32_t t = total < 0 ? uint32_t(c.size()) : uint32_t(total);
    c[2] = uint8_t(t);
    c[3] = uint8_t(t >> 8);
    return c;
}
bytes interface(uint8_t number, uint8_t cls, uint8_t sub, uint8_t proto, uint8_t alt = 0) {
    return {9, 4, number, alt, 1, cls, sub, proto, 0};
}
bytes endpoint(uint8_t address, uint8_t attributes, uint16_t packet, uint8_t interval) {
    return {7, 5, address, attributes, uint8_t(packet), uint8_t(packet >> 8), interval};
}
bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const bytes hid_class = {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 63, 0};
const bytes keyboard = interface(0, 3, 1, 1) + hid_class + endpoint(0x81, 3, 8, 10);
const bytes storage = interface(0, 8, 6, 0x50) + endpoint(0x81, 2, 512, 0) + endpoint(0x02, 2, 512, 0);

TEST(UsbConfig, FindsABootKeyboardAndItsEndpoint) {
    bytes c = config(keyboard, -1, 3);
    usb_config_summary s;
    ASSERT_TRUE(usb_parse_config(c.data(), uint32_t(c.size()), 8, &s));
    EXPECT_EQ(s.config_value, 3);
    ASSERT_EQ(s.keyboard_count, 1);
    EXPECT_EQ(s.keyboards[0].interface, 0);
    EXPECT_EQ(s.keyboards[0].endpoint, 1);
    EXPECT_EQ(s.keyboards[0].max_packet, 8);
    EXPECT_EQ(s.keyboards[0].interval, 10);
    EXPECT_FALSE(s.storage);
}

TEST(UsbConfig, KeyboardRulesAndLimits) {
    // A mouse and a tablet are not keyboards; an interval of 0 becomes 1;
    // a keyboard interface whose only endpoint is OUT has no record; the
    // limit stops the collection.
    bytes mouse = interface(0, 3, 1, 2) + endpoint(0x81, 3, 4, 10);
    bytes tablet = interface(1, 3, 0, 0) + endpoint(0x82, 3, 8, 10);
    bytes out_only = interface(2, 3, 1, 1) + endpoint(0x03, 3, 8, 10);
    bytes second = interface(3, 3, 1, 1) + endpoint(0x84, 3, 8, 0);
    bytes third = interface(4, 3, 1, 1) + endpoint(0x85, 3, 8, 4);
    bytes c = config(mouse + tablet + out_only + second + third);
    usb_config_summary s;
    ASSERT_TRUE(usb_parse_config(c.data(), uint32_t(c.size()), 8, &s));
    ASSERT_EQ(s.keyboard_count, 2);
    EXPECT_EQ(s.keyboards[0].interface, 3);
    EXPECT_EQ(s.keyboards[0].interval, 1);
    EXPECT_EQ(s.keyboards[1].endpoint, 5);
    EXPECT_TRUE(s.has_interrupt_in);
    EXPECT_EQ(s.interrupt_in.endpoint, 1);   // the mouse's: the first interrupt IN

    ASSERT_TRUE(usb_parse_config(c.data(), uint32_t(c.size()), 1, &s));
    EXPECT_EQ(s.keyboard_count, 1);
    ASSERT_TRUE(usb_parse_config(c.data(), uint32_t(c.size()), 0, &s));
    EXPECT_EQ(s.keyboard_count, 0);
}

TEST(UsbConfig, FindsBulkOnlyStorageWithBothEndpoints) {
    bytes c = config(interface(0, 8, 6, 0x50, 2) + endpoint(0x81, 2, 512, 0) + endpoint(0x02, 2, 512, 0));
    usb_config_summary s;
    ASSERT_TRUE(usb_parse_config(c.data(), uint32_t(c.size()), 8, &s));
    ASSERT_TRUE(s.storage);
    EXPECT_EQ(s.storage_alternate, 2);
    EXPECT_EQ(s.bulk_in.endpoint, 1);
    EXPECT_EQ(s.bulk_out.endpoint, 2);
    EXPECT_EQ(s.bulk_out.max_packet, 512);

    // One direction only, or another command set: no drive.
    bytes one_way = config(interface(0, 8, 6, 0x50) + endpoint(0x81, 2, 512, 0));
    bytes ufi = config(interface(0, 8, 4, 0x50) + endpoint(0x81, 2, 64, 0) + endpoint(0x02, 2, 64, 0));
    for (const bytes& b : {one_way, ufi}) {
        ASSERT_TRUE(usb_parse_config(b.data(), uint32_t(b.size()), 8, &s));
        EXPECT_FALSE(s.storage);
    }
}

struct hostile_case {
    const char* name;
    bytes data;
    uint32_t read;   // bytes the device delivered (0: all of data)
    bool accepted;
    uint8_t keyboards;
};

class HostileConfig : public ::testing::TestWithParam<hostile_case> {};

// Nothing outside the buffer is read (ASan checks), the walk ends, and a
// malformed configuration yields nothing.
TEST_P(HostileConfig, IsWalkedSafely) {
    const hostile_case& h = GetParam();
    uint32_t n = h.read ? h.read : uint32_t(h.data.size());
    std::vector<uint8_t> buffer(h.data.begin(), h.data.begin() + n);   // exact size for ASan
    usb_config_summary s;
    EXPECT_EQ(usb_parse_config(buffer.data(), n, 8, &s), h.accepted);
    EXPECT_EQ(s.keyboard_count, h.keyboards);
}

bytes big_config() {
    // 600 bytes of vendor descriptors, then a keyboard past the 512 read.
    bytes body;
    for (int i = 0; i < 20; i++) body = body + bytes{30, 0xFF} + bytes(28, 0);
    body = body + keyboard;
    return config(interface(1, 3, 1, 1) + endpoint(0x81, 3, 8, 10) + body);
}

INSTANTIATE_TEST_SUITE_P(
    Walker, HostileConfig,
    ::testing::Values(
        hostile_case{"well_formed", config(keyboard), 0, true, 1},
        hostile_case{"zero_length_descriptor", config(keyboard + bytes{0, 5, 0x81}), 0, false, 0},
        hostile_case{"length_one", config(bytes{1} + keyboard), 0, false, 0},
        hostile_case{"running_past_the_end", config(keyboard + bytes{40, 5, 0x81, 3}), 0, false, 0},
        // Claims 200 bytes, delivered 34: nothing beyond them is read.
        hostile_case{"total_beyond_what_was_read", config(keyboard, 200), 0, false, 0},
        hostile_case{"total_below_header", config(keyboard, 4), 0, false, 0},
        hostile_case{"not_a_configuration", bytes{9, 4, 0, 0, 1, 3, 1, 1, 0}, 0, false, 0},
        hostile_case{"header_only_read", config(keyboard), 5, false, 0},
        hostile_case{"endpoint_packet_size_zero",
                     config(interface(0, 3, 1, 1) + endpoint(0x81, 3, 0, 10)), 0, true, 0},
        hostile_case{"endpoint_zero", config(interface(0, 3, 1, 1) + endpoint(0x80, 3, 8, 10)), 0, true, 0},
        hostile_case{"short_interface_and_endpoint",
                     config(bytes{5, 4, 0, 0, 1} + bytes{4, 5, 0x81, 3} + keyboard), 0, true, 1},
        // Longer than the stack reads: walked as far as read, the first
        // keyboard found, the cut descriptor not an error.
        hostile_case{"longer_than_read_limit", big_config(), usb_config_max, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsbConfig, WalkerStopsAtTheEnd) {
    bytes c = config(keyboard);
    usb_desc_walker walk(c.data(), uint32_t(c.size()));
    const uint8_t* d;
    uint32_t n, count = 0;
    while (walk.next(&d, &n)) count++;
    EXPECT_EQ(count, 4u);
    EXPECT_FALSE(walk.broken);
    EXPECT_FALSE(walk.next(&d, &n));   // stays at the end
}

TEST(UsbString, PrintableAsciiWithinWhatWasRead) {
    auto str = [](const bytes& b, uint32_t size = 64) {
        char name[64];
        usb_string_to_ascii(b.data(), uint32_t(b.size()), name, size);
        return std::string(name);
    };
    EXPECT_EQ(str({14, 3, 'S', 0, 't', 0, 'i', 0, 'c', 0, 'k', 0, ' ', 0}), "Stick");   // trailing space cut
    EXPECT_EQ(str({7, 3, 'A', 0, 'B', 0, 'C'}), "AB");            // odd length: the half character dropped
    EXPECT_EQ(str({40, 3, 'A', 0, 'B', 0}), "AB");                // claims more than was read
    EXPECT_EQ(str({8, 3, 'A', 0, 0xE9, 0, 0x41, 0x30}), "A");     // non-ASCII characters skipped
    EXPECT_EQ(str({1, 3}), "");
    EXPECT_EQ(str({8, 2, 'A', 0, 'B', 0, 'C', 0}), "");           // not a string descriptor
    bytes long_name = {255, 3};
    for (int i = 0; i < 126; i++) long_name = long_name + bytes{'x', 0};
    EXPECT_EQ(str(long_name).size(), 63u);
    EXPECT_EQ(str(long_name, 4), "xxx");
}

TEST(UsbRules, ControlPacketSizeBySpeed) {
    struct c {
        uint8_t speed, value;
        uint16_t size;
    } cases[] = {
        {usb_speed_low, 8, 8},    {usb_speed_low, 64, 0},    {usb_speed_low, 16, 0},
        {usb_speed_full, 8, 8},   {usb_speed_full, 16, 16},  {usb_speed_full, 64, 64},
        {usb_speed_full, 0, 0},   {usb_speed_full, 9, 0},    {usb_speed_high, 64, 64},
        {usb_speed_high, 128, 0}, {usb_speed_super, 9, 512}, {usb_speed_super, 64, 0},
        {usb_speed_super, 8, 8},
    };
    for (const c& t : cases) EXPECT_EQ(usb_check_packet_size(t.speed, t.value), t.size) << int(t.speed) << " " << int(t.value);
    EXPECT_EQ(usb_default_packet_size(usb_speed_low), 8);
    EXPECT_EQ(usb_default_packet_size(usb_speed_full), 64);
    EXPECT_EQ(usb_default_packet_size(usb_speed_high), 64);
    EXPECT_EQ(usb_default_packet_size(usb_speed_super), 512);
}

TEST(UsbRules, XhciIntervalExponent) {
    EXPECT_EQ(usb_xhci_interval(usb_speed_high, 1), 0);
    EXPECT_EQ(usb_xhci_interval(usb_speed_high, 4), 3);
    EXPECT_EQ(usb_xhci_interval(usb_speed_super, 16), 15);
    EXPECT_EQ(usb_xhci_interval(usb_speed_high, 0), 3);
    EXPECT_EQ(usb_xhci_interval(usb_speed_high, 200), 3);
    EXPECT_EQ(usb_xhci_interval(usb_speed_full, 1), 3);     // 1 ms = 8 microframes
    EXPECT_EQ(usb_xhci_interval(usb_speed_low, 10), 6);     // 8 ms
    EXPECT_EQ(usb_xhci_interval(usb_speed_full, 255), 10);  // capped
}

usb_hub_path hub_at(uint8_t speed, uint32_t ref, uint8_t depth, uint32_t route, uint8_t tt_hub = 0,
                    uint8_t tt_port = 0) {
    usb_hub_path h{};
    h.hub.speed = speed;
    h.hub.ref = ref;
    h.depth = depth;
    h.route = route;
    h.root_port = 3;
    h.tt_hub = tt_hub;
    h.tt_port = tt_port;
    return h;
}

TEST(UsbTree, RouteStringsNameOnePortPerTier) {
    EXPECT_EQ(usb_child_route(hub_at(usb_speed_high, 1, 1, 0), 4), 0x4u);
    EXPECT_EQ(usb_child_route(hub_at(usb_speed_high, 2, 2, 0x4), 2), 0x24u);
    EXPECT_EQ(usb_child_route(hub_at(usb_speed_high, 3, 3, 0x24), 7), 0x724u);
    EXPECT_EQ(usb_child_route(hub_at(usb_speed_high, 5, 5, 0x1111), 20), 0xF1111u);   // port above 15
    // No sixth tier: the route is not changed.
    EXPECT_EQ(usb_child_route(hub_at(usb_speed_high, 6, 6, 0xF1111), 2), 0xF1111u);
}

TEST(UsbTree, TransactionTranslatorAssignment) {
    uint8_t hub, port;
    // Low speed behind a high-speed hub: that hub and port.
    usb_child_tt(hub_at(usb_speed_high, 7, 1, 0), 3, usb_speed_low, &hub, &port);
    EXPECT_EQ(hub, 7);
    EXPECT_EQ(port, 3);
    // Full speed behind a full-speed hub that hangs behind a high-speed one:
    // the high-speed hub's translator, passed down.
    usb_child_tt(hub_at(usb_speed_full, 9, 2, 0x2, 7, 2), 4, usb_speed_full, &hub, &port);
    EXPECT_EQ(hub, 7);
    EXPECT_EQ(port, 2);
    // A full-speed hub on a root port: the root port serves it, no translator.
    usb_child_tt(hub_at(usb_speed_full, 4, 1, 0), 1, usb_speed_full, &hub, &port);
    EXPECT_EQ(hub, 0);
    EXPECT_EQ(port, 0);
    // High-speed devices never get one.
    usb_child_tt(hub_at(usb_speed_high, 7, 1, 0), 3, usb_speed_high, &hub, &port);
    EXPECT_EQ(hub, 0);
    EXPECT_EQ(port, 0);
}

}  // namespace
