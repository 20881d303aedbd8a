// Multiprocessor start: the firmware's processor tables, discovery on the
// simulated PC, the interrupt commands as the simulated local APIC decodes
// them, the start sequence's timings and failures, second threads, and the
// wake-up NMI's recognition.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control/coord.h"
#include "control/main_loop.h"
#include "hw/acpi.h"
#include "hw/cpu.h"
#include "hw/quirks.h"
#include "platform/hosted/cpus.h"
#include "platform/hosted/local_apic_model.h"
#include "platform/hosted/physmem.h"
#include "platform/hosted/sim.h"
#include "platform/platform.h"
#include "startup/machine.h"
#include "startup/memmap.h"
#include "startup/smp.h"
#include "ui/options.h"

namespace {

using bytes = std::vector<uint8_t>;

void put32(bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void fix_sum(bytes& b, size_t sum_at, size_t length) {
    b[sum_at] = 0;
    uint8_t s = 0;
    for (size_t i = 0; i < length; ++i) s = uint8_t(s + b[i]);
    b[sum_at] = uint8_t(-s);
}

// ---- MADT ----

struct madt_entry {
    uint8_t type;
    uint32_t id;      // APIC ID, or the address of an override
    uint8_t flags;
    uint8_t length;   // 0: the right length for the type
};

bytes make_madt(const std::vector<madt_entry>& entries, uint32_t lapic = 0xFEE00000u) {
    bytes t(44, 0);
    std::memcpy(t.data(), "APIC", 4);
    put32(t, 36, lapic);
    for (const madt_entry& e : entries) {
        uint8_t len = e.length ? e.length : e.type == 0 ? 8 : e.type == 9 ? 16 : e.type == 5 ? 12 : 6;
        size_t at = t.size();
        t.resize(at + (len < 2 ? 2 : len), 0);
        t[at] = e.type;
        t[at + 1] = len;
        if (e.type == 0 && len >= 8) {
            t[at + 3] = uint8_t(e.id);
            t[at + 4] = e.flags;
        } else if (e.type == 9 && len >= 16) {
            put32(t, at + 4, e.id);
            t[at + 8] = e.flags;
        } else if (e.type == 5 && len >= 12) {
            put32(t, at + 4, e.id);
        }
    }
    put32(t, 4, uint32_t(t.size()));
    fix_sum(t, 9, t.size());
    return t;
}

struct madt_case {
    const char* name;
    std::vector<madt_entry> entries;
    bool usable;
    std::vector<uint32_t> ids;
    uint64_t lapic;
};

TEST(Madt, ProcessorEntriesAsTheFirmwareWritesThem) {
    const madt_case cases[] = {
        {"listed twice counts once", {{0, 1, 1}, {0, 2, 1}, {0, 1, 1}}, true, {1, 2}, 0xFEE00000u},
        {"disabled, not online capable: left out", {{0, 0, 1}, {0, 3, 0}, {0, 5, 1}}, true, {0, 5}, 0xFEE00000u},
        // Online capable but not enabled: a hot-plug socket or a virtual CPU
        // that may be added later; nothing answers a start sent to it.
        {"online capable only: not counted", {{0, 0, 1}, {0, 3, 2}, {9, 0x104, 2}}, true, {0}, 0xFEE00000u},
        {"x2APIC entries, enabled only", {{9, 0x100, 1}, {9, 0x101, 0}, {9, 0x102, 1}}, true, {0x100, 0x102},
         0xFEE00000u},
        {"same ID as local APIC and x2APIC", {{0, 7, 1}, {9, 7, 1}}, true, {7}, 0xFEE00000u},
        {"address override", {{0, 0, 1}, {5, 0xFED00000u, 0}}, true, {0}, 0xFED00000u},
        {"other types skipped", {{1, 0, 0}, {0, 4, 1}, {2, 0, 0}}, true, {4}, 0xFEE00000u},
        {"local APIC entry of 10 bytes", {{0, 0, 1, 10}}, false, {}, 0},
        {"x2APIC entry of 12 bytes", {{9, 0, 1, 12}}, false, {}, 0},
        {"override of 8 bytes", {{5, 0, 0, 8}}, false, {}, 0},
        {"entry of length 1", {{0, 0, 1}, {1, 0, 0, 1}, {0, 1, 1}}, false, {}, 0},
    };
    for (const madt_case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes t = make_madt(c.entries);
        acpi_madt_info out{};
        ASSERT_EQ(acpi_madt_parse(t.data(), t.size(), &out), c.usable);
        if (!c.usable) continue;
        EXPECT_EQ(out.lapic_address, c.lapic);
        EXPECT_EQ(std::vector<uint32_t>(out.ids, out.ids + out.id_count), c.ids);
    }
}

TEST(Madt, DamagedTablesAreUnusable) {
    bytes good = make_madt({{0, 0, 1}, {0, 1, 1}});
    acpi_madt_info out{};
    bytes sum = good;
    sum[50] ^= 1;   // checksum off
    EXPECT_FALSE(acpi_madt_parse(sum.data(), sum.size(), &out));
    bytes past = good;
    past[good.size() - 8 + 1] = 9;   // last entry claims a byte past the end
    fix_sum(past, 9, past.size());
    EXPECT_FALSE(acpi_madt_parse(past.data(), past.size(), &out));
    // A length field larger than the bytes there are.
    EXPECT_FALSE(acpi_madt_parse(good.data(), good.size() - 1, &out));
}

TEST(Madt, TwoHundredFiftySixProcessorsAndThreeHundredEntries) {
    std::vector<madt_entry> e;
    for (uint32_t i = 0; i < 256; ++i) e.push_back({0, i, 1});
    bytes t = make_madt(e);
    acpi_madt_info out{};
    ASSERT_TRUE(acpi_madt_parse(t.data(), t.size(), &out));
    ASSERT_EQ(out.id_count, 256u);
    EXPECT_EQ(out.ids[255], 255u);

    // 300 x2APIC entries: the first 256 distinct IDs are kept, the table
    // stays usable.
    e.clear();
    for (uint32_t i = 0; i < 300; ++i) e.push_back({9, 0x1000 + i, 1});
    t = make_madt(e);
    ASSERT_TRUE(acpi_madt_parse(t.data(), t.size(), &out));
    ASSERT_EQ(out.id_count, 256u);
    EXPECT_EQ(out.ids[0], 0x1000u);
    EXPECT_EQ(out.ids[255], 0x1000u + 255);
}

// ---- MultiProcessor table ----

struct mp_cpu {
    uint8_t id, version, flags;
};

bytes make_mp_config(const std::vector<mp_cpu>& cpus, const std::vector<uint8_t>& other_types = {}) {
    bytes t(44, 0);
    std::memcpy(t.data(), "PCMP", 4);
    t[6] = 4;
    put32(t, 36, 0xFEE00000u);
    for (const mp_cpu& c : cpus) {
        size_t at = t.size();
        t.resize(at + 20, 0);
        t[at] = 0;
        t[at + 1] = c.id;
        t[at + 2] = c.version;
        t[at + 3] = c.flags;
    }
    for (uint8_t type : other_types) {
        size_t at = t.size();
        t.resize(at + 8, 0);
        t[at] = type;
    }
    t[4] = uint8_t(t.size());
    t[5] = uint8_t(t.size() >> 8);
    fix_sum(t, 7, t.size());
    return t;
}

TEST(MpTable, ProcessorEntries) {
    struct mp_case {
        const char* name;
        std::vector<mp_cpu> cpus;
        std::vector<uint8_t> others;
        mp_result result;
        std::vector<uint32_t> ids;
    };
    const mp_case cases[] = {
        {"boot processor listed last goes first", {{2, 0x14, 1}, {4, 0x14, 1}, {6, 0x14, 3}}, {1, 2, 3, 4},
         mp_result::ok, {6, 2, 4}},
        // An absent processor is listed disabled (SeaBIOS lists every
        // possible one); starting it could only fail the run.
        {"disabled processors are not taken", {{0, 0x14, 3}, {1, 0x14, 0}, {2, 0x14, 1}}, {}, mp_result::ok,
         {0, 2}},
        {"external APIC: one CPU", {{0, 0x14, 3}, {1, 0x01, 1}}, {}, mp_result::external_apic, {0}},
        {"unknown entry type: one CPU", {{0, 0x14, 3}, {1, 0x14, 1}}, {7}, mp_result::unknown_entry, {0}},
    };
    for (const mp_case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes t = make_mp_config(c.cpus, c.others);
        static smp_cpu_table out;
        EXPECT_EQ(mp_parse_config(t.data(), t.size(), &out), c.result);
        EXPECT_EQ(std::vector<uint32_t>(out.ids, out.ids + out.count), c.ids);
    }
    bytes t = make_mp_config({{0, 0x14, 3}, {1, 0x14, 1}});
    static smp_cpu_table out;
    t[50] ^= 1;
    EXPECT_EQ(mp_parse_config(t.data(), t.size(), &out), mp_result::bad_table);
    EXPECT_EQ(out.count, 1u);
    EXPECT_EQ(mp_parse_config(t.data(), 43, &out), mp_result::bad_table);
}

bytes floating(uint32_t config, uint8_t length = 1, uint8_t version = 4, uint8_t feature1 = 0) {
    bytes f(16, 0);
    std::memcpy(f.data(), "_MP_", 4);
    put32(f, 4, config);
    f[8] = length;
    f[9] = version;
    f[11] = feature1;
    fix_sum(f, 10, 16);
    return f;
}

TEST(MpTable, FloatingPointerSearch) {
    bytes area(1024, 0);
    bytes good = floating(0x1234);
    std::memcpy(area.data() + 0x104, good.data(), 16);
    EXPECT_EQ(mp_find_floating(area.data(), area.size()), 0x104);
    EXPECT_EQ(mp_find_floating(area.data(), 0x110), -1);   // runs past the span

    bytes bad_sum = good;
    bad_sum[12] = 1;
    bytes bad_len = floating(0x1234, 2);
    bytes bad_ver = floating(0x1234, 1, 2);
    for (const bytes* b : {&bad_sum, &bad_len, &bad_ver}) {
        bytes a(1024, 0);
        std::memcpy(a.data() + 0x40, b->data(), 16);
        EXPECT_EQ(mp_find_floating(a.data(), a.size()), -1);
    }
    bytes unaligned(1024, 0);
    std::memcpy(unaligned.data() + 0x41, good.data(), 16);
    EXPECT_EQ(mp_find_floating(unaligned.data(), unaligned.size()), -1);
}

// ---- Discovery on the simulated PC ----

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::cpus_reset();
        smp_reset();
        acpi_reset();
        quirks_reset();
        sim::ram_range ram[] = {{0, 0xA0000}, {0x100000, 0x100000}};
        ASSERT_TRUE(sim::physmem_create(ram, 2));
        cpus_found = 1;
    }
    void TearDown() override {
        sim::lapic_detach();
        smp_reset();
        acpi_reset();
        quirks_reset();
        cpus_found = 1;
    }
    void place(uint64_t at, const bytes& b) { std::memcpy(sim::phys_to_host(at), b.data(), b.size()); }
    // Runs smp_discover on a simulated CPU with the given local APIC ID.
    void discover_as(uint32_t own_id, bool enabled = true, bool x2apic = false) {
        sim::lapic_config lc;
        lc.x2apic = x2apic;
        lc.ids = {own_id};
        sim::lapic_attach(lc);
        struct ctx_t {
            bool enabled;
        } ctx{enabled};
        sim::start_cpu(0, own_id, [](int, void* c) { smp_discover(static_cast<ctx_t*>(c)->enabled); }, &ctx);
        sim::join_cpus();
    }
    std::vector<uint32_t> ids() const { return std::vector<uint32_t>(apic_ids, apic_ids + cpus_found); }
};

