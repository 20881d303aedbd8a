// The EHCI driver against a small model of the controller: queue heads and
// qTDs as the controller reads them (speeds, transaction translators,
// S-mask/C-mask, toggles), the five-page limit of one bulk qTD, the data
// toggle kept across bulk transfers and put back by an endpoint reset,
// root ports handed to companions, and every wait that can run out (a qTD
// that never completes, a firmware that never lets go, a controller that
// never halts or never finishes its reset), and discovery taking EHCI over
// and probing it before its companion.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hw/cpu.h"
#include "hw/pci.h"
#include "platform/hosted/pci_config.h"
#include "platform/hosted/sim.h"
#include "startup/memmap.h"
#include "text/screen.h"
#include "usb/ehci.h"
#include "usb/usb.h"
#include "usb/usb_keyboard.h"
#include "usb_fixture.h"

namespace {

// ---------------------------------------------------------------------------
// Builders.

TEST(EhciLayout, QueueHeadFields) {
    struct qh_case {
        const char* what;
        usb_dev dev;
        uint8_t tt_hub, tt_port;
        bool interrupt;
        uint32_t characteristics, capabilities;
    };
    const qh_case cases[] = {
        // address 5, endpoint 2, high speed, toggle from the qTDs, 512 bytes
        {"high-speed bulk", {5, usb_speed_high, 5, 0, 2, 512, 1, 0}, 0, 0, false, 0x02006205, 0x40000000},
        // full-speed endpoint 0 behind hub 3 port 4: control flag and TT
        {"full-speed control", {0, usb_speed_full, 0, 0, 0, 8, 1, 0}, 3, 4, false, 0x08084000, 0x42030000},
        // low-speed keyboard behind hub 2 port 1: S-mask 0x01, C-mask 0x1C,
        // the toggle kept in the queue head
        {"low-speed interrupt", {7, usb_speed_low, 7, 0, 1, 8, 10, 0}, 2, 1, true, 0x00081107, 0x40821C01},
        // high-speed keyboard: S-mask only; a TT given for it is not used
        {"high-speed interrupt", {1, usb_speed_high, 1, 0, 1, 8, 4, 0}, 9, 9, true, 0x00082101, 0x40000001},
    };
    for (const qh_case& c : cases) {
        ehci_qh qh;
        std::memset(&qh, 0xAA, sizeof qh);
        ehci_qh_fill(&qh, c.dev, c.tt_hub, c.tt_port, c.interrupt);
        EXPECT_EQ(qh.characteristics, c.characteristics) << c.what;
        EXPECT_EQ(qh.capabilities, c.capabilities) << c.what;
        EXPECT_EQ(qh.current, 0u) << c.what;
        EXPECT_EQ(qh.overlay.next, ehci_terminate) << c.what;
        EXPECT_EQ(qh.overlay.token, 0u) << c.what;   // not Active, not Halted
    }
}

TEST(EhciLayout, TransferDescriptorAndTheFivePageLimit) {
    ehci_qtd td;
    // An IN of 8000 bytes at offset 0x234: toggle 1, error counter 3, Active.
    ASSERT_TRUE(ehci_qtd_fill(&td, qtd_pid_in, 0x00345234, 8000, true));
    EXPECT_EQ(td.token, 0x80000000u | (8000u << 16) | (3u << 10) | (1u << 8) | 0x80u);
    EXPECT_EQ(td.next, ehci_terminate);
    EXPECT_EQ(td.alt_next, ehci_terminate);
    const uint32_t pages[5] = {0x00345234, 0x00346000, 0x00347000, 0x00348000, 0x00349000};
    for (int i = 0; i < 5; i++) EXPECT_EQ(td.buffer[i], pages[i]) << i;
    ASSERT_TRUE(ehci_qtd_fill(&td, qtd_pid_setup, 0x1000, 8, false));
    EXPECT_EQ(td.token, (8u << 16) | (3u << 10) | (2u << 8) | 0x80u);

    struct limit_case {
        uint32_t buffer, length;
        bool accepted;
    };
    const limit_case limits[] = {
        {0x00400000, 20480, true},  {0x00400000, 20481, false},
        {0x00400234, 20480 - 0x234, true}, {0x00400234, 20480 - 0x233, false},
        {0x00400FFF, 16385, true},  {0x00400FFF, 16386, false},
        {0, 0, true},
    };
    for (const limit_case& l : limits) {
        std::memset(&td, 0, sizeof td);
        EXPECT_EQ(ehci_qtd_fill(&td, qtd_pid_out, l.buffer, l.length, false), l.accepted)
            << std::hex << l.buffer << " " << std::dec << l.length;
        if (!l.accepted) {
            EXPECT_EQ(td.token, 0u);   // nothing handed over
        }
    }
}

TEST(EhciLayout, PollingIntervalInFrames) {
    struct interval_case {
        uint8_t speed, interval;
        uint32_t frames;
    };
    const interval_case cases[] = {
        {usb_speed_high, 1, 1},   {usb_speed_high, 4, 1},    {usb_speed_high, 7, 8},
        {usb_speed_high, 11, 128}, {usb_speed_high, 16, 1024}, {usb_speed_high, 0, 1},
        {usb_speed_full, 10, 8},  {usb_speed_low, 255, 128}, {usb_speed_full, 1, 1},
    };
    for (const interval_case& c : cases)
        EXPECT_EQ(ehci_interval_frames(c.speed, c.interval), c.frames) << int(c.speed) << " " << int(c.interval);
}

// ---------------------------------------------------------------------------
// The controller model.

constexpr uintptr_t regs_base = 0xFE100000;
constexpr uint32_t caplength = 0x20;

struct ehci_model {
    enum mode_t { complete, never, halt, system_error } mode = complete;
    uint32_t usbcmd = 0, usbsts = 1u << 12, configflag = 0, async_addr = 0, periodic_base = 0;
    uint32_t hcsparams = 0, hccparams = 0;
    uint32_t portsc[4] = {};
    bool high_speed[4] = {};
    bool stuck_halt = false, stuck_reset = false;
    bool run_fails = false;           // HCHalted stays set after Run/Stop
    bool async_stuck = false;         // the asynchronous schedule will not stop
    uint32_t in_bytes = 0xFFFFFFFF;   // bytes an IN delivers (less: a short packet)
    uint8_t fill = 0x5A;
    std::vector<uint32_t> tokens;     // each qTD token as handed over
    std::vector<ehci_qh> heads;       // the async head at each start of the schedule
    std::vector<uint32_t> out_data;   // first word of each OUT data stage
    std::string* writes = nullptr;    // 'E' for every register write, when set

