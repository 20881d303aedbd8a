// Enumeration through a driver whose devices are scripted: a tree of hubs,
// keyboards, a drive and devices that misbehave. The common code must find
// what is there, address it with the right route, and abandon (never hang
// on, never crash over) whatever is broken, going on with the next port.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hw/cpu.h"
#include "platform/platform.h"
#include "platform/hosted/sim.h"
#include "text/screen.h"
#include "usb/descriptors.h"
#include "usb/usb.h"
#include "usb_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bytes device_descriptor(uint8_t cls, uint16_t vendor, uint16_t product, uint8_t packet = 64, uint8_t product_string = 0) {
    return {18, 1, 0, 2, cls, 0, 0, packet, uint8_t(vendor), uint8_t(vendor >> 8), uint8_t(product),
            uint8_t(product >> 8), 0, 1, 0, product_string, 0, 1};
}
bytes config(const bytes& body) {
    bytes c = bytes{9, 2, 0, 0, 1, 1, 0, 0x80, 50} + body;
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}
const bytes keyboard_config = config(bytes{9, 4, 0, 0, 1, 3, 1, 1, 0} + bytes{7, 5, 0x81, 3, 8, 0, 10});
const bytes tablet_config = config(bytes{9, 4, 0, 0, 1, 3, 0, 0, 0} + bytes{7, 5, 0x81, 3, 8, 0, 10});
const bytes hub_config = config(bytes{9, 4, 0, 0, 1, 9, 0, 0, 0} + bytes{7, 5, 0x81, 3, 1, 0, 12});
const bytes storage_config = config(bytes{9, 4, 0, 0, 2, 8, 6, 0x50, 0} + bytes{7, 5, 0x81, 2, 0, 2, 0} +
                                    bytes{7, 5, 0x02, 2, 0, 2, 0});

struct fake_device {
    bytes descriptor;
    bytes configuration;
    bytes name;                    // string descriptor 1
    uint32_t hub_ports = 0;        // declared ports of a hub
    std::map<uint32_t, int> children;
    bool silent = false;           // answers nothing
    uint32_t config_delivered = 0; // bytes of the configuration actually sent (0: all)
    uint32_t status_fails_after = 1000;   // a hub stalls GET_PORT_STATUS above this port
    uint32_t status_delay_us = 0;         // a hub slow to answer GET_PORT_STATUS
    int stall_protocol_interface = -1;    // SET_PROTOCOL on this interface stalls
    std::map<uint32_t, bool> connect_change;   // hub ports with a connect change pending
};

struct transfer {
    int device;
    usb_setup setup;
};

struct fake_bus {
    std::vector<fake_device> devices;
    std::map<uint32_t, int> root;          // root port -> device
    std::map<uint32_t, int> ref_device;    // device reference -> device
    std::vector<transfer> log;
    std::vector<uint32_t> released;
    std::vector<std::pair<int, uint32_t>> routes;   // device, route string given at set-up
    uint32_t next_ref = 1;
};
fake_bus bus;

int device_of(const usb_dev* d) {
    auto it = bus.ref_device.find(d->ref);
    return it == bus.ref_device.end() ? -1 : it->second;
}

bool reset_port(usb_hc*, uint32_t port, uint8_t* speed) {
    *speed = usb_speed_full;
    return bus.root.count(port) != 0;
}
bool alloc_device(usb_hc*, uint32_t* ref) {
    *ref = bus.next_ref++;
    return true;
}
bool release_device(usb_hc*, uint32_t ref) {
    bus.released.push_back(ref);
    return true;
}
bool init_device(usb_hc*, const usb_hub_path* hub, uint32_t port, uint8_t speed, uint32_t ref, usb_dev* dev,
                 uint8_t* descriptor) {
    int index;
    if (hub == nullptr) {
        index = bus.root.at(port);
    } else {
        const fake_device& h = bus.devices.at(bus.ref_device.at(hub->hub.ref));
        auto it = h.children.find(port);
        if (it == h.children.end()) return false;
        index = it->second;
    }
    bus.ref_device[ref] = index;
    bus.routes.push_back({index, hub ? usb_child_route(*hub, port) : 0});
    const fake_device& d = bus.devices[index];
    if (d.silent) return false;
    *dev = usb_dev{};
    dev->ref = ref;
    dev->speed = speed;
    dev->max_packet = 64;
    dev->interval = 1;
    for (int i = 0; i < 18; i++) descriptor[i] = d.descriptor[i];
    return true;
}
bool yes_hub(usb_hc*, const usb_hub_path*, uint8_t, const usb_dev*) { return true; }
bool yes_dev(usb_hc*, const usb_dev*) { return true; }
bool yes_bulk(usb_hc*, const usb_dev*, uint32_t, bool) { return true; }

