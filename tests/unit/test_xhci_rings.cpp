// xHCI rings as the controller sees them: producer rings hand TRBs over by
// their cycle bit, pass the Link TRB (with Toggle Cycle) to the controller
// at the end and flip the cycle; the event ring is consumed while the cycle
// matches and flips after the sixteenth event.
#include <gtest/gtest.h>

#include "usb/xhci.h"

namespace {

constexpr uint64_t ring_phys = 0x12340000;

TEST(XhciRing, InitialisesWithALinkBackToTheStart) {
    xhci_trb ring[xhci_ring_trbs];
    for (auto& t : ring) t = {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}};
    uint8_t pos = 0;
    xhci_ring_init(ring, ring_phys, &pos);
    EXPECT_EQ(pos, ring_cycle_bit);   // index 0, cycle 1
    for (uint32_t i = 0; i + 1 < xhci_ring_trbs; i++) EXPECT_EQ(ring[i].d[3], 0u) << i;
    const xhci_trb& link = ring[xhci_ring_trbs - 1];
    EXPECT_EQ(link.d[0], uint32_t(ring_phys));
    EXPECT_EQ(link.d[1], 0u);
    EXPECT_EQ(trb_type_of(link.d[3]), trb_link);
    EXPECT_EQ(link.d[3] & trb_toggle_cycle, trb_toggle_cycle);
    EXPECT_EQ(link.d[3] & trb_cycle, 0u);   // not yet the controller's
    EXPECT_EQ(xhci_ring_dequeue_value(ring_phys, pos), ring_phys | 1);
}

TEST(XhciRing, CycleFlipsAtTheLinkAndTheLinkIsHandedOver) {
    xhci_trb ring[xhci_ring_trbs];
    uint8_t pos;
    xhci_ring_init(ring, ring_phys, &pos);
    // Three laps: seven TRBs per lap, cycle 1, 0, 1.
    for (uint32_t lap = 0; lap < 3; lap++) {
        uint32_t cycle = lap % 2 == 0 ? 1 : 0;
        for (uint32_t i = 0; i + 1 < xhci_ring_trbs; i++) {
            uint64_t at = xhci_ring_push(ring, ring_phys, &pos, lap, i, 0, trb_type(trb_normal) | trb_cycle);
            EXPECT_EQ(at, ring_phys + 16 * i);
            EXPECT_EQ(ring[i].d[3] & trb_cycle, cycle) << "lap " << lap << " trb " << i;
            EXPECT_EQ(ring[i].d[1], i);
        }
        // The link now carries the lap's cycle, and the next lap starts at 0
        // with the other cycle.
        EXPECT_EQ(ring[xhci_ring_trbs - 1].d[3] & trb_cycle, cycle);
        EXPECT_EQ(trb_type_of(ring[xhci_ring_trbs - 1].d[3]), trb_link);
        EXPECT_EQ(pos & ring_index_mask, 0);
        EXPECT_EQ((pos & ring_cycle_bit) != 0, cycle == 0);
    }
    EXPECT_EQ(xhci_ring_dequeue_value(ring_phys, pos), ring_phys | 0);
}

TEST(XhciRing, EventsAreTakenWhileTheCycleMatches) {
    xhci_trb events[xhci_event_trbs] = {};
    uint8_t pos = event_cycle_bit;
    xhci_trb e;
    EXPECT_FALSE(xhci_event_take(events, &pos, &e));   // nothing written yet

    // The controller writes two laps of events: cycle 1 then cycle 0.
    uint32_t seen = 0;
    for (uint32_t lap = 0; lap < 2; lap++) {
        uint32_t cycle = lap == 0 ? 1 : 0;
        for (uint32_t i = 0; i < xhci_event_trbs; i++)
            events[i] = {{lap * 100 + i, 0, 0, trb_type(trb_transfer_event) | cycle}};
        for (uint32_t i = 0; i < xhci_event_trbs; i++) {
            ASSERT_TRUE(xhci_event_take(events, &pos, &e)) << lap << " " << i;
            EXPECT_EQ(e.d[0], lap * 100 + i);
            seen++;
        }
        // The whole lap consumed: the old TRBs carry the old cycle and are
        // not taken a second time.
        EXPECT_FALSE(xhci_event_take(events, &pos, &e));
        EXPECT_EQ(pos & event_index_mask, 0);
        EXPECT_EQ((pos & event_cycle_bit) != 0, lap == 1);
    }
    EXPECT_EQ(seen, 2 * xhci_event_trbs);
}