    void run_async() {
        auto* qh = reinterpret_cast<volatile ehci_qh*>(uintptr_t(async_addr & ~0x1Fu));
        heads.push_back(const_cast<const ehci_qh&>(*qh));
        uint32_t at = qh->overlay.next;
        while ((at & 1) == 0) {
            auto* td = reinterpret_cast<volatile ehci_qtd*>(uintptr_t(at));
            uint32_t token = td->token;
            tokens.push_back(token);
            if (mode == never) return;
            if (mode == halt) {
                td->token = (token & ~qtd_active) | qtd_halted;
                return;
            }
            if (mode == system_error) {
                usbsts |= (1u << 4) | (1u << 12);
                usbcmd &= ~1u;
                return;
            }
            uint32_t bytes = qtd_bytes_of(token);
            uint32_t pid = (token >> 8) & 3;
            uint32_t left = 0;
            auto* data = reinterpret_cast<uint8_t*>(uintptr_t(td->buffer[0]));
            if (pid == qtd_pid_in) {
                uint32_t n = bytes < in_bytes ? bytes : in_bytes;
                if (n) std::memset(data, fill, n);
                left = bytes - n;
            } else if (pid == qtd_pid_out && bytes >= 4) {
                uint32_t w;
                std::memcpy(&w, data, 4);
                out_data.push_back(w);
            }
            td->token = (token & ~(qtd_active | (0x7FFFu << 16))) | (left << 16);
            at = td->next;
        }
    }

    uint32_t read(uintptr_t off, int width) {
        if (off < caplength) {
            uint32_t cap[4] = {caplength | (0x0100u << 16), hcsparams, hccparams, 0};
            uint32_t v = cap[off / 4] >> (8 * (off % 4));
            return width == 1 ? (v & 0xFF) : width == 2 ? (v & 0xFFFF) : v;
        }
        off -= caplength;
        if (off == 0x00) return usbcmd;
        if (off == 0x04) return usbsts | ((usbcmd & (1u << 5)) || async_stuck ? (1u << 15) : 0);
        if (off == 0x18) return async_addr;
        if (off == 0x40) return configflag;
        if (off >= 0x44 && off < 0x54) return portsc[(off - 0x44) / 4];
        return 0;
    }

