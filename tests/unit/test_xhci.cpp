// The xHCI driver against a model of the controller that misbehaves the way
// hardware does: a device whose Address Device never completes, keyboard
// endpoints that end in Transaction Error, Babble or Stall, a composite
// keyboard whose second interface fails while the controller hands the
// freed slot number to the next device, a new drive in the USB 3 port of
// the previous one, a controller that will not halt, firmware SMI enables,
// and a board with nine controllers.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hw/cpu.h"
#include "hw/pci.h"
#include "platform/hosted/pci_config.h"
#include "platform/hosted/sim.h"
#include "platform/platform.h"
#include "startup/memmap.h"
#include "text/screen.h"
#include "ui/input.h"
#include "usb/usb.h"
#include "usb/usb_keyboard.h"
#include "usb/msd.h"
#include "usb/xhci.h"
#include "usb_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes with_total(bytes c) {
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}
const bytes kbd_interface0 = {9, 4, 0, 0, 1, 3, 1, 1, 0, 7, 5, 0x81, 3, 8, 0, 10};
const bytes kbd_interface1 = {9, 4, 1, 0, 1, 3, 1, 1, 0, 7, 5, 0x82, 3, 8, 0, 10};
bytes config_of(const bytes& body) {
    bytes c = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    c.insert(c.end(), body.begin(), body.end());
    return with_total(c);
}
bytes device_desc(uint16_t product, uint8_t product_string = 0) {
    return {18, 1, 0, 2, 0, 0, 0, 64, 0x27, 0x06, uint8_t(product), uint8_t(product >> 8), 0, 1, 0, product_string, 0, 1};
}

// A device on a root port.
struct device {
    bytes descriptor, configuration, name;
    bool stuck_address = false;        // Address Device never completes
    int stall_set_protocol = -1;       // interface whose SET_PROTOCOL stalls
    uint32_t hub_ports = 0;            // a hub: its devices are the model's `behind`
};

constexpr uintptr_t regs_base = 0xFE200000;
constexpr uint32_t caplength = 0x20;
constexpr uint32_t ext_base = 0x1000, runtime_base = 0x2000, doorbell_base = 0x3000;
constexpr uint32_t max_slots = 8, ports = 4;

struct endpoint_state {
    uint64_t dequeue = 0;
    uint32_t cycle = 1;
    bool halted = false;
};

struct xhci_model {
    // Registers.
    uint32_t usbcmd = 0, usbsts = 1, config = 0, legctl = 0xE000E011, legsup = 0x00010001;
    uint64_t crcr = 0, dcbaap = 0, erstba = 0, erdp = 0;
    uint32_t erstsz = 0;
    bool usb3_ports = false;            // ports 3 and 4 are USB 3 (they enable themselves)
    bool stuck_halt = false;
    bool firmware_holds = false;        // the BIOS never lets go
    bool host_error = false;            // Host System Error once running
    uint32_t portsc[ports] = {};
    uint64_t bounce_end = 0;            // port 1 reads disconnected from this counter value on
    uint32_t scratchpads = 0;           // scratchpad buffers HCSPARAMS2 asks for
    std::map<uint32_t, device> devices; // root port -> device
    // Behind a hub on a root port: root port + 256 x hub port -> device,
    // with the hub port's connect change and enable.
    std::map<uint32_t, device> behind;
    std::map<uint32_t, bool> hub_change, hub_enabled;

    // Command ring and event ring.
    uint64_t cmd_dequeue = 0;
    uint32_t cmd_cycle = 1;
    bool cmd_running = false;
    uint64_t stuck_trb = 0;             // a command that will not complete
    uint32_t event_index = 0, event_cycle = 1;
    std::vector<uint32_t> commands;     // TRB types in order
    uint32_t aborts = 0;

    // Slots.
    bool slot_used[max_slots + 1] = {};
    uint32_t slot_port[max_slots + 1] = {};   // root port + 256 x hub port
    std::map<uint32_t, endpoint_state> eps;   // slot << 8 | dci

    static volatile uint32_t* at(uint64_t phys) { return reinterpret_cast<volatile uint32_t*>(uintptr_t(phys)); }

    void event(uint64_t pointer, uint32_t d2, uint32_t d3) {
        volatile uint32_t* seg = at(erstba & ~0x3Full);
        uint64_t base = seg[0] | (uint64_t(seg[1]) << 32);
        uint32_t size = seg[2];
        volatile uint32_t* e = at(base + 16 * event_index);
        e[0] = uint32_t(pointer);
        e[1] = uint32_t(pointer >> 32);
        e[2] = d2;
        e[3] = (d3 & ~1u) | event_cycle;
        if (++event_index == size) {
            event_index = 0;
            event_cycle ^= 1;
        }
    }
    void command_done(uint64_t trb, uint32_t code, uint32_t slot) {
        event(trb, code << 24, trb_type(trb_command_completion) | (slot << 24));
    }

    // Takes the next TRB at (dequeue, cycle) of a producer ring, following
    // Link TRBs; false when the producer has not handed one over.
    static bool take(uint64_t& dequeue, uint32_t& cycle, uint64_t* trb) {
        for (int guard = 0; guard < 4; guard++) {
            volatile uint32_t* t = at(dequeue);
            if ((t[3] & 1) != cycle) return false;
            if (trb_type_of(t[3]) == trb_link) {
                if (t[3] & trb_toggle_cycle) cycle ^= 1;
                dequeue = (t[0] | (uint64_t(t[1]) << 32)) & ~0xFull;
                continue;
            }
            *trb = dequeue;
            dequeue += 16;
            return true;
        }
        return false;
    }

    uint32_t ctx_dword(uint64_t input, uint32_t index, uint32_t dword) { return at(input + 32 * index)[dword]; }

