// Efficiency cores left out of testing: they start, meet every barrier of
// the loop, and never run a test.
//
// The simulated machine has a hybrid processor (CPUID leaf 7 EDX bit 15)
// whose CPUs 2 and 3 are efficiency cores: each CPU answers leaf 0x1A for
// itself.
#include <gtest/gtest.h>

#include "hw/cpu.h"
#include "platform/hosted/sim.h"
#include "whole_loop_doubles.h"
#include "whole_program.h"

namespace {

void hybrid_processor() {
    sim::set_cpuid(0, 0, {0x1A, 0x756E6547, 0x6C65746E, 0x49656E69});   // GenuineIntel
    sim::set_cpuid(7, 0, {0, 0, 0, 1u << 15});
    sim::set_cpuid(0xB, 0, {0, 1, 0x100, 0});   // one thread per core
    sim::set_cpuid(0xB, 1, {0, 4, 0x201, 0});   // four threads in the package
    for (int cpu = 0; cpu < 4; cpu++)
        sim::set_cpuid_on_cpu(cpu, 0x1A, 0, {cpu >= 2 ? 0x20000000u : 0x40000000u, 0, 0, 0});
}

doubles::model_input model(int mode) {
    doubles::model_input in{};
    in.mode = mode;
    in.cpus_found = 4;
    in.active = {0, 1};
    in.windows = {0, 0x400};
    in.real_passes = 2;
    test_table_restore_defaults();
    test_table[3].iterations = 4;
    test_table[5].iterations = 3;
    test_table[7].iterations = 1;
    for (int t = 0; t < 12; t++)
        in.rows[t] = {test_table[t].enabled != 0, test_table[t].cpu_policy, test_table[t].stages,
                      test_table[t].iterations};
    return in;
}

struct ecore_case {
    const char* name;
    int mode;
    const char* command_line;
};

class WholeEcores : public ::testing::TestWithParam<ecore_case> {};

TEST_P(WholeEcores, ExcludedCoresRunNothingAndHoldNobodyUp) {
    const ecore_case& c = GetParam();
    doubles::model_input in = model(c.mode);
    whole_program::config cfg;
    cfg.cpus = 4;
    cfg.command_line = c.command_line;
    cfg.stop_after_passes = 2;
    cfg.before_start = [] {
        test_table_restore_defaults();
        test_table[3].iterations = 4;
        test_table[5].iterations = 3;
        test_table[7].iterations = 1;
        hybrid_processor();
        doubles::install();
    };
    cfg.at_reboot = [] {
        std::string calls = doubles::serialise();
        // The state each CPU left itself in, and the counts CPU 0 made.
        std::string extra(reinterpret_cast<const char*>(cpu_run_state), 4);
        int32_t counts[3] = {num_active, cpu_profile.pcores, cpu_profile.ecores};
        extra.append(reinterpret_cast<const char*>(counts), sizeof counts);
        return extra + calls;
    };
    whole_program::result res = whole_program::run(cfg);
    ASSERT_FALSE(res.timed_out);
    ASSERT_TRUE(res.rebooted) << "exit " << res.exit_status;
    ASSERT_GT(res.report.size(), 4 + 12u);
    EXPECT_EQ(res.report.substr(0, 4), std::string("\x02\x02\x00\x00", 4));
    int32_t counts[3];
    std::memcpy(counts, res.report.data() + 4, sizeof counts);
    EXPECT_EQ(counts[0], 2);   // num_active
    EXPECT_EQ(counts[1], 2);   // performance cores
    EXPECT_EQ(counts[2], 2);   // efficiency cores
    doubles::outcome out = doubles::parse(res.report.substr(4 + sizeof counts));
    ASSERT_FALSE(out.calls.empty());

    std::vector<doubles::execution> want = doubles::expected(in);
    std::vector<doubles::execution> got = doubles::observed(out.calls, 2);
    doubles::forget_unchecked_args(got, want);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    for (const doubles::call& call : out.calls) EXPECT_LT(call.cpu, 2) << "an excluded core ran a test";
}

INSTANTIATE_TEST_SUITE_P(Modes, WholeEcores,
                         ::testing::Values(ecore_case{"Par", cpu_seq_par, ""},
                                           ecore_case{"Seq", cpu_seq_seq, "cpuseqmode=seq"},
                                           ecore_case{"Rr", cpu_seq_rr, "cpuseqmode=rr"}),
                         [](const ::testing::TestParamInfo<ecore_case>& info) { return info.param.name; });

}  // namespace