    void write(uintptr_t off, uint32_t v) {
        if (writes) *writes += 'E';
        off -= caplength;
        if (off == 0x00) {
            uint32_t old = usbcmd;
            if (v & 2) {   // HCRESET
                if (stuck_reset) {
                    usbcmd |= 2;
                    return;
                }
                usbcmd = 0;
                configflag = 0;
                return;
            }
            usbcmd = v;
            if (v & 1) {
                if (!run_fails) usbsts &= ~(1u << 12);
            }
            else if (!stuck_halt) usbsts |= 1u << 12;
            if ((v & (1u << 5)) && !(old & (1u << 5))) run_async();
        } else if (off == 0x04) {
            usbsts &= ~(v & 0x3F);
        } else if (off == 0x14) {
            periodic_base = v;
        } else if (off == 0x18) {
            async_addr = v;
        } else if (off == 0x40) {
            configflag = v;
        } else if (off >= 0x44 && off < 0x54) {
            uint32_t i = (off - 0x44) / 4;
            uint32_t& sc = portsc[i];
            bool reset_ends = (sc & (1u << 8)) && !(v & (1u << 8));
            uint32_t keep = sc & ((1u << 0) | (3u << 10));   // connection and line state
            uint32_t enabled = (v & (1u << 2)) ? (sc & (1u << 2)) : 0;
            sc = keep | enabled | (v & ((1u << 8) | (1u << 12) | (1u << 13)));
            if (reset_ends && high_speed[i]) sc |= 1u << 2;
        }
    }
};

ehci_model* model;

uint32_t model_read(void* ctx, uintptr_t off, int width) { return static_cast<ehci_model*>(ctx)->read(off, width); }
void model_write(void* ctx, uintptr_t off, uint32_t v, int) { static_cast<ehci_model*>(ctx)->write(off, v); }

// Low memory the driver takes its pages from, and buffers the controller
// reaches directly: physical addresses are the host addresses here.
constexpr size_t arena_size = 256 * 1024;

class Ehci : public ::testing::Test {
protected:
    usb_driver_env env;
    uint8_t*& arena = env.arena;
    usb_hc hc{};
    ehci_model m;

    void SetUp() override {
        // The upper half is the heap; the lower half holds test buffers.
        ASSERT_TRUE(env.set_up(arena_size, 32, 64));
        model = &m;
        sim::register_mmio(regs_base, 0x1000, model_read, model_write, &m);
    }
    void TearDown() override {
        sim::unregister_mmio(&m);
        env.tear_down();
    }

