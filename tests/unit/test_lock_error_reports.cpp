// Several CPUs reporting failures at once: every failure is counted, and the
// error area only ever holds whole lines.
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "coord_machine.h"
#include "error_fixture.h"

namespace {

using namespace errors_test;

constexpr int reports_per_cpu = 2000;

// Each CPU fails in its own page, one word apart, with a data pattern that
// names the CPU, so a line can be checked against the report it came from.
uintptr_t address_of(int cpu, int i) { return at(0x4000 + uint32_t(cpu) * 0x10, uint32_t(i % 64) * 8); }
uint32_t actual_of(int cpu, int i) { return 0x11111111u * uint32_t(cpu + 1) ^ uint32_t(i); }

// All CPUs start reporting at the same moment.
std::atomic<int> arrived{0};
int cpus_running = 0;

void reporting_cpu(int cpu, void*) {
    arrived.fetch_add(1);
    while (arrived.load() < cpus_running) {
    }
    for (int i = 0; i < reports_per_cpu; i++) report_data_error(address_of(cpu, i), 0, actual_of(cpu, i), 1);
}

class ConcurrentReports : public ErrorsTest {};

TEST_F(ConcurrentReports, TotalsAreExactAndLinesWhole) {
    for (int cpus : {2, 4}) {
        coord_machine m(cpus);
        report_lock = lock_allocate();
        screen_lock = lock_allocate();
        ASSERT_NE(report_lock, nullptr);
        ASSERT_NE(screen_lock, nullptr);
        screen_clear_all();
        reset_errors();
        scroll_lock = false;
        current_test = 6;

        arrived = 0;
        cpus_running = cpus;
        m.run(cpus, reporting_cpu, nullptr);

        uint64_t total = uint64_t(cpus) * reports_per_cpu;
        EXPECT_EQ(errors_total, total);
        EXPECT_EQ(test_table[6].errors, static_cast<int32_t>(total));
        uint64_t bits = 0;
        for (int c = 0; c < cpus; c++)
            for (int i = 0; i < reports_per_cpu; i++) bits += std::popcount(actual_of(c, i));
        EXPECT_EQ(error_stats.error_bits_total, bits);
        EXPECT_EQ(error_stats.low_page, 0x4000u);
        EXPECT_EQ(error_stats.high_page, 0x4000u + uint32_t(cpus - 1) * 0x10);

        // Every line of the area is one report, drawn whole.
        EXPECT_EQ(line(10), "pCPU  Pass  Test  Failing Address        Expected  Found     Err Bits  Count");
        for (int r = 12; r <= 23; r++) {
            std::string l = line(r);
            ASSERT_GE(l.size(), 41u) << "row " << r;
            int cpu = std::atoi(l.substr(0, 4).c_str());
            ASSERT_GE(cpu, 0);
            ASSERT_LT(cpu, cpus) << l;
            unsigned long long addr = std::strtoull(l.substr(18, 12).c_str(), nullptr, 16);
            uint32_t page = uint32_t(addr >> 12);
            EXPECT_EQ(page, 0x4000u + uint32_t(cpu) * 0x10) << l;
            int i = -1;
            unsigned long actual = std::strtoul(l.substr(51, 8).c_str(), nullptr, 16);
            for (int k = 0; k < reports_per_cpu; k++)
                if (actual_of(cpu, k) == actual && address_of(cpu, k) == uintptr_t(addr)) i = k;
            ASSERT_GE(i, 0) << "a line that no report made: " << l;
            char expect[96];
            snprintf(expect, sizeof expect, "00000000  %08x  %08x  ", actual_of(cpu, i), actual_of(cpu, i));
            EXPECT_EQ(l.substr(41, 30), expect) << l;
            unsigned long count = std::strtoul(l.substr(71).c_str(), nullptr, 10);
            EXPECT_GE(count, 1u);
            EXPECT_LE(count, total);
        }
        // The last row is the last report of all.
        EXPECT_EQ(std::strtoul(line(23).substr(71).c_str(), nullptr, 10), total);
    }
}

}  // namespace
