// Processor identification: the raw CPUID leaves, the core and thread
// layout, the cache sizes and the display name.
#include "hw/cpu.h"

#include <bit>

#include "platform/platform.h"

// The -1 counts mean "not known yet" and stay so wherever topology reading finds nothing;
// cpu_identify restores these same values on every call.
constinit cpu_profile_record cpu_profile = {
    .cores = -1, .threads = -1, .threads_per_core = 1, .ecores = -1, .pcores = -1};

// Replaced by cpu_describe with the brand string or a table name, and left as "" when neither
// exists.
constinit const char* cpu_name = "";

namespace {

// Writes each register's four bytes lowest first, so the argument order sets the text order:
// a=0x64636261 gives "abcd". Passing 0 as the fourth register writes four zero bytes after the
// first twelve.
void store_regs(char* out, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    const uint32_t regs[4] = {a, b, c, d};
    for (int r = 0; r < 4; ++r)
        for (int i = 0; i < 4; ++i) out[r * 4 + i] = char(regs[r] >> (8 * i));
}

// The vendor families this program tells apart by the vendor string.
enum class vendor_kind { other, intel, transmeta, nsc, amd, hygon, centaur, cyrix, idt, vortex };

// Picks the vendor from a few fixed positions of the 12-byte string rather than comparing it
// whole. A zeroed vendor (no CPUID) has v[0]==0 and falls to other.
vendor_kind vendor_of(const cpu_profile_record& p) {
    const char* v = p.vendor;
    switch (v[0]) {
    case 'G':
        if (v[7] == 'T') return vendor_kind::transmeta;   // GenuineTMx86
        if (v[9] == 'N') return vendor_kind::nsc;         // Geode by NSC
        return vendor_kind::intel;
    case 'A': return vendor_kind::amd;
    case 'H': return vendor_kind::hygon;
    case 'C':
        if (v[5] == 'I') return vendor_kind::cyrix;       // CyrixInstead
        if (v[1] == 'e') return vendor_kind::idt;         // CentaurHauls (IDT WinChip)
        return vendor_kind::centaur;
    case ' ': return vendor_kind::centaur;                // blank-led strings of VIA parts
    case 'V': return vendor_kind::vortex;
    default: return vendor_kind::other;
    }
}

// Needs leaf 0x80000008: threads are its ECX[7:0]+1. Without leaf 0x8000001E, two threads per core
// are assumed only for extended family above 7, and HTT is cleared otherwise. Example: ECX[7:0]=15
// gives 16 threads, and with 2 per core, 8 cores.
void amd_topology(cpu_profile_record& p) {
    if (p.max_ext_leaf <= 0x80000007u) return;
    const uint32_t ext_family = cpu_ext_family(p.version);
    p.threads = int32_t(platform::cpuid(0x80000008u).ecx & 0xFF) + 1;
    int32_t per_core = 1;
    if (p.max_ext_leaf < 0x8000001Eu) {
        if (p.features & cpu_feature_htt) {
            if (ext_family > 7) per_core = 2;
            else p.features &= ~cpu_feature_htt;
        }
    } else if (platform::cpuid(0x8000001Eu).ebx & 0x300) {
        per_core = 2;
    }
    p.threads_per_core = per_core;
    p.cores = p.threads / per_core;
    p.smt_shift = per_core == 2 && ext_family > 7 ? 1 : 0;
}

// Leaf 4, subleaf 0: cores per package as the cache leaf counts them.
void intel_topology_leaf4(cpu_profile_record& p) {
    // EAX[31:26]+1: a field of 3 gives n=4 cores, taken as the thread count too until SMT is
    // shown.
    const int32_t n = int32_t(platform::cpuid(4, 0).eax >> 26) + 1;
    p.cores = p.threads = n;
    if (!(p.features & cpu_feature_htt)) return;
    // SMT is assumed when leaf 1 EBX[23:16] counts more logical processors than leaf 4 counts
    // cores: n=4 and 8 logical gives 8 threads, 2 per core, shift 1. Otherwise HTT is cleared so
    // later code sees no SMT.
    if (uint32_t(n) < ((p.misc >> 16) & 0xFF)) {
        p.threads = n * 2;
        p.threads_per_core = 2;
        p.smt_shift = 1;
    } else {
        p.features &= ~cpu_feature_htt;
    }
}

void intel_topology(cpu_profile_record& p) {
    // Leaf 0xB is trusted only when subleaf 0 reports a nonzero processor count in EBX[7:0];
    // otherwise the older leaves are used.
    if (p.max_leaf >= 11 && (platform::cpuid(0xB, 0).ebx & 0xFF) != 0) {
        if (p.max_leaf >= 7 && (platform::cpuid(7, 0).edx & (1u << 15))) {
            // Counted for real once every CPU has started and read its type.
            p.hybrid = 1;
            p.pcores = 1;
            p.ecores = 0;
        }
        int32_t per_core = 1;
        // Only the first four subleaves are examined. Level type 1 (ECX[15:8]) gives threads per
        // core and the APIC-ID shift, and type 2 gives the package's logical processors.
        for (uint32_t sub = 0; sub < 4; ++sub) {
            const platform::cpuid_regs r = platform::cpuid(0xB, sub);
            const uint32_t type = (r.ecx >> 8) & 0xFF;
            if (type == 1) {
                per_core = int32_t(r.ebx & 0xFF);
                p.smt_shift = int32_t(r.eax & 0x1F);
            } else if (type == 2) {
                p.threads = int32_t(r.ebx & 0xFFFF);
            }
        }
        // A level that claims zero threads would divide by zero below.
        if (per_core < 1) per_core = 1;
        p.threads_per_core = per_core;
        // Cores stay -1 when no type-2 level was seen; e.g. 16 threads at 2 per core gives 8.
        if (p.threads > 0) p.cores = p.threads / per_core;
        return;
    }
    // Used only when leaf 0xB is missing or reports zero.
    if (p.max_leaf >= 4) {
        intel_topology_leaf4(p);
    } else if (p.max_leaf >= 2 && (p.features & cpu_feature_htt)) {
        // No leaf 4: the package's logical processors are leaf 1 EBX[23:16].
        // HTT only says that field is valid; a Celeron D sets it with a count
        // of 1, and two of those are two sockets, not one core's two threads.
        const uint32_t logical = (p.misc >> 16) & 0xFF;
        if (logical < 2) {
            p.features &= ~cpu_feature_htt;
            return;
        }
        p.cores = 1;
        p.threads = int32_t(logical);
        p.threads_per_core = int32_t(logical);
        // Bits needed for thread IDs 0..logical-1: logical=2 gives 1, and 3 or 4 give 2.
        p.smt_shift = int32_t(std::bit_width(logical - 1));
    }
}

// Runs last in cpu_identify because it reads vendor, version, misc, features and the extended
// leaves. Vendors not listed keep the defaults, with HTT untouched.
void read_topology(cpu_profile_record& p) {
    switch (vendor_of(p)) {
    case vendor_kind::centaur:
    case vendor_kind::cyrix:
    case vendor_kind::idt:
        p.features &= ~cpu_feature_htt;
        break;
    case vendor_kind::amd:
    case vendor_kind::hygon:
        amd_topology(p);
        break;
    case vendor_kind::intel:
    case vendor_kind::nsc:
        intel_topology(p);
        break;
    default:
        break;
    }
}

// --- cache sizes -------------------------------------------------------------

void amd_l1_l2(cpu_profile_record& p) {
    // Overwrites rather than adds: L1 data size from bits 31-24 of leaf 0x80000005 ECX, and L2
    // from bits 31-16 of leaf 0x80000006 ECX.
    p.l1_kb = p.l1_info >> 24;
    p.l2_kb = p.l2_info >> 16;
}

// Leaf 4: one subleaf per cache until a null type. Bounded: a processor (or
// a hypervisor) that never reports the null type must not hang start-up.
void intel_caches_leaf4(cpu_profile_record& p) {
    for (uint32_t sub = 0; sub < 32; ++sub) {
        const platform::cpuid_regs r = platform::cpuid(4, sub);
        const uint32_t type = r.eax & 0x1F;
        if (type == 0) break;
        if (type != 1 && type != 3) continue;   // instruction caches do not count
        // (line size+1)*(partitions+1)*(ways+1)*(sets+1), in 64 bits. Example: EBX fields 63, 0, 7
        // and ECX 63 give 64*1*8*64 = 32768 bytes, 32 KB.
        const uint64_t bytes = uint64_t((r.ebx & 0xFFF) + 1) * (((r.ebx >> 12) & 0x3FF) + 1) *
                               ((r.ebx >> 22) + 1) * (uint64_t(r.ecx) + 1);
        const uint32_t kb = uint32_t(bytes >> 10);
        // Level is EAX[7:5]. Sizes of several caches at one level are summed.
        switch ((r.eax >> 5) & 7) {
        case 1: p.l1_kb += kb; break;
        case 2: p.l2_kb += kb; break;
        case 3: p.l3_kb += kb; break;
        default: break;
        }
    }
}

// Descriptors the table does not know come back at level 0 and add nothing.
void add_descriptor(cpu_profile_record& p, uint8_t d) {
    const cache_descriptor_size s = leaf2_descriptor(d);
    if (s.level == 1) p.l1_kb += s.kb;
    if (s.level == 2) p.l2_kb += s.kb;
    if (s.level == 3) p.l3_kb += s.kb;
}

void intel_caches_leaf2(cpu_profile_record& p) {
    // Starts at 1 so the first call runs; that call's EAX[7:0] sets the total, capped at 16. A
    // count of 0 stops after the first call.
    uint32_t calls = 1;
    for (uint32_t i = 0; i < calls && i < 16; ++i) {
        const platform::cpuid_regs r = platform::cpuid(2);
        if (i == 0) calls = r.eax & 0xFF;
        const uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
        for (int reg = 0; reg < 4; ++reg) {
            if (regs[reg] & 0x80000000u) continue;   // no descriptors in this register
            // The lowest byte of EAX is the call count, not a descriptor.
            for (int b = reg == 0 ? 1 : 0; b < 4; ++b) add_descriptor(p, uint8_t(regs[reg] >> (8 * b)));
        }
    }
}

// Both paths add with +=, so the sums are zeroed first; below leaf 2 all three stay 0.
void intel_caches(cpu_profile_record& p) {
    p.l1_kb = p.l2_kb = p.l3_kb = 0;
    if (p.max_leaf >= 4) intel_caches_leaf4(p);
    else if (p.max_leaf >= 2) intel_caches_leaf2(p);
}

// Must run before table_name, whose choices read l1_kb and l2_kb.
void read_cache_sizes(cpu_profile_record& p, vendor_kind k) {
    const uint32_t family = cpu_family(p.version);
    const uint32_t model = cpu_model(p.version);
    switch (k) {
    case vendor_kind::amd:
    case vendor_kind::hygon:
        amd_l1_l2(p);
        // L3 from bits 31-18 of leaf 0x80000006 EDX in 512 KB units: a field of 64 gives 32768 KB.
        p.l3_kb = (p.l3_info >> 18) * 512;
        break;
    case vendor_kind::centaur:
    case vendor_kind::cyrix:
    case vendor_kind::idt:
        if (k == vendor_kind::cyrix && family == 5 && model == 4) {
            p.l1_kb = 16;
        } else if (family == 5 || family == 6) {
            amd_l1_l2(p);
            // For family 6 models 7 and 8, a fixed 64 KB replaces what amd_l1_l2 read.
            if (family == 6 && (model == 7 || model == 8)) p.l2_kb = 64;
        } else if (family == 7) {
            intel_caches(p);
        }
        break;
    case vendor_kind::vortex:
        if (family > 5) intel_caches(p);
        break;
    case vendor_kind::transmeta:
        amd_l1_l2(p);
        break;
    case vendor_kind::nsc:
        if (family == 5 && model == 4) p.l1_kb = 16;
        // Only model 5 reads L1 from the extended leaf; other families and models keep whatever
        // was there.
        if (family == 5 && model == 5) p.l1_kb = p.l1_info >> 24;
        break;
    case vendor_kind::intel:
        intel_caches(p);
        break;
    default:
        break;
    }
}

// --- names of processors without a brand string ------------------------------

const char* amd_name(cpu_profile_record& p, uint32_t family, uint32_t model, uint32_t sm) {
    // sm is the low byte of version, so the family-4 models are named only when that byte is 0x30
    // or more.
    if (family == 4 && sm >= 0x30) {
        switch (model) {
        case 3: return "AMD 486DX2";
        case 7: return "AMD 486DX2-WB";
        case 8: return "AMD 486DX4";
        case 9: return "AMD 486DX4-WB";
        case 14: return "AMD 5x86-WT";
        case 15: return "AMD 5x86-WB";
        default: return nullptr;
        }
    }
    if (family == 5) {
        if (model <= 3) {
            // These parts get a fixed L1 size, overwriting the one read earlier.
            p.l1_kb = 8;
            return "AMD K5";
        }
        // Family-5 models above 3 are named only when sm is at most 0xDF.
        if (sm > 0xDF) return nullptr;
        switch (model) {
        case 6:
        case 7: return "AMD K6";
        case 8: return "AMD K6-2";
        case 9: return "AMD K6-III";
        case 13: return "AMD K6-III+";
        default: return nullptr;
        }
    }
    if (family == 6) {
        switch (model) {
        case 1: return "AMD Athlon (0.25)";
        case 2:
        case 4: return "AMD Athlon (0.18)";
        case 3:
        case 7:
            // Stepping 0 of these models gets a fixed 64 KB L2 before it is named.
            if (cpu_stepping(p.version) == 0) p.l2_kb = 64;
            return "AMD Duron";
        // The choice rests on the l2_kb from read_cache_sizes: exactly 64 KB picks the first name.
        case 6: return p.l2_kb == 64 ? "AMD Duron (0.18)" : "Athlon XP (0.18)";
        case 8:
        case 10: return p.l2_kb == 64 ? "AMD Duron (0.13)" : "Athlon XP (0.13)";
        default: return nullptr;
        }
    }
    return nullptr;
}

const char* intel_name(cpu_profile_record& p, uint32_t family, uint32_t model, uint32_t sm) {
    if (family == 4) {
        if (sm > 0x9F) return nullptr;
        switch (model) {
        case 0:
        case 1: return "Intel 486DX";
        case 2: return "Intel 486SX";
        case 3: return "Intel 486DX2";
        case 4: return "Intel 486SL";
        case 5: return "Intel 486SX2";
        case 7: return "Intel 486DX2-WB";
        case 8: return "Intel 486DX4";
        case 9: return "Intel 486DX4-WB";
        default: return nullptr;
        }
    }
    if (family == 5) {
        if (model <= 3 || model == 7) {
            // Fills L1 only when the cache leaves gave nothing, so a measured size wins.
            if (p.l1_kb == 0) p.l1_kb = 8;
            return "Intel Pentium";
        }
        if (model == 4 || model == 8) {
            if (p.l1_kb == 0) p.l1_kb = 16;
            return "Intel Pentium MMX";
        }
        return nullptr;
    }
    if (family == 6) {
        switch (model) {
        case 0:
        case 1: return "Intel Pentium Pro";
        case 3:
        case 4: return "Intel Pentium II";
        // These names test l2_kb against exact sizes; any other size takes the second name.
        case 5: return p.l2_kb == 0 ? "Intel Celeron" : "Intel Pentium II";
        case 6: return p.l2_kb == 128 ? "Intel Celeron" : "Intel Pentium II";
        case 7:
        case 8:
        case 11: return p.l2_kb == 128 ? "Intel Celeron" : "Intel Pentium III";
        case 9: return p.l2_kb == 512 ? "Intel Celeron M (0.13)" : "Intel Pentium M (0.13)";
        case 10: return "Intel Pentium III Xeon";
        case 12:
            p.l1_kb = 24;
            return "Intel Atom (0.045)";
        case 13: return p.l2_kb == 1024 ? "Intel Celeron M (0.09)" : "Intel Pentium M (0.09)";
        case 14: return "Intel Core";
        case 15: return p.l2_kb == 1024 ? "Intel Pentium E" : "Intel Core 2";
        default: return nullptr;
        }
    }
    // Family 15 always gets a name, with "Unknown Intel" for the models not listed.
    if (family == 15) {
        if (model <= 2) return p.l2_kb == 128 ? "Intel Celeron" : "Intel Pentium 4";
        if (model <= 4) return p.l2_kb == 256 ? "Intel Celeron (0.09)" : "Intel Pentium 4 (0.09)";
        if (model == 6) return "Pentium D (65nm)";
        return "Unknown Intel";
    }
    return nullptr;
}

// The default case never returns null, so an unrecognised vendor is always named. The vendor cases
// may overwrite cache sizes with fixed values.
const char* table_name(cpu_profile_record& p, vendor_kind k) {
    const uint32_t family = cpu_family(p.version);
    const uint32_t model = cpu_model(p.version);
    const uint32_t sm = p.version & 0xFF;   // model and stepping
    switch (k) {
    case vendor_kind::amd: return amd_name(p, family, model, sm);
    case vendor_kind::intel: return intel_name(p, family, model, sm);
    case vendor_kind::transmeta:
        if (family == 5) return "Transmeta TM 5x00";
        if (family == 15) return "Transmeta TM 8x00";
        return nullptr;
    case vendor_kind::idt:
        if (family != 5) return nullptr;
        p.l1_kb = 32;
        return "IDT WinChip C6";
    case vendor_kind::cyrix:
        if (family == 4 && (model == 2 || model == 4)) {
            p.l1_kb = 16;
            return model == 2 ? "Cyrix 5x86" : "Cyrix MediaGX/GXi";
        }
        if (family == 5) {
            p.l1_kb = 16;
            return "Cyrix 6x86/6x86L";
        }
        if (family == 6) {
            p.l1_kb = 64;
            return "Cyrix 6x86MX/MII";
        }
        return nullptr;
    case vendor_kind::vortex:
        if (family == 5 && (model == 2 || model == 8)) {
            p.l1_kb = 16;
            p.l2_kb = 256;
            return model == 2 ? "Vortex86DX" : "Vortex86MX/DX2";
        }
        if (family == 6) {
            p.l1_kb = 16;
            p.l2_kb = 128;
            return "Vortex86EX";
        }
        return nullptr;
    default:
        if (family == 5) return "586-class CPU (unknown)";
        if (family == 6) return "686-class CPU (unknown)";
        return "Unidentified Processor";
    }
}

}  // namespace