    // A started controller without ports.
    void start() {
        hc = usb_hc{};
        hc.driver = usb_kind_ehci;
        hc.kind = usb_kind_ehci;
        ASSERT_TRUE(ehci_start(regs_base, &hc));
        m.tokens.clear();
        m.heads.clear();
    }
    uint8_t* buffer(uint32_t offset) { return arena + offset; }   // in the lower half
};

TEST_F(Ehci, BulkLengthLimitFollowsTheBufferOffset) {
    start();
    usb_dev in{3, usb_speed_high, 3, 0, 1, 512, 1, 0};
    ASSERT_TRUE(ehci_ops.prepare_bulk(&hc, &in, 3, true));
    struct limit_case {
        uint32_t offset, length;
        bool accepted;
    };
    const limit_case cases[] = {
        {0, 20480, true}, {0, 20481, false}, {0x200, 20480 - 0x200, true}, {0x200, 20480 - 0x1FF, false},
    };
    for (const limit_case& c : cases) {
        m.tokens.clear();
        EXPECT_EQ(ehci_ops.bulk(&hc, &in, buffer(c.offset), c.length, usb_dir_in), c.accepted)
            << c.offset << " " << c.length;
        // Refused before anything reached the controller; accepted as one qTD.
        EXPECT_EQ(m.tokens.size(), c.accepted ? 1u : 0u);
        if (c.accepted) {
            EXPECT_EQ(buffer(c.offset)[c.length - 1], m.fill);
        }
    }
    // A buffer the controller cannot be given directly still gets its data.
    std::vector<uint8_t> far(4096, 0);
    EXPECT_TRUE(ehci_ops.bulk(&hc, &in, far.data(), 4096, usb_dir_in));
    EXPECT_EQ(far[0], m.fill);
    EXPECT_EQ(far[4095], m.fill);
}

TEST_F(Ehci, BulkToggleIsKeptPerEndpointAndResetPutsItBack) {
    start();
    usb_dev in{3, usb_speed_high, 3, 0, 1, 512, 1, 0};
    usb_dev out{3, usb_speed_high, 3, 0, 2, 512, 1, 0};
    ASSERT_TRUE(ehci_ops.prepare_bulk(&hc, &in, 3, true));
    ASSERT_TRUE(ehci_ops.prepare_bulk(&hc, &out, 4, false));
    auto toggle_sent = [&]() { return (m.tokens.back() & qtd_toggle) ? 1 : 0; };
    struct step {
        const char* what;
        int direction;
        uint32_t length, delivered;
        ehci_model::mode_t mode;
        bool reset_in;
        bool ok;
        int toggle;   // toggle the transfer went out with
    };
    const step steps[] = {
        {"OUT 31", usb_dir_out, 31, 0, ehci_model::complete, false, true, 0},
        {"OUT 31 again", usb_dir_out, 31, 0, ehci_model::complete, false, true, 1},
        {"IN 512 (one packet)", usb_dir_in, 512, 512, ehci_model::complete, false, true, 0},
        {"IN 1024 (two packets)", usb_dir_in, 1024, 1024, ehci_model::complete, false, true, 1},
        {"IN 13", usb_dir_in, 13, 13, ehci_model::complete, false, true, 1},
        // A short IN fails: the caller's buffer is only partly filled.
        {"IN short, 600 of 1024", usb_dir_in, 1024, 600, ehci_model::complete, false, false, 0},
        {"IN halted: toggle kept", usb_dir_in, 13, 13, ehci_model::halt, false, false, 0},
        {"IN again after the halt", usb_dir_in, 13, 13, ehci_model::complete, false, true, 0},
        {"IN after endpoint reset", usb_dir_in, 13, 13, ehci_model::complete, true, true, 0},
        {"OUT untouched by the IN reset", usb_dir_out, 31, 0, ehci_model::complete, false, true, 0},
    };
    for (const step& s : steps) {
        if (s.reset_in) {
            ASSERT_TRUE(ehci_ops.reset_endpoint(&hc, &in, 3));
        }
        m.mode = s.mode;
        m.in_bytes = s.delivered;
        EXPECT_EQ(ehci_ops.bulk(&hc, s.direction == usb_dir_in ? &in : &out, buffer(0), s.length, s.direction), s.ok)
            << s.what;
        ASSERT_FALSE(m.tokens.empty()) << s.what;
        EXPECT_EQ(toggle_sent(), s.toggle) << s.what;
        // Async head rebuilt for the endpoint: address 3, endpoint, high speed, 512.
        EXPECT_EQ(m.heads.back().characteristics & 0x07FF7FFF,
                  3u | (uint32_t(s.direction == usb_dir_in ? 1 : 2) << 8) | (2u << 12) | qh_toggle_control |
                      (512u << 16))
            << s.what;
        EXPECT_EQ(m.usbcmd & (1u << 5), 0u) << "asynchronous schedule left on after " << s.what;
    }
    // An endpoint never prepared is refused.
    usb_dev other = in;
    other.endpoint = 5;
    EXPECT_FALSE(ehci_ops.bulk(&hc, &other, buffer(0), 13, usb_dir_in));
}

TEST_F(Ehci, ControlTransferStagesAndShortReply) {
    start();
    usb_dev dev{0, usb_speed_high, 0, 0, 0, 64, 1, 0};
    usb_setup get{0x80, 6, 0x0100, 0, 18};
    uint8_t desc[18] = {};
    m.in_bytes = 8;   // the device sends only 8 of the 18 bytes asked for
    ASSERT_TRUE(ehci_ops.control_in(&hc, &dev, &get, desc, sizeof desc));
    EXPECT_EQ(hc.in_length, 8u);
    EXPECT_EQ(desc[7], m.fill);
    EXPECT_EQ(desc[8], 0);
    ASSERT_EQ(m.tokens.size(), 3u);
    // The asynchronous head is the head of its list and links to itself as a queue head.
    EXPECT_EQ(m.heads[0].link, m.async_addr | 2u);
    EXPECT_NE(m.heads[0].characteristics & qh_head, 0u);
    // SETUP toggle 0, IN data toggle 1 (18 bytes), OUT status toggle 1.
    EXPECT_EQ(m.tokens[0] & (qtd_toggle | (0x7FFFu << 16) | (3u << 8)), (8u << 16) | (2u << 8));
    EXPECT_EQ(m.tokens[1] & (qtd_toggle | (0x7FFFu << 16) | (3u << 8)), qtd_toggle | (18u << 16) | (1u << 8));
    EXPECT_EQ(m.tokens[2] & (qtd_toggle | (0x7FFFu << 16) | (3u << 8)), qtd_toggle | (0u << 8));

    m.tokens.clear();
    usb_setup set_config{0x00, 9, 1, 0, 0};
    ASSERT_TRUE(ehci_ops.control(&hc, &dev, &set_config));
    ASSERT_EQ(m.tokens.size(), 2u);   // SETUP, then IN status with toggle 1
    EXPECT_EQ(m.tokens[1] & (qtd_toggle | (0x7FFFu << 16) | (3u << 8)), qtd_toggle | (1u << 8));
}

TEST_F(Ehci, FailedTransfersEndInTimeAndRestartAStoppedController) {
    start();
    usb_dev in{3, usb_speed_high, 3, 0, 1, 512, 1, 0};
    ASSERT_TRUE(ehci_ops.prepare_bulk(&hc, &in, 3, true));
    struct fail_case {
        ehci_model::mode_t mode;
        uint64_t min_us, max_us;   // virtual time the failure took
    };
    const fail_case cases[] = {
        {ehci_model::never, 5000000, 7000000},   // 500000 polls of 10 us, then the schedule is stopped
        {ehci_model::halt, 0, 1000},
        {ehci_model::system_error, 0, 1000},
    };
    for (const fail_case& c : cases) {
        m.mode = c.mode;
        uint64_t t0 = platform::rdtsc();
        EXPECT_FALSE(ehci_ops.bulk(&hc, &in, buffer(0), 13, usb_dir_in)) << c.mode;
        uint64_t us = platform::rdtsc() - t0;
        EXPECT_GE(us, c.min_us) << c.mode;
        EXPECT_LE(us, c.max_us) << c.mode;
        // Running again, schedule off, ports still ours.
        EXPECT_EQ(m.usbcmd & 0x21, 1u) << c.mode;
        EXPECT_EQ(m.usbsts & (1u << 12), 0u) << c.mode;
        EXPECT_EQ(m.configflag, 1u) << c.mode;
    }
    m.mode = ehci_model::complete;
    EXPECT_TRUE(ehci_ops.bulk(&hc, &in, buffer(0), 13, usb_dir_in));
    // A schedule that will not stop: the transfer fails, and nothing is
    // written into the queue head the controller may still be reading
    // until it has stopped.
    m.async_stuck = true;
    EXPECT_FALSE(ehci_ops.bulk(&hc, &in, buffer(0), 13, usb_dir_in));
    size_t handed = m.tokens.size();
    usb_dev dev{0, usb_speed_high, 0, 0, 0, 64, 1, 0};
    usb_setup set_config{0x00, 9, 1, 0, 0};
    EXPECT_FALSE(ehci_ops.bulk(&hc, &in, buffer(0), 13, usb_dir_in));
    EXPECT_FALSE(ehci_ops.control(&hc, &dev, &set_config));
    EXPECT_EQ(m.tokens.size(), handed);
    m.async_stuck = false;
    EXPECT_TRUE(ehci_ops.bulk(&hc, &in, buffer(0), 13, usb_dir_in));
}

TEST_F(Ehci, FailedStartResetsBeforeGivingMemoryBack) {
    struct fail_case {
        bool stuck_reset;
        bool memory_back;
    };
    for (const fail_case& c : {fail_case{false, true}, fail_case{true, false}}) {
        screen_clear_all();
        usb_log_row = 0;
        m = ehci_model{};
        m.run_fails = true;
        m.stuck_reset = c.stuck_reset;
        uint32_t mark = heap_save_point(low_heap);
        hc = usb_hc{};
        EXPECT_FALSE(ehci_start(regs_base, &hc));
        EXPECT_EQ(heap_save_point(low_heap) == mark, c.memory_back) << c.stuck_reset;
        EXPECT_EQ(screen_text().find("Controller would not stop, its memory stays out of testing") != std::string::npos,
                  !c.memory_back)
            << screen_text();
        EXPECT_EQ(m.configflag, 0u);
        heap_rewind(low_heap, mark);
    }
}

TEST_F(Ehci, FullSpeedDeviceBehindAHighSpeedHubUsesItsTranslator) {
    start();
    usb_hub_path hub{};
    hub.hub = usb_dev{2, usb_speed_high, 2, 0, 0, 64, 1, 0};
    hub.depth = 1;
    hub.root_port = 1;
    usb_dev dev{};
    uint8_t desc[18];
    m.in_bytes = 0;   // the device answers with nothing: set-up fails after the first request
    EXPECT_FALSE(ehci_ops.init_device(&hc, &hub, 3, usb_speed_full, 4, &dev, desc));
    ASSERT_FALSE(m.heads.empty());
    const ehci_qh& qh = m.heads.front();
    EXPECT_EQ(qh.characteristics & 0x7F, 0u);                      // address 0
    EXPECT_EQ((qh.characteristics >> 12) & 3, 0u);                 // full speed
    EXPECT_NE(qh.characteristics & qh_control_endpoint, 0u);
    EXPECT_EQ((qh.capabilities >> 16) & 0x7F, 2u);                 // hub address
    EXPECT_EQ((qh.capabilities >> 23) & 0x7F, 3u);                 // hub port
}

TEST_F(Ehci, SlowDevicesGoToCompanionsOrAreCountedUnusable) {
    struct port_case {
        bool companions;
        const char* found;
        bool handed;
    };
    const port_case cases[] = {
        {true, "Found 2 low/full speed devices, 0 high speed devices, 0 keyboards", true},
        {false, "Found 2 low/full speed devices, 0 high speed devices, 0 keyboards", false},
    };
    for (const port_case& c : cases) {
        screen_clear_all();
        usb_log_row = 0;
        m = ehci_model{};
        m.hcsparams = 3 | (c.companions ? (1u << 12) | (3u << 8) : 0);
        m.portsc[0] = 1u | (1u << 12) | (1u << 10);   // low speed: line state K, not reset
        m.portsc[1] = 1u | (1u << 12);                 // full speed: not enabled by the reset
        m.portsc[2] = 1u << 12;                        // nothing connected
        hc = usb_hc{};
        ASSERT_TRUE(ehci_start(regs_base, &hc));
        std::string text = screen_text();
        EXPECT_NE(text.find(c.found), std::string::npos) << text;
        EXPECT_EQ(text.find("Handed over low/full speed devices to companion controllers") != std::string::npos,
                  c.handed)
            << text;
        uint32_t owner = 1u << 13;
        EXPECT_EQ(m.portsc[0] & owner, c.handed ? owner : 0u);
        EXPECT_EQ(m.portsc[1] & owner, c.handed ? owner : 0u);
        EXPECT_EQ(m.portsc[2] & owner, 0u);
        EXPECT_EQ(m.configflag, 1u);
        EXPECT_EQ(m.usbcmd & 1, 1u);
        page_heaps[low_heap] = {0, phys_segment_list[0].first_page, page_heaps[low_heap].chosen_end_page};
        phys_segment_list[0].end_page = page_heaps[low_heap].chosen_end_page;
    }
}

TEST_F(Ehci, DevicesPluggedInLaterGoToTheCompanionAndComeBackOnDisconnect) {
    const uint32_t connected = 1u, change = 1u << 1, power = 1u << 12, owner = 1u << 13, line_k = 1u << 10;
    m.hcsparams = 3 | (1u << 12) | (3u << 8);
    for (uint32_t& sc : m.portsc) sc = power;
    hc = usb_hc{};
    ASSERT_TRUE(ehci_start(regs_base, &hc));
    ehci_ops.poll_ports(&hc);   // nothing changed since the walk
    for (int i = 0; i < 3; i++) EXPECT_EQ(m.portsc[i], power) << i;

    // A full-speed device (not enabled by the reset), a low-speed one (line
    // state K: not even reset), and a port the companion already owns.
    m.portsc[0] = connected | change | power;
    m.portsc[1] = connected | change | power | line_k;
    m.portsc[2] = connected | change | power | owner;
    ehci_ops.poll_ports(&hc);
    EXPECT_EQ(m.portsc[0] & (owner | change), owner);
    EXPECT_EQ(m.portsc[1] & (owner | change), owner);
    EXPECT_EQ(m.portsc[2], connected | change | power | owner) << "the companion's business";
    EXPECT_EQ(hc.keys.count, 0);
    EXPECT_EQ(hc.devices, 0);
    EXPECT_EQ(hc.addresses[0], 0u);

    // Unplugged: the port comes back to the EHCI by itself; plugged back,
    // it is handed over again.
    m.portsc[0] = change | power;
    ehci_ops.poll_ports(&hc);
    EXPECT_EQ(m.portsc[0], power);
    m.portsc[0] = connected | change | power;
    ehci_ops.poll_ports(&hc);
    EXPECT_EQ(m.portsc[0] & (owner | change), owner);
    EXPECT_EQ(m.usbcmd & 1, 1u);
}

// A high-speed device that never finishes a transfer, plugged in while
// testing runs: no tick waits out the five seconds a transfer may take, and
// the port is backed off (walked a few times in ten seconds, not fifty).
TEST_F(Ehci, NakingDeviceHoldsNoTickLongAndIsBackedOff) {
    const uint32_t connected = 1u, change = 1u << 1, power = 1u << 12;
    m.hcsparams = 3 | (1u << 12) | (3u << 8);
    for (uint32_t& sc : m.portsc) sc = power;
    hc = usb_hc{};
    hc.driver = hc.kind = usb_kind_ehci;
    ASSERT_TRUE(ehci_start(regs_base, &hc));
    usb_hcs[0] = hc;
    usb_hc_count = 1;
    m.portsc[0] = connected | change | power;
    m.high_speed[0] = true;
    m.mode = ehci_model::never;
    m.tokens.clear();
    uint64_t longest_us = 0;
    for (int i = 0; i < 50; i++) {
        udelay(usb_port_poll_ms * 1000);
        uint64_t t0 = platform::rdtsc();
        usb_poll_ports();
        longest_us = std::max<uint64_t>(longest_us, (platform::rdtsc() - t0) * 1000 / tsc_rate_khz());
    }
    uint32_t setups = 0;
    for (uint32_t token : m.tokens) setups += ((token >> 8) & 3) == 2;
    EXPECT_GE(setups, 3u);
    EXPECT_LE(setups, 10u);
    // Debounce (100 ms), the port reset (about 60 ms) and the device's share.
    EXPECT_LE(longest_us, 100000u + 100000u + usb_tick_budget_us);
    EXPECT_EQ(usb_hcs[0].devices, 0);
    EXPECT_EQ(usb_hcs[0].addresses[0], 0u) << "every address given back";
    usb_hc_count = 0;
}

TEST_F(Ehci, KeyboardsInThePeriodicScheduleAreDecodedAndReArmed) {
    // Two keyboards as the enumeration leaves them: a high-speed one polled
    // every 64 micro-frames (8 frames), a low-speed one behind a hub every
    // 4 frames (the schedule follows the shorter).
    hc = usb_hc{};
    hc.kind = usb_kind_ehci;
    hc.keys.keyboards[0] = usb_dev{1, usb_speed_high, 1, 0, 1, 8, 7, 0};
    hc.keys.keyboards[1] = usb_dev{2, usb_speed_low, 2, 0, 1, 8, 4, 0};
    hc.keys.count = 2;
    ASSERT_TRUE(ehci_start(regs_base, &hc));
    EXPECT_NE(m.usbcmd & (1u << 4), 0u);   // periodic schedule on
    auto* frames = reinterpret_cast<volatile uint32_t*>(uintptr_t(m.periodic_base));
    uint32_t first = frames[0];
    ASSERT_EQ(first & 7, 2u);   // a queue head
    for (uint32_t i = 0; i < 1024; i++) EXPECT_EQ(frames[i], i % 4 == 0 ? first : ehci_terminate) << i;
    auto* qh0 = reinterpret_cast<volatile ehci_qh*>(uintptr_t(first & ~0x1Fu));
    ASSERT_EQ(qh0->link & 7, 2u);
    auto* qh1 = reinterpret_cast<volatile ehci_qh*>(uintptr_t(qh0->link & ~0x1Fu));
    EXPECT_EQ(qh1->link, ehci_terminate);
    EXPECT_EQ(qh0->capabilities & 0xFFFF, 0x0001u);   // S-mask only
    EXPECT_EQ(qh1->capabilities & 0xFFFF, 0x1C01u);   // S-mask and C-mask
    auto* td0 = reinterpret_cast<volatile ehci_qtd*>(uintptr_t(qh0->overlay.next));
    auto* td1 = reinterpret_cast<volatile ehci_qtd*>(uintptr_t(qh1->overlay.next));
    EXPECT_EQ(td0->token & (qtd_active | (0x7FFFu << 16) | (3u << 8)), qtd_active | (8u << 16) | (1u << 8));

    // Keyboard 0 delivers "a" (usage 4); the controller retires the qTD,
    // leaves toggle 1 in the overlay and finds no next qTD.
    auto* report = reinterpret_cast<uint8_t*>(uintptr_t(td0->buffer[0]));
    const uint8_t a_down[8] = {0, 0, 4, 0, 0, 0, 0, 0};
    std::memcpy(report, a_down, 8);
    td0->token = 0;
    qh0->overlay.token = qtd_toggle;
    qh0->overlay.next = ehci_terminate;
    // Keyboard 1 stalled: its qTD and the overlay are halted.
    std::memcpy(reinterpret_cast<uint8_t*>(uintptr_t(td1->buffer[0])), a_down, 8);
    td1->token = qtd_halted;
    qh1->overlay.token = qtd_halted;
    qh1->overlay.next = ehci_terminate;

    ehci_ops.poll_keyboards(&hc);
    EXPECT_EQ(usb_key_ring_take(hc.keys), 4);   // once: the halted report is not decoded
    EXPECT_EQ(usb_key_ring_take(hc.keys), 0);
    // Both re-armed and put back under their queue heads; the toggle comes
    // from the queue head, the halt is cleared.
    EXPECT_EQ(td0->token & (qtd_active | qtd_halted | qtd_toggle), qtd_active | qtd_toggle);
    EXPECT_EQ(qh0->overlay.next, uint32_t(uintptr_t(td0)));
    EXPECT_EQ(td1->token & (qtd_active | qtd_halted | qtd_toggle), qtd_active);
    EXPECT_EQ(qh1->overlay.token & qtd_halted, 0u);
    EXPECT_EQ(qh1->overlay.next, uint32_t(uintptr_t(td1)));
    // Still Active: nothing more to collect.
    ehci_ops.poll_keyboards(&hc);
    EXPECT_EQ(usb_key_ring_take(hc.keys), 0);

    // Keyboard 1 keeps failing (halted with one of the qTD's error bits):
    // re-armed until the tick gives it up, once, naming the status bits.
    const uint32_t errors[] = {qtd_halted, qtd_halted | 0x08 /* transaction error */, qtd_halted | 0x10 /* babble */};
    for (uint32_t bits : errors) {
        hc.keys.failures[1] = 0;
        usb_take_notice();
        auto fail = [&] {
            td1->token = bits;
            qh1->overlay.token = bits;
            ehci_ops.poll_keyboards(&hc);
        };
        for (uint32_t n = 0; n < usb_keyboard_max_failures; n++) fail();
        EXPECT_NE(td1->token & qtd_active, 0u) << bits << ": re-armed until the tick";
        usb_give_up_failing_keyboards(&hc);
        const char* notice = usb_take_notice();
        ASSERT_NE(notice, nullptr) << bits;
        EXPECT_EQ(std::string(notice),
                  "USB keyboard 2 on EHCI keeps failing (completion code " + std::to_string(bits) + "), giving up");
        fail();
        EXPECT_EQ(td1->token, bits) << "no longer armed";
        EXPECT_NE(td0->token & qtd_active, 0u) << "the other keyboard goes on";
    }
}

TEST_F(Ehci, HandOffAndResetFailures) {
    sim::pci_clear();
    sim::pci_install(1);
    pci_reset();
    pci_mechanism = 1;
    struct handoff_case {
        bool bios_keeps_it, stuck_halt, stuck_reset;
        bool ok;
        const char* message;   // null: none
    };
    const handoff_case cases[] = {
        {false, false, false, true, nullptr},
        {true, false, false, true, "BIOS handoff timed out, taking over anyway"},
        {false, true, false, false, "EHCI halt failed, ports released to companions"},
        {false, false, true, false, "EHCI reset failed, ports released to companions"},
    };
    static bool bios_keeps_it;
    for (const handoff_case& c : cases) {
        screen_clear_all();
        usb_log_row = 0;
        m = ehci_model{};
        m.hccparams = 0x68u << 8;   // legacy support at 0x68 in configuration space
        m.usbcmd = 1;
        m.usbsts = 0;
        m.configflag = 1;
        m.stuck_halt = c.stuck_halt;
        m.stuck_reset = c.stuck_reset;
        uint8_t* cfg = sim::pci_function(0, 0x1D, 7, 0x8086, 0x24CD);
        cfg[0x68] = 1;      // legacy support, last capability
        cfg[0x69] = 0;
        cfg[0x6A] = 1;      // BIOS owned
        cfg[0x6B] = 0;
        cfg[0x6C] = 0x3F;   // SMI enables
        bios_keeps_it = c.bios_keeps_it;
        sim::pci_set_read_hook([](uint32_t, uint32_t, uint32_t, uint32_t, uint8_t* space) {
            if ((space[0x6B] & 1) && !bios_keeps_it) space[0x6A] = 0;
        });
        uint64_t t0 = platform::rdtsc();
        EXPECT_EQ(ehci_take_over(0, 0x1D, 7, regs_base), c.ok);
        uint64_t us = platform::rdtsc() - t0;
        EXPECT_EQ(cfg[0x6B], 1) << "OS-owned semaphore";
        EXPECT_EQ(cfg[0x6C], 0) << "SMI enables cleared";
        std::string text = screen_text();
        if (c.message) {
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find_first_not_of(" \n"), std::string::npos) << text;
        }
        if (c.bios_keeps_it) {
            EXPECT_GE(us, 1000000u);
        }
        EXPECT_LT(us, 4000000u);
        EXPECT_EQ(m.configflag, 0u);   // reset, or released by hand: companions own the ports
    }
    sim::pci_set_read_hook(nullptr);
    sim::pci_clear();
    pci_reset();
}