TEST(XhciRing, AHalfWrittenEventRingStopsAtTheFirstStaleEntry) {
    xhci_trb events[xhci_event_trbs] = {};
    uint8_t pos = event_cycle_bit;
    events[0].d[3] = trb_type(trb_command_completion) | 1;
    events[1].d[3] = trb_type(trb_command_completion) | 1;
    xhci_trb e;
    EXPECT_TRUE(xhci_event_take(events, &pos, &e));
    EXPECT_TRUE(xhci_event_take(events, &pos, &e));
    EXPECT_FALSE(xhci_event_take(events, &pos, &e));
    EXPECT_EQ(pos, event_cycle_bit | 2);
}

}  // namespace

// Context fields land where xHCI 1.2 (6.2.2, 6.2.3) puts them, and each
// write leaves the neighbouring fields of its dword alone.
TEST(XhciContext, NamedFieldsLandOnTheirBits) {
    struct field_case {
        const char* name;
        xhci_context_field field;
        uint32_t dword;
        uint32_t bits;   // the field's mask in its dword
    };
    const field_case cases[] = {
        {"route string", xhci_slot_route, 0, 0x000FFFFF},   {"speed", xhci_slot_speed, 0, 0x00F00000},
        {"hub", xhci_slot_hub, 0, 1u << 26},                {"context entries", xhci_slot_context_entries, 0, 0xF8000000},
        {"root hub port", xhci_slot_root_port, 1, 0x00FF0000}, {"number of ports", xhci_slot_ports, 1, 0xFF000000},
        {"TT hub slot", xhci_slot_tt_hub, 2, 0x000000FF},   {"TT port", xhci_slot_tt_port, 2, 0x0000FF00},
        {"TT think time", xhci_slot_tt_think_time, 2, 0x00030000}, {"device address", xhci_slot_device_address, 3, 0xFF},
        {"slot state", xhci_slot_state, 3, 0xF8000000},     {"interval", xhci_ep_interval, 0, 0x00FF0000},
        {"error count", xhci_ep_error_count, 1, 0x00000006}, {"endpoint type", xhci_ep_type, 1, 0x00000038},
        {"max packet", xhci_ep_max_packet, 1, 0xFFFF0000},  {"average TRB length", xhci_ep_average_trb_length, 4, 0xFFFF},
        {"max ESIT payload", xhci_ep_max_esit_payload, 4, 0xFFFF0000},
    };
    for (const field_case& c : cases) {
        uint32_t d[8] = {};
        xhci_context ctx(d);
        ctx.set(c.field, 0xFFFFFFFF);
        for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(d[i], i == c.dword ? c.bits : 0u) << c.name << " dword " << i;
        for (uint32_t& x : d) x = 0xFFFFFFFF;
        ctx.set(c.field, 0);
        EXPECT_EQ(d[c.dword], ~c.bits) << c.name;
        EXPECT_EQ(ctx.get(c.field), 0u) << c.name;
    }
    uint32_t d[8] = {};
    xhci_endpoint_context ep(d);
    ep.set_dequeue(0x123456789ABCDEF1ull);
    EXPECT_EQ(d[2], 0x9ABCDEF1u);
    EXPECT_EQ(d[3], 0x12345678u);
    EXPECT_EQ(ep.dequeue(), 0x123456789ABCDEF1ull);
}