bool control(usb_hc*, const usb_dev* dev, const usb_setup* s) {
    int i = device_of(dev);
    bus.log.push_back({i, *s});
    if (i < 0 || bus.devices[i].silent) return false;
    if (s->request_type == 0x23 && s->request == 1 && s->value == 16) bus.devices[i].connect_change.erase(s->index);
    return !(s->request_type == 0x21 && s->request == 0x0B && int(s->index) == bus.devices[i].stall_protocol_interface);
}

bool control_in(usb_hc* hc, const usb_dev* dev, const usb_setup* s, void* buffer, uint32_t length) {
    int i = device_of(dev);
    bus.log.push_back({i, *s});
    if (i < 0 || bus.devices[i].silent) return false;
    const fake_device& d = bus.devices[i];
    uint8_t* out = static_cast<uint8_t*>(buffer);
    auto give = [&](const bytes& b, uint32_t limit) {
        uint32_t n = uint32_t(b.size());
        if (n > s->length) n = s->length;
        if (n > limit) n = limit;
        if (n > length) n = length;
        for (uint32_t k = 0; k < n; k++) out[k] = b[k];
        hc->in_length = n;
        return true;
    };
    if (s->request_type == 0x80 && s->request == 6) {
        switch (s->value >> 8) {
        case 1: return give(d.descriptor, 18);
        case 2: return give(d.configuration, d.config_delivered ? d.config_delivered : 0xFFFF);
        case 3: return !d.name.empty() && give(d.name, 0xFFFF);
        }
        return false;
    }
    if (s->request_type == 0xA0 && s->request == 6 && d.hub_ports)   // hub descriptor
        return give(bytes{9, 0x29, uint8_t(d.hub_ports), 0, 0, 5, 0, 0, 0xFF}, 0xFFFF);
    if (s->request_type == 0xA3 && s->request == 0) {   // port status
        if (s->index > d.status_fails_after) return false;
        udelay(d.status_delay_us);
        bool present = d.children.count(s->index) != 0;
        uint16_t status = present ? 0x0103 : 0x0100;   // connected, enabled, powered
        uint8_t change = d.connect_change.count(s->index) ? 1 : 0;
        return give(bytes{uint8_t(status), uint8_t(status >> 8), change, 0}, 4);
    }
    return false;
}

constinit const usb_hc_ops fake_ops = {
    .reset_port = reset_port,
    .alloc_device = alloc_device,
    .release_device = release_device,
    .init_device = init_device,
    .configure_hub = yes_hub,
    .prepare_keyboard = yes_dev,
    .control = control,
    .control_in = control_in,
    .prepare_bulk = yes_bulk,
};

int add(fake_device d) {
    bus.devices.push_back(std::move(d));
    return int(bus.devices.size() - 1);
}
fake_device keyboard() { return {device_descriptor(0, 0x0627, 0x0001), keyboard_config}; }
fake_device hub(uint32_t ports, std::map<uint32_t, int> children) {
    fake_device h{device_descriptor(9, 0x0409, 0x55AA), hub_config};
    h.hub_ports = ports;
    h.children = std::move(children);
    return h;
}