TEST_F(Ehci, DiscoveryTakesEhciOverAndProbesItBeforeItsCompanion) {
    // An ICH-style pair: the UHCI companion at function 0 comes first in
    // PCI order, the EHCI at function 7.
    sim::pci_clear();
    sim::pci_install(1);
    pci_reset();
    pci_mechanism = 1;
    uint8_t* uhci = sim::pci_function(0, 0x1D, 0, 0x8086, 0x2934);
    uhci[0x09] = 0x00;
    uhci[0x0A] = 0x03;
    uhci[0x0B] = 0x0C;
    uhci[0x0E] = 0x80;   // multi-function
    uhci[0x20] = 0x01;   // I/O BAR at 0xC000
    uhci[0x21] = 0xC0;
    uint8_t* ehci = sim::pci_function(0, 0x1D, 7, 0x8086, 0x293A);
    ehci[0x09] = 0x20;
    ehci[0x0A] = 0x03;
    ehci[0x0B] = 0x0C;
    for (int i = 0; i < 4; i++) ehci[0x10 + i] = uint8_t(regs_base >> (8 * i));
    static std::string writes;
    writes.clear();
    m.writes = &writes;
    m.hcsparams = 2 | (1u << 12) | (2u << 8);
    sim::register_ports(
        0xC000, 0x20, [](void*, uint16_t port, int) -> uint32_t { return port == 0xC002 ? 0x20u : 0u; },
        [](void*, uint16_t, uint32_t, int) { writes += 'U'; }, &writes);
    usb_hc_count = 0;
    usb_scan(false);
    ASSERT_NE(writes.find('E'), std::string::npos);
    ASSERT_NE(writes.find('U'), std::string::npos);
    // The EHCI reset (which gives every port to the companion) and its
    // start come before anything is done to the companion.
    EXPECT_LT(writes.find('E'), writes.find('U')) << writes;
    std::string text = screen_text();
    size_t ehci_probe = text.find("Probing EHCI controller at fe100000");
    ASSERT_NE(ehci_probe, std::string::npos) << text;
    EXPECT_LT(ehci_probe, text.find("Probing UHCI controller at 0000c000")) << text;
    EXPECT_LT(text.find("Found 0 low/full speed devices, 0 high speed devices, 0 keyboards"),
              text.find("Probing UHCI")) << text;
    m.writes = nullptr;
    sim::unregister_ports(&writes);
    sim::pci_clear();
    pci_reset();
}

}  // namespace