TEST_F(Discovery, MadtWithTheBootCpuInTheMiddle) {
    place(0x80000, make_madt({{0, 0, 1}, {0, 2, 1}, {0, 4, 1}, {0, 6, 0}}));
    acpi_info.madt = 0x80000;
    discover_as(4);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{4, 2, 0}));
    EXPECT_EQ(lapic, 0xFEE00000u);
    EXPECT_EQ(x2apic_mode, 0);
}

TEST_F(Discovery, X2apicModeTakesX2apicEntries) {
    place(0x80000, make_madt({{9, 0x200, 1}, {9, 0x300, 1}, {9, 0x201, 1}}));
    acpi_info.madt = 0x80000;
    discover_as(0x300, true, true);
    EXPECT_EQ(x2apic_mode, 1);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{0x300, 0x200, 0x201}));
}

TEST_F(Discovery, XapicModeLeavesOutIdsAbove255) {
    place(0x80000, make_madt({{0, 0, 1}, {9, 0x100, 1}, {0, 5, 1}, {9, 0x1FF, 1}}));
    acpi_info.madt = 0x80000;
    discover_as(0);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{0, 5}));
    EXPECT_EQ(xapic_ids_skipped, 2u);
    // In x2APIC mode they are addressable.
    discover_as(0, true, true);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{0, 0x100, 5, 0x1FF}));
    EXPECT_EQ(xapic_ids_skipped, 0u);
}