    void run_commands() {
        if (stuck_trb) return;   // the ring waits on it
        uint64_t trb;
        while (take(cmd_dequeue, cmd_cycle, &trb)) {
            volatile uint32_t* t = at(trb);
            uint32_t type = trb_type_of(t[3]);
            uint32_t slot = t[3] >> 24;
            uint32_t dci = (t[3] >> 16) & 0x1F;
            uint64_t pointer = t[0] | (uint64_t(t[1]) << 32);
            commands.push_back(type);
            switch (type) {
            case trb_enable_slot: {
                uint32_t s = 1;
                while (s <= max_slots && slot_used[s]) s++;   // the lowest free number, as controllers do
                if (s > max_slots) {
                    command_done(trb, 9, 0);
                    break;
                }
                slot_used[s] = true;
                command_done(trb, 1, s);
                break;
            }
            case trb_disable_slot:
                slot_used[slot] = false;
                for (auto it = eps.begin(); it != eps.end();)
                    it = (it->first >> 8) == slot ? eps.erase(it) : std::next(it);
                command_done(trb, 1, slot);
                break;
            case trb_address_device: {
                uint32_t port = ((ctx_dword(pointer, 1, 1) >> 16) & 0xFF) + 256 * (ctx_dword(pointer, 1, 0) & 0xF);
                slot_port[slot] = port;
                device* d = find(port);
                if (d != nullptr && d->stuck_address && !(t[3] & trb_bsr)) {
                    stuck_trb = trb;
                    return;
                }
                endpoint_state& ep = eps[slot << 8 | 1];
                uint64_t dq = ctx_dword(pointer, 2, 2) | (uint64_t(ctx_dword(pointer, 2, 3)) << 32);
                ep = endpoint_state{dq & ~0xFull, uint32_t(dq & 1), false};
                volatile uint32_t* out = at(device_context(slot));
                out[3] = slot;   // USB address
                command_done(trb, 1, slot);
                break;
            }
            case trb_configure_endpoint: {
                uint32_t add = ctx_dword(pointer, 0, 1);
                for (uint32_t d = 2; d < 32; d++) {
                    if (!(add & (1u << d))) continue;
                    uint64_t dq = ctx_dword(pointer, d + 1, 2) | (uint64_t(ctx_dword(pointer, d + 1, 3)) << 32);
                    eps[slot << 8 | d] = endpoint_state{dq & ~0xFull, uint32_t(dq & 1), false};
                }
                command_done(trb, 1, slot);
                break;
            }
            case trb_reset_endpoint: {
                auto e = eps.find(slot << 8 | dci);
                bool ok = e != eps.end() && e->second.halted;
                if (ok) e->second.halted = false;
                command_done(trb, ok ? 1 : 19, slot);   // Context State Error when not halted
                break;
            }
            case trb_stop_endpoint:
                command_done(trb, 1, slot);
                break;
            case trb_set_dequeue: {
                auto e = eps.find(slot << 8 | dci);
                bool ok = e != eps.end() && !e->second.halted;
                if (ok) e->second = endpoint_state{pointer & ~0xFull, uint32_t(pointer & 1), false};
                command_done(trb, ok ? 1 : 19, slot);
                break;
            }
            default:
                command_done(trb, 1, slot);
            }
        }
    }

    uint64_t device_context(uint32_t slot) {
        volatile uint32_t* d = at(dcbaap);
        return d[slot * 2] | (uint64_t(d[slot * 2 + 1]) << 32);
    }

    device* find(uint32_t key) {
        auto& in = key < 256 ? devices : behind;
        auto d = in.find(key);
        return d == in.end() ? nullptr : &d->second;
    }

    // A control transfer on slot's default endpoint.
    void run_control(uint32_t slot) {
        endpoint_state& ep = eps[slot << 8 | 1];
        device* dev = find(slot_port[slot]);
        hub_key = slot_port[slot];
        uint64_t trb;
        const uint8_t* setup = nullptr;
        uint8_t s[8] = {};
        while (take(ep.dequeue, ep.cycle, &trb)) {
            volatile uint32_t* t = at(trb);
            uint32_t type = trb_type_of(t[3]);
            if (type == trb_setup) {
                uint32_t w0 = t[0], w1 = t[1];
                std::memcpy(s, &w0, 4);
                std::memcpy(s + 4, &w1, 4);
                setup = s;
            } else if (type == trb_data && setup) {
                uint32_t want = t[2] & 0x1FFFF;
                bytes reply;
                bool ok = answer(dev, setup, &reply);
                if (!ok) {
                    event(trb, uint32_t(xhci_completion_stall) << 24, trb_type(trb_transfer_event) | (slot << 24) | (1u << 16));
                    ep.halted = true;
                    return;
                }
                uint32_t n = uint32_t(reply.size()) < want ? uint32_t(reply.size()) : want;
                uint8_t* buf = reinterpret_cast<uint8_t*>(uintptr_t(t[0] | (uint64_t(t[1]) << 32)));
                std::memcpy(buf, reply.data(), n);
                if (n < want)
                    event(trb, (uint32_t(xhci_completion_short_packet) << 24) | (want - n),
                          trb_type(trb_transfer_event) | (slot << 24) | (1u << 16));
            } else if (type == trb_status) {
                bytes none;
                if (setup && (setup[0] & 0x80) == 0 && !answer(dev, setup, &none)) {
                    event(trb, uint32_t(xhci_completion_stall) << 24, trb_type(trb_transfer_event) | (slot << 24) | (1u << 16));
                    ep.halted = true;
                    return;
                }
                event(trb, 1u << 24, trb_type(trb_transfer_event) | (slot << 24) | (1u << 16));
                setup = nullptr;
            }
        }
    }

    uint32_t hub_key = 0;   // root port of the device being answered
    bool answer(device* dev, const uint8_t* s, bytes* reply) {
        if (dev == nullptr) return false;
        uint16_t value = uint16_t(s[2] | (s[3] << 8)), index = uint16_t(s[4] | (s[5] << 8));
        if (dev->hub_ports) {
            uint32_t child = hub_key + 256 * index;
            if (s[0] == 0xA0 && s[1] == 6) {
                *reply = {9, 0x29, uint8_t(dev->hub_ports), 0, 0, 5, 0, 0, 0xFF};
                return true;
            }
            if (s[0] == 0xA3 && s[1] == 0) {
                uint16_t status = 0x100 | 0x400, change = hub_change[child] ? 1 : 0;
                if (behind.count(child)) status |= 1;
                if (behind.count(child) && hub_enabled[child]) status |= 2;
                *reply = {uint8_t(status), uint8_t(status >> 8), uint8_t(change), 0};
                return true;
            }
            if (s[0] == 0x23 && s[1] == 3 && value == 4) hub_enabled[child] = behind.count(child) > 0;
            if (s[0] == 0x23 && s[1] == 1 && value == 16) hub_change[child] = false;
            if (s[0] == 0x23 && s[1] == 1 && value == 1) hub_enabled[child] = false;
        }
        if (s[0] == 0x80 && s[1] == 6) {
            switch (value >> 8) {
            case 1: *reply = dev->descriptor; return true;
            case 2: *reply = dev->configuration; return true;
            case 3: *reply = dev->name; return !dev->name.empty();
            }
            return false;
        }
        if (s[0] == 0x21 && s[1] == 0x0B) return int(index) != dev->stall_set_protocol;
        return (s[0] & 0x80) == 0;
    }

