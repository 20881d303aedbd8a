// Memory-controller timings: the controller generation from CPUID, and one
// reader per generation that takes the running data rate and primary
// timings from the controller's own registers (Intel MCHBAR windows, the
// Nehalem uncore, the Xeon channel functions, AMD's northbridge DCTs and
// Zen's unified memory controllers over SMN). Every reader checks what it
// reads and leaves the rate at 0 when anything does not add up, so the
// screen falls back to the SPD values.
#include "hw/imc.h"

#include "hw/cpu.h"
#include "hw/float_fit.h"
#include "hw/pci.h"
#include "platform/platform.h"
#include "startup/machine.h"
#include "startup/paging.h"
#include "support/string.h"
#include "state/settings.h"
#include "text/message.h"

imc_timings_record imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
bool ecc_polling_active = false;

namespace {

imc_timings_record& t = imc_timings;

bool is_amd_or_hygon(const char* vendor) {
    return str_cmp(vendor, "AuthenticAMD") == 0 || str_cmp(vendor, "HygonGenuine") == 0;
}

// --- controller generation ---------------------------------------------------

uint16_t amd_code(uint32_t family, uint32_t ext_model) {
    switch (family) {
        case 0x0F: return 0x8000;
        case 0x10: return 0x8010;
        case 0x11: return 0x8017;
        case 0x12: return 0x8020;
        case 0x14: return 0x8030;
        case 0x15: return 0x8040;
        case 0x16: return 0x8050;
        case 0x17: return 0x8060;
        case 0x18: return 0x8070;
        case 0x19: {
            static constexpr uint16_t codes[8] = {0x8090, 0x81A0, 0x8080, 0, 0x8100, 0x8081, 0x8110, 0x8120};
            return ext_model < 8 ? codes[ext_model] : 0;
        }
        case 0x1A: {
            static constexpr uint16_t codes[9] = {0x8240, 0, 0x8200, 0, 0x8210, 0, 0x8220, 0x8230, 0x8300};
            return ext_model < 9 ? codes[ext_model] : 0;
        }
        default: return 0;
    }
}

struct intel_model_code {
    uint8_t model;
    uint16_t code;
};
constexpr intel_model_code intel_codes[] = {
    {0x1E, 0x1000}, {0x1A, 0x2010}, {0x2C, 0x2015}, {0x1F, 0x1010}, {0x25, 0x1010}, {0x2A, 0x1020},
    {0x3A, 0x1030}, {0x3C, 0x1040}, {0x46, 0x1040}, {0x47, 0x1050}, {0x5E, 0x1060}, {0x9E, 0x1070},
    {0xA5, 0x1070}, {0x66, 0x1080}, {0xA7, 0x1090}, {0x97, 0x1100}, {0x9A, 0x1100}, {0xB7, 0x1110},
    {0xAA, 0x1120}, {0xC6, 0x1130}, {0x2D, 0x2020}, {0x3E, 0x2030}, {0x3F, 0x2040}, {0x55, 0x2050},
    {0x4F, 0x2060}, {0x56, 0x2070}, {0x6A, 0x2080}, {0x8F, 0x2090}, {0x45, 0x3010}, {0x4E, 0x3020},
    {0x8E, 0x3030}, {0xA6, 0x3030}, {0x7D, 0x3040}, {0x7E, 0x3040}, {0x8C, 0x3050}, {0x8D, 0x3050},
    {0xBE, 0x3060}, {0xBD, 0x3070}, {0xCC, 0x3080}, {0x37, 0x4010}, {0x35, 0x4040}, {0x36, 0x4050},
    {0x26, 0x4060},
};

// --- common Intel steps ----------------------------------------------------------

// The MCHBAR window: 0 when it cannot be used.
uintptr_t mchbar_window(uint32_t align_mask, uint32_t high_mask, uint32_t map_size) {
    uint32_t v = pci_cfg_read32(0, 0, 0, 0x48);
    if (!(v & 1)) {
        pci_cfg_write32(0, 0, 0, 0x48, v | 1);
        v = pci_cfg_read32(0, 0, 0, 0x48);
        if (!(v & 1)) return 0;
    }
    if (high_mask && (pci_cfg_read32(0, 0, 0, 0x4C) & high_mask)) return 0;   // above 4 GiB
    uint32_t base = v & align_mask;
    if (base == 0) return 0;
    if (map_size == 0) return base;
    return map_physical(base, map_size, false);
}

struct window {
    uintptr_t base;
    uint32_t r32(uint32_t off) const { return platform::mmio_read32(base + off); }
    uint16_t r16(uint32_t off) const { return platform::mmio_read16(base + off); }
    uint8_t r8(uint32_t off) const { return platform::mmio_read8(base + off); }
};

// Maximum non-turbo ratio (MSR_PLATFORM_INFO bits 15-8); 0 when unknown.
uint32_t non_turbo_ratio() {
    uint64_t v;
    if (!platform::rdmsr_safe(0xCE, &v)) return 0;
    return uint32_t(v >> 8) & 0xFF;
}

// Reference clock B in MHz: (counter rate / 1000) / ratio; 0 when unknown.
uint32_t reference_clock() {
    uint32_t ratio = non_turbo_ratio();
    if (ratio == 0) return 0;
    return (cpu_profile.tsc_rate_khz / 1000) / ratio;
}

// Register bank of the populated channel.
uint32_t channel_offset(uint32_t size0, uint32_t size1) {
    if (size0 && size1) return 0;
    return size0 == 0 ? 0x400 : 0;
}

// --- AMD northbridge parameters ----------------------------------------------

struct northbridge_params {
    uint16_t code;
    uint8_t ext_model_low, ext_model_high;
    uint16_t device;
    uint16_t gang_reg;
    uint8_t gang_bit;
    uint8_t generation;
    uint8_t dcts;
    uint8_t select_mask, select_value;
    uint8_t valid_bit;
    uint8_t flags;   // 1 two-node check, 2 reject on 0x94 bit 21, 4 extended config access
};
constexpr northbridge_params northbridge_table[] = {
    {0x8000, 0, 3, 0x1102, 0x90, 16, 0, 1, 0, 0, 25, 0},   {0x8000, 4, 15, 0x1102, 0x90, 11, 1, 1, 0, 0, 3, 0},
    {0x8010, 0, 15, 0x1202, 0x110, 4, 2, 2, 0, 0, 3, 7},   {0x8017, 0, 15, 0x1302, 0x110, 4, 3, 2, 0, 0, 3, 4},
    {0x8020, 0, 15, 0x1702, 0, 0, 4, 2, 0, 0, 7, 4},       {0x8030, 0, 15, 0x1702, 0, 0, 4, 1, 0, 0, 7, 0},
    {0x8040, 0, 0, 0x1602, 0, 0, 5, 2, 3, 1, 7, 7},        {0x8040, 1, 1, 0x1402, 0, 0, 5, 2, 3, 1, 7, 6},
    {0x8040, 3, 3, 0x141C, 0, 0, 5, 2, 3, 3, 7, 6},        {0x8040, 6, 6, 0x1572, 0, 0, 6, 2, 7, 1, 7, 4},
    {0x8040, 7, 7, 0x15B2, 0, 0, 6, 1, 0, 0, 7, 4},        {0x8050, 0, 0, 0x1532, 0, 0, 5, 1, 0, 0, 7, 6},
    {0x8050, 3, 3, 0x1582, 0, 0, 5, 1, 0, 0, 7, 6},
};

// --- Intel server parameters -----------------------------------------------------

struct server_channel {
    uint8_t device, function;
    uint16_t id;
    uint8_t timing_device, timing_function;
};
struct server_params {
    uint16_t code;
    uint8_t type_selector;   // 0 DDR3, 1 DDR4 when 0x7C bit 14, 2 DDR4
    uint8_t slots;
    uint8_t present_bit;
    uint8_t channel_count;
    server_channel channels[8];
};
constexpr server_params server_table[] = {
    {0x2020, 0, 3, 14, 4, {{15, 2, 0x3CAA, 16, 4}, {15, 3, 0x3CAB, 16, 5}, {15, 4, 0x3CAC, 16, 0}, {15, 5, 0x3CAD, 16, 1}}},
    {0x2030, 0, 3, 14, 8, {{15, 2, 0x0EAA, 16, 4}, {15, 3, 0x0EAB, 16, 5}, {15, 4, 0x0EAC, 16, 0}, {15, 5, 0x0EAD, 16, 1},
                           {29, 2, 0x0E6A, 30, 4}, {29, 3, 0x0E6B, 30, 5}, {29, 4, 0x0E6C, 30, 0}, {29, 5, 0x0E6D, 30, 1}}},
    {0x2040, 1, 3, 14, 8, {{19, 2, 0x2FAA, 20, 0}, {19, 3, 0x2FAB, 20, 1}, {19, 4, 0x2FAC, 21, 0}, {19, 5, 0x2FAD, 21, 1},
                           {22, 2, 0x2F6A, 23, 0}, {22, 3, 0x2F6B, 23, 1}, {22, 4, 0x2F6C, 24, 0}, {22, 5, 0x2F6D, 24, 1}}},
    {0x2060, 1, 3, 14, 8, {{19, 2, 0x6FAA, 20, 0}, {19, 3, 0x6FAB, 20, 1}, {19, 4, 0x6FAC, 21, 0}, {19, 5, 0x6FAD, 21, 1},
                           {22, 2, 0x6F6A, 23, 0}, {22, 3, 0x6F6B, 23, 1}, {22, 4, 0x6F6C, 24, 0}, {22, 5, 0x6F6D, 24, 1}}},
    {0x2070, 1, 3, 14, 4, {{19, 2, 0x6FAA, 20, 0}, {19, 3, 0x6FAB, 20, 1}, {19, 4, 0x6FAC, 21, 0}, {19, 5, 0x6FAD, 21, 1}}},
};

// Samples a server channel's 48-bit memory-clock counter (0xD0 low, 0xD4
// bits 0-15 high), re-read until the high half holds still.
bool sample_clock(uint32_t bus, uint32_t dev, uint32_t fn, uint64_t* value) {
    for (int attempt = 0; attempt < 3; attempt++) {
        uint32_t hi = pci_cfg_read32(bus, dev, fn, 0xD4);
        uint32_t lo = pci_cfg_read32(bus, dev, fn, 0xD0);
        if (pci_cfg_read32(bus, dev, fn, 0xD4) == hi) {
            *value = (uint64_t(hi & 0xFFFF) << 32) | lo;
            return true;
        }
    }
    return false;
}

// --- ECC polling ---------------------------------------------------------------
//
// Zen reports DRAM ECC events in the machine-check banks of its unified
// memory controllers (scalable MCA: MCA_STATUS at 0xC0002001 + 0x10 x bank,
// MCA_ADDR at +1, MCA_IPID at +4 with the hardware ID 0x96 for a UMC).

constexpr uint32_t smca_base = 0xC0002000;
constexpr uint32_t smca_hwid_umc = 0x96;
constexpr int smca_max_banks = 64;
uint64_t umc_bank_mask = 0;   // banks that belong to a UMC


bool zen_code(uint16_t code) {
    switch (code) {
        case 0x8060: case 0x8080: case 0x8081: case 0x8100:
        case 0x8110: case 0x8120: case 0x8210: case 0x8220: return true;
        default: return false;
    }
}

// Finds the UMC banks; false when there are none (no SMCA, no MSRs).
bool zen_find_umc_banks() {
    umc_bank_mask = 0;
    uint64_t cap;
    if (!platform::rdmsr_safe(0x179, &cap)) return false;   // MCG_CAP
    int banks = int(cap & 0xFF);
    if (banks > smca_max_banks) banks = smca_max_banks;
    for (int b = 0; b < banks; b++) {
        uint64_t ipid;
        if (!platform::rdmsr_safe(smca_base + 0x10 * uint32_t(b) + 5, &ipid)) continue;
        if (uint32_t(ipid >> 32) & 0xFFF) {
            if (((ipid >> 32) & 0xFFF) == smca_hwid_umc) umc_bank_mask |= uint64_t(1) << b;
        }
    }
    return umc_bank_mask != 0;
}

// Reports each logged correctable DRAM error through the error path and
// clears the bank; `report` 0 only clears (start-up: old events are not ours).
void zen_ecc_check(int report) {
    for (int b = 0; b < smca_max_banks; b++) {
        if (!(umc_bank_mask & (uint64_t(1) << b))) continue;
        uint32_t status_msr = smca_base + 0x10 * uint32_t(b) + 1;
        uint64_t status;
        if (!platform::rdmsr_safe(status_msr, &status)) continue;
        bool valid = status >> 63, corrected = (status >> 46) & 1, uncorrected = (status >> 45) & 1;
        if (!valid) continue;
        if (report && (corrected || uncorrected)) {
            uint64_t addr = 0;
            if ((status >> 58) & 1) platform::rdmsr_safe(status_msr + 1, &addr);   // AddrV
            record_ecc_event(uncorrected, uint32_t(addr));
        }
        platform::wrmsr(status_msr, 0);
    }
}

}  // namespace