TEST_F(Discovery, BadMadtFallsBackToTheMultiProcessorTable) {
    bytes madt = make_madt({{0, 0, 1}, {0, 1, 1}, {0, 2, 1}});
    madt[9] ^= 0x55;
    place(0x80000, madt);
    acpi_info.madt = 0x80000;
    bytes f = floating(0x90000);
    place(0x9FC00 + 0x20, f);
    place(0x90000, make_mp_config({{1, 0x14, 1}, {0, 0x14, 3}, {3, 0x14, 0}}));
    discover_as(0);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{0, 1}));
}

TEST_F(Discovery, MultiProcessorDefaultConfigurationIsTwoCpus) {
    place(0x200, floating(0, 1, 4, 5));
    discover_as(1);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{1, 0}));
}

TEST_F(Discovery, OneCpuWithoutTablesWithNosmpOrTheQuirk) {
    discover_as(0);
    EXPECT_EQ(cpus_found, 1);

    place(0x80000, make_madt({{0, 0, 1}, {0, 1, 1}}));
    acpi_info.madt = 0x80000;
    discover_as(0, false);
    EXPECT_EQ(cpus_found, 1);
    quirk_state.single_cpu = 1;
    discover_as(0);
    EXPECT_EQ(cpus_found, 1);
    quirk_state.single_cpu = 0;
    discover_as(0);
    EXPECT_EQ(cpus_found, 2);
}