size_t count_requests(int device, uint8_t type, uint8_t request) {
    size_t n = 0;
    for (const transfer& t : bus.log) n += t.device == device && t.setup.request_type == type && t.setup.request == request;
    return n;
}

class Enumerate : public ::testing::Test {
protected:
    usb_hc hc{};
    void SetUp() override {
        sim::reset();
        sim::set_tsc_khz(1000000);
        cpu_profile.tsc_rate_khz = 1000000;
        sim::set_pause_ticks(100000);
        bus = fake_bus{};
        hc.driver = usb_driver_external;
        usb_external_ops = &fake_ops;
        usb_hcs[0] = usb_hc{};
        usb_storage_clear();
        usb_keyboards_total = 0;
        screen_clear_all();
        usb_log_row = 0;
    }
    void TearDown() override {
        usb_external_ops = nullptr;
        cpu_profile.tsc_rate_khz = 0;
        usb_storage_clear();
        sim::reset();
    }
    bool root(uint32_t port, int device) {
        bus.root[port] = device;
        uint32_t ref;
        alloc_device(&hc, &ref);
        return usb_enumerate(&hc, nullptr, port, usb_speed_full, ref, usb_max_keyboards);
    }
};

TEST_F(Enumerate, KeyboardBehindTwoHubsAndADriveWithItsName) {
    int kbd = add(keyboard());
    int inner = add(hub(4, {{3, kbd}}));
    int outer = add(hub(4, {{2, inner}}));
    fake_device stick{device_descriptor(0, 0x46F4, 0x0001, 64, 1), storage_config,
                      bytes{12, 3, 'S', 0, 't', 0, 'i', 0, 'c', 0, 'k', 0}};
    int drive = add(stick);
    int tablet = add({device_descriptor(0, 0x0627, 0x0002), tablet_config});

    EXPECT_TRUE(root(1, outer));
    EXPECT_TRUE(root(2, drive));
    EXPECT_TRUE(root(3, tablet));

    EXPECT_EQ(hc.keys.count, 1);
    EXPECT_EQ(hc.keys.keyboards[0].endpoint, 1);
    EXPECT_EQ(hc.devices, 5);
    // Route strings: the inner hub on port 2 of the first tier, the
    // keyboard on port 3 below it.
    std::map<int, uint32_t> route;
    for (auto& r : bus.routes) route[r.first] = r.second;
    EXPECT_EQ(route[inner], 0x2u);
    EXPECT_EQ(route[kbd], 0x32u);
    // Boot keyboard set-up: configuration, idle, boot protocol.
    EXPECT_EQ(count_requests(kbd, 0x00, 9), 1u);
    EXPECT_EQ(count_requests(kbd, 0x21, 0x0A), 1u);
    EXPECT_EQ(count_requests(kbd, 0x21, 0x0B), 1u);
    EXPECT_EQ(count_requests(tablet, 0x00, 9), 0u);   // counted and left alone

    ASSERT_TRUE(usb_storage.found);
    EXPECT_STREQ(usb_storage.product, "Stick");
    EXPECT_EQ(usb_storage.bulk_in.endpoint, 1);
    EXPECT_EQ(usb_storage.bulk_out.endpoint, 2);
    EXPECT_EQ(usb_storage.bulk_in.max_packet, 512);

    std::string text = screen_text();
    EXPECT_NE(text.find("4 port hub found on port 1"), std::string::npos) << text;
    EXPECT_NE(text.find("4 port hub found on port 2"), std::string::npos) << text;
    EXPECT_NE(text.find("Keyboard 0627:0001 found on port 3 interface 0 endpoint 1"), std::string::npos) << text;
    EXPECT_NE(text.find("USB drive found on port 2 (Stick)"), std::string::npos) << text;
}

struct broken_case {
    const char* name;
    fake_device device;
};

class BrokenChild : public Enumerate, public ::testing::WithParamInterface<broken_case> {};