    // The interrupt endpoint's pending TRB gets a report, or an error that
    // halts the endpoint. False when no TRB was queued there.
    bool complete_interrupt(uint32_t slot, uint32_t dci, const uint8_t* report, uint32_t code) {
        auto e = eps.find(slot << 8 | dci);
        if (e == eps.end() || e->second.halted) return false;
        uint64_t trb;
        if (!take(e->second.dequeue, e->second.cycle, &trb)) return false;
        volatile uint32_t* t = at(trb);
        uint32_t length = t[2] & 0x1FFFF;
        if (code == xhci_completion_success) {
            std::memcpy(reinterpret_cast<void*>(uintptr_t(t[0] | (uint64_t(t[1]) << 32))), report, 8);
        } else {
            e->second.halted = true;
            e->second.dequeue = trb;   // a halted endpoint stays on the failed TRB
        }
        event(trb, (code << 24) | (code == 1 ? length - 8 : length), trb_type(trb_transfer_event) | (slot << 24) | (dci << 16));
        return true;
    }

    void doorbell(uint32_t slot, uint32_t target) {
        if (slot == 0) {
            cmd_running = true;
            run_commands();
        } else if (target == 1) {
            if (!eps[slot << 8 | 1].halted) run_control(slot);
        }
        // Interrupt endpoints are completed by the test.
    }

    void abort() {
        aborts++;
        if (!cmd_running) return;
        if (stuck_trb) {
            command_done(stuck_trb, 25, 0);   // Command Aborted
            stuck_trb = 0;
        }
        command_done(cmd_dequeue, 24, 0);     // Command Ring Stopped
        cmd_running = false;
    }

    uint32_t read(uintptr_t off, int width) {
        uint32_t v = 0;
        if (off < caplength + 0) {
            uint32_t cap[8] = {caplength | (0x0100u << 16), max_slots | (1u << 8) | (ports << 24),
                               ((scratchpads >> 5) << 21) | ((scratchpads & 31) << 27), 0,
                               (ext_base / 4) << 16, doorbell_base, runtime_base, 0};
            v = cap[off / 4] >> (8 * (off % 4));
        } else if (off >= ext_base && off < ext_base + 0x40) {
            uint32_t o = off - ext_base;
            uint32_t ext[12] = {legsup | (4u << 8), legctl, 0, 0,
                                0x02000002 | (4u << 8), 0, 1 | ((usb3_ports ? 2u : 4u) << 8), 0,
                                0x03000002, 0, 3 | (2u << 8), 0};
            if (!usb3_ports) ext[4] &= ~0xFF00u;
            v = o / 4 < 12 ? ext[o / 4] >> (8 * (o % 4)) : 0;
        } else if (off >= caplength && off < caplength + 0x400 + 0x10 * ports) {
            uint32_t o = off - caplength;
            if (o == 0x00) v = usbcmd;
            else if (o == 0x04) v = usbsts;
            else if (o == 0x08) v = 1;
            else if (o == 0x18) v = cmd_running ? 8 : 0;
            else if (o >= 0x400) v = (o % 0x10) == 0 ? portsc[(o - 0x400) / 0x10] : 0;
            if (o == 0x400 && bounce_end != 0 && platform::rdtsc() >= bounce_end) v &= ~1u;
        }
        return width == 1 ? (v & 0xFF) : width == 2 ? (v & 0xFFFF) : v;
    }

    void write(uintptr_t off, uint32_t v, int width) {
        if (off >= ext_base && off < ext_base + 0x10) {
            uint32_t o = off - ext_base;
            if (o == 3 && width == 1) {
                legsup = (legsup & ~(1u << 24)) | ((v & 1) << 24);
                if (!firmware_holds) legsup &= ~(1u << 16);   // the firmware lets go at once
            } else if (o == 4) {
                legctl = v & ~0xE0000000u;   // events are write-1-to-clear
            }
            return;
        }
        if (off >= doorbell_base) {
            doorbell((off - doorbell_base) / 4, v);
            return;
        }
        if (off >= runtime_base) {
            uint32_t o = off - runtime_base - 0x20;
            if (o == 0x08) erstsz = v;
            else if (o == 0x10) erstba = (erstba & ~0xFFFFFFFFull) | v;
            else if (o == 0x18) erdp = v;
            return;
        }
        uint32_t o = off - caplength;
        if (o == 0x00) {
            if (v & 2) {
                usbcmd = 0;
                usbsts = 1;
                return;
            }
            usbcmd = v;
            if (v & 1) usbsts = host_error ? 4 : 0;
            else if (!stuck_halt) usbsts = 1;
        } else if (o == 0x18) {
            if (v & 4) abort();
            else if (!cmd_running) {
                cmd_dequeue = v & ~0x3Fu;
                cmd_cycle = v & 1;
            }
        } else if (o == 0x30) {
            dcbaap = v;
        } else if (o == 0x38) {
            config = v;
        } else if (o >= 0x400) {
            uint32_t& sc = portsc[(o - 0x400) / 0x10];
            sc &= ~(v & ((1u << 17) | (1u << 21)));   // change bits: write 1 to clear
            if (v & (1u << 1)) sc &= ~2u;              // write 1 to Port Enabled: disable
            if ((v & (1u << 4)) && (sc & 1)) sc |= 2u | (1u << 21);
        }
    }

    // A device appears on a port (high speed, or super speed on a USB 3 port).
    void plug(uint32_t port, device d) {
        devices[port] = std::move(d);
        bool usb3 = usb3_ports && port >= 3;
        portsc[port - 1] = 1u | (1u << 9) | (1u << 17) | ((usb3 ? 4u : 3u) << 10) | (usb3 ? 2u : 0u);
    }
};