// ---- Interrupt commands against the simulated local APIC ----

TEST(LocalApic, InterruptCommandsAsTheApicDecodesThem) {
    struct ipi_case {
        bool x2apic;
        uint32_t dest;
        int level, assert, mode, vector;
        uint32_t icr;
    };
    const ipi_case cases[] = {
        {false, 3, 1, 1, 5, 0, 0xC500},      // INIT assert
        {false, 3, 1, 0, 5, 0, 0x8500},      // INIT de-assert
        {false, 0xFE, 0, 0, 6, 0x9F, 0x069F},   // STARTUP at page 0x9F
        {false, 7, 0, 0, 4, 0, 0x0400},      // NMI
        {true, 0x12345, 0, 0, 4, 0, 0x0400},
        {true, 300, 1, 1, 5, 0, 0xC500},
        {true, 2, 0, 0, 6, 0x10, 0x0610},
    };
    for (const ipi_case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.x2apic ? "x2APIC " : "xAPIC ") << c.dest << " " << c.icr);
        sim::reset();
        sim::lapic_config lc;
        lc.x2apic = c.x2apic;
        sim::lapic_attach(lc);
        x2apic_mode = c.x2apic;
        lapic = c.x2apic ? 0 : lc.mmio_base;
        platform::send_ipi(c.dest, c.level, c.assert, c.mode, c.vector);
        std::vector<sim::lapic_command> log = sim::lapic_log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].dest, c.dest);
        EXPECT_EQ(log[0].icr, c.icr);
        EXPECT_EQ(log[0].by_msr, c.x2apic);
        EXPECT_EQ(sim::lapic_misuse_count(), 0u);
        EXPECT_TRUE(platform::send_ipi_wait(c.dest, c.level, c.assert, c.mode, c.vector, 10));
    }
    sim::lapic_detach();
    smp_reset();
}

TEST(LocalApic, ErrorStatusIsLatchedByTheWrite) {
    sim::reset();
    sim::lapic_config lc;
    lc.ids = {0, 1};
    sim::lapic_attach(lc);
    lapic = lc.mmio_base;
    sim::lapic_error_on_startup(1, 0x40);
    platform::send_ipi(1, 0, 0, 6, 0x10);
    EXPECT_EQ(platform::apic_error(true), 0u);    // not latched yet
    EXPECT_EQ(platform::apic_error(false), 0x40u);
    EXPECT_EQ(platform::apic_error(false), 0u);
    sim::lapic_detach();
    smp_reset();
}