// Intel's CPUID leaf-2 descriptors of data and unified caches, by size, as
// Intel's list of descriptors gives them. Instruction caches (0x06, 0x08,
// 0x09, 0x30) are left out, as on the leaf-4 path: the L1 shown is the
// data cache.
cache_descriptor_size leaf2_descriptor(uint8_t d) {
    struct row {
        uint8_t level;
        uint32_t kb;
        uint8_t descriptors[7];
    };
    // Rows list up to seven descriptors and the unused slots are zero.
    static constexpr row table[] = {
        {1, 8, {0x0A, 0x66}},
        {1, 16, {0x0C, 0x0D, 0x60, 0x67}},
        {1, 24, {0x0E}},
        {1, 32, {0x2C, 0x68}},
        {2, 128, {0x1D, 0x39, 0x3B, 0x41, 0x79}},
        {2, 192, {0x3A}},
        {2, 256, {0x21, 0x3C, 0x3F, 0x42, 0x7A, 0x82}},
        {2, 384, {0x3D}},
        {2, 512, {0x3E, 0x43, 0x7B, 0x7F, 0x80, 0x83, 0x86}},
        {2, 1024, {0x24, 0x44, 0x78, 0x7C, 0x84, 0x87}},
        {2, 2048, {0x45, 0x7D, 0x85}},
        {2, 3072, {0x48}},
        {2, 6144, {0x4E}},
        {3, 512, {0x22, 0xD0}},
        {3, 1024, {0x23, 0xD1, 0xD6}},
        {3, 1536, {0xDC}},
        {3, 2048, {0x25, 0xD2, 0xD7, 0xE2}},
        {3, 3072, {0xDD}},
        {3, 4096, {0x29, 0x46, 0x49, 0xD8, 0xE3}},
        {3, 6144, {0x4A, 0xDE}},
        {3, 8192, {0x47, 0x4B, 0xE4}},
        {3, 12288, {0x4C, 0xEA}},
        {3, 16384, {0x4D}},
        {3, 18432, {0xEB}},
        {3, 24576, {0xEC}},
    };
    // Descriptor 0 is "null" and ends every list early.
    if (d == 0) return {0, 0};
    // Linear search, first match wins. The early return for 0 keeps the zero padding from ever
    // matching.
    for (const row& r : table)
        for (uint8_t x : r.descriptors)
            if (x == d) return {r.level, r.kb};
    return {0, 0};
}