uint32_t model_read(void* ctx, uintptr_t off, int width) { return static_cast<xhci_model*>(ctx)->read(off, width); }
void model_write(void* ctx, uintptr_t off, uint32_t v, int width) { static_cast<xhci_model*>(ctx)->write(off, v, width); }

constexpr size_t arena_size = 512 * 1024;

class Xhci : public ::testing::Test {
protected:
    usb_driver_env env;
    usb_hc hc{};
    xhci_model m;

    void SetUp() override {
        ASSERT_TRUE(env.set_up(arena_size, 0, uint32_t(arena_size >> 12)));
        sim::register_mmio(regs_base, 0x4000, model_read, model_write, &m);
    }
    void TearDown() override {
        sim::unregister_mmio(&m);
        usb_hc_count = 0;
        env.tear_down();
    }

    bool start() {
        hc = usb_hc{};
        hc.driver = usb_kind_xhci;
        hc.kind = usb_kind_xhci;
        return xhci_start(regs_base, &hc);
    }
    // Keyboard k's slot and endpoint as the model knows them: the slot
    // given to the device on `port`, endpoint 1 IN (DCI 3) or 2 IN (5).
    uint32_t slot_on(uint32_t port) {
        for (uint32_t s = 1; s <= max_slots; s++)
            if (m.slot_used[s] && m.slot_port[s] == port) return s;
        return 0;
    }
    std::string typed() {
        std::string keys;
        for (int i = 0; i < 16; i++) {
            xhci_ops.poll_keyboards(&hc);
            uint8_t k = usb_key_ring_take(hc.keys);
            if (k) keys += char(k);
        }
        return keys;
    }
    bool press(uint32_t port, uint32_t dci, uint8_t usage, uint32_t code = 1) {
        const uint8_t down[8] = {0, 0, usage, 0, 0, 0, 0, 0};
        return m.complete_interrupt(slot_on(port), dci, down, code);
    }
    bool release(uint32_t port, uint32_t dci) {
        const uint8_t up[8] = {};
        return m.complete_interrupt(slot_on(port), dci, up, 1);
    }
};

device keyboard(uint16_t product = 1) { return {device_desc(product), config_of(kbd_interface0), {}}; }

TEST_F(Xhci, StuckAddressDeviceIsAbortedAndTheControllerKeepsGoing) {
    device stuck = keyboard(0x10);
    stuck.stuck_address = true;
    m.plug(1, stuck);
    m.plug(2, keyboard(0x20));
    ASSERT_TRUE(start()) << screen_text();
    std::string text = screen_text();
    EXPECT_NE(text.find("Found 1 device, 1 keyboard"), std::string::npos) << text;
    EXPECT_EQ(text.find("Controller stopped responding"), std::string::npos) << text;
    EXPECT_EQ(m.aborts, 1u);
    EXPECT_EQ(m.portsc[0] & 2u, 0u) << "port of the stuck device disabled";
    EXPECT_EQ(slot_on(1), 0u) << "its slot released";
    // The keyboard on the next port types, and commands still run.
    ASSERT_TRUE(press(2, 3, 0x04));
    EXPECT_EQ(typed(), "\x04");
    size_t before = m.commands.size();
    uint32_t slot;
    ASSERT_TRUE(xhci_ops.alloc_device(&hc, &slot));
    EXPECT_EQ(m.commands.size(), before + 1);
}

TEST_F(Xhci, KeyboardEndpointErrorsAreRecoveredThenGivenUp) {
    m.plug(1, keyboard());
    ASSERT_TRUE(start());
    ASSERT_EQ(hc.keys.count, 1);
    struct error_case {
        const char* what;
        uint32_t code;
    };
    const error_case cases[] = {{"Transaction Error", 4}, {"Babble", 3}, {"Stall", 6}, {"Split Transaction Error", 36}};
    uint8_t usage = 0x04;
    for (const error_case& c : cases) {
        m.commands.clear();
        ASSERT_TRUE(press(1, 3, usage, c.code)) << c.what;
        EXPECT_EQ(typed(), "") << c.what;
        // Reset Endpoint and Set TR Dequeue Pointer, then the transfer is queued again.
        EXPECT_EQ(m.commands, (std::vector<uint32_t>{trb_reset_endpoint, trb_set_dequeue})) << c.what;
        ASSERT_TRUE(press(1, 3, usage)) << c.what << ": not re-armed";
        EXPECT_EQ(typed(), std::string(1, char(usage))) << c.what;
        ASSERT_TRUE(release(1, 3));
        typed();
        usage++;
    }
    EXPECT_EQ(usb_take_notice(), nullptr);
    // A keyboard that fails over and over is given up, and the user told.
    int tries = 0;
    while (press(1, 3, 0x05, 4) && tries < 20) {
        typed();
        tries++;
    }
    EXPECT_GE(tries, 5);
    EXPECT_LT(tries, 20);
    const char* notice = usb_take_notice();
    ASSERT_NE(notice, nullptr);
    EXPECT_NE(std::string(notice).find("giving up"), std::string::npos) << notice;
}

TEST_F(Xhci, CompositeKeyboardFailingHalfWayLeavesNoPhantom) {
    // Two keyboard interfaces; the second refuses SET_PROTOCOL. Its slot
    // (1) is released and the controller gives 1 to the next device.
    device composite{device_desc(0x30), config_of([] {
                         bytes b = kbd_interface0;
                         b.insert(b.end(), kbd_interface1.begin(), kbd_interface1.end());
                         return b;
                     }()),
                     {}};
    composite.stall_set_protocol = 1;
    m.plug(1, composite);
    m.plug(2, keyboard(0x40));
    ASSERT_TRUE(start());
    EXPECT_EQ(hc.keys.count, 1);
    EXPECT_EQ(usb_keyboards_total, 1u);
    EXPECT_EQ(hc.devices, 1);
    ASSERT_EQ(slot_on(2), 1u) << "the model reuses the freed slot number";
    // "a.b." typed on the real keyboard arrives as typed.
    std::string sent;
    for (uint8_t u : {uint8_t(0x04), uint8_t(0x37), uint8_t(0x05), uint8_t(0x37)}) {
        ASSERT_TRUE(press(2, 3, u));
        sent += typed();
        ASSERT_TRUE(release(2, 3));
        sent += typed();
    }
    EXPECT_EQ(sent, std::string("\x04\x37\x05\x37"));
}