// ---- The start sequence ----

class Launch : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::cpus_reset();
        smp_reset();
        coord_reset();
        std::memset(&cpu_profile, 0, sizeof cpu_profile);
        cpu_profile.tsc_rate_khz = uint32_t(sim::tsc_khz());
        for (int i = 0; i < max_cpus; ++i) cpu_run_state[i] = cpu_state_excluded;
    }
    void TearDown() override {
        sim::join_cpus();
        sim::lapic_detach();
        smp_reset();
        cpus_found = 1;
        std::memset(&cpu_profile, 0, sizeof cpu_profile);
    }
    // CPUs 0..n-1 with the given APIC IDs; a started CPU announces itself
    // the way the program does.
    void machine(const std::vector<uint32_t>& ids, bool x2apic = false) {
        sim::lapic_config lc;
        lc.x2apic = x2apic;
        lc.ids = ids;
        lc.on_start = [](int cpu, void*) { __atomic_store_n(&cpu_run_state[cpu], cpu_state_running, __ATOMIC_RELEASE); };
        sim::lapic_attach(lc);
        x2apic_mode = x2apic;
        lapic = x2apic ? 0 : lc.mmio_base;
        for (size_t i = 0; i < ids.size(); ++i) apic_ids[i] = ids[i];
        cpus_found = int(ids.size());
        trampoline_page = 0x9F;
        for (size_t i = 1; i < ids.size(); ++i) cpu_run_state[i] = cpu_state_selected;
    }
    // The commands sent to one destination.
    static std::vector<sim::lapic_command> to(uint32_t dest) {
        std::vector<sim::lapic_command> out;
        for (const sim::lapic_command& c : sim::lapic_log())
            if (c.dest == dest) out.push_back(c);
        return out;
    }
    static double us(uint64_t ticks) { return double(ticks) * 1000.0 / double(sim::tsc_khz()); }
};

TEST_F(Launch, InitStartupStartupWithTheTimingsOfTheProcessor) {
    struct timing_case {
        const char* vendor;
        uint32_t version;
        double init_gap_us, sipi_gap_us;
    };
    const timing_case cases[] = {
        {"GenuineIntel", 0x000306A9, 0, 20},      // family 6: fast
        {"AuthenticAMD", 0x00000F41, 0, 20},      // base family 0xF: fast
        {"HygonGenuine", 0x00900F01, 0, 20},
        {"GenuineIntel", 0x00000F29, 10000, 500}, // Pentium 4: slow
        {"", 0x00000543, 10000, 500},
    };
    for (const timing_case& c : cases) {
        SCOPED_TRACE(c.vendor);
        sim::join_cpus();
        sim::reset();
        sim::cpus_reset();
        std::strcpy(cpu_profile.vendor, c.vendor);
        cpu_profile.version = c.version;
        cpu_profile.tsc_rate_khz = uint32_t(sim::tsc_khz());
        machine({0, 2, 4});
        ASSERT_EQ(smp_launch(cpu_run_state), 0);
        EXPECT_EQ(cpu_run_state[0], cpu_state_running);
        for (uint32_t id : {2u, 4u}) {
            std::vector<sim::lapic_command> cmds = to(id);
            ASSERT_EQ(cmds.size(), 4u);
            EXPECT_EQ(cmds[0].icr, 0xC500u);
            EXPECT_EQ(cmds[1].icr, 0x8500u);
            EXPECT_EQ(cmds[2].icr, 0x069Fu);
            EXPECT_EQ(cmds[3].icr, 0x069Fu);
            EXPECT_GE(us(cmds[1].tsc - cmds[0].tsc), c.init_gap_us);
            if (c.init_gap_us == 0) { EXPECT_LT(us(cmds[1].tsc - cmds[0].tsc), 1000); }
            EXPECT_GE(us(cmds[3].tsc - cmds[2].tsc), c.sipi_gap_us);
            EXPECT_LT(us(cmds[3].tsc - cmds[2].tsc), c.sipi_gap_us + 200);
        }
        // One CPU after the other, in order.
        EXPECT_LT(to(2)[3].tsc, to(4)[0].tsc);
        EXPECT_EQ(sim::lapic_misuse_count(), 0u);
    }
}