uint16_t imc_code_for(const char* vendor, uint32_t version, uint32_t max_ext_leaf) {
    if (max_ext_leaf <= 0x80000003u) return 0;   // no brand string
    uint32_t base_family = cpu_family(version), ext_family = cpu_ext_family(version);
    uint32_t ext_model = cpu_ext_model(version), model = cpu_model(version);
    if (is_amd_or_hygon(vendor)) {
        if (base_family != 0xF) return 0;
        return amd_code(0xF + ext_family, ext_model);
    }
    if (str_cmp(vendor, "GenuineIntel") != 0) return 0;
    if (base_family == 0xF && ext_family == 3) return model == 1 ? 0x5000 : model == 3 ? 0x5010 : 0;
    if (base_family != 6 || ext_model == 0) return 0;
    uint32_t display_model = (ext_model << 4) | model;
    if (display_model == 0x1C) return cpu_stepping(version) <= 9 ? 0x4020 : 0x4030;
    for (const intel_model_code& c : intel_codes)
        if (c.model == display_model) return c.code;
    return 0;
}

void imc_identify() {
    uint16_t code = imc_code_for(cpu_profile.vendor, cpu_profile.version, cpu_profile.max_ext_leaf);
    imc_timings.imc_code = code;
    // These Atoms have no usable sensor reading.
    if (code >= 0x4020 && code <= 0x4060) cpu_temp_shown = false;
}

