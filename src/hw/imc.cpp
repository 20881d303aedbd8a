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

using namespace imc_gen;

bool is_amd_or_hygon(const char* vendor) {
    return str_cmp(vendor, "AuthenticAMD") == 0 || str_cmp(vendor, "HygonGenuine") == 0;
}

// --- controller generation ---------------------------------------------------

uint16_t amd_code(uint32_t family, uint32_t ext_model) {
    switch (family) {
        case 0x0F: return amd_f0f;
        case 0x10: return amd_f10;
        case 0x11: return amd_f11;
        case 0x12: return amd_f12;
        case 0x14: return amd_f14;
        case 0x15: return amd_f15;
        case 0x16: return amd_f16;
        case 0x17: return amd_f17;
        case 0x18: return hygon_f18;
        case 0x19: {
            static constexpr uint16_t codes[8] = {amd_f19_m0, amd_f19_m1, amd_f19_m2, 0,
                                                  amd_f19_m4, amd_f19_m5, amd_f19_m6, amd_f19_m7};
            return ext_model < 8 ? codes[ext_model] : 0;
        }
        case 0x1A: {
            static constexpr uint16_t codes[9] = {amd_f1a_m0, 0, amd_f1a_m2, 0, amd_f1a_m4,
                                                  0, amd_f1a_m6, amd_f1a_m7, amd_f1a_m8};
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
    {0x1E, intel_nehalem}, {0x1A, intel_nehalem_ep}, {0x2C, intel_westmere_ep},
    {0x1F, intel_westmere}, {0x25, intel_westmere}, {0x2A, intel_sandy_bridge},
    {0x3A, intel_ivy_bridge}, {0x3C, intel_haswell}, {0x46, intel_haswell},
    {0x47, intel_broadwell}, {0x5E, intel_skylake}, {0x9E, intel_kaby_lake},
    {0xA5, intel_kaby_lake}, {0x66, intel_cannon_lake}, {0xA7, intel_rocket_lake},
    {0x97, intel_alder_lake}, {0x9A, intel_alder_lake}, {0xB7, intel_raptor_lake},
    {0xAA, intel_meteor_lake}, {0xC6, intel_arrow_lake}, {0x2D, intel_sandy_bridge_ep},
    {0x3E, intel_ivy_bridge_ep}, {0x3F, intel_haswell_ep}, {0x55, intel_skylake_sp},
    {0x4F, intel_broadwell_ep}, {0x56, intel_broadwell_de}, {0x6A, intel_ice_lake_sp},
    {0x8F, intel_sapphire_rapids}, {0x45, intel_haswell_ult}, {0x4E, intel_skylake_mobile},
    {0x8E, intel_kaby_lake_mobile}, {0xA6, intel_kaby_lake_mobile}, {0x7D, intel_ice_lake},
    {0x7E, intel_ice_lake}, {0x8C, intel_tiger_lake}, {0x8D, intel_tiger_lake},
    {0xBE, intel_alder_lake_n}, {0xBD, intel_lunar_lake}, {0xCC, intel_panther_lake},
    {0x37, intel_bay_trail}, {0x35, intel_cloverview}, {0x36, intel_cedarview},
    {0x26, intel_lincroft},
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

// --- AMD northbridge (K8 to family 0x16) -----------------------------------------
//
// Node n of a package answers at 0:(0x18 + n) with function 1 (address map),
// 2 (DRAM controllers) and 3 (miscellaneous control). The register names are
// those of AMD's BIOS and Kernel Developer's Guides.

constexpr uint32_t nb_first_device = 0x18;
constexpr uint32_t nb_max_nodes = 8;
constexpr uint32_t nb_fn_map = 1, nb_fn_dram = 2, nb_fn_misc = 3;

constexpr uint32_t msr_nb_cfg = 0xC001001F;                           // NB_CFG
constexpr uint64_t nb_cfg_ext_config_access = uint64_t(1) << 46;      // EnableCf8ExtCfg

constexpr uint32_t f1_dct_cfg_select = 0x10C;       // DCT Configuration Select
constexpr uint32_t f3_nb_capabilities = 0xE8;       // Northbridge Capabilities
constexpr uint32_t nb_caps_multi_node = 1u << 29;   // MultiNodeCpu: two nodes in the package

// Function 2, per DCT: the second DCT's copy is at +0x100 unless the
// controller selects its DCT through F1x10C.
constexpr uint32_t f2_cs_base = 0x40;          // DRAM CS Base Address 0-7, bit 0 CSEnable
constexpr uint32_t f2_chip_selects = 8;
constexpr uint32_t f2_dram_control = 0x78;     // family 0x15 model 0x60: memory type in bits 10-8
constexpr uint32_t f2_timing_low = 0x88;       // DRAM Timing Low (up to family 0x14)
constexpr uint32_t f2_config_high = 0x94;      // DRAM Configuration High: rate code, clock valid
constexpr uint32_t f2_dct_port_address = 0xF0; // DRAM Controller Additional Data Offset
constexpr uint32_t f2_dct_port_data = 0xF4;    // ... and Data Port
constexpr uint32_t f2_timing_0 = 0x200;        // DRAM Timing 0 (family 0x15 and 0x16)
constexpr uint32_t dct_second_offset = 0x100;
constexpr uint32_t dct_port_timing_0 = 0x40;   // family 0x12/0x14: DRAM Timing 0 behind the data port
constexpr uint32_t dct_port_done = 1u << 31;   // DctAccessDone
constexpr int dct_port_polls = 100;
constexpr uint32_t config_high_interface_off = 1u << 14;   // DisDramInterface
constexpr uint32_t config_high_bit21 = 1u << 21;

// How the rate code and the timing fields are laid out.
enum class nb_layout : uint8_t {
    k8,          // K8 before revision F: DDR
    k8_rev_f,    // K8 revision F and G: DDR2
    family_10,   // DDR2 or DDR3
    family_11,   // DDR2
    family_12,   // family 0x12 and 0x14: DDR3, timings behind the DCT data port
    family_15,   // family 0x15 and 0x16: DDR3, DRAM Timing 0 at 0x200
    family_15_m60,   // family 0x15 models 0x60-0x7F: DDR3 or DDR4
};

struct northbridge_params {
    uint16_t code;                          // controller generation
    uint8_t ext_model_low, ext_model_high;  // CPUID extended models it covers
    uint16_t device;                        // PCI device ID of function 2
    uint16_t gang_reg;                      // F2 register holding the ganged-DCT bit, 0: none
    uint8_t gang_bit;
    nb_layout layout;
    uint8_t dcts;                           // DRAM controllers per node
    uint8_t select_mask, select_value;      // F1x10C bits and the second DCT's value; mask 0: the +0x100 copy
    uint8_t valid_bit;                      // F2x94 MemClkFreqVal
    bool multi_node;                        // read both nodes of a two-node package
    bool reject_bit21;                      // a controller with F2x94 bit 21 set is not read
    bool extended_config;                   // registers above 0xFF need NB_CFG EnableCf8ExtCfg
};
constexpr northbridge_params northbridge_table[] = {
    {.code = amd_f0f, .ext_model_low = 0, .ext_model_high = 3, .device = 0x1102, .gang_reg = 0x90, .gang_bit = 16,
     .layout = nb_layout::k8, .dcts = 1, .select_mask = 0, .select_value = 0, .valid_bit = 25, .multi_node = false,
     .reject_bit21 = false, .extended_config = false},
    {.code = amd_f0f, .ext_model_low = 4, .ext_model_high = 15, .device = 0x1102, .gang_reg = 0x90, .gang_bit = 11,
     .layout = nb_layout::k8_rev_f, .dcts = 1, .select_mask = 0, .select_value = 0, .valid_bit = 3,
     .multi_node = false, .reject_bit21 = false, .extended_config = false},
    {.code = amd_f10, .ext_model_low = 0, .ext_model_high = 15, .device = 0x1202, .gang_reg = 0x110, .gang_bit = 4,
     .layout = nb_layout::family_10, .dcts = 2, .select_mask = 0, .select_value = 0, .valid_bit = 3,
     .multi_node = true, .reject_bit21 = true, .extended_config = true},
    {.code = amd_f11, .ext_model_low = 0, .ext_model_high = 15, .device = 0x1302, .gang_reg = 0x110, .gang_bit = 4,
     .layout = nb_layout::family_11, .dcts = 2, .select_mask = 0, .select_value = 0, .valid_bit = 3,
     .multi_node = false, .reject_bit21 = false, .extended_config = true},
    {.code = amd_f12, .ext_model_low = 0, .ext_model_high = 15, .device = 0x1702, .gang_reg = 0, .gang_bit = 0,
     .layout = nb_layout::family_12, .dcts = 2, .select_mask = 0, .select_value = 0, .valid_bit = 7,
     .multi_node = false, .reject_bit21 = false, .extended_config = true},
    {.code = amd_f14, .ext_model_low = 0, .ext_model_high = 15, .device = 0x1702, .gang_reg = 0, .gang_bit = 0,
     .layout = nb_layout::family_12, .dcts = 1, .select_mask = 0, .select_value = 0, .valid_bit = 7,
     .multi_node = false, .reject_bit21 = false, .extended_config = false},
    {.code = amd_f15, .ext_model_low = 0, .ext_model_high = 0, .device = 0x1602, .gang_reg = 0, .gang_bit = 0,
     .layout = nb_layout::family_15, .dcts = 2, .select_mask = 3, .select_value = 1, .valid_bit = 7,
     .multi_node = true, .reject_bit21 = true, .extended_config = true},
    {.code = amd_f15, .ext_model_low = 1, .ext_model_high = 1, .device = 0x1402, .gang_reg = 0, .gang_bit = 0,
     .layout = nb_layout::family_15, .dcts = 2, .select_mask = 3, .select_value = 1, .valid_bit = 7,
     .multi_node = false, .reject_bit21 = true, .extended_config = true},
    {.code = amd_f15, .ext_model_low = 3, .ext_model_high = 3, .device = 0x141C, .gang_reg = 0, .gang_bit = 0,
     .layout = nb_layout::family_15, .dcts = 2, .select_mask = 3, .select_value = 3, .valid_bit = 7,
     .multi_node = false, .reject_bit21 = true, .extended_config = true},
    {.code = amd_f15, .ext_model_low = 6, .ext_model_high = 6, .device = 0x1572, .gang_reg = 0, .gang_bit = 0,
     .layout = nb_layout::family_15_m60, .dcts = 2, .select_mask = 7, .select_value = 1, .valid_bit = 7,
     .multi_node = false, .reject_bit21 = false, .extended_config = true},
    {.code = amd_f15, .ext_model_low = 7, .ext_model_high = 7, .device = 0x15B2, .gang_reg = 0, .gang_bit = 0,
     .layout = nb_layout::family_15_m60, .dcts = 1, .select_mask = 0, .select_value = 0, .valid_bit = 7,
     .multi_node = false, .reject_bit21 = false, .extended_config = true},
    {.code = amd_f16, .ext_model_low = 0, .ext_model_high = 0, .device = 0x1532, .gang_reg = 0, .gang_bit = 0,
     .layout = nb_layout::family_15, .dcts = 1, .select_mask = 0, .select_value = 0, .valid_bit = 7,
     .multi_node = false, .reject_bit21 = true, .extended_config = true},
    {.code = amd_f16, .ext_model_low = 3, .ext_model_high = 3, .device = 0x1582, .gang_reg = 0, .gang_bit = 0,
     .layout = nb_layout::family_15, .dcts = 1, .select_mask = 0, .select_value = 0, .valid_bit = 7,
     .multi_node = false, .reject_bit21 = true, .extended_config = true},
};

uint32_t f2_read(uint32_t dev, uint32_t reg) { return pci_cfg_read32(0, dev, nb_fn_dram, reg); }

// One DCT's registers: its node's device, the offset of its copy of the
// function-2 registers and its DRAM Configuration High.
struct dct_view {
    uint32_t dev, off, config_high;
    uint32_t read(uint32_t reg) const { return f2_read(dev, off + reg); }
};

// Each reader below decodes one running DCT into imc_timings and returns
// its data rate, or 0 when a field is not one the generation can hold (the
// timings may then be partly written; the rate stays unset).

uint32_t read_dct_k8(const dct_view& d) {
    static constexpr uint16_t rates[16] = {200, 250, 266, 285, 300, 333, 366, 400, 433, 466, 500};
    const uint32_t tt = d.read(f2_timing_low);
    const uint32_t rate = rates[(d.config_high >> 20) & 0xF];
    if (rate == 0) return 0;
    imc_timings.type_name = "DDR";
    imc_timings.tCL_half = 0;
    bool ok = true;
    switch (tt & 7) {
        case 0: imc_timings.tCL = 1; imc_timings.tCL_half = 5; break;
        case 1: imc_timings.tCL = 2; break;
        case 2: imc_timings.tCL = 3; break;
        case 5: imc_timings.tCL = 2; imc_timings.tCL_half = 5; break;
        default: ok = false; break;
    }
    imc_timings.tRCD = (tt >> 12) & 7;
    imc_timings.tRP = (tt >> 24) & 7;
    imc_timings.tRAS = (tt >> 20) & 0xF;
    if (((tt >> 12) & 6) == 0 || ((tt >> 24) & 6) == 0 || imc_timings.tRAS == 0) ok = false;
    return ok ? rate : 0;
}

uint32_t read_dct_k8_rev_f(const dct_view& d) {
    static constexpr uint16_t rates[8] = {400, 533, 667, 800, 933, 1066, 0, 0};
    const uint32_t tt = d.read(f2_timing_low);
    const uint32_t rate = rates[d.config_high & 7];
    if (rate == 0) return 0;
    imc_timings.type_name = "DDR2";
    imc_timings.tCL_half = 0;
    imc_timings.tCL = (tt & 7) + 1;
    imc_timings.tRCD = ((tt >> 4) & 3) + 3;
    imc_timings.tRP = ((tt >> 8) & 3) + 3;
    imc_timings.tRAS = ((tt >> 12) & 0xF) + 3;
    return ((tt & 7) < 2 || (tt & 7) > 5) ? 0 : rate;
}

// Families 0x10 and 0x11 share the timing layout; only family 0x10 runs
// DDR3 (F2x94 bit 8, Ddr3Mode).
uint32_t read_dct_family_10_11(const dct_view& d, bool family_10) {
    static constexpr uint16_t ddr2_10[8] = {400, 533, 667, 800, 1066, 0, 0, 0};
    static constexpr uint16_t ddr3_10[8] = {0, 0, 667, 800, 1066, 1333, 1600, 0};
    static constexpr uint16_t ddr2_11[8] = {400, 533, 667, 800, 0, 0, 0, 0};
    const uint32_t h = d.config_high;
    const uint32_t tt = d.read(f2_timing_low);
    const bool ddr3 = family_10 && (h & 0x100);
    const uint32_t rate = !family_10 ? ddr2_11[h & 7] : ddr3 ? ddr3_10[h & 7] : ddr2_10[h & 7];
    if (rate == 0) return 0;
    imc_timings.type_name = ddr3 ? "DDR3" : "DDR2";
    imc_timings.tCL_half = 0;
    imc_timings.tCL = (tt & 0xF) + (ddr3 ? 4 : 1);
    // DDR3, and DDR2-1066 on family 0x10, use the wider fields.
    if (ddr3 || (family_10 && (h & 7) == 4)) {
        imc_timings.tRCD = ((tt >> 4) & 7) + 5;
        imc_timings.tRP = ((tt >> 7) & 7) + 5;
        imc_timings.tRAS = ((tt >> 12) & 0xF) + 15;
    } else {
        imc_timings.tRCD = ((tt >> 4) & 3) + 3;
        imc_timings.tRP = ((tt >> 8) & 3) + 3;
        imc_timings.tRAS = ((tt >> 12) & 0xF) + 3;
    }
    const bool plausible = ddr3 ? imc_timings.tCL <= 12 : (imc_timings.tCL >= 3 && imc_timings.tCL <= 7);
    return plausible ? rate : 0;
}

// The F2x94 MemClkFreq code (bits 4-0) from family 0x12 on, in MT/s.
uint32_t ddr3_rate_code(uint32_t code) {
    switch (code) {
        case 2: return 400;
        case 4: return 667;
        case 6: return 800;
        case 10: return 1066;
        case 14: return 1333;
        case 18: return 1600;
        case 22: return 1866;
        case 25: return 2100;
        case 26: return 2133;
        case 31: return 2400;
        default: return 0;
    }
}

uint32_t read_dct_family_12(const dct_view& d) {
    // DRAM Timing 0 lies behind the DCT's data port: write its index, wait
    // for DctAccessDone, then read the data.
    pci_cfg_write32(0, d.dev, nb_fn_dram, d.off + f2_dct_port_address, dct_port_timing_0);
    bool done = false;
    for (int i = 0; i < dct_port_polls && !done; i++) done = d.read(f2_dct_port_address) & dct_port_done;
    if (!done) return 0;
    const uint32_t timing_0 = d.read(f2_dct_port_data);
    const uint32_t tt = d.read(f2_timing_low);
    const uint32_t rate = ddr3_rate_code(d.config_high & 0x1F);
    if (rate == 0) return 0;
    imc_timings.type_name = "DDR3";
    imc_timings.tCL_half = 0;
    imc_timings.tCL = (tt & 0xF) + 4;
    imc_timings.tRCD = (timing_0 & 0xF) + 5;
    imc_timings.tRP = ((timing_0 >> 8) & 0xF) + 5;
    imc_timings.tRAS = ((timing_0 >> 16) & 0x1F) + 15;
    return rate;
}

// Families 0x15 and 0x16: DRAM Timing 0 holds the timings in clocks; the
// models 0x60-0x7F name their memory type in DRAM Control.
uint32_t read_dct_family_15(const dct_view& d, bool names_type) {
    const char* type = "DDR3";
    if (names_type) {
        const uint32_t kind = (d.read(f2_dram_control) >> 8) & 7;
        type = kind == 0 ? "DDR3" : kind == 2 ? "DDR4" : nullptr;
        if (!type) return 0;
    }
    const uint32_t tt = d.read(f2_timing_0);
    const uint32_t rate = ddr3_rate_code(d.config_high & 0x1F);
    if (rate == 0) return 0;
    imc_timings.type_name = type;
    imc_timings.tCL_half = 0;
    imc_timings.tCL = tt & 0x1F;
    imc_timings.tRCD = (tt >> 8) & 0x1F;
    imc_timings.tRP = (tt >> 16) & 0x1F;
    imc_timings.tRAS = (tt >> 24) & 0x3F;
    return rate;
}

uint32_t read_dct(nb_layout layout, const dct_view& d) {
    switch (layout) {
        case nb_layout::k8: return read_dct_k8(d);
        case nb_layout::k8_rev_f: return read_dct_k8_rev_f(d);
        case nb_layout::family_10: return read_dct_family_10_11(d, true);
        case nb_layout::family_11: return read_dct_family_10_11(d, false);
        case nb_layout::family_12: return read_dct_family_12(d);
        case nb_layout::family_15: return read_dct_family_15(d, false);
        case nb_layout::family_15_m60: return read_dct_family_15(d, true);
    }
    return 0;
}

const northbridge_params* northbridge_row(uint16_t code, uint32_t ext_model) {
    for (const northbridge_params& p : northbridge_table)
        if (p.code == code && ext_model >= p.ext_model_low && ext_model <= p.ext_model_high) return &p;
    return nullptr;
}

bool dct_has_memory(const dct_view& d) {
    for (uint32_t cs = 0; cs < f2_chip_selects; cs++)
        if (d.read(f2_cs_base + 4 * cs) & 1) return true;
    return false;
}

// Reads the DCTs of one node until one running DCT is decoded (*rate set).
// False when a DCT with memory cannot be read or its select does not take.
bool read_node(const northbridge_params& row, uint32_t dev, uint32_t* rate) {
    const bool ganged = row.gang_reg && (f2_read(dev, row.gang_reg) & (1u << row.gang_bit));
    const uint32_t saved_select = row.select_mask ? pci_cfg_read32(0, dev, nb_fn_map, f1_dct_cfg_select) : 0;
    const int dcts = ganged ? 1 : row.dcts;
    bool ok = true;
    for (int k = 0; k < dcts && ok; k++) {
        dct_view d{dev, 0, 0};
        if (row.select_mask) {
            const uint32_t want = (saved_select & ~uint32_t(row.select_mask)) | (k == 0 ? 0 : row.select_value);
            pci_cfg_write32(0, dev, nb_fn_map, f1_dct_cfg_select, want);
            if (pci_cfg_read32(0, dev, nb_fn_map, f1_dct_cfg_select) != want) {
                ok = false;
                break;
            }
        } else {
            d.off = uint32_t(k) * dct_second_offset;
        }
        d.config_high = d.read(f2_config_high);
        if (row.layout != nb_layout::k8 && (d.config_high & config_high_interface_off)) continue;
        if (!dct_has_memory(d) || *rate) continue;
        if (!(d.config_high & (1u << row.valid_bit)) || (row.reject_bit21 && (d.config_high & config_high_bit21))) {
            ok = false;
            break;
        }
        const uint32_t r = read_dct(row.layout, d);
        if (r == 0) ok = false;
        else *rate = r;
    }
    if (row.select_mask) pci_cfg_write32(0, dev, nb_fn_map, f1_dct_cfg_select, saved_select);
    return ok;
}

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
    {intel_sandy_bridge_ep, 0, 3, 14, 4,
     {{15, 2, 0x3CAA, 16, 4}, {15, 3, 0x3CAB, 16, 5}, {15, 4, 0x3CAC, 16, 0}, {15, 5, 0x3CAD, 16, 1}}},
    {intel_ivy_bridge_ep, 0, 3, 14, 8,
     {{15, 2, 0x0EAA, 16, 4}, {15, 3, 0x0EAB, 16, 5}, {15, 4, 0x0EAC, 16, 0}, {15, 5, 0x0EAD, 16, 1},
      {29, 2, 0x0E6A, 30, 4}, {29, 3, 0x0E6B, 30, 5}, {29, 4, 0x0E6C, 30, 0}, {29, 5, 0x0E6D, 30, 1}}},
    {intel_haswell_ep, 1, 3, 14, 8,
     {{19, 2, 0x2FAA, 20, 0}, {19, 3, 0x2FAB, 20, 1}, {19, 4, 0x2FAC, 21, 0}, {19, 5, 0x2FAD, 21, 1},
      {22, 2, 0x2F6A, 23, 0}, {22, 3, 0x2F6B, 23, 1}, {22, 4, 0x2F6C, 24, 0}, {22, 5, 0x2F6D, 24, 1}}},
    {intel_broadwell_ep, 1, 3, 14, 8,
     {{19, 2, 0x6FAA, 20, 0}, {19, 3, 0x6FAB, 20, 1}, {19, 4, 0x6FAC, 21, 0}, {19, 5, 0x6FAD, 21, 1},
      {22, 2, 0x6F6A, 23, 0}, {22, 3, 0x6F6B, 23, 1}, {22, 4, 0x6F6C, 24, 0}, {22, 5, 0x6F6D, 24, 1}}},
    {intel_broadwell_de, 1, 3, 14, 4,
     {{19, 2, 0x6FAA, 20, 0}, {19, 3, 0x6FAB, 20, 1}, {19, 4, 0x6FAC, 21, 0}, {19, 5, 0x6FAD, 21, 1}}},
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


// The controllers imc_read_amd_umc reads, whose machine-check banks carry
// the ECC events.
bool zen_code(uint16_t code) {
    switch (code) {
        case amd_f17: case amd_f19_m2: case amd_f19_m4: case amd_f19_m5:
        case amd_f19_m6: case amd_f19_m7: case amd_f1a_m4: case amd_f1a_m6: return true;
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
    if (base_family == 0xF && ext_family == 3)
        return model == 1 ? intel_f12_model_1 : model == 3 ? intel_f12_model_3 : 0;
    if (base_family != 6 || ext_model == 0) return 0;
    uint32_t display_model = (ext_model << 4) | model;
    if (display_model == 0x1C) return cpu_stepping(version) <= 9 ? intel_bonnell_early : intel_bonnell;
    for (const intel_model_code& c : intel_codes)
        if (c.model == display_model) return c.code;
    return 0;
}

void imc_identify() {
    uint16_t code = imc_code_for(cpu_profile.vendor, cpu_profile.version, cpu_profile.max_ext_leaf);
    imc_timings.imc_code = code;
    // These Atoms have no usable sensor reading.
    if (code >= intel_bonnell_early && code <= intel_lincroft) cpu_temp_shown = false;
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
        imc_timings.type_name = "DDR3";
        imc_timings.tCL = uint16_t(cas + 4);
        imc_timings.tCL_half = 0;
        imc_timings.tRCD = (t1 >> 9) & 0xF;
        imc_timings.tRP = t1 & 0xF;
        imc_timings.tRAS = (t1 >> 4) & 0x1F;
        imc_timings.speed = trunc16(f + 0.5);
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
        imc_timings.tCL = uint16_t(c + 3);
    } else {
        uint32_t v = (w.r32(off + 0x265) >> 8) & 0x3F;
        imc_timings.tCL = uint16_t((v > 5 ? v : 5) - 5);
    }
    imc_timings.type_name = "DDR3";
    imc_timings.tCL_half = 0;
    imc_timings.tRCD = (w.r32(off + 0x258) >> 17) & 0xF;
    imc_timings.tRP = (w.r32(off + 0x252) >> 13) & 0xF;
    imc_timings.tRAS = w.r32(off + 0x25D) & 0x3F;
    imc_timings.speed = trunc16(0.5 + x);
}

namespace {
// Sandy Bridge to Haswell: rate from the memory-clock ratio in 0x5E04.
bool mchbar_v23_rate(const window& w) {
    uint32_t r = w.r32(0x5E04);
    float m = float(r & 0x1F);
    if (!(r & 0x100)) m = single(m * 1.3334f);
    uint32_t speed = uint32_t(trunc16(double(m) * reference_clock() * 2));
    if (speed < 350 || speed > 5000) {
        imc_timings.speed = 0;
        return false;
    }
    imc_timings.speed = uint16_t(speed);
    imc_timings.type_name = "DDR3";
    imc_timings.tCL_half = 0;
    return true;
}
}  // namespace

void imc_read_intel_mchbar_v2() {
    window w{mchbar_window(0xFFFFC000, 0, 0)};
    if (!w.base || !mchbar_v23_rate(w)) return;
    uint32_t off = channel_offset(w.r16(0x5004), w.r16(0x5008));
    uint32_t v = w.r32(off + 0x4000);
    imc_timings.tCL = (v >> 8) & 0xF;
    imc_timings.tRCD = v & 0xF;
    imc_timings.tRP = (v >> 4) & 0xF;
    imc_timings.tRAS = (v >> 16) & 0xFF;
}

void imc_read_intel_mchbar_v3() {
    window w{mchbar_window(0xFFFFC000, 0, 0)};
    if (!w.base || !mchbar_v23_rate(w)) return;
    uint32_t off = channel_offset(w.r16(0x5004), w.r16(0x5008));
    imc_timings.tCL = w.r32(off + 0x4014) & 0x1F;
    uint32_t v = w.r32(off + 0x4000);
    imc_timings.tRCD = v & 0x1F;
    imc_timings.tRP = (v >> 5) & 0x1F;
    imc_timings.tRAS = (v >> 10) & 0x3F;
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
        imc_timings.speed = 0;
        return;
    }
    imc_timings.speed = uint16_t(speed);
    uint32_t off = channel_offset(w.r32(0x500C) & 0x3F003F, w.r32(0x5010) & 0x3F003F);
    imc_timings.type_name = (w.r32(off + 0x401C) & 3) ? "DDR3" : "DDR4";
    imc_timings.tCL_half = 0;
    imc_timings.tCL = w.r16(off + 0x4072) & 0x1F;
    uint32_t tt = w.r32(off + 0x4000);
    imc_timings.tRCD = imc_timings.tRP = tt & 0x3F;
    imc_timings.tRAS = (tt >> 8) & 0x7F;
}

void imc_read_intel_mchbar_v5() {
    window w{mchbar_window(0xFFFF8000, 0x7F, 0x8000)};
    if (!w.base) return;
    uint32_t e = w.r32(0x5E04);
    uint32_t m = trunc16(single(single(float(w.r32(0x5F60)) / 1000.0f) * float(e & 0xFF)));
    if (e & 0x10000) m *= 2;
    if (!(e & 0xF00)) m = trunc16(double(m) * 1.3334);
    imc_timings.speed = uint16_t(m > 0xFFFF ? 0xFFFF : m);
    uint32_t off = channel_offset(w.r32(0x500C) & 0x3F003F, w.r32(0x5010) & 0x3F003F);
    imc_timings.type_name = "DDR4";
    imc_timings.tCL_half = 0;
    imc_timings.tCL = w.r16(off + 0x4072) & 0x1F;
    uint32_t tt = w.r32(off + 0x4000);
    imc_timings.tRCD = imc_timings.tRP = tt & 0x3F;
    imc_timings.tRAS = (tt >> 9) & 0x7F;
}

// The MCHBAR registers of the controllers from Alder Lake on, as offsets
// from the first controller's; `sel` below adds the controller (and, from
// Meteor Lake on, the channel) whose registers are read.
constexpr uint32_t mc_second_controller = 0x10000;   // the second controller's registers
constexpr uint32_t mc_second_channel = 0x800;        // channel 1's timing registers (Meteor Lake on)
constexpr uint32_t mc_inter_channel = 0xD800;        // memory type in bits 0-2 (1, 2: DDR5)
constexpr uint32_t mc_dimms_channel0 = 0xD80C;       // channel 0's DIMM sizes (bits 0-6, 16-22)
constexpr uint32_t mc_dimms_channel1 = 0xD810;       // channel 1's
constexpr uint32_t mc_timing_precharge = 0xE000;     // tRP in the low byte
constexpr uint32_t mc_timing_activate = 0xE004;      // tRAS and (before Meteor Lake) tRCD
constexpr uint32_t mc_timing_cas = 0xE072;           // the upper half of the ODT timing: tCL in bits 0-6
constexpr uint32_t mc_timing_rcd = 0xE138;           // tRCD in bits 22-29 (Meteor Lake on)

void imc_read_intel_mchbar_v6() {
    window w{mchbar_window(0xFFFE0000, 0x3FF, 0x20000)};
    if (!w.base) return;
    auto population = [](uint32_t v) { return v == 0xFFFFFFFF ? 0u : (v & 0x7F) + ((v >> 16) & 0x7F); };
    uint32_t sel = population(w.r32(mc_dimms_channel0)) == 0 ? mc_second_controller : 0;
    uint32_t kind = w.r32(sel + mc_inter_channel) & 7;
    imc_timings.type_name = (kind == 1 || kind == 2) ? "DDR5" : "DDR4";
    uint32_t e = w.r32(0x5E04);
    float x = single(single(float(w.r32(0x5F60)) / 1000.0f) * float((w.r32(0x5918) >> 2) & 0xFF));
    uint32_t s = (trunc16(x) & 0xFFFF) << ((e >> 12) & 3);
    if (!(e & 0xF00)) s = trunc16(double(s) * 1.3334);
    imc_timings.speed = uint16_t(s > 0xFFFF ? 0xFFFF : s);
    imc_timings.tCL_half = 0;
    imc_timings.tCL = w.r16(sel + mc_timing_cas) & 0x7F;
    imc_timings.tRP = w.r8(sel + mc_timing_precharge);
    uint32_t tt = w.r32(sel + mc_timing_activate);
    imc_timings.tRAS = (tt >> 10) & 0x1FF;
    imc_timings.tRCD = (tt >> 19) & 0xFF;
}

void imc_read_intel_mchbar_v7() {
    window w{mchbar_window(0xFFFE0000, 0x3FF, 0x20000)};
    if (!w.base) return;
    uint32_t sel = w.r32(mc_dimms_channel0) != 0xFFFFFFFF ? 0 : mc_second_controller;
    if ((w.r32(sel + mc_dimms_channel0) & 0x7F007F) == 0 && (w.r32(sel + mc_dimms_channel1) & 0x7F007F) != 0)
        sel += mc_second_channel;
    imc_timings.type_name = "DDR5";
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
    imc_timings.speed = trunc16(double(rate) + 0.5);
    imc_timings.tCL_half = 0;
    imc_timings.tCL = w.r16(sel + mc_timing_cas) & 0x7F;
    imc_timings.tRCD = (w.r32(sel + mc_timing_rcd) >> 22) & 0xFF;
    imc_timings.tRP = w.r8(sel + mc_timing_precharge);
    imc_timings.tRAS = (w.r32(sel + mc_timing_activate) >> 13) & 0x1FF;
}

void imc_read_intel_server() {
    const server_params* row = nullptr;
    for (const server_params& p : server_table)
        if (p.code == imc_timings.imc_code) row = &p;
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
    pci_cfg_write32(bus, dev, fn, 0xF4, imc_timings.imc_code == 0x2020 ? (saved_f4 & 3) : 0x30000);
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
    imc_timings.type_name = ddr4 ? "DDR4" : "DDR3";
    imc_timings.tCL_half = 0;
    imc_timings.tCL = (timing >> 9) & 0x1F;
    imc_timings.tRCD = timing & 0x1F;
    imc_timings.tRP = ddr4 ? uint16_t(timing >> 27) : uint16_t((timing >> 5) & 0xF);
    imc_timings.tRAS = (timing >> 19) & 0x3F;
    imc_timings.speed = speed;
}

void imc_read_amd_umc() {
    imc_timings.tCL_half = 0;
    // A Zen processor on a board whose 0:0.0 is not AMD's root complex (an
    // emulator's chipset): there is no controller to read.
    if (!smn_available()) {
        imc_timings.speed = 0;
        return;
    }
    uint32_t base = (smn_read(0x50200) & 0x7F) == 0 ? 0x150000 : 0x50000;
    if (base == 0x150000) (void)smn_read(0x150200);
    uint32_t c = smn_read(base + 0x200);
    uint32_t speed;
    if (imc_timings.imc_code > 0x80FF) {
        imc_timings.type_name = "DDR5";
        speed = (c & 0xFFFF) * ((c & (1u << 18)) ? 2 : 1);
    } else {
        imc_timings.type_name = "DDR4";
        speed = trunc16(double(c & 0x7F) * 66.67);
    }
    if (speed < 200 || speed > 12000) {
        imc_timings.speed = 0;
        return;
    }
    uint32_t tt = smn_read(base + 0x204);
    imc_timings.tCL = tt & 0x3F;
    imc_timings.tRAS = (tt >> 8) & 0x7F;
    imc_timings.tRCD = (tt >> 16) & 0x3F;
    imc_timings.tRP = (smn_read(base + 0x208) >> 16) & 0x3F;
    imc_timings.speed = uint16_t(speed);
}

void imc_read_amd_northbridge() {
    const northbridge_params* row = northbridge_row(imc_timings.imc_code, cpu_ext_model(cpu_profile.version));
    if (!row) return;
    uint64_t saved_nb_cfg = 0;
    bool nb_cfg_changed = false;
    if (row->extended_config && platform::rdmsr_safe(msr_nb_cfg, &saved_nb_cfg)) {
        platform::wrmsr(msr_nb_cfg, saved_nb_cfg | nb_cfg_ext_config_access);
        nb_cfg_changed = true;
    }
    const bool two_node =
        row->multi_node && (pci_cfg_read32(0, nb_first_device, nb_fn_misc, f3_nb_capabilities) & nb_caps_multi_node);
    const uint32_t function_2_id = (uint32_t(row->device) << 16) | pci_vendor_amd;
    uint32_t rate = 0;
    bool ok = true;
    for (uint32_t node = 0; node < nb_max_nodes && ok; node++) {
        const uint32_t dev = nb_first_device + node;
        if (pci_cfg_read32(0, dev, nb_fn_dram, 0) != function_2_id) break;
        ok = read_node(*row, dev, &rate);
        // The first node of a two-node package does not end the search: the
        // second node's controllers must read as well.
        if (rate && !(two_node && (node & 1) == 0)) break;
    }
    if (nb_cfg_changed) platform::wrmsr(msr_nb_cfg, saved_nb_cfg);
    if (rate && ok) imc_timings.speed = uint16_t(rate);
}

void imc_read_timings() {
    ecc_polling_active = false;
    imc_identify();
    if (!imc_enabled) return;
    const uint16_t code = imc_timings.imc_code;
    if (zen_code(code)) imc_read_amd_umc();
    switch (code) {
        case intel_nehalem: case intel_nehalem_ep: case intel_westmere_ep: imc_read_intel_uncore(); break;
        case intel_westmere: imc_read_intel_mchbar_v1(); break;
        case intel_sandy_bridge: case intel_ivy_bridge: imc_read_intel_mchbar_v2(); break;
        case intel_haswell: imc_read_intel_mchbar_v3(); break;
        case intel_skylake: case intel_kaby_lake: imc_read_intel_mchbar_v4(); break;
        case intel_rocket_lake: imc_read_intel_mchbar_v5(); break;
        case intel_alder_lake: case intel_raptor_lake: imc_read_intel_mchbar_v6(); break;
        case intel_meteor_lake: case intel_arrow_lake: case intel_lunar_lake: case intel_panther_lake:
            imc_read_intel_mchbar_v7();
            break;
        case intel_sandy_bridge_ep: case intel_ivy_bridge_ep: case intel_haswell_ep: case intel_broadwell_ep:
        case intel_broadwell_de:
            imc_read_intel_server();
            break;
        case amd_f0f: case amd_f10: case amd_f11: case amd_f12: case amd_f14: case amd_f15: case amd_f16:
            imc_read_amd_northbridge();
            break;
        default: break;
    }
    const imc_timings_record& r = imc_timings;
    if (r.tCL == 0 || r.tRCD == 0 || r.tRP == 0 || r.tRAS == 0) imc_timings.speed = 0;
    // With "ecc" on a Zen controller that runs ECC memory, poll its
    // machine-check banks; old events from before the start are dropped.
    if (ecc_polling && zen_code(imc_timings.imc_code) && zen_find_umc_banks()) {
        zen_ecc_check(0);
        ecc_polling_active = true;
    }
}

void imc_poll_ecc() {
    if (!ecc_polling_active || !zen_code(imc_timings.imc_code)) return;
    zen_ecc_check(1);
}