TEST_F(Launch, X2apicStartsEveryCpu) {
    machine({0x10, 0x11, 0x1FF}, true);
    ASSERT_EQ(smp_launch(cpu_run_state), 0);
    EXPECT_EQ(to(0x1FF).size(), 4u);
    EXPECT_TRUE(to(0x1FF)[0].by_msr);
    EXPECT_EQ(cpu_run_state[2], cpu_state_running);
    EXPECT_EQ(sim::lapic_misuse_count(), 0u);
}

TEST_F(Launch, OnlySelectedCpusAreStarted) {
    machine({0, 1, 2, 3});
    cpu_run_state[2] = cpu_state_excluded;
    ASSERT_EQ(smp_launch(cpu_run_state), 0);
    EXPECT_TRUE(to(2).empty());
    EXPECT_EQ(cpu_run_state[2], cpu_state_excluded);
    EXPECT_EQ(cpu_run_state[3], cpu_state_running);
}

TEST_F(Launch, AFailedCpuIsLeftOutAndTheOthersStillStart) {
    // A delivery that never completes: every CPU fails at its INIT, and
    // each is given up with an INIT of its own.
    machine({0, 1, 2});
    sim::lapic_stuck_delivery(true);
    EXPECT_EQ(smp_launch(cpu_run_state), 1);
    EXPECT_EQ(to(1).size(), 3u);
    EXPECT_EQ(to(2).size(), 3u);
    EXPECT_EQ(cpu_start_failed[1], 1);
    EXPECT_EQ(cpu_start_failed[2], 1);
    EXPECT_EQ(cpu_run_state[1], cpu_state_excluded);

    // An error after STARTUP (from a CPU that then never comes up) fails
    // that CPU only; the receive-accept bit alone (bit 4) does not.
    sim::join_cpus();
    machine({0, 1, 2, 3});
    sim::lapic_error_on_startup(2, 0x40);
    sim::lapic_never_starts(2);
    EXPECT_EQ(smp_launch(cpu_run_state), 2);
    EXPECT_EQ(cpu_run_state[1], cpu_state_running);
    EXPECT_EQ(cpu_run_state[2], cpu_state_excluded);
    EXPECT_EQ(cpu_run_state[3], cpu_state_running);
    EXPECT_EQ(cpu_start_failed[2], 1);
    EXPECT_EQ(cpu_start_failed[3], 0);
    sim::join_cpus();
    machine({0, 1, 2});
    sim::lapic_error_on_startup(2, 0x10);
    EXPECT_EQ(smp_launch(cpu_run_state), 0);

    // A CPU that accepts everything and never comes up is given up after
    // about 10 s of waiting; the others are running.
    sim::join_cpus();
    machine({0, 1, 2});
    sim::lapic_never_starts(1);
    sim::set_pause_ticks(sim::tsc_khz());   // each pause a millisecond: the wait stays quick
    uint64_t before = platform::rdtsc();
    EXPECT_EQ(smp_launch(cpu_run_state), 1);
    double waited_s = us(platform::rdtsc() - before) / 1e6;
    EXPECT_GE(waited_s, 10.0);
    EXPECT_LT(waited_s, 200.0);
    EXPECT_EQ(cpu_run_state[1], cpu_state_excluded);
    EXPECT_EQ(cpu_start_failed[1], 1);
    EXPECT_EQ(cpu_run_state[2], cpu_state_running);
    // Given up with an INIT after its INIT, STARTUP, STARTUP.
    ASSERT_EQ(to(1).size(), 6u);
    EXPECT_EQ(to(1)[4].icr, 0xC500u);
}

// An xAPIC destination has 8 bits: APIC ID 0x101 would become 0x01 and
// start CPU 1 a second time.
TEST_F(Launch, XapicNeverSendsToAnIdAbove255) {
    machine({0, 1, 0x101});
    sim::set_pause_ticks(sim::tsc_khz());
    smp_launch(cpu_run_state);
    EXPECT_EQ(to(1).size(), 4u);
    EXPECT_EQ(cpu_run_state[1], cpu_state_running);
    EXPECT_EQ(cpu_run_state[2], cpu_state_excluded);
}