void imc_read_intel_uncore() {
    for (int bus = 255; bus >= 0; bus--) {
        uint32_t id = pci_cfg_read32(bus, 3, 0, 0);
        if ((id & 0xFF7FFFFF) != 0x2C188086 && id != 0x2D988086) continue;
        uint32_t control = pci_cfg_read32(bus, 3, 0, 0x48), status = pci_cfg_read32(bus, 3, 0, 0x4C);
        int channel = -1;
        for (int i = 0; i < 3 && channel < 0; i++)
            if ((control & (1u << (8 + i))) && !(status & (1u << i)) && pci_cfg_read32(bus, 4 + i, 0, 0) != 0xFFFFFFFF)
                channel = i;
        if (channel < 0) continue;
        uint32_t t1 = pci_cfg_read32(bus, 4 + channel, 0, 0x88), t2 = pci_cfg_read32(bus, 4 + channel, 0, 0x70);
        uint32_t ratio = non_turbo_ratio();
        uint32_t cas = ((t2 >> 4) & 7) | ((t2 << 1) & 8);
        if (ratio == 0 || cas == 0 || cpu_profile.tsc_rate_khz == 0) return;
        uint32_t q = pci_cfg_read32(bus, 3, 4, 0x50) & 0x1F;
        float f = single(single(single(float(cpu_profile.tsc_rate_khz) / 1000.0f) / float(ratio)) * float(q));
        if (f < 350.0f || f > 4000.0f) return;
        t.type_name = "DDR3";
        t.tCL = uint16_t(cas + 4);
        t.tCL_half = 0;
        t.tRCD = (t1 >> 9) & 0xF;
        t.tRP = t1 & 0xF;
        t.tRAS = (t1 >> 4) & 0x1F;
        t.speed = trunc16(f + 0.5);
        return;
    }
}