TEST_F(Xhci, NewDriveInTheSameUsb3PortIsFoundByTheRescan) {
    m.usb3_ports = true;
    const bytes storage = config_of(bytes{9, 4, 0, 0, 2, 8, 6, 0x50, 0, 7, 5, 0x81, 2, 0, 4, 0, 7, 5, 0x02, 2, 0, 4, 0});
    device stick{device_desc(0x50), storage, {}};
    stick.descriptor[7] = 9;   // super speed: 512-byte control packets
    m.plug(3, stick);
    ASSERT_TRUE(start());
    ASSERT_TRUE(usb_storage.found) << screen_text();
    // The report writer forgets the drive; the user swaps it for another
    // in the same port, which enables itself as USB 3 ports do.
    usb_storage_clear();
    m.plug(3, stick);
    EXPECT_TRUE(xhci_ops.rescan_storage(&hc));
    EXPECT_TRUE(usb_storage.found);
    EXPECT_EQ(m.portsc[2] & (1u << 17), 0u) << "connect change cleared";
}

// A device plugged in while testing runs whose Address Device never
// completes: no tick waits out the five-second command time-out, the
// controller keeps going, and the port is backed off (a few tries in ten
// seconds, not one a tick).
TEST_F(Xhci, StuckDevicePluggedInHoldsNoTickLong) {
    ASSERT_TRUE(start());
    device stuck = keyboard(0x10);
    stuck.stuck_address = true;
    m.plug(1, stuck);
    usb_hcs[0] = hc;
    usb_hc_count = 1;
    uint64_t longest_us = 0;
    for (int i = 0; i < 50; i++) {
        udelay(usb_port_poll_ms * 1000);
        uint64_t t0 = platform::rdtsc();
        usb_poll_ports();
        longest_us = std::max<uint64_t>(longest_us, (platform::rdtsc() - t0) * 1000 / tsc_rate_khz());
    }
    // Debounce (100 ms), the port reset and the device's share.
    EXPECT_LE(longest_us, 100000u + 100000u + usb_tick_budget_us);
    EXPECT_GE(m.aborts, 2u);
    EXPECT_LE(m.aborts, 10u);
    EXPECT_EQ(usb_hcs[0].keys.count, 0);
    size_t before = m.commands.size();
    uint32_t slot;
    EXPECT_TRUE(xhci_ops.alloc_device(&usb_hcs[0], &slot)) << "commands still run";
    EXPECT_EQ(m.commands.size(), before + 1);
    usb_hc_count = 0;
}

// A contact that closes for 50 ms and opens again (a plug half pushed in):
// the connection is left to settle 100 ms first, so nothing is reset or
// addressed; a plug that stays is set up.
TEST_F(Xhci, ConnectionThatBouncesIsNotWalked) {
    ASSERT_TRUE(start());
    size_t commands = m.commands.size();
    m.plug(1, keyboard());
    m.bounce_end = platform::rdtsc() + 50ull * tsc_rate_khz();
    xhci_ops.poll_ports(&hc);
    EXPECT_EQ(m.commands.size(), commands) << "no slot enabled for a bounce";
    EXPECT_EQ(hc.keys.count, 0);
    m.bounce_end = 0;
    udelay(1100000);
    m.plug(1, keyboard());
    xhci_ops.poll_ports(&hc);
    EXPECT_EQ(hc.keys.count, 1);
    usb_keyboards_total = 0;
}

// A drive plugged in while testing runs and pulled again is forgotten
// with its port: the next device gets its slot number, and the save must
// never send commands to that device through the drive's old records.
TEST_F(Xhci, DrivePluggedInLaterAndPulledIsForgotten) {
    const bytes storage = config_of(bytes{9, 4, 0, 0, 2, 8, 6, 0x50, 0, 7, 5, 0x81, 2, 0, 2, 0, 7, 5, 0x02, 2, 0, 2, 0});
    ASSERT_TRUE(start());
    m.plug(2, device{device_desc(0x50), storage, {}});
    xhci_ops.poll_ports(&hc);
    ASSERT_TRUE(usb_storage.found);
    uint32_t stick_slot = slot_on(2);
    m.devices.erase(2);
    m.portsc[1] = (1u << 9) | (1u << 17);
    xhci_ops.poll_ports(&hc);
    EXPECT_FALSE(usb_storage.found) << "the pulled drive is forgotten";
    m.plug(1, keyboard());
    xhci_ops.poll_ports(&hc);
    ASSERT_EQ(hc.keys.count, 1);
    EXPECT_EQ(slot_on(1), stick_slot) << "the controller hands the slot number on";
    EXPECT_FALSE(usb_storage.found);
}

TEST_F(Xhci, KeyboardPluggedInLaterAndReplugged) {
    m.plug(2, keyboard());
    ASSERT_TRUE(start());
    ASSERT_EQ(hc.keys.count, 1);
    size_t commands = m.commands.size();
    xhci_ops.poll_ports(&hc);   // nothing changed since the walk
    EXPECT_EQ(m.commands.size(), commands);
    for (int round = 0; round < 3; round++) {
        // Out (a KVM switch turned away), then in again on another port.
        m.devices.erase(round == 0 ? 2 : 1);
        m.portsc[round == 0 ? 1 : 0] = (1u << 9) | (1u << 17);
        xhci_ops.poll_ports(&hc);
        EXPECT_EQ(hc.keys.count, 0) << round;
        EXPECT_EQ(hc.devices, 0) << round;
        EXPECT_EQ(slot_on(round == 0 ? 2 : 1), 0u) << round;
        m.plug(1, keyboard());
        xhci_ops.poll_ports(&hc);
        ASSERT_EQ(hc.keys.count, 1) << round;
        ASSERT_TRUE(press(1, 3, uint8_t(0x04 + round))) << round;
        EXPECT_EQ(typed(), std::string(1, char(0x04 + round))) << round;
        ASSERT_TRUE(release(1, 3));
        typed();
    }
    const char* notice = usb_take_notice();
    ASSERT_NE(notice, nullptr);
    EXPECT_STREQ(notice, "USB keyboard found on XHCI port 1");
}