// Clears everything but tsc_rate_khz, then restores the unknown counts; without CPUID the profile
// is left in that state.
void cpu_identify() {
    cpu_profile_record& p = cpu_profile;
    const uint32_t rate = p.tsc_rate_khz;
    p = cpu_profile_record{};
    p.tsc_rate_khz = rate;
    p.cores = -1;
    p.threads = -1;
    p.threads_per_core = 1;
    p.ecores = -1;
    p.pcores = -1;
    if (!platform::cpuid_available()) return;   // a 386/early 486: nothing to read

    platform::cpuid_regs r = platform::cpuid(0);
    p.max_leaf = r.eax;
    // Register order EBX, EDX, ECX gives the 12-character vendor text.
    store_regs(p.vendor, r.ebx, r.edx, r.ecx, 0);
    p.vendor[12] = 0;
    if (p.max_leaf >= 1) {
        r = platform::cpuid(1);
        p.version = r.eax;
        p.misc = r.ebx;
        p.features2 = r.ecx;
        p.features = r.edx;
    }
    if (p.max_leaf >= 6) p.power_flags = platform::cpuid(6).eax;
    if (p.max_leaf >= 7) p.features7 = platform::cpuid(7, 0).ebx;

    r = platform::cpuid(0x80000000u);
    // Processors without extended leaves echo garbage here; only a value in
    // the extended range counts.
    p.max_ext_leaf = (r.eax & 0x80000000u) && r.eax < 0x8000FFFFu ? r.eax : 0;
    if (p.max_ext_leaf >= 0x80000001u) {
        r = platform::cpuid(0x80000001u);
        p.ext_misc = r.ebx;
        p.ext_features = r.edx;
    }
    // The brand needs leaves up to 0x80000004; cpu_describe uses the same test to choose it.
    if (p.max_ext_leaf > 0x80000003u) {
        char raw[48];
        for (uint32_t i = 0; i < 3; ++i) {
            r = platform::cpuid(0x80000002u + i);
            store_regs(raw + i * 16, r.eax, r.ebx, r.ecx, r.edx);
        }
        uint32_t skip = 0;
        while (skip < 48 && raw[skip] == ' ') ++skip;
        uint32_t n = 0;
        // Copying stops at the first NUL. The zero fill below runs through index 48, so the text
        // is terminated even when all 48 bytes are text.
        for (uint32_t i = skip; i < 48 && raw[i]; ++i) p.brand[n++] = raw[i];
        while (n > 0 && p.brand[n - 1] == ' ') --n;   // AMD pads the text with blanks
        while (n < 49) p.brand[n++] = 0;
    }
    if (p.max_ext_leaf >= 0x80000005u) {
        r = platform::cpuid(0x80000005u);
        p.l1_info = r.ecx;
        p.l1i_info = r.edx;
    }
    if (p.max_ext_leaf >= 0x80000006u) {
        r = platform::cpuid(0x80000006u);
        p.l2_info = r.ecx;
        p.l3_info = r.edx;
    }
    // Topology comes last because it reads everything gathered above.
    read_topology(p);
}

// Needs cpu_identify first. The brand string wins when present; otherwise a table name may fix
// cache sizes, and cpu_name is left as it was when none matches.
void cpu_describe() {
    cpu_profile_record& p = cpu_profile;
    const vendor_kind k = vendor_of(p);
    read_cache_sizes(p, k);
    if (p.max_ext_leaf > 0x80000003u) {
        cpu_name = p.brand;
        return;
    }
    if (const char* name = table_name(p, k)) cpu_name = name;
}

// Reads leaf 0x1A on the processor running it, so each CPU must call it itself. It maps EAX[31:24]
// of 0x40 to 1 and 0x20 to 2, and gives 0 otherwise or when the leaf is missing.
uint32_t core_type() {
    if (!platform::cpuid_available() || platform::cpuid(0).eax < 0x1A) return 0;
    switch (platform::cpuid(0x1A, 0).eax >> 24) {
    case 0x40: return 1;
    case 0x20: return 2;
    default: return 0;
    }
}
