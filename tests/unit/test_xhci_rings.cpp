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