// The menu holds every processor while it waits for a key: a keyboard
// unplugged and plugged back there (a KVM switch) is set up again by the
// wait itself, and its keys reach the menu. Outside a key wait reading
// keys leaves the ports to the tick.
TEST_F(Xhci, KeyWaitBringsBackAKeyboardPluggedBackIn) {
    m.plug(1, keyboard());
    ASSERT_TRUE(start());
    usb_hcs[0] = hc;
    usb_hc_count = 1;
    uint8_t mode = keyboard_mode;
    keyboard_mode = 2;
    usb_hc& c = usb_hcs[0];
    auto wait_for = [&](auto done) {
        for (int ms = 0; ms < 3000 && !done(); ms++) {
            EXPECT_EQ(read_key(), 0);
            udelay(1000);
        }
        return done();
    };
    m.devices.erase(1);
    m.portsc[0] = (1u << 9) | (1u << 17);
    for (int ms = 0; ms < 500; ms++) {
        read_key();
        udelay(1000);
    }
    EXPECT_EQ(c.keys.count, 1) << "no key wait: the ports are the tick's";
    {
        key_wait waiting;
        EXPECT_TRUE(wait_for([&] { return c.keys.count == 0; })) << "the unplug is seen";
        m.plug(1, keyboard());
        EXPECT_TRUE(wait_for([&] { return c.keys.count == 1; })) << "the keyboard is set up again";
        ASSERT_TRUE(press(1, 3, 0x04));
        EXPECT_EQ(read_key(), 'a');
    }
    keyboard_mode = mode;
    usb_keyboards_total = 0;
}

// A keyboard behind a hub stays as it is while another device on the
// hub comes and goes three times: only the changed hub port is released
// and walked, the keyboard keeps its slot and is never addressed again.
TEST_F(Xhci, HubPortChangeLeavesTheKeyboardOnAnotherPortAlone) {
    device hub{device_desc(0x99), config_of(bytes{9, 4, 0, 0, 1, 9, 0, 0, 0, 7, 5, 0x81, 3, 1, 0, 12}), {}};
    hub.descriptor[4] = 9;
    hub.hub_ports = 4;
    m.plug(1, hub);
    m.behind[1 + 256 * 2] = keyboard(1);
    ASSERT_TRUE(start());
    ASSERT_EQ(hc.keys.count, 1);
    ASSERT_EQ(hc.hub_count, 1);
    uint32_t keyboard_slot = slot_on(1 + 256 * 2);
    ASSERT_NE(keyboard_slot, 0u);
    usb_hcs[0] = hc;
    usb_hc_count = 1;
    usb_hc& c = usb_hcs[0];
    auto addressed = [&] {
        uint32_t n = 0;
        for (uint32_t type : m.commands) n += type == trb_address_device;
        return n;
    };
    auto poll_until = [&](auto done) {
        for (int i = 0; i < 20 && !done(); i++) {
            udelay(usb_port_poll_ms * 1000);
            usb_poll_ports();
        }
        return done();
    };
    const bytes mouse = config_of(bytes{9, 4, 0, 0, 1, 3, 1, 2, 0, 7, 5, 0x81, 3, 4, 0, 10});
    uint8_t devices = c.devices;
    for (int round = 0; round < 3; round++) {
        uint32_t before = addressed();
        m.behind[1 + 256 * 3] = device{device_desc(0x30), mouse, {}};
        m.hub_change[1 + 256 * 3] = true;
        EXPECT_TRUE(poll_until([&] { return slot_on(1 + 256 * 3) != 0; })) << round;
        EXPECT_EQ(c.devices, devices + 1) << round;
        m.behind.erase(1 + 256 * 3);
        m.hub_change[1 + 256 * 3] = true;
        EXPECT_TRUE(poll_until([&] { return c.devices == devices; })) << round;
        EXPECT_EQ(addressed() - before, 1u) << round << ": only the new device is addressed";
        EXPECT_EQ(slot_on(1 + 256 * 2), keyboard_slot) << round;
        EXPECT_EQ(c.keys.count, 1) << round;
    }
    hc = c;
    ASSERT_TRUE(press(1 + 256 * 2, 3, 0x06));
    EXPECT_EQ(typed(), std::string(1, char(0x06)));
    usb_keyboards_total = 0;
}

// A port whose connection keeps toggling (a loose cable) is backed off:
// over ten seconds of changes every 200 ms it is walked a few times, not
// fifty; once it settles the keyboard on it is set up.
TEST_F(Xhci, FlappingPortIsBackedOff) {
    ASSERT_TRUE(start());
    auto resets = [&] {
        uint32_t n = 0;
        for (uint32_t type : m.commands) n += type == trb_address_device;
        return n;
    };
    for (int change = 0; change < 50; change++) {
        if (change % 2 == 0) {
            m.plug(1, keyboard());
        } else {
            m.devices.erase(1);
            m.portsc[0] = (1u << 9) | (1u << 17);
        }
        xhci_ops.poll_ports(&hc);
        udelay(usb_port_poll_ms * 1000);
    }
    EXPECT_LE(resets(), 10u);
    EXPECT_GE(resets(), 3u);
    m.plug(1, keyboard());   // it settles, plugged in
    for (int i = 0; i < 40 && hc.keys.count == 0; i++) {
        udelay(usb_port_poll_ms * 1000);
        xhci_ops.poll_ports(&hc);
    }
    ASSERT_EQ(hc.keys.count, 1);
    ASSERT_TRUE(press(1, 3, 0x07));
    EXPECT_EQ(typed(), std::string(1, char(0x07)));
    usb_keyboards_total = 0;
}