// The broken device on port 1 of a hub is abandoned: its port disabled and
// its reference released; the keyboard on port 2 is still found.
TEST_P(BrokenChild, IsAbandonedAndTheWalkGoesOn) {
    int bad = add(GetParam().device);
    int kbd = add(keyboard());
    int h = add(hub(2, {{1, bad}, {2, kbd}}));
    EXPECT_TRUE(root(1, h));
    EXPECT_EQ(hc.keys.count, 1);
    bool disabled = false;
    for (const transfer& t : bus.log)
        disabled |= t.device == h && t.setup.request_type == 0x23 && t.setup.request == 1 && t.setup.value == 1 &&
                    t.setup.index == 1;
    EXPECT_TRUE(disabled);
    ASSERT_EQ(bus.released.size(), 1u);
    EXPECT_EQ(bus.ref_device[bus.released[0]], bad);
    EXPECT_FALSE(usb_storage.found);
}

fake_device with_config(bytes c, uint32_t delivered = 0) {
    fake_device d{device_descriptor(0, 1, 2), std::move(c)};
    d.config_delivered = delivered;
    return d;
}
fake_device silent() {
    fake_device d = keyboard();
    d.silent = true;
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, BrokenChild,
    ::testing::Values(
        broken_case{"never_answers", silent()},
        broken_case{"zero_length_descriptor", with_config(config(bytes{9, 4, 0, 0, 1, 3, 1, 1, 0} + bytes{0, 5}))},
        broken_case{"descriptor_past_the_end", with_config(config(bytes{9, 4, 0, 0, 1, 3, 1, 1, 0} + bytes{60, 5, 0x81}))},
        broken_case{"total_beyond_what_was_sent", with_config(keyboard_config, 20)},
        broken_case{"no_configuration", with_config(bytes{9, 2, 4, 0, 1, 1, 0, 0x80, 50})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Enumerate, HubClaimingAllPortsIsWalkedOnce) {
    int kbd = add(keyboard());
    int h = add(hub(255, {{200, kbd}}));
    EXPECT_TRUE(root(1, h));
    EXPECT_EQ(hc.keys.count, 1);
    EXPECT_EQ(count_requests(h, 0xA3, 0), 255u + 2u);   // every port once, the keyboard's twice more
    EXPECT_NE(screen_text().find("255 port hub found on port 1"), std::string::npos);
}

// Hub ports are watched for hot plug: the connections walked at set-up
// are acknowledged, a later change names the hub's root port once, a poll
// looks at a bounded number of ports, and a hub that stops answering or
// whose branch is released is no longer watched. A rescan for a drive
// watches nothing.
TEST_F(Enumerate, HubPortsAreWatchedForConnectChanges) {
    int kbd = add(keyboard());
    fake_device big = hub(20, {{2, kbd}});
    for (uint32_t p = 1; p <= 20; p++) big.connect_change[p] = true;   // as after power-on
    int h = add(big);
    int spare = add(keyboard());
    ASSERT_TRUE(root(3, h));
    EXPECT_EQ(hc.hub_count, 1);
    EXPECT_TRUE(bus.devices[h].connect_change.empty());
    auto status_reads = [&] { return count_requests(h, 0xA3, 0); };

    size_t before = status_reads();
    EXPECT_EQ(usb_poll_hub_ports(&hc), 0u);
    EXPECT_EQ(status_reads() - before, usb_hub_ports_per_poll);

    bus.devices[h].children[17] = spare;   // plugged in on hub port 17
    bus.devices[h].connect_change[17] = true;
    uint32_t found = 0;
    uint32_t looks = 0;   // every port is looked at within one pass over the hub
    for (; looks < (20 + usb_hub_ports_per_poll - 1) / usb_hub_ports_per_poll && found == 0; looks++)
        found = usb_poll_hub_ports(&hc);
    EXPECT_EQ(found, 3u);
    EXPECT_TRUE(bus.devices[h].connect_change.empty());
    for (int n = 0; n < 3; n++) EXPECT_EQ(usb_poll_hub_ports(&hc), 0u);

    usb_hubs_forget(&hc, 2);
    EXPECT_EQ(hc.hub_count, 1);
    usb_hubs_forget(&hc, 3);
    EXPECT_EQ(hc.hub_count, 0);
    before = status_reads();
    EXPECT_EQ(usb_poll_hub_ports(&hc), 0u);
    EXPECT_EQ(status_reads(), before);

    ASSERT_TRUE(root(3, h));
    bus.devices[h].silent = true;
    EXPECT_EQ(usb_poll_hub_ports(&hc), 0u);
    EXPECT_EQ(hc.hub_count, 0);

    bus.devices[h].silent = false;
    bus.root[4] = h;
    uint32_t ref;
    alloc_device(&hc, &ref);
    EXPECT_TRUE(usb_enumerate(&hc, nullptr, 4, usb_speed_full, ref, 0));
    EXPECT_EQ(hc.hub_count, 0);
}

TEST_F(Enumerate, HubThatStopsAnsweringIsLeft) {
    int kbd = add(keyboard());
    fake_device h = hub(255, {{200, kbd}});
    h.status_fails_after = 3;
    int hub_index = add(h);
    EXPECT_TRUE(root(1, hub_index));
    EXPECT_EQ(hc.keys.count, 0);
    EXPECT_EQ(count_requests(hub_index, 0xA3, 0), 4u);   // ports 1-3 and the failing 4
}

TEST_F(Enumerate, HubsDeeperThanFiveTiersAreNotUsed) {
    int next = add(keyboard());
    std::vector<int> hubs;
    for (int i = 0; i < 6; i++) {
        next = add(hub(1, {{1, next}}));
        hubs.push_back(next);
    }
    EXPECT_TRUE(root(1, next));
    EXPECT_EQ(hc.keys.count, 0);   // the keyboard would sit at tier 7
    EXPECT_EQ(count_requests(hubs[0], 0x00, 9), 0u);   // the sixth hub is refused before it is configured
    EXPECT_EQ(count_requests(hubs[1], 0x00, 9), 1u);
}

TEST_F(Enumerate, SlowHubIsWalkedForABoundedTime) {
    // 255 ports, each status poll taking a second: the walk ends after the
    // budget instead of after four minutes (and far more on real hubs).
    int kbd = add(keyboard());
    fake_device h = hub(255, {{200, kbd}});
    h.status_delay_us = 1000000;
    int hub_index = add(h);
    uint64_t t0 = platform::rdtsc();
    EXPECT_TRUE(root(1, hub_index));
    uint64_t seconds = (platform::rdtsc() - t0) / 1000000000ull;
    EXPECT_LE(seconds, 40u);
    EXPECT_GE(seconds, 25u);
    EXPECT_LT(count_requests(hub_index, 0xA3, 0), 40u);
    EXPECT_NE(screen_text().find("Hub on port 1 too slow, ports"), std::string::npos) << screen_text();
}

TEST_F(Enumerate, DeviceThatFailsHalfWayGivesBackWhatItWasCountedAs) {
    // A composite keyboard whose second interface refuses the boot
    // protocol: nothing of it stays counted, however often it is tried.
    fake_device composite{device_descriptor(0, 0x0627, 0x0003),
                          config(bytes{9, 4, 0, 0, 1, 3, 1, 1, 0} + bytes{7, 5, 0x81, 3, 8, 0, 10} +
                                 bytes{9, 4, 1, 0, 1, 3, 1, 1, 0} + bytes{7, 5, 0x82, 3, 8, 0, 10})};
    composite.stall_protocol_interface = 1;
    int bad = add(composite);
    for (int i = 0; i < 130; i++) EXPECT_FALSE(root(1, bad)) << i;
    EXPECT_EQ(hc.keys.count, 0);
    EXPECT_EQ(usb_keyboards_total, 0u);
    EXPECT_EQ(hc.devices, 0);
    // The 131st device still has room.
    EXPECT_TRUE(root(2, add(keyboard())));
    EXPECT_EQ(hc.keys.count, 1);
    EXPECT_EQ(hc.devices, 1);
}

TEST_F(Enumerate, AddressesOfFailedDevicesAreGivenBack) {
    // A driver that gives addresses itself (EHCI, OHCI, UHCI): a hub whose
    // child fails, walked again and again as repeated rescans do.
    usb_hc_ops own_addresses = fake_ops;
    own_addresses.alloc_device = nullptr;
    own_addresses.release_device = nullptr;
    usb_external_ops = &own_addresses;
    int h = add(hub(1, {{1, add(silent())}}));
    for (int i = 0; i < 130; i++) {
        hc.devices = 0;   // the hub itself released with the rescan that found nothing
        EXPECT_TRUE(root(1, h));
    }
    EXPECT_EQ(bus.routes.size(), 2u * 130u) << "the child was tried on every walk";
    EXPECT_EQ(usb_address_take(&hc), 1u);
}

TEST_F(Enumerate, DriveNameIsReadOverTheBytesReceived) {
    // The string descriptor claims 40 bytes and the drive sends 6; what the
    // buffer held before must not become part of the name.
    bytes noisy = storage_config + bytes{10, 0x24, 'P', 0, 'J', 0, 'U', 0, 'N', 0};
    noisy[2] = uint8_t(noisy.size());
    fake_device stick{device_descriptor(0, 0x46F4, 0x0001, 64, 1), noisy, bytes{40, 3, 'S', 0, 't', 0}};
    EXPECT_TRUE(root(1, add(stick)));
    ASSERT_TRUE(usb_storage.found);
    EXPECT_STREQ(usb_storage.product, "St");
}

TEST_F(Enumerate, KeyboardLimitPerController) {
    std::map<uint32_t, int> ports;
    for (uint32_t p = 1; p <= 10; p++) ports[p] = add(keyboard());
    EXPECT_TRUE(root(1, add(hub(10, ports))));
    EXPECT_EQ(hc.keys.count, usb_max_keyboards);
    EXPECT_EQ(usb_keyboards_total, uint32_t(usb_max_keyboards));
}

// The common device set-up (drivers that address devices themselves): the
// eight-byte read, the packet size rule, SET_ADDRESS.
TEST_F(Enumerate, InitDeviceChecksThePacketSizeAtLowSpeed) {
    int good = add(keyboard());
    fake_device bad = keyboard();
    bad.descriptor[7] = 64;   // a low-speed device must say 8
    bad.descriptor = bad.descriptor;
    int wrong = add(bad);
    fake_device low = keyboard();
    low.descriptor[7] = 8;
    int fine = add(low);
    (void)good;

    usb_dev dev;
    uint8_t desc[18];
    bus.ref_device[0] = wrong;   // address 0 before SET_ADDRESS
    EXPECT_FALSE(usb_init_device(&hc, nullptr, 1, usb_speed_low, 5, &dev, desc));
    EXPECT_EQ(count_requests(wrong, 0x00, 5), 0u);

    bus.ref_device[0] = fine;
    bus.ref_device[6] = fine;
    ASSERT_TRUE(usb_init_device(&hc, nullptr, 1, usb_speed_low, 6, &dev, desc));
    EXPECT_EQ(dev.ref, 6u);
    EXPECT_EQ(dev.max_packet, 8);
    EXPECT_EQ(count_requests(fine, 0x00, 5), 1u);
    EXPECT_FALSE(usb_init_device(&hc, nullptr, 1, usb_speed_full, 128, &dev, desc));   // no such address
}

TEST_F(Enumerate, DeviceThatNeverAnswersIsTriedThreeTimes) {
    fake_device d = keyboard();
    d.silent = true;
    bus.ref_device[0] = add(d);
    bus.root[1] = bus.ref_device[0];
    usb_dev dev;
    uint8_t desc[18];
    EXPECT_FALSE(usb_init_device(&hc, nullptr, 1, usb_speed_full, 1, &dev, desc));
    EXPECT_EQ(count_requests(bus.ref_device[0], 0x80, 6), 3u);
}

}  // namespace