void imc_read_intel_mchbar_v1() {
    window w{mchbar_window(0xFFFFC000, 0, 0)};
    if (!w.base) return;
    uint32_t a0 = w.r32(0x260), a1 = w.r32(0x660);
    if (!(a0 & 0xF00000) && !(a1 & 0xF00000)) return;
    uint32_t q = w.r32(0x2C20) & 0x1F;
    uint32_t ratio = non_turbo_ratio();
    if (ratio == 0 || cpu_profile.tsc_rate_khz == 0) return;
    float x = single(single(float(cpu_profile.tsc_rate_khz) / 1000.0f) / float(ratio) * float(q) * 0.5f);
    if (x < 350.0f || x > 4000.0f) return;
    uint32_t off = (a0 & 0xF00000) ? 0 : 0x400;
    uint32_t c = w.r32(off + 0x240) & 0xF;
    if (c) {
        t.tCL = uint16_t(c + 3);
    } else {
        uint32_t v = (w.r32(off + 0x265) >> 8) & 0x3F;
        t.tCL = uint16_t((v > 5 ? v : 5) - 5);
    }
    t.type_name = "DDR3";
    t.tCL_half = 0;
    t.tRCD = (w.r32(off + 0x258) >> 17) & 0xF;
    t.tRP = (w.r32(off + 0x252) >> 13) & 0xF;
    t.tRAS = w.r32(off + 0x25D) & 0x3F;
    t.speed = trunc16(0.5 + x);
}

namespace {
// Sandy Bridge to Haswell: rate from the memory-clock ratio in 0x5E04.
bool mchbar_v23_rate(const window& w) {
    uint32_t r = w.r32(0x5E04);
    float m = float(r & 0x1F);
    if (!(r & 0x100)) m = single(m * 1.3334f);
    uint32_t speed = uint32_t(trunc16(double(m) * reference_clock() * 2));
    if (speed < 350 || speed > 5000) {
        t.speed = 0;
        return false;
    }
    t.speed = uint16_t(speed);
    t.type_name = "DDR3";
    t.tCL_half = 0;
    return true;
}
}  // namespace

void imc_read_intel_mchbar_v2() {
    window w{mchbar_window(0xFFFFC000, 0, 0)};
    if (!w.base || !mchbar_v23_rate(w)) return;
    uint32_t off = channel_offset(w.r16(0x5004), w.r16(0x5008));
    uint32_t v = w.r32(off + 0x4000);
    t.tCL = (v >> 8) & 0xF;
    t.tRCD = v & 0xF;
    t.tRP = (v >> 4) & 0xF;
    t.tRAS = (v >> 16) & 0xFF;
}

void imc_read_intel_mchbar_v3() {
    window w{mchbar_window(0xFFFFC000, 0, 0)};
    if (!w.base || !mchbar_v23_rate(w)) return;
    uint32_t off = channel_offset(w.r16(0x5004), w.r16(0x5008));
    t.tCL = w.r32(off + 0x4014) & 0x1F;
    uint32_t v = w.r32(off + 0x4000);
    t.tRCD = v & 0x1F;
    t.tRP = (v >> 5) & 0x1F;
    t.tRAS = (v >> 10) & 0x3F;
}