// Two controllers take device pages from the one reserve while testing
// runs: a device set up on Y, then a keyboard on X; the device leaves Y.
// X's device-context page stays X's (the save's next buffer is another
// page), and X's keyboard goes on typing.
TEST_F(Xhci, DevicePulledFromOneControllerLeavesAnothersPagesAlone) {
    constexpr uintptr_t other_base = regs_base + 0x10000;
    xhci_model m2;
    sim::register_mmio(other_base, 0x4000, model_read, model_write, &m2);
    usb_hc y{};
    y.driver = y.kind = usb_kind_xhci;
    ASSERT_TRUE(xhci_start(other_base, &y));
    ASSERT_TRUE(start());
    reserve_low_heap(low_reserve_pages);
    m2.plug(1, keyboard(2));
    xhci_ops.poll_ports(&y);
    ASSERT_EQ(y.keys.count, 1);
    m.plug(1, keyboard(1));
    xhci_ops.poll_ports(&hc);
    ASSERT_EQ(hc.keys.count, 1);
    uint64_t x_page = m.device_context(slot_on(1));
    ASSERT_NE(x_page, 0u);
    m2.devices.erase(1);
    m2.portsc[0] = (1u << 9) | (1u << 17);
    xhci_ops.poll_ports(&y);
    EXPECT_EQ(y.keys.count, 0);
    for (uint32_t i = 0; i < low_reserve_pages; i++) {
        uint64_t page = heap_take(low_heap, 4096, 4096);
        if (page == 0) break;
        EXPECT_NE(page, x_page) << "a live device context handed out again";
    }
    ASSERT_TRUE(press(1, 3, 0x05));
    EXPECT_EQ(typed(), std::string(1, char(0x05)));
    sim::unregister_mmio(&m2);
    low_heap_reserved = false;
}

TEST_F(Xhci, UnplugsInAnyOrderNeverUseUpTheKeyboardRecords) {
    for (uint32_t port = 1; port <= 3; port++) m.plug(port, keyboard(uint16_t(port)));
    ASSERT_TRUE(start());
    ASSERT_EQ(hc.keys.count, 3);
    // The first keyboard goes and comes back, again and again: its record
    // in the middle of the table is taken by the last one each time.
    for (int round = 0; round < 10; round++) {
        udelay(1100000);   // a second apart, as a person does it (quicker is a flapping port)
        m.devices.erase(1);
        m.portsc[0] = (1u << 9) | (1u << 17);
        xhci_ops.poll_ports(&hc);
        ASSERT_EQ(hc.keys.count, 2) << round;
        EXPECT_EQ(usb_keyboards_total, 2u) << round;
        for (uint32_t port = 2; port <= 3; port++) {
            ASSERT_TRUE(press(port, 3, uint8_t(0x04 + port))) << round << " port " << port;
            EXPECT_EQ(typed(), std::string(1, char(0x04 + port))) << round << " port " << port;
            ASSERT_TRUE(release(port, 3));
            typed();
        }
        m.plug(1, keyboard(1));
        xhci_ops.poll_ports(&hc);
        ASSERT_EQ(hc.keys.count, 3) << round;
        ASSERT_TRUE(press(1, 3, 0x1E)) << round;
        EXPECT_EQ(typed(), std::string(1, char(0x1E))) << round;
        ASSERT_TRUE(release(1, 3));
        typed();
    }
    usb_keyboards_total = 0;
}

TEST_F(Xhci, FailedStartHaltsBeforeGivingMemoryBack) {
    struct fail_case {
        const char* what;
        bool stuck_halt;
        bool memory_back;
        const char* message;
    };
    const fail_case cases[] = {
        {"halts", false, true, nullptr},
        {"will not halt", true, false, "Controller would not halt, its memory stays out of testing"},
    };
    for (const fail_case& c : cases) {
        screen_clear_all();
        usb_log_row = 0;
        m = xhci_model{};
        m.host_error = true;
        m.stuck_halt = c.stuck_halt;
        uint32_t mark = heap_save_point(low_heap);
        EXPECT_FALSE(start()) << c.what;
        EXPECT_EQ(heap_save_point(low_heap) == mark, c.memory_back) << c.what;
        if (!c.stuck_halt) {
            EXPECT_EQ(m.usbcmd & 1u, 0u) << c.what;
        }
        std::string text = screen_text();
        if (c.message) {
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        }
        heap_rewind(low_heap, mark);
    }
}

TEST_F(Xhci, HandOffClearsTheFirmwareSmiEnables) {
    ASSERT_TRUE(xhci_take_over(regs_base));
    EXPECT_NE(m.legsup & (1u << 24), 0u) << "OS-owned semaphore";
    EXPECT_EQ(m.legctl & 0xE011u, 0u) << std::hex << m.legctl;
}

// A controller that nobody drives after the scan keeps no bus mastering
// (one that would not halt runs the firmware's schedule on); one whose
// firmware never let go keeps it (the firmware drives it still), and the
// ownership request is withdrawn, so that a late release never leaves its
// keyboard without a driver.
TEST_F(Xhci, ControllerNotDrivenLosesBusMasteringAndARequestIsWithdrawn) {
    struct not_driven_case {
        const char* what;
        bool stuck_halt, firmware_holds, bus_master, os_owned;
    };
    const not_driven_case cases[] = {
        {"will not halt", true, false, false, true},
        {"firmware never lets go", false, true, true, false},
    };
    for (const not_driven_case& c : cases) {
        sim::pci_clear();
        sim::pci_install(1);
        pci_reset();
        pci_mechanism = 1;
        uint8_t* cfg = sim::pci_function(0, 4, 0, 0x1B36, 0x000D);
        cfg[0x04] = 0x06;
        cfg[0x09] = 0x30;
        cfg[0x0A] = 0x03;
        cfg[0x0B] = 0x0C;
        for (int i = 0; i < 4; i++) cfg[0x10 + i] = uint8_t(uint32_t(regs_base) >> (8 * i));
        m = xhci_model{};
        m.stuck_halt = c.stuck_halt;
        m.usbsts = c.stuck_halt ? 0 : 1;
        m.usbcmd = c.stuck_halt ? 1 : 0;
        m.firmware_holds = c.firmware_holds;
        usb_hc_count = 0;
        usb_scan(false);
        EXPECT_EQ(usb_hc_count, 0u) << c.what;
        EXPECT_EQ((pci_cfg_read16(0, 4, 0, 0x04) & 4) != 0, c.bus_master) << c.what;
        EXPECT_EQ((m.legsup & (1u << 24)) != 0, c.os_owned) << c.what;
    }
    sim::pci_clear();
    pci_reset();
}

