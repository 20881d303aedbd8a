// Processor identification on the simulated PC: CPUID answers of real
// processors (values as public CPUID dumps give them), the leaf-2 cache
// descriptors, the names of processors without a brand string, the clock
// measured with the ACPI PM timer and the PIT, and the copy-speed pieces.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/window.h"
#include "hw/cpu.h"
#include "platform/hosted/cpus.h"
#include "platform/hosted/physmem.h"
#include "platform/hosted/sim.h"
#include "startup/boot_params.h"
#include "startup/memmap.h"
#include "ui/options.h"

namespace {

using platform::cpuid_regs;

struct leaf {
    uint32_t leaf, subleaf;
    cpuid_regs r;
};

// Leaf 0 from a vendor string, leaves 0x80000002-4 from a brand text.
std::vector<leaf> vendor_leaf(uint32_t max_leaf, const char* vendor) {
    uint32_t w[3];
    std::memcpy(w, vendor, 12);
    return {{0, 0, {max_leaf, w[0], w[2], w[1]}}};
}
std::vector<leaf> brand_leaves(const char* text) {
    char b[48] = {};
    std::memcpy(b, text, std::min<size_t>(std::strlen(text), 48));
    std::vector<leaf> out;
    for (uint32_t i = 0; i < 3; i++) {
        uint32_t r[4];
        std::memcpy(r, b + 16 * i, 16);
        out.push_back({0x80000002u + i, 0, {r[0], r[1], r[2], r[3]}});
    }
    return out;
}

void load(const std::vector<leaf>& leaves) {
    sim::reset();
    for (const leaf& l : leaves) sim::set_cpuid(l.leaf, l.subleaf, l.r);
}

std::vector<leaf> operator+(std::vector<leaf> a, const std::vector<leaf>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void identify() {
    cpu_name = "";
    cpu_identify();
    cpu_describe();
}

// --- whole processors ---------------------------------------------------------

struct processor {
    const char* what;
    std::vector<leaf> leaves;
    int32_t cores, threads, per_core, smt_shift, hybrid, pcores, ecores;
    uint32_t l1_kb, l2_kb, l3_kb;
    const char* name;
    bool htt_after;   // HTT still set after identification
};

const char* const intel = "GenuineIntel";
const char* const amd = "AuthenticAMD";

std::vector<processor> processors() {
    std::vector<processor> v;
    // Ivy Bridge, 4 cores / 8 threads: leaf 0xB.
    v.push_back({"Core i7-3770",
                 vendor_leaf(0xD, intel) +
                     std::vector<leaf>{
                         {1, 0, {0x000306A9, 0x02100800, 0x7FBAE3FF, 0xBFEBFBFF}},
                         {4, 0, {0x1C004121, 0x01C0003F, 0x0000003F, 0}},
                         {4, 1, {0x1C004122, 0x01C0003F, 0x0000003F, 0}},
                         {4, 2, {0x1C004143, 0x01C0003F, 0x000001FF, 0}},
                         {4, 3, {0x1C03C163, 0x03C0003F, 0x00001FFF, 6}},
                         {4, 4, {0, 0, 0, 0}},
                         {0xB, 0, {1, 2, 0x100, 2}},
                         {0xB, 1, {4, 8, 0x201, 2}},
                         {0xB, 2, {0, 0, 2, 2}},
                         {0xB, 3, {0, 0, 3, 2}},
                         {0x80000000, 0, {0x80000008, 0, 0, 0}},
                     } +
                     brand_leaves("       Intel(R) Core(TM) i7-3770 CPU @ 3.40GHz"),
                 4, 8, 2, 1, 0, -1, -1, 32, 256, 8192, "Intel(R) Core(TM) i7-3770 CPU @ 3.40GHz", true});
    // Alder Lake, 8 P-cores with 2 threads and 4 E-cores: hybrid.
    v.push_back({"Core i7-12700K",
                 vendor_leaf(0x20, intel) +
                     std::vector<leaf>{
                         {1, 0, {0x00090672, 0x00800800, 0x7FFAFBFF, 0xBFEBFBFF}},
                         {4, 0, {0xFC000121, 0x02C0003F, 0x0000003F, 0}},
                         {4, 1, {0xFC000122, 0x01C0003F, 0x0000003F, 0}},
                         {4, 2, {0xFC01C143, 0x0240003F, 0x000007FF, 0}},
                         {4, 3, {0xFC1FC163, 0x0240003F, 0x00009FFF, 4}},
                         {4, 4, {0, 0, 0, 0}},
                         {7, 0, {2, 0x239CA7EB, 0x98C007BC, 0xFC18C410}},
                         {0xB, 0, {1, 2, 0x100, 0}},
                         {0xB, 1, {7, 20, 0x201, 0}},
                         {0xB, 2, {0, 0, 2, 0}},
                         {0xB, 3, {0, 0, 3, 0}},
                         {0x80000000, 0, {0x80000008, 0, 0, 0}},
                     } +
                     brand_leaves("12th Gen Intel(R) Core(TM) i7-12700K"),
                 10, 20, 2, 1, 1, 1, 0, 48, 1280, 25600, "12th Gen Intel(R) Core(TM) i7-12700K", true});
    // Conroe, 2 cores, no leaf 0xB: leaf 4 with HTT, which the core count
    // alone explains, so HTT is cleared.
    v.push_back({"Core 2 Duo E6600",
                 vendor_leaf(0xA, intel) +
                     std::vector<leaf>{
                         {1, 0, {0x000006F6, 0x00020800, 0x0000E3BD, 0xBFEBFBFF}},
                         {4, 0, {0x04000121, 0x01C0003F, 0x0000003F, 1}},
                         {4, 1, {0x04000122, 0x01C0003F, 0x0000003F, 1}},
                         {4, 2, {0x04004143, 0x03C0003F, 0x00000FFF, 1}},
                         {4, 3, {0, 0, 0, 0}},
                         {0x80000000, 0, {0x80000008, 0, 0, 0}},
                     } +
                     brand_leaves("Intel(R) Core(TM)2 CPU          6600  @ 2.40GHz"),
                 2, 2, 1, 0, 0, -1, -1, 32, 4096, 0, "Intel(R) Core(TM)2 CPU          6600  @ 2.40GHz", false});
    // Northwood with Hyper-Threading: max leaf 2, sizes from descriptors,
    // and a brand text with leading blanks although the family is in the table.
    v.push_back({"Pentium 4 3.06 GHz HT",
                 vendor_leaf(2, intel) +
                     std::vector<leaf>{
                         {1, 0, {0x00000F25, 0x00020800, 0x00004400, 0xBFEBFBFF}},
                         {2, 0, {0x665B5001, 0, 0, 0x007B7040}},
                         {0x80000000, 0, {0x80000004, 0, 0, 0}},
                     } +
                     brand_leaves("              Intel(R) Pentium(R) 4 CPU 3.06GHz"),
                 1, 2, 2, 1, 0, -1, -1, 8, 512, 0, "Intel(R) Pentium(R) 4 CPU 3.06GHz", true});
    // Prescott Celeron D 336: max leaf 2, HTT set but leaf 1 counts one
    // logical processor. One core, one thread; HTT is cleared so the CPU
    // count decides (two of them are two sockets, not two threads).
    v.push_back({"Celeron D 336",
                 vendor_leaf(2, intel) +
                     std::vector<leaf>{
                         {1, 0, {0x00000F41, 0x00010800, 0x0000441D, 0xBFEBFBFF}},
                         {2, 0, {0x605B5001, 0, 0, 0x007A7000}},
                         {0x80000000, 0, {0x80000004, 0, 0, 0}},
                     } +
                     brand_leaves("              Intel(R) Celeron(R) CPU 2.80GHz"),
                 -1, -1, 1, 0, 0, -1, -1, 16, 256, 0, "Intel(R) Celeron(R) CPU 2.80GHz", false});
    // The same leaves with a count of 4 (a package of four logical CPUs).
    v.push_back({"pre-leaf-4 package of four",
                 vendor_leaf(2, intel) +
                     std::vector<leaf>{
                         {1, 0, {0x00000F41, 0x00040800, 0x0000441D, 0xBFEBFBFF}},
                         {2, 0, {0x605B5001, 0, 0, 0x007A7000}},
                     },
                 1, 4, 4, 2, 0, -1, -1, 16, 256, 0, "Intel Celeron (0.09)", true});
    // Coppermine: no extended leaves, named from the table.
    v.push_back({"Pentium III",
                 vendor_leaf(2, intel) +
                     std::vector<leaf>{
                         {1, 0, {0x00000683, 0, 0, 0x0383FBFF}},
                         {2, 0, {0x03020101, 0, 0, 0x0C040882}},
                     },
                 // L1: the 16 KB data cache (0x0C); the 16 KB instruction cache (0x08) is not counted.
                 -1, -1, 1, 0, 0, -1, -1, 16, 256, 0, "Intel Pentium III", false});
    // Mendocino: the same family and model with a 128 KB L2 is a Celeron.
    v.push_back({"Celeron (Mendocino)",
                 vendor_leaf(2, intel) +
                     std::vector<leaf>{
                         {1, 0, {0x00000665, 0, 0, 0x0183FBFF}},
                         {2, 0, {0x03020101, 0, 0, 0x0C040841}},
                     },
                 -1, -1, 1, 0, 0, -1, -1, 16, 128, 0, "Intel Celeron", false});
    // Zen: 8 cores / 16 threads from 0x80000008 and 0x8000001E.
    v.push_back({"Ryzen 7 1700",
                 vendor_leaf(0xD, amd) +
                     std::vector<leaf>{
                         {1, 0, {0x00800F11, 0x00100800, 0x7ED8320B, 0x178BFBFF}},
                         {0x80000000, 0, {0x8000001F, 0, 0, 0}},
                         {0x80000005, 0, {0xFF40FF40, 0xFF40FF40, 0x20080140, 0x40040140}},
                         {0x80000006, 0, {0x26006400, 0x66006400, 0x02006140, 0x00408140}},
                         {0x80000008, 0, {0x00003030, 0, 0x0000400F, 0}},
                         {0x8000001E, 0, {0, 0x00000100, 0, 0}},
                     } +
                     brand_leaves("AMD Ryzen 7 1700 Eight-Core Processor          "),
                 8, 16, 2, 1, 0, -1, -1, 32, 512, 8192, "AMD Ryzen 7 1700 Eight-Core Processor", true});
    // K8 dual core: no leaf 0x8000001E, HTT only meant "several cores".
    v.push_back({"Athlon 64 X2 4800+",
                 vendor_leaf(1, amd) +
                     std::vector<leaf>{
                         {1, 0, {0x00060FB2, 0x00020800, 0x00002001, 0x178BFBFF}},
                         {0x80000000, 0, {0x80000018, 0, 0, 0}},
                         {0x80000005, 0, {0xFF08FF08, 0xFF20FF20, 0x40020140, 0x40020140}},
                         {0x80000006, 0, {0, 0x42004200, 0x02008140, 0}},
                         {0x80000008, 0, {0x00003028, 0, 0x00000001, 0}},
                     } +
                     brand_leaves("AMD Athlon(tm) 64 X2 Dual Core Processor 4800+"),
                 2, 2, 1, 0, 0, -1, -1, 64, 512, 0, "AMD Athlon(tm) 64 X2 Dual Core Processor 4800+", false});
    // Hygon Dhyana: the Zen path.
    v.push_back({"Hygon C86 3185",
                 vendor_leaf(0xD, "HygonGenuine") +
                     std::vector<leaf>{
                         {1, 0, {0x00900F02, 0x00100800, 0x7ED8320B, 0x178BFBFF}},
                         {0x80000000, 0, {0x8000001F, 0, 0, 0}},
                         {0x80000005, 0, {0xFF40FF40, 0xFF40FF40, 0x20080140, 0x40040140}},
                         {0x80000006, 0, {0x26006400, 0x66006400, 0x02006140, 0x00808140}},
                         {0x80000008, 0, {0x00003030, 0, 0x0000400F, 0}},
                         {0x8000001E, 0, {0, 0x00000100, 0, 0}},
                     } +
                     brand_leaves("Hygon C86 3185  8-core Processor"),
                 8, 16, 2, 1, 0, -1, -1, 32, 512, 16384, "Hygon C86 3185  8-core Processor", true});
    // K5: no extended leaves, the name table sets the L1 size.
    v.push_back({"AMD K5",
                 vendor_leaf(1, amd) + std::vector<leaf>{{1, 0, {0x00000501, 0, 0, 0x000003BF}}},
                 -1, -1, 1, 0, 0, -1, -1, 8, 0, 0, "AMD K5", false});
    return v;
}

TEST(CpuProcessors, TopologyCachesAndNameOfRealProcessors) {
    for (const processor& c : processors()) {
        SCOPED_TRACE(c.what);
        load(c.leaves);
        identify();
        const cpu_profile_record& p = cpu_profile;
        EXPECT_EQ(p.cores, c.cores);
        EXPECT_EQ(p.threads, c.threads);
        EXPECT_EQ(p.threads_per_core, c.per_core);
        EXPECT_EQ(p.smt_shift, c.smt_shift);
        EXPECT_EQ(p.hybrid, c.hybrid);
        EXPECT_EQ(p.pcores, c.pcores);
        EXPECT_EQ(p.ecores, c.ecores);
        EXPECT_EQ(p.l1_kb, c.l1_kb);
        EXPECT_EQ(p.l2_kb, c.l2_kb);
        EXPECT_EQ(p.l3_kb, c.l3_kb);
        EXPECT_STREQ(cpu_name, c.name);
        EXPECT_EQ((p.features & cpu_feature_htt) != 0, c.htt_after);
    }
}

// A hybrid processor's CPUs tell their own type.
TEST(CpuProcessors, CoreTypeFromLeaf1A) {
    load(vendor_leaf(0x20, intel));
    sim::set_cpuid_on_cpu(0, 0x1A, 0, {0x40000001, 0, 0, 0});
    sim::set_cpuid_on_cpu(1, 0x1A, 0, {0x20000001, 0, 0, 0});
    sim::set_cpuid_on_cpu(2, 0x1A, 0, {0x10000001, 0, 0, 0});
    uint32_t types[3] = {};
    sim::run_cpus(3, [](int cpu, void* ctx) { static_cast<uint32_t*>(ctx)[cpu] = core_type(); }, types);
    EXPECT_EQ(types[0], 1u);
    EXPECT_EQ(types[1], 2u);
    EXPECT_EQ(types[2], 0u);
    // A processor without leaf 0x1A has no core type.
    load(vendor_leaf(0x16, intel) + std::vector<leaf>{{0x1A, 0, {0x40000001, 0, 0, 0}}});
    EXPECT_EQ(core_type(), 0u);
}

// Malformed answers must neither divide by zero nor loop: a leaf 0xB level
// of zero threads per core, a leaf 4 that never ends.
TEST(CpuProcessors, BrokenLeavesStayBounded) {
    load(vendor_leaf(0xB, intel) + std::vector<leaf>{
                                       {1, 0, {0x000306A9, 0, 0, 0}},
                                       {0xB, 0, {1, 1, 0x100, 0}},
                                       {0xB, 1, {4, 8, 0x201, 0}},
                                       {0xB, 2, {1, 0, 0x100, 0}},   // zero threads per core
                                       {4, 0, {0x121, 0x01C0003F, 0x3F, 0}},   // every subleaf the same
                                   });
    identify();
    EXPECT_EQ(cpu_profile.threads, 8);
    EXPECT_EQ(cpu_profile.cores, 8);
    EXPECT_EQ(cpu_profile.l1_kb, 32u * 32);   // 32 subleaves looked at, then given up
}

// Leaf 4 counts cores when leaf 0xB says nothing; a logical count above the
// core count means two threads per core.
TEST(CpuProcessors, LeafFourWithThreads) {
    load(vendor_leaf(0xB, intel) + std::vector<leaf>{
                                       {1, 0, {0x000106A5, 0x00100800, 0, 1u << 28}},
                                       {4, 0, {0x1C004121, 0, 0, 0}},
                                       {0xB, 0, {0, 0, 0, 0}},
                                   });
    identify();
    EXPECT_EQ(cpu_profile.cores, 8);
    EXPECT_EQ(cpu_profile.threads, 16);
    EXPECT_EQ(cpu_profile.smt_shift, 1);
    EXPECT_TRUE(cpu_profile.features & cpu_feature_htt);
}

// --- leaf-2 descriptors ---------------------------------------------------------

TEST(CpuLeaf2, DescriptorTable) {
    struct row {
        uint8_t d, level;
        uint32_t kb;
    } rows[] = {
        {0x0A, 1, 8},     {0x66, 1, 8},     {0x0D, 1, 16},    {0x0E, 1, 24},    {0x2C, 1, 32},
        {0x1D, 2, 128},   {0x24, 2, 1024},  {0x22, 3, 512},   {0x23, 3, 1024},  {0xDC, 3, 1536},
        {0xDD, 3, 3072},  {0xDE, 3, 6144},
        {0x39, 2, 128},   {0x3A, 2, 192},   {0x82, 2, 256},   {0x3D, 2, 384},   {0x86, 2, 512},
        {0x87, 2, 1024},  {0x7D, 2, 2048},  {0x48, 2, 3072},  {0x4E, 2, 6144},  {0xD0, 3, 512},
        {0xD6, 3, 1024},  {0xE2, 3, 2048},  {0x49, 3, 4096},  {0x4A, 3, 6144},  {0xE4, 3, 8192},
        {0xEA, 3, 12288}, {0x4D, 3, 16384}, {0xEB, 3, 18432}, {0xEC, 3, 24576},
        // Not caches this program counts: TLBs, trace cache, "no L3", null,
        // and instruction caches (the L1 shown is the data cache).
        {0x01, 0, 0},     {0x5B, 0, 0},     {0x70, 0, 0},     {0x40, 0, 0},     {0x00, 0, 0},
        {0x06, 0, 0},     {0x08, 0, 0},     {0x09, 0, 0},     {0x30, 0, 0},
        {0xFF, 0, 0},
    };
    for (const row& r : rows) {
        cache_descriptor_size s = leaf2_descriptor(r.d);
        EXPECT_EQ(s.level, r.level) << std::hex << int(r.d);
        EXPECT_EQ(s.kb, r.kb) << std::hex << int(r.d);
    }
}

// Descriptor 0x49 is 4 MB of L3; a register with bit 31 set holds no
// descriptors; the first byte of EAX is the number of calls.
TEST(CpuLeaf2, RegistersAndCallCount) {
    load(vendor_leaf(2, intel) + std::vector<leaf>{
                                     {1, 0, {0x00000F41, 0, 0, 0}},
                                     {2, 0, {0x00004901, 0x80000082, 0x0000002C, 0}},
                                 });
    identify();
    EXPECT_EQ(cpu_profile.l3_kb, 4096u);
    EXPECT_EQ(cpu_profile.l2_kb, 0u);    // 0x82 sat in a register marked invalid
    EXPECT_EQ(cpu_profile.l1_kb, 32u);
    // Two calls: the sizes of both answers add up (the simulated leaf answers
    // the same twice).
    load(vendor_leaf(2, intel) + std::vector<leaf>{
                                     {1, 0, {0x00000F41, 0, 0, 0}},
                                     {2, 0, {0x00004902, 0, 0, 0}},
                                 });
    identify();
    EXPECT_EQ(cpu_profile.l3_kb, 8192u);
}

// --- names from the table ---------------------------------------------------------

TEST(CpuNames, ProcessorsWithoutBrandText) {
    struct row {
        const char* vendor;
        uint32_t version;
        uint32_t l2_info;   // 0x80000006 ECX where the vendor path reads it
        const char* name;
        uint32_t l1_kb, l2_kb;
    } rows[] = {
        {"AuthenticAMD", 0x0435, 0, "AMD 486DX2", 0, 0},
        {"AuthenticAMD", 0x04F4, 0, "AMD 5x86-WB", 0, 0},
        {"AuthenticAMD", 0x0580, 0, "AMD K6-2", 0, 0},
        {"AuthenticAMD", 0x05D0, 0, "AMD K6-III+", 0, 0},
        {"AuthenticAMD", 0x0630, 0x01000000, "AMD Duron", 0, 64},
        {"AuthenticAMD", 0x0662, 0x00400000, "AMD Duron (0.18)", 0, 64},
        {"AuthenticAMD", 0x0681, 0x01000000, "Athlon XP (0.13)", 0, 256},
        {"GenuineTMx86", 0x0543, 0, "Transmeta TM 5x00", 0, 0},
        {"GenuineTMx86", 0x0F24, 0, "Transmeta TM 8x00", 0, 0},
        {"GenuineIntel", 0x0480, 0, "Intel 486DX4", 0, 0},
        {"GenuineIntel", 0x0525, 0, "Intel Pentium", 8, 0},
        {"GenuineIntel", 0x0543, 0, "Intel Pentium MMX", 16, 0},
        {"GenuineIntel", 0x0617, 0, "Intel Pentium Pro", 0, 0},
        {"GenuineIntel", 0x06C2, 0, "Intel Atom (0.045)", 24, 0},
        {"GenuineIntel", 0x06E8, 0, "Intel Core", 0, 0},
        {"GenuineIntel", 0x0F62, 0, "Pentium D (65nm)", 0, 0},
        {"GenuineIntel", 0x0F71, 0, "Unknown Intel", 0, 0},
        {"CentaurHauls", 0x0540, 0, "IDT WinChip C6", 32, 0},
        {"CyrixInstead", 0x0420, 0, "Cyrix 5x86", 16, 0},
        {"CyrixInstead", 0x0440, 0, "Cyrix MediaGX/GXi", 16, 0},
        {"CyrixInstead", 0x0520, 0, "Cyrix 6x86/6x86L", 16, 0},
        {"CyrixInstead", 0x0600, 0, "Cyrix 6x86MX/MII", 64, 0},
        {"Vortex86 SoC", 0x0522, 0, "Vortex86DX", 16, 256},
        {"Vortex86 SoC", 0x0582, 0, "Vortex86MX/DX2", 16, 256},
        {"Vortex86 SoC", 0x0611, 0, "Vortex86EX", 16, 128},
        {"UMC UMC UMC ", 0x0412, 0, "Unidentified Processor", 0, 0},
        {"RiseRiseRise", 0x0500, 0, "586-class CPU (unknown)", 0, 0},
        {"SiS SiS SiS ", 0x0650, 0, "686-class CPU (unknown)", 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Where the vendor path takes sizes from the AMD leaves, they exist.
        load(vendor_leaf(1, r.vendor) + std::vector<leaf>{
                                            {1, 0, {r.version, 0, 0, 0}},
                                            {0x80000000, 0, {0x80000001, 0, 0, 0}},
                                        });
        identify();
        if (r.l2_info) {
            cpu_profile.l2_info = r.l2_info;
            cpu_name = "";
            cpu_describe();
        }
        EXPECT_STREQ(cpu_name, r.name);
        EXPECT_EQ(cpu_profile.l1_kb, r.l1_kb);
        EXPECT_EQ(cpu_profile.l2_kb, r.l2_kb);
    }
    // A processor the table does not know keeps the name it had.
    load(vendor_leaf(1, intel) + std::vector<leaf>{{1, 0, {0x0620, 0, 0, 0}}});
    cpu_name = "before";
    cpu_identify();
    cpu_describe();
    EXPECT_STREQ(cpu_name, "before");
}

// --- the clock ----------------------------------------------------------------------

// A PM timer at port 0x608 that advances `counts` per read while the TSC
// advances `ticks`, starting just below the 24-bit wrap.
struct fake_pm_timer {
    uint32_t value = 0xFFFF00, counts = 0, every = 1;
    uint64_t ticks = 0;
    uint32_t reads = 0;
    static uint32_t rd(void* ctx, uint16_t, int) {
        auto* t = static_cast<fake_pm_timer*>(ctx);
        ++t->reads;
        sim::advance_tsc(t->ticks);
        uint32_t v = t->value;
        // The second read always sees a step, so that a slow timer still
        // passes the check for a stuck one.
        if (t->reads == 2 || t->reads % t->every == 0) t->value = (t->value + t->counts) & 0xFFFFFF;
        return v;
    }
};

// PIT channel 2 whose output rises after `polls` reads of port 0x61 (never
// when polls is 0), each read taking `ticks` of TSC.
struct fake_pit {
    uint32_t polls = 0, reads = 0;
    uint64_t ticks = 0;
    uint8_t port61 = 0;
    bool programmed = false;
    static uint32_t rd(void* ctx, uint16_t port, int) {
        auto* p = static_cast<fake_pit*>(ctx);
        if (port != 0x61) return 0xFF;
        sim::advance_tsc(p->ticks);
        ++p->reads;
        bool out = p->programmed && p->polls != 0 && p->reads > p->polls;
        return p->port61 | (out ? 0x20 : 0);
    }
    static void wr(void* ctx, uint16_t port, uint32_t v, int) {
        auto* p = static_cast<fake_pit*>(ctx);
        if (port == 0x61) p->port61 = uint8_t(v);
        if (port == 0x43 && v == 0xB0) p->programmed = true, p->reads = 0;
    }
};

TEST(CpuClock, PmTimerFirstThePitWhenItDoesNotRun) {
    struct Case {
        const char* what;
        uint32_t port, counts, every;
        uint64_t ticks;
        uint32_t expect_khz;
        tsc_clock source;
    } cases[] = {
        // 3,579.545 counts per ms; 1,000 counts per read, 1.2 million TSC
        // ticks per read: a TSC of about 4.3 GHz, measured across the wrap.
        {"running", 0x608, 1000, 1, 1200000, 4295454, tsc_clock::pm_timer},
        {"stuck", 0x608, 0, 1, 1000, 2000000, tsc_clock::pit},
        // So slow that 1,000,001 polls do not see 50 ms pass.
        {"crawling", 0x608, 1, 8, 10, 2000000, tsc_clock::pit},
        // 50 ms after fewer than 10 polls: not trusted.
        {"too fast", 0x608, 30000, 1, 100000000, 2000000, tsc_clock::pit},
        {"no timer", 0, 1000, 1, 1200000, 2000000, tsc_clock::pit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        fake_pm_timer pm;
        pm.counts = c.counts;
        pm.every = c.every;
        pm.ticks = c.ticks;
        sim::register_ports(0x608, 4, fake_pm_timer::rd, nullptr, &pm);
        fake_pit pit;
        pit.polls = 1000;
        pit.ticks = 100000;   // 2 GHz
        sim::register_ports(0x40, 4, fake_pit::rd, fake_pit::wr, &pit);
        sim::register_ports(0x61, 1, fake_pit::rd, fake_pit::wr, &pit);
        cpu_profile.tsc_rate_khz = 0;
        cpu_profile.features = cpu_feature_tsc;
        measure_tsc_with(c.port);
        EXPECT_NEAR(double(cpu_profile.tsc_rate_khz), double(c.expect_khz), c.expect_khz * 0.01);
        EXPECT_EQ(tsc_clock_source, c.source);
        EXPECT_EQ(pit.programmed, c.source == tsc_clock::pit);
        if (c.source == tsc_clock::pm_timer) { EXPECT_LT(pm.reads, 200u); }
    }
    cpu_profile.features = 0;
    cpu_profile.tsc_rate_khz = 0;
}

// Firmware that leaves channel 2 gated: the wait ends after a bounded time
// on the TSC, not after 100 million port reads (minutes on real hardware),
// and start-up goes on without a clock.
TEST(CpuClock, GatedPitGivesUpWithinAFractionOfASecond) {
    sim::reset();
    fake_pit pit;
    pit.polls = 0;          // output never rises
    pit.ticks = 1000000;    // each read takes 1 ms of a 1 GHz TSC
    sim::register_ports(0x40, 4, fake_pit::rd, fake_pit::wr, &pit);
    sim::register_ports(0x61, 1, fake_pit::rd, fake_pit::wr, &pit);
    cpu_profile.tsc_rate_khz = 0;
    cpu_profile.features = cpu_feature_tsc;
    const uint64_t start = platform::rdtsc();
    measure_tsc_with(0);
    const uint64_t elapsed = platform::rdtsc() - start;
    EXPECT_EQ(cpu_profile.tsc_rate_khz, 0u);
    EXPECT_EQ(tsc_clock_source, tsc_clock::none);
    // At most 200 ms of a TSC as fast as 8 GHz.
    EXPECT_LE(elapsed, 1600000000ull + 2 * pit.ticks);
    EXPECT_LE(pit.reads, 1601u);
    cpu_profile.features = 0;
}

// --- copy speeds ---------------------------------------------------------------------

TEST(CpuSpeed, BlockSizes) {
    using cpu_speed_detail::cache_block;
    struct row {
        uint32_t size, smaller, limit, block;
    } rows[] = {
        {32768, 0, 0, 10920},                    // 2/3 of 32 KB, halved
        {262144, 32768, 2 << 20, 87380},         // 2/3 of 256 KB
        {65536, 32768, 2 << 20, 28672},          // 2 x 32 KB > 7/8 x 64 KB: 7/8
        {8 << 20, 256 << 10, 16 << 20, 2796200}, // 2/3 of 8 MB
        {64 << 20, 1 << 20, 16 << 20, 8 << 20},  // limited to 16 MB
        {8, 0, 0, 0},                            // too small to copy
        {0, 0, 0, 0},
    };
    for (const row& r : rows) EXPECT_EQ(cache_block(r.size, r.smaller, r.limit), r.block) << r.size;

    cpu_speed_detail::blocks b = cpu_speed_detail::speed_blocks(32, 256, 8192);
    EXPECT_EQ(b.l1, 10920u);
    EXPECT_EQ(b.l2, 87380u);
    EXPECT_EQ(b.l3, 2796200u);
    EXPECT_EQ(b.mem, 24u << 20);   // half of 6 x 8 MB
    b = cpu_speed_detail::speed_blocks(64, 0, 0);
    EXPECT_EQ(b.l2, 0u);
    EXPECT_EQ(b.mem, 4u << 20);    // half of 8 MB
    b = cpu_speed_detail::speed_blocks(0, 0, 0);
    EXPECT_EQ(b.mem, 0u);          // no cache known: nothing measured
}

TEST(CpuSpeed, WorkAreaChoice) {
    struct row {
        const char* what;
        std::vector<phys_segment> segments;
        std::vector<cpu_speed_detail::keep_out> out;
        bool found;
        uint64_t src;
        uint32_t mem;
    } rows[] = {
        {"from 16 MB in a segment starting lower", {{0, 0x9F}, {0x100, 0x8000}}, {{0x100000, 0x140000}}, true,
         16u << 20, 4u << 20},
        {"after the image", {{0x100, 0x8000}}, {{0x1000000, 0x1041234}}, true, 0x1041240, 4u << 20},
        // A UEFI loader's boot-parameter block and command line in usable
        // memory: read after the measurement, so stepped over.
        {"after the boot block and the command line", {{0x100, 0x8000}},
         {{0x100000, 0x140000}, {0x1200000, 0x1201000}, {0x1201000, 0x1201020}}, true, 0x1201040, 4u << 20},
        {"next segment when the first is too small", {{0x100, 0x1400}, {0x2000, 0x3000}}, {{0, 0x1000}}, true,
         32u << 20, 4u << 20},
        {"a segment at 2 GB does not count", {{0x80000, 0x90000}}, {{0, 0x1000}}, false, 0, 0},
        {"halved until it fits", {{0x1000, 0x1300}}, {{0, 0x1000}}, true, 16u << 20, 1u << 20},
        {"nothing fits", {{0x1000, 0x1010}}, {{0, 0x1000}}, false, 0, 0},
        {"must end below 2 GB", {{0x7FF00, 0x80100}}, {{0, 0x1000}}, true, 0x7FF00000, 256u << 10},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        phys_segment_count = uint32_t(r.segments.size());
        for (size_t i = 0; i < r.segments.size(); i++) phys_segment_list[i] = r.segments[i];
        cpu_speed_detail::blocks b = cpu_speed_detail::speed_blocks(32, 0, 0);
        uint64_t src = 0, dst = 0;
        ASSERT_EQ(cpu_speed_detail::find_work_area(&b, r.out.data(), uint32_t(r.out.size()), &src, &dst), r.found);
        if (!r.found) continue;
        EXPECT_EQ(src, r.src);
        EXPECT_EQ(b.mem, r.mem);
        EXPECT_EQ(dst, (src + b.mem + 63) & ~uint64_t(63));
        // Both blocks lie inside one segment, away from the image.
        bool inside = false;
        for (const phys_segment& s : r.segments)
            inside |= src >= uint64_t(s.first_page) << 12 && dst + b.mem <= uint64_t(s.end_page) << 12;
        EXPECT_TRUE(inside);
        for (const cpu_speed_detail::keep_out& k : r.out) EXPECT_TRUE(dst + b.mem <= k.start || src >= k.end);
    }
    phys_segment_count = 0;
}

TEST(CpuSpeed, CopyCountsAndResult) {
    using namespace cpu_speed_detail;
    EXPECT_EQ(calibration_copies(32768), 2u);
    EXPECT_EQ(calibration_copies(100), 64u);
    EXPECT_EQ(calibration_copies(65536), 1u);
    EXPECT_EQ(calibration_copies(1 << 20), 1u);
    // 2 copies took 1,000 ticks: 500 a copy; 50 ms of a 1 GHz TSC is
    // 50 million ticks, 100,000 copies.
    EXPECT_EQ(timed_copies(1000, 2, 1000000, 50, 32768), 100000u);
    EXPECT_EQ(timed_copies(1001, 2, 1000000, 50, 32768), 99801u);   // 501 a copy, rounded up
    EXPECT_EQ(timed_copies(1000, 2, 0, 50, 32768), 16u);            // no clock
    EXPECT_EQ(timed_copies(1u << 30, 1, 1000000, 200, 4 << 20), 3u);   // at least 3
    EXPECT_EQ(timed_copies(1u << 30, 1, 1000000, 200, 16 << 20), 1u);  // large blocks: 1
    EXPECT_EQ(timed_copies(1, 64, 4000000, 200, 100), 10000000u);      // capped
    // 32 KB x 2 x 100,000 copies in 50 million ticks (50 ms at 1 GHz):
    // 131,072,000 kB/s.
    EXPECT_EQ(speed_from(32768, 2, 1000000, 100000, 50000000), 131072000u);
    EXPECT_EQ(speed_from(4 << 20, 3, 2000000, 3, 60000000), 1258291u);
    EXPECT_EQ(speed_from(32768, 2, 0, 100000, 50000000), 0u);
    EXPECT_EQ(speed_from(32768, 2, 1000000, 100000, 0), 0u);
    EXPECT_EQ(speed_from(16 << 20, 3, 4000000, 10000000, 1), 0xFFFFFFFFu);
}

TEST(CpuSpeed, CopySpeedCopiesTheBlock) {
    std::vector<uint32_t> src(1024), dst(1024);
    for (size_t i = 0; i < src.size(); i++) src[i] = uint32_t(i * 2654435761u);
    sim::reset();
    cpu_profile.tsc_rate_khz = 1000000;
    // The simulated TSC does not move while memory is copied: no time, no speed.
    EXPECT_EQ(copy_speed(uintptr_t(src.data()), uintptr_t(dst.data()), 4094, 10, 2), 0u);
    EXPECT_EQ(std::memcmp(src.data(), dst.data(), 4092), 0);   // rounded down to whole words
    EXPECT_EQ(dst[1023], 0u);
    EXPECT_EQ(copy_speed(uintptr_t(src.data()), uintptr_t(dst.data()), 3, 10, 2), 0u);
    cpu_profile.tsc_rate_khz = 0;
}

// "nobench" is honoured although the command line is parsed after the
// measurement; without it the work area is used.
TEST(CpuSpeed, NobenchSkipsTheMeasurement) {
    void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(low, MAP_FAILED);
    char* line = static_cast<char*>(low);
    for (const char* text : {"console=ttyS0 nobench", "nobenchmark", "\tnobench\t"}) {
        sim::reset();
        std::strcpy(line, text);
        auto* bp = reinterpret_cast<boot_params_block*>(sim::boot_params_block());
        bp->cmd_line_ptr = uint32_t(reinterpret_cast<uintptr_t>(line));
        EXPECT_EQ(cpu_speed_detail::nobench_requested(), std::string(text) != "nobenchmark") << text;
    }
    sim::ram_range ram[] = {{0, 32u << 20}};
    ASSERT_TRUE(sim::physmem_create(ram, 1));
    for (bool nobench : {true, false}) {
        std::strcpy(line, nobench ? "nobench" : "x");
        phys_segment_count = 1;
        phys_segment_list[0] = {0x100, 0x2000};
        sim::set_program_extent(0x100000, 0x140000);
        sim::physmem_write32(16u << 20, 0x12345678);
        sim::physmem_write32(20u << 20, 0);
        bench_enabled = true;
        cpu_profile.l1_kb = 32;
        cpu_profile.l2_kb = cpu_profile.l3_kb = 0;
        measure_speeds();
        // The memory block (4 MB) is the first thing copied from 16 MB.
        EXPECT_EQ(sim::physmem_read32(20u << 20), nobench ? 0u : 0x12345678u);
    }
    sim::physmem_destroy();
    phys_segment_count = 0;
    cpu_profile.l1_kb = 0;
    munmap(low, 4096);
}

}  // namespace