void imc_read_intel_mchbar_v4() {
    window w{mchbar_window(0xFFFF8000, 0x7F, 0x8000)};
    if (!w.base) return;
    uint32_t v = w.r32(0x5918);
    uint32_t r = v & 0x7F;
    if (r <= 2) return;
    float m = float(r);
    if (!(v & 0x80)) m = single(m * 1.3334f);
    uint32_t speed = trunc16(single(m * float(reference_clock())));
    if (speed < 150 || speed > 8000) {
        t.speed = 0;
        return;
    }
    t.speed = uint16_t(speed);
    uint32_t off = channel_offset(w.r32(0x500C) & 0x3F003F, w.r32(0x5010) & 0x3F003F);
    t.type_name = (w.r32(off + 0x401C) & 3) ? "DDR3" : "DDR4";
    t.tCL_half = 0;
    t.tCL = w.r16(off + 0x4072) & 0x1F;
    uint32_t tt = w.r32(off + 0x4000);
    t.tRCD = t.tRP = tt & 0x3F;
    t.tRAS = (tt >> 8) & 0x7F;
}

void imc_read_intel_mchbar_v5() {
    window w{mchbar_window(0xFFFF8000, 0x7F, 0x8000)};
    if (!w.base) return;
    uint32_t e = w.r32(0x5E04);
    uint32_t m = trunc16(single(single(float(w.r32(0x5F60)) / 1000.0f) * float(e & 0xFF)));
    if (e & 0x10000) m *= 2;
    if (!(e & 0xF00)) m = trunc16(double(m) * 1.3334);
    t.speed = uint16_t(m > 0xFFFF ? 0xFFFF : m);
    uint32_t off = channel_offset(w.r32(0x500C) & 0x3F003F, w.r32(0x5010) & 0x3F003F);
    t.type_name = "DDR4";
    t.tCL_half = 0;
    t.tCL = w.r16(off + 0x4072) & 0x1F;
    uint32_t tt = w.r32(off + 0x4000);
    t.tRCD = t.tRP = tt & 0x3F;
    t.tRAS = (tt >> 9) & 0x7F;
}

void imc_read_intel_mchbar_v6() {
    window w{mchbar_window(0xFFFE0000, 0x3FF, 0x20000)};
    if (!w.base) return;
    auto population = [](uint32_t v) { return v == 0xFFFFFFFF ? 0u : (v & 0x7F) + ((v >> 16) & 0x7F); };
    uint32_t sel = population(w.r32(0xD80C)) == 0 ? 0x10000 : 0;
    uint32_t kind = w.r32(sel + 0xD800) & 7;
    t.type_name = (kind == 1 || kind == 2) ? "DDR5" : "DDR4";
    uint32_t e = w.r32(0x5E04);
    float x = single(single(float(w.r32(0x5F60)) / 1000.0f) * float((w.r32(0x5918) >> 2) & 0xFF));
    uint32_t s = (trunc16(x) & 0xFFFF) << ((e >> 12) & 3);
    if (!(e & 0xF00)) s = trunc16(double(s) * 1.3334);
    t.speed = uint16_t(s > 0xFFFF ? 0xFFFF : s);
    t.tCL_half = 0;
    t.tCL = w.r16(sel + 0xE072) & 0x7F;
    t.tRP = w.r8(sel + 0xE000);
    uint32_t tt = w.r32(sel + 0xE004);
    t.tRAS = (tt >> 10) & 0x1FF;
    t.tRCD = (tt >> 19) & 0xFF;
}

void imc_read_intel_mchbar_v7() {
    window w{mchbar_window(0xFFFE0000, 0x3FF, 0x20000)};
    if (!w.base) return;
    uint32_t sel = w.r32(0xD80C) != 0xFFFFFFFF ? 0 : 0x10000;
    if ((w.r32(sel + 0xD80C) & 0x7F007F) == 0 && (w.r32(sel + 0xD810) & 0x7F007F) != 0) sel += 0x800;
    t.type_name = "DDR5";
    uint32_t v = w.r32(0x13D98);
    float reference;
    switch ((v >> 20) & 0xF) {
        case 2: reference = 100.0f; break;
        case 10: reference = 133.3333f; break;
        case 11: reference = 66.6667f; break;
        case 12: reference = 33.3333f; break;
        default: reference = 200.0f; break;
    }
    float rate = single(single(reference * float((v >> 12) & 0xFF)) * 2.0f * float(((v >> 24) & 1) + 1));
    t.speed = trunc16(double(rate) + 0.5);
    t.tCL_half = 0;
    t.tCL = w.r16(sel + 0xE072) & 0x7F;
    t.tRCD = (w.r32(sel + 0xE138) >> 22) & 0xFF;
    t.tRP = w.r8(sel + 0xE000);
    t.tRAS = (w.r32(sel + 0xE004) >> 13) & 0x1FF;
}