// A save takes the controllers over while testing runs, from the pages set
// aside at start-up. An xHCI asking for more scratchpad buffers than fit
// beside the save's own pages is not taken over at all: the firmware keeps
// it (and its keyboard), and no page of the reserve is used. One that fits
// is taken over and started, and the save's pages are still free. The
// set-aside sized from the bus makes room for the larger one.
TEST_F(Xhci, LateTakeOverTakesOnlyAControllerWhoseScratchpadsFit) {
    struct late_case {
        const char* what;
        uint32_t scratchpads;
        uint32_t reserve;   // 0: as start-up sizes it from the bus
        bool taken;
    };
    const late_case cases[] = {
        {"no scratchpads", 0, 40, true},
        {"a few scratchpads", 4, 40, true},
        {"more scratchpads than were set aside", 64, 40, false},
        {"set-aside sized from the bus", 64, 0, true},
    };
    const auto segment = phys_segment_list[0];
    const page_heap heap = page_heaps[low_heap];
    for (const late_case& c : cases) {
        phys_segment_list[0] = segment;
        page_heaps[low_heap] = heap;
        sim::pci_clear();
        sim::pci_install(1);
        pci_reset();
        pci_mechanism = 1;
        uint8_t* cfg = sim::pci_function(0, 4, 0, 0x1B36, 0x000D);
        cfg[0x04] = 0x06;
        cfg[0x09] = 0x30;
        cfg[0x0A] = 0x03;
        cfg[0x0B] = 0x0C;
        for (int i = 0; i < 4; i++) cfg[0x10 + i] = uint8_t(uint32_t(regs_base) >> (8 * i));
        m = xhci_model{};
        m.scratchpads = c.scratchpads;
        low_heap_reserved = false;
        uint32_t reserve = c.reserve != 0 ? c.reserve : usb_takeover_pages();
        EXPECT_GE(usb_takeover_pages(), xhci_pages_needed(regs_base) + low_reserve_save_pages) << c.what;
        reserve_low_heap(reserve);
        uint32_t free_before = low_reserve_free_pages();
        usb_hc_count = 0;
        usb_scanned = false;
        EXPECT_EQ(usb_take_over_for_save(), c.taken) << c.what;
        EXPECT_EQ(usb_hc_count, c.taken ? 1u : 0u) << c.what;
        EXPECT_EQ((m.legsup & (1u << 24)) != 0, c.taken) << c.what << ": ownership asked for";
        EXPECT_EQ((m.legsup & (1u << 16)) != 0, !c.taken) << c.what << ": the firmware's still";
        if (c.taken) EXPECT_GE(low_reserve_free_pages(), low_reserve_save_pages) << c.what;
        else EXPECT_EQ(low_reserve_free_pages(), free_before) << c.what;
        usb_hc_count = 0;
    }
    usb_scanned = false;
    low_heap_reserved = false;
    sim::pci_clear();
    pci_reset();
}

// ---------------------------------------------------------------------------
// Nine controllers: ICH9's two EHCI with six UHCI companions, and an xHCI.

uint32_t ehci_cmd[2];
uint32_t ehci_read(void* ctx, uintptr_t off, int) {
    uint32_t& cmd = *static_cast<uint32_t*>(ctx);
    if (off == 0) return 0x20 | (0x0100u << 16);
    if (off == 0x20) return cmd;
    if (off == 0x24) return (cmd & 1) ? 0 : (1u << 12);
    return 0;
}
void ehci_write(void* ctx, uintptr_t off, uint32_t v, int) {
    if (off == 0x20) *static_cast<uint32_t*>(ctx) = v & ~2u;
}
std::map<uint16_t, int> uhci_writes;

TEST_F(Xhci, NineControllersTakeOverOnlyTheEightStartedXhciFirst) {
    sim::pci_clear();
    sim::pci_install(1);
    pci_reset();
    pci_mechanism = 1;
    auto function = [](uint8_t dev, uint8_t fn, uint8_t prog_if, uint32_t bar) {
        uint8_t* c = sim::pci_function(0, dev, fn, 0x8086, 0x2934);
        c[0x09] = prog_if;
        c[0x0A] = 0x03;
        c[0x0B] = 0x0C;
        c[0x0E] = fn == 0 ? 0x80 : 0;
        uint32_t off = prog_if == 0 ? 0x20 : 0x10;
        for (int i = 0; i < 4; i++) c[off + i] = uint8_t(bar >> (8 * i));
    };
    // 00:1a.0-2 and 00:1d.0-2 UHCI, 00:1a.7 and 00:1d.7 EHCI, 01:00.0 xHCI... on bus 0 device 0x1e here.
    for (uint8_t fn = 0; fn < 3; fn++) {
        function(0x1A, fn, 0x00, 0xC001 + 0x20 * fn);
        function(0x1D, fn, 0x00, 0xC061 + 0x20 * fn);
    }
    function(0x1A, 7, 0x20, 0xFE300000);
    function(0x1D, 7, 0x20, 0xFE301000);
    function(0x1E, 0, 0x30, uint32_t(regs_base));
    sim::register_mmio(0xFE300000, 0x1000, ehci_read, ehci_write, &ehci_cmd[0]);
    sim::register_mmio(0xFE301000, 0x1000, ehci_read, ehci_write, &ehci_cmd[1]);
    uhci_writes.clear();
    sim::register_ports(
        0xC000, 0xC0, [](void*, uint16_t port, int) -> uint32_t { return (port & 0x1F) == 2 ? 0x20u : 0u; },
        [](void*, uint16_t port, uint32_t, int) { uhci_writes[port & ~0x1F]++; }, &uhci_writes);
    m.plug(1, keyboard());
    usb_hc_count = 0;
    usb_scan(false);
    std::string text = screen_text();
    EXPECT_NE(text.find("Keyboard 0627:0001 found on port 1"), std::string::npos) << text;
    EXPECT_EQ(usb_keyboards_total, 1u);
    // Eight taken over: the xHCI, both EHCI and five UHCI. The sixth UHCI
    // (last in PCI order) keeps its firmware: nothing is written to it.
    EXPECT_EQ(uhci_writes.size(), 5u);
    EXPECT_EQ(uhci_writes.count(0xC0A0), 0u);
    EXPECT_NE(text.find("Not using UHCI controller at 0000c0a0"), std::string::npos) << text;
    sim::unregister_ports(&uhci_writes);
    sim::unregister_mmio(&ehci_cmd[0]);
    sim::unregister_mmio(&ehci_cmd[1]);
    sim::pci_clear();
    pci_reset();
}

}  // namespace