// ---- Second threads ----

TEST(Smt, SiblingRules) {
    EXPECT_FALSE(apic_id_is_smt_sibling(0, 1));
    EXPECT_TRUE(apic_id_is_smt_sibling(1, 1));
    EXPECT_FALSE(apic_id_is_smt_sibling(2, 1));
    EXPECT_TRUE(apic_id_is_smt_sibling(6, 2));   // third thread of a four-thread core
    EXPECT_FALSE(apic_id_is_smt_sibling(8, 2));
    EXPECT_FALSE(apic_id_is_smt_sibling(7, 0));   // no SMT

    smp_reset();
    std::memset(&cpu_profile, 0, sizeof cpu_profile);
    // The boot CPU may itself be a second thread: it is never excluded.
    const uint32_t ids[] = {1, 0, 2, 3, 4, 5};
    for (int i = 0; i < 6; ++i) apic_ids[i] = ids[i];
    cpus_found = 6;
    cpu_profile.smt_shift = 1;
    for (int i = 0; i < 6; ++i) cpu_run_state[i] = cpu_state_selected;
    EXPECT_FALSE(is_smt_sibling(0));
    EXPECT_FALSE(is_smt_sibling(6));   // past the CPUs found
    exclude_smt = true;
    EXPECT_TRUE(exclude_smt_threads());
    EXPECT_EQ((std::vector<uint8_t>(cpu_run_state, cpu_run_state + 6)), (std::vector<uint8_t>{1, 1, 1, 0, 1, 0}));
    exclude_smt = false;
    EXPECT_TRUE(exclude_smt_threads());
    EXPECT_EQ((std::vector<uint8_t>(cpu_run_state, cpu_run_state + 6)), (std::vector<uint8_t>{1, 1, 1, 1, 1, 1}));
    cpu_profile.smt_shift = 0;
    EXPECT_FALSE(exclude_smt_threads());
    exclude_smt = true;
    cpus_found = 1;
    smp_reset();
}

// ---- The wake-up NMI ----

TEST(WakeupNmi, AnNmiInsideTheHaltingWaitIsAlwaysAWakeUp) {
    // The wait's code: CMPB at 0x1000 (3 bytes), JE at 0x1003, HLT at 0x1005,
    // RET at 0x1006. Bytes are those at eip - 1 .. eip + 2.
    constexpr uint32_t check = 0x1000, hlt = 0x1005;
    struct nmi_case {
        const char* name;
        uint32_t eip;
        bool armed;
        uint8_t code[4];
        int64_t resume;
    };
    const nmi_case cases[] = {
        // Armed: a few instructions before the HLT (at the flag test), where
        // the bytes say nothing about halting: past the HLT, so the flag is
        // tested again rather than halting for a wake-up already taken.
        {"at the flag test", check, true, {0x00, 0x80, 0x38, 0x00}, hlt + 1},
        {"at the jump", 0x1003, true, {0x00, 0x74, 0x01, 0xF4}, hlt + 1},
        {"at the HLT", hlt, true, {0x01, 0xF4, 0xC3, 0x00}, hlt + 1},
        {"halted", hlt + 1, true, {0xF4, 0xC3, 0x00, 0x00}, hlt + 1},
        {"announcing the arrival", 0x2345, true, {0x0F, 0xB1, 0x11, 0x5B}, 0x2345},
        {"waiting for its NMI after the flag cleared", 0x3000, true, {0x90, 0xF3, 0x90, 0xEB}, 0x3000},
        // Not in a halting wait: only the HLT rules.
        {"unarmed after a HLT", 0x4001, false, {0xF4, 0xEB, 0xFD, 0x00}, 0x4001},
        {"unarmed at a HLT", 0x4000, false, {0xFA, 0xF4, 0xEB, 0xFD}, 0x4001},
        {"unarmed at JE over HLT", 0x4000, false, {0x00, 0x74, 0x01, 0xF4}, 0x4003},
        // A late wake-up (its waiter gave up before it came): ignored where
        // it lands.
        {"unarmed in test code", 0x5000, false, {0x0F, 0xB1, 0x11, 0x5B}, 0x5000},
    };
    for (const nmi_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nmi_resume_at(c.eip, c.armed, check, hlt, c.code), c.resume);
    }
}

}  // namespace