void imc_read_intel_server() {
    const server_params* row = nullptr;
    for (const server_params& p : server_table)
        if (p.code == t.imc_code) row = &p;
    if (!row) return;
    int bus_found = -1;
    const server_channel* first = nullptr;
    for (int bus = 0; bus < 256 && bus_found < 0; bus++) {
        for (int c = 0; c < row->channel_count; c++) {
            const server_channel& ch = row->channels[c];
            if (pci_cfg_read32(bus, ch.device, ch.function, 0) != ((uint32_t(ch.id) << 16) | pci_vendor_intel)) continue;
            bool populated = false;
            for (int s = 0; s < row->slots; s++) {
                uint32_t d = pci_cfg_read32(bus, ch.device, ch.function, 0x80 + 4 * s);
                uint32_t ranks_mask = (1u << (1u << ((d >> 12) & 3))) - 1;
                if (((d >> row->present_bit) & 1) && (ranks_mask & ~(d >> 16) & 0xF)) populated = true;
            }
            if (populated && !first) {
                first = &ch;
                bus_found = bus;
            }
        }
    }
    if (!first) return;
    uint32_t bus = uint32_t(bus_found), dev = first->timing_device, fn = first->timing_function;
    uint32_t timing = pci_ecam_read32(bus, dev, fn, 0x200);
    if (timing == 0xFFFFFFFF) return;

    uint32_t saved_f0 = pci_cfg_read32(bus, dev, fn, 0xF0), saved_f4 = pci_cfg_read32(bus, dev, fn, 0xF4);
    if (cpu_profile.tsc_rate_khz == 0 || (saved_f4 & 3)) return;
    pci_cfg_write32(bus, dev, fn, 0xF0, 0x400000);
    pci_cfg_write32(bus, dev, fn, 0xF4, t.imc_code == 0x2020 ? (saved_f4 & 3) : 0x30000);
    uint64_t c0 = 0, c1 = 0;
    bool ok0 = sample_clock(bus, dev, fn, &c0);
    uint64_t tsc0 = platform::rdtsc();
    udelay(10000);
    bool ok1 = sample_clock(bus, dev, fn, &c1);
    uint64_t tsc1 = platform::rdtsc();
    pci_cfg_write32(bus, dev, fn, 0xF0, saved_f0 & ~(1u << 19));
    pci_cfg_write32(bus, dev, fn, 0xF4, saved_f4);
    if (!ok0 || !ok1 || tsc1 <= tsc0 || c1 < c0) return;
    float f = single(float(double(int64_t(c1 - c0)) * double(cpu_profile.tsc_rate_khz) / double(int64_t(tsc1 - tsc0)) / 500.0));
    if (f < 350.0f || f > 5000.0f) return;
    uint16_t speed = trunc16(double(f) + 0.5);
    if (speed == 0) return;

    bool ddr4 = row->type_selector == 2 ||
                (row->type_selector == 1 && (pci_cfg_read32(bus, row->channels[0].device, 0, 0x7C) & (1u << 14)));
    t.type_name = ddr4 ? "DDR4" : "DDR3";
    t.tCL_half = 0;
    t.tCL = (timing >> 9) & 0x1F;
    t.tRCD = timing & 0x1F;
    t.tRP = ddr4 ? uint16_t(timing >> 27) : uint16_t((timing >> 5) & 0xF);
    t.tRAS = (timing >> 19) & 0x3F;
    t.speed = speed;
}

void imc_read_amd_umc() {
    t.tCL_half = 0;
    // A Zen processor on a board whose 0:0.0 is not AMD's root complex (an
    // emulator's chipset): there is no controller to read.
    if (!smn_available()) {
        t.speed = 0;
        return;
    }
    uint32_t base = (smn_read(0x50200) & 0x7F) == 0 ? 0x150000 : 0x50000;
    if (base == 0x150000) (void)smn_read(0x150200);
    uint32_t c = smn_read(base + 0x200);
    uint32_t speed;
    if (t.imc_code > 0x80FF) {
        t.type_name = "DDR5";
        speed = (c & 0xFFFF) * ((c & (1u << 18)) ? 2 : 1);
    } else {
        t.type_name = "DDR4";
        speed = trunc16(double(c & 0x7F) * 66.67);
    }
    if (speed < 200 || speed > 12000) {
        t.speed = 0;
        return;
    }
    uint32_t tt = smn_read(base + 0x204);
    t.tCL = tt & 0x3F;
    t.tRAS = (tt >> 8) & 0x7F;
    t.tRCD = (tt >> 16) & 0x3F;
    t.tRP = (smn_read(base + 0x208) >> 16) & 0x3F;
    t.speed = uint16_t(speed);
}

void imc_read_amd_northbridge() {
    uint32_t ext_model = cpu_ext_model(cpu_profile.version);
    const northbridge_params* row = nullptr;
    for (const northbridge_params& p : northbridge_table)
        if (p.code == t.imc_code && ext_model >= p.ext_model_low && ext_model <= p.ext_model_high) {
            row = &p;
            break;
        }
    if (!row) return;
    uint64_t saved_msr = 0;
    bool msr_changed = false;
    if ((row->flags & 4) && platform::rdmsr_safe(0xC001001F, &saved_msr)) {
        platform::wrmsr(0xC001001F, saved_msr | (uint64_t(1) << 46));   // extended configuration access
        msr_changed = true;
    }
    bool two_node = (row->flags & 1) && (pci_cfg_read32(0, 0x18, 3, 0xE8) & (1u << 29));
    uint32_t rate = 0;
    bool failed = false;
    for (uint32_t node = 0; node < 8 && !failed; node++) {
        uint32_t dev = 0x18 + node;
        if (pci_cfg_read32(0, dev, 2, 0) != ((uint32_t(row->device) << 16) | 0x1022)) break;
        bool ganged = row->gang_reg && (pci_cfg_read32(0, dev, 2, row->gang_reg) & (1u << row->gang_bit));
        uint32_t saved_select = row->select_mask ? pci_cfg_read32(0, dev, 1, 0x10C) : 0;
        int dcts = ganged ? 1 : row->dcts;
        for (int k = 0; k < dcts && !failed; k++) {
            uint32_t off = 0;
            if (row->select_mask) {
                uint32_t want = (saved_select & ~uint32_t(row->select_mask)) | (k == 0 ? 0 : row->select_value);
                pci_cfg_write32(0, dev, 1, 0x10C, want);
                if (pci_cfg_read32(0, dev, 1, 0x10C) != want) {
                    failed = true;
                    break;
                }
            } else {
                off = uint32_t(k) * 0x100;
            }
            uint32_t h = pci_cfg_read32(0, dev, 2, off + 0x94);
            if (row->generation != 0 && (h & (1u << 14))) continue;   // interface disabled
            bool any_cs = false;
            for (uint32_t cs = 0; cs < 8; cs++)
                if (pci_cfg_read32(0, dev, 2, off + 0x40 + 4 * cs) & 1) any_cs = true;
            if (!any_cs || rate) continue;
            if (!(h & (1u << row->valid_bit)) || ((row->flags & 2) && (h & (1u << 21)))) {
                failed = true;
                break;
            }
            const char* type = nullptr;
            uint32_t timing_reg = off + 0x88, e = 0;
            if (row->generation == 6) {
                uint32_t sel = (pci_cfg_read32(0, dev, 2, off + 0x78) >> 8) & 7;
                type = sel == 0 ? "DDR3" : sel == 2 ? "DDR4" : nullptr;
                if (!type) {
                    failed = true;
                    break;
                }
                timing_reg = off + 0x200;
            } else if (row->generation == 4) {
                pci_cfg_write32(0, dev, 2, off + 0xF0, 0x40);
                bool done = false;
                for (int i = 0; i < 100 && !done; i++) done = pci_cfg_read32(0, dev, 2, off + 0xF0) & (1u << 31);
                if (!done) {
                    failed = true;
                    break;
                }
                e = pci_cfg_read32(0, dev, 2, off + 0xF4);
            } else if (row->generation == 5) {
                timing_reg = off + 0x200;
            }
            uint32_t tt = pci_cfg_read32(0, dev, 2, timing_reg);

            uint32_t r = 0;
            switch (row->generation) {
                case 0: {
                    static constexpr uint16_t rates[16] = {200, 250, 266, 285, 300, 333, 366, 400, 433, 466, 500};
                    type = "DDR";
                    r = rates[(h >> 20) & 0xF];
                    break;
                }
                case 1: {
                    static constexpr uint16_t rates[8] = {400, 533, 667, 800, 933, 1066, 0, 0};
                    type = "DDR2";
                    r = rates[h & 7];
                    break;
                }
                case 2: {
                    static constexpr uint16_t ddr2[8] = {400, 533, 667, 800, 1066, 0, 0, 0};
                    static constexpr uint16_t ddr3[8] = {0, 0, 667, 800, 1066, 1333, 1600, 0};
                    type = (h & 0x100) ? "DDR3" : "DDR2";
                    r = (h & 0x100) ? ddr3[h & 7] : ddr2[h & 7];
                    break;
                }
                case 3: {
                    static constexpr uint16_t rates[8] = {400, 533, 667, 800, 0, 0, 0, 0};
                    type = "DDR2";
                    r = rates[h & 7];
                    break;
                }
                default: {
                    if (row->generation != 6) type = "DDR3";
                    switch (h & 0x1F) {
                        case 2: r = 400; break;
                        case 4: r = 667; break;
                        case 6: r = 800; break;
                        case 10: r = 1066; break;
                        case 14: r = 1333; break;
                        case 18: r = 1600; break;
                        case 22: r = 1866; break;
                        case 25: r = 2100; break;
                        case 26: r = 2133; break;
                        case 31: r = 2400; break;
                        default: r = 0; break;
                    }
                    break;
                }
            }
            if (r == 0) {
                failed = true;
                break;
            }
            t.type_name = type;
            t.tCL_half = 0;
            switch (row->generation) {
                case 0: {
                    switch (tt & 7) {
                        case 0: t.tCL = 1; t.tCL_half = 5; break;
                        case 1: t.tCL = 2; break;
                        case 2: t.tCL = 3; break;
                        case 5: t.tCL = 2; t.tCL_half = 5; break;
                        default: failed = true; break;
                    }
                    t.tRCD = (tt >> 12) & 7;
                    t.tRP = (tt >> 24) & 7;
                    t.tRAS = (tt >> 20) & 0xF;
                    if (((tt >> 12) & 6) == 0 || ((tt >> 24) & 6) == 0 || t.tRAS == 0) failed = true;
                    break;
                }
                case 1:
                    if ((tt & 7) < 2 || (tt & 7) > 5) failed = true;
                    t.tCL = (tt & 7) + 1;
                    t.tRCD = ((tt >> 4) & 3) + 3;
                    t.tRP = ((tt >> 8) & 3) + 3;
                    t.tRAS = ((tt >> 12) & 0xF) + 3;
                    break;
                case 2:
                case 3: {
                    bool ddr3 = row->generation == 2 && (h & 0x100);
                    t.tCL = (tt & 0xF) + (ddr3 ? 4 : 1);
                    if (ddr3 || (row->generation == 2 && (h & 7) == 4)) {
                        t.tRCD = ((tt >> 4) & 7) + 5;
                        t.tRP = ((tt >> 7) & 7) + 5;
                        t.tRAS = ((tt >> 12) & 0xF) + 15;
                    } else {
                        t.tRCD = ((tt >> 4) & 3) + 3;
                        t.tRP = ((tt >> 8) & 3) + 3;
                        t.tRAS = ((tt >> 12) & 0xF) + 3;
                    }
                    if (!((ddr3 && t.tCL <= 12) || (!ddr3 && t.tCL >= 3 && t.tCL <= 7))) failed = true;
                    break;
                }
                case 4:
                    t.tCL = (tt & 0xF) + 4;
                    t.tRCD = (e & 0xF) + 5;
                    t.tRP = ((e >> 8) & 0xF) + 5;
                    t.tRAS = ((e >> 16) & 0x1F) + 15;
                    break;
                default:
                    t.tCL = tt & 0x1F;
                    t.tRCD = (tt >> 8) & 0x1F;
                    t.tRP = (tt >> 16) & 0x1F;
                    t.tRAS = (tt >> 24) & 0x3F;
                    break;
            }
            if (!failed) rate = r;
        }
        if (row->select_mask) pci_cfg_write32(0, dev, 1, 0x10C, saved_select);
        if (rate && !(two_node && (node & 1) == 0)) break;
    }
    if (msr_changed) platform::wrmsr(0xC001001F, saved_msr);
    if (rate && !failed) t.speed = uint16_t(rate);
}

void imc_read_timings() {
    ecc_polling_active = false;
    imc_identify();
    if (!imc_enabled) return;
    switch (t.imc_code) {
        case 0x1000: case 0x2010: case 0x2015: imc_read_intel_uncore(); break;
        case 0x1010: imc_read_intel_mchbar_v1(); break;
        case 0x1020: case 0x1030: imc_read_intel_mchbar_v2(); break;
        case 0x1040: imc_read_intel_mchbar_v3(); break;
        case 0x1060: case 0x1070: imc_read_intel_mchbar_v4(); break;
        case 0x1090: imc_read_intel_mchbar_v5(); break;
        case 0x1100: case 0x1110: imc_read_intel_mchbar_v6(); break;
        case 0x1120: case 0x1130: case 0x3070: case 0x3080: imc_read_intel_mchbar_v7(); break;
        case 0x2020: case 0x2030: case 0x2040: case 0x2060: case 0x2070: imc_read_intel_server(); break;
        case 0x8060: case 0x8080: case 0x8081: case 0x8100:
        case 0x8110: case 0x8120: case 0x8210: case 0x8220: imc_read_amd_umc(); break;
        case 0x8000: case 0x8010: case 0x8017: case 0x8020:
        case 0x8030: case 0x8040: case 0x8050: imc_read_amd_northbridge(); break;
        default: break;
    }
    if (t.tCL == 0 || t.tRCD == 0 || t.tRP == 0 || t.tRAS == 0) t.speed = 0;
    // With "ecc" on a Zen controller that runs ECC memory, poll its
    // machine-check banks; old events from before the start are dropped.
    if (ecc_polling && zen_code(t.imc_code) && zen_find_umc_banks()) {
        zen_ecc_check(0);
        ecc_polling_active = true;
    }
}

void imc_poll_ecc() {
    if (!ecc_polling_active || !zen_code(t.imc_code)) return;
    zen_ecc_check(1);
}
