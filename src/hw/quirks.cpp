// The quirk table: constexpr rows of a condition (host bridge, board,
// processor) and an action, either done at once or registered for a phase.
#include "hw/quirks.h"

#include "hw/cpu.h"
#include "hw/pci.h"
#include "platform/platform.h"
#include "startup/machine.h"
#include "startup/paging.h"
#include "support/string.h"
#include "state/settings.h"
#include "text/message.h"

quirk_state_record quirk_state = {};
float cpu_temp_bias = 0.0f;

namespace {

// What the conditions look at, read once by quirks_detect.
struct host_bridge_ids {
    uint16_t vendor, device, sub_vendor, sub_device;
};
host_bridge_ids host;

constexpr uint16_t vendor_asus = 0x1043;
constexpr uint16_t vendor_dell = 0x1028;
constexpr uint16_t vendor_supermicro = 0x15D9;

// Devices the conditions look for.
constexpr uint16_t ali_m1531 = 0x1531, ali_m1541 = 0x1541;   // ALi Aladdin IV / V host bridges
constexpr uint16_t via_vpx = 0x0585, via_vp3 = 0x0597, via_mvp3 = 0x0598;   // VIA Apollo host bridges
constexpr uint16_t sis_530 = 0x0530;                          // SiS 530 host bridge
constexpr uint16_t intel_815 = 0x1130;                        // Intel 815 host bridge
constexpr uint16_t asus_815_board = 0x8027;                   // its ASUS board (subsystem ID)
constexpr uint16_t intel_xeon_e5_v4_dmi = 0x6F00;             // Xeon E5 v4 / Xeon D host bridge (DMI2)
constexpr uint16_t intel_ich6m_lpc = 0x2641;                  // ICH6-M LPC bridge at 0:31.0
constexpr uint16_t dell_ich6m_board = 0x0182;                 // its Dell board (subsystem ID)
constexpr uint16_t loongson_7a_device = 0x7A14;               // Loongson 7A bridge function at 0:4.1
constexpr uint16_t via_vt6212_ehci = 0x3104;                  // VIA USB 2.0 (EHCI) at 0:16.3-4

// Intel LPC bridge registers (0:31.0).
constexpr uint32_t lpc_rcba = 0xF0;                    // ICH6: Root Complex Base Address, bit 0 enable
constexpr uint32_t rcba_function_disable = 0x3418;     // ICH6: Function Disable register in the RCBA
constexpr uint32_t fd_smbus_disable = 1u << 3;         // ... bit 3: SMBus (0:31.3) off
constexpr uint32_t lpc_func_dis_dword = 0xF0;          // ICH2-ICH5: FUNC_DIS is the word at 0xF2
constexpr uint32_t func_dis_smbus = 1u << (16 + 3);    // ... its bit 3: SMBus (0:31.3) off

bool is_amd() { return str_cmp(cpu_profile.vendor, "AuthenticAMD") == 0; }
uint32_t base_family() { return cpu_family(cpu_profile.version); }
uint32_t ext_family() { return cpu_ext_family(cpu_profile.version); }
uint32_t ext_model() { return cpu_ext_model(cpu_profile.version); }
uint32_t model_stepping() { return cpu_profile.version & 0xFF; }

// ---- Board cache sizes (processors without on-die L2 report none) ----

void set_board_cache(uint32_t kb) {
    if (cpu_profile.l2_kb == 0)
        cpu_profile.l2_kb = kb;
    else if (cpu_profile.l3_kb == 0)
        cpu_profile.l3_kb = kb;
}

// The board cache's size sits in the host bridge's cache-control
// registers: ALi 0x41-0x42, VIA 0x50-0x51, SiS 0x51.
void ali_cache() {
    if (!(pci_cfg_read8(0, 0, 0, 0x42) & 1)) return;
    const uint8_t b = pci_cfg_read8(0, 0, 0, 0x41);
    if (host.device == ali_m1531) {
        const uint32_t v = (b >> 1) & 3;
        if (v) set_board_cache(128u << v);   // 1 256, 2 512, 3 1024 KB
    } else {
        const uint32_t v = (b >> 2) & 3;
        if (v < 3) set_board_cache(256u << v);   // 0 256, 1 512, 2 1024 KB
    }
}

void via_cache() {
    const uint8_t ctl = pci_cfg_read8(0, 0, 0, 0x50);
    if (ctl >= 0x80 && ctl <= 0xBF) set_board_cache(256u << (pci_cfg_read8(0, 0, 0, 0x51) & 3));
}

void sis_cache() {
    const uint8_t v = pci_cfg_read8(0, 0, 0, 0x51);
    if (v & 0x80) set_board_cache(256u << ((v >> 4) & 3));
}

// ---- SMBus reachability ----

// This ASUS board reaches the memory slots' SMBus only once its Winbond
// Super I/O (configuration port 0x2E) is set up: enter the configuration
// mode (0x87 twice), select logical device 8 (GPIO) and set bits 4-3 of
// register 0xF1 to 10b, then leave (0xAA).
void asus_superio_smbus() {
    platform::outb(0x2E, 0x87);
    platform::outb(0x2E, 0x87);
    udelay(200);
    superio_write(0x07, 0x08);
    superio_write(0xF1, uint8_t((superio_read(0xF1) & 0xE7) | 0x10));
    udelay(200);
    platform::outb(0x2E, 0xAA);
}

// The firmware of this Dell board switches the SMBus controller off in the
// ICH6 Function Disable register, so no SPD could be read: enable the
// RCBA window and clear the SMBus bit.
void dell_ich_smbus() {
    pci_cfg_write32(0, 31, 0, lpc_rcba, pci_cfg_read32(0, 31, 0, lpc_rcba) | 1);
    const uint32_t rcba = pci_cfg_read32(0, 31, 0, lpc_rcba);
    if (!(rcba & 1)) return;
    const uintptr_t at = map_physical((rcba & ~0x3FFFu) + rcba_function_disable, 4, false);
    if (at) platform::mmio_write32(at, platform::mmio_read32(at) & ~fd_smbus_disable);
}

// Firmware of boards with these ICHs often hides the SMBus controller in
// FUNC_DIS; showing it again costs nothing where it was not hidden.
void ich_smbus_enable() {
    pci_cfg_write32(0, 31, 0, lpc_func_dis_dword, pci_cfg_read32(0, 31, 0, lpc_func_dis_dword) & ~func_dis_smbus);
}

// ---- USB ----

// Loongson 7A bridge: before its USB controllers are started, the bridge's
// registers at 0x10010000 are set up: the bytes at 0x3820 and 0x3830 are
// set to 0xFF around writing all ones to the words at 0x3100 and 0x3180.
void loongson_usb() {
    const uintptr_t base = map_physical(0x10010000u, 0x4000, false);
    if (!base) return;
    platform::mmio_write8(base + 0x3820, 0xFF);
    platform::mmio_write8(base + 0x3830, 0xFF);
    platform::mmio_write32(base + 0x3100, 0xFFFFFFFFu);
    platform::mmio_write32(base + 0x3180, 0xFFFFFFFFu);
    platform::mmio_write8(base + 0x3820, 0);
    platform::mmio_write8(base + 0x3830, 0);
}

bool via_ehci_at(uint32_t fn) {
    return pci_cfg_read16(0, 16, fn, 0) == pci_vendor_via && pci_cfg_read16(0, 16, fn, 2) == via_vt6212_ehci;
}
// The VIA EHCI's default sleep time of 1 microsecond hogs the PCI bus;
// bit 5 of register 0x4B sets the usual 10 microseconds.
void via_ehci() {
    for (uint32_t fn = 3; fn <= 4; ++fn)
        if (via_ehci_at(fn)) pci_cfg_write8(0, 16, fn, 0x4B, uint8_t(pci_cfg_read8(0, 16, fn, 0x4B) | 0x20));
}

// ---- CPU temperature ----

void cpu_temp_off() { cpu_temp_shown = false; }

// K8 from revision F: when Thermtrip Status (D18F3xE4) reads 0, its core
// select (bit 2) is set so that the reading comes from the other core.
// Revision G parts read 21 degrees low, except some brands (the brand IDs
// 7, 9 and 12 of model 0xF, those above 11 of model 0xB).
void k8_thermal() {
    const uint32_t ctl = pci_cfg_read32(0, 0x18, 3, 0xE4);
    if (((ctl >> 16) & 0xFF) == 0) pci_cfg_write8(0, 0x18, 3, 0xE4, uint8_t(ctl | 4));
    const uint32_t ms = model_stepping();
    if (!((ext_model() == 6 && ms > 0x8F) || ext_model() == 7)) return;
    const uint32_t brand = (cpu_profile.ext_misc >> 9) & 0x1F;
    const uint32_t m = ms & 0xF0;
    if (m == 0xF0 && (brand == 7 || brand == 9 || brand == 12)) return;
    if (m != 0xF0 && brand > 11 && m == 0xB0) return;
    cpu_temp_bias = 21.0f;
}

// These Zen parts report Tctl, the die temperature plus a fixed offset for
// fan control; the offset is taken off again.
struct zen_offset_row {
    uint8_t ext_family, ext_model;
    float offset;
    const char* prefix;
};
constexpr zen_offset_row zen_temp_offsets[] = {
    {0x8, 0x0, -20.0f, "AMD Ryzen 5 1600X"},          {0x8, 0x0, -20.0f, "AMD Ryzen 7 1700X"},
    {0x8, 0x0, -20.0f, "AMD Ryzen 7 1800X"},          {0x8, 0x0, -10.0f, "AMD Ryzen 7 2700X"},
    {0x8, 0x0, -27.0f, "AMD Ryzen Threadripper 19"}, {0x8, 0x0, -27.0f, "AMD Ryzen Threadripper 29"},
    {0x8, 0x0, -27.0f, "AMD EPYC 7"},
};

void zen_offset() {
    for (const zen_offset_row& r : zen_temp_offsets) {
        if (r.ext_family == ext_family() && r.ext_model == ext_model() &&
            str_starts_with(cpu_profile.brand, r.prefix)) {
            cpu_temp_bias += r.offset;
            return;
        }
    }
}

struct x3d_row {
    uint8_t ext_family, ext_model;
    const char* name;
};
constexpr x3d_row x3d_models[] = {
    {0xA, 0x6, "AMD Ryzen 9 7900X3D"}, {0xA, 0x6, "AMD Ryzen 9 7950X3D"}, {0xA, 0x6, "AMD Ryzen 9 7945HX3D"},
    {0xB, 0x4, "AMD Ryzen 9 9900X3D"}, {0xB, 0x4, "AMD Ryzen 9 9950X3D"},
};

// Only one of the two dies carries the stacked cache; CPUID reports the sum.
void x3d_l3() { cpu_profile.l3_kb = 0x20000; }

// ---- Conditions ----

bool ali_host() { return host.vendor == pci_vendor_ali && (host.device == ali_m1531 || host.device == ali_m1541); }
bool via_host_cache() {
    return host.vendor == pci_vendor_via && (host.device == via_vp3 || host.device == via_mvp3 || host.device == via_vpx);
}
bool sis_host() { return host.vendor == pci_vendor_sis && host.device == sis_530; }
bool asus_board() {
    return host.vendor == pci_vendor_intel && host.device == intel_815 && host.sub_vendor == vendor_asus &&
           host.sub_device == asus_815_board;
}
// Supermicro boards on this root complex: the test runs on the boot
// processor only.
bool supermicro_single() {
    return host.vendor == pci_vendor_intel && host.device == intel_xeon_e5_v4_dmi && host.sub_vendor == vendor_supermicro;
}
// The first K8 revisions (model/stepping 0x40, 0x50, 0x51) have no usable
// temperature reading.
bool k8_no_sensor() {
    const uint32_t ms = model_stepping();
    return is_amd() && base_family() == 0xF && ext_family() == 0 && ext_model() == 0 &&
           (ms == 0x40 || ms == 0x50 || ms == 0x51);
}
bool k8_thermal_needed() { return is_amd() && base_family() == 0xF && ext_family() == 0 && ext_model() > 3; }
// Family 0x10 erratum 319: the sensor of Socket F (package 0) and AM2+
// (package 1 without DDR3) parts of these steppings is unreliable.
bool fam10_no_sensor() {
    if (!(is_amd() && base_family() == 0xF && ext_family() == 1 && ext_model() == 0)) return false;
    const uint32_t package = cpu_profile.ext_misc >> 28;
    const bool package_ok =
        package == 0 || (package == 1 && !(pci_cfg_read32(0, 0x18, 2, 0x94) & (1u << 8)));
    const uint32_t ms = model_stepping();
    return package_ok && (ms <= 0x3F || (ms >= 0x40 && ms <= 0x42) || (ms >= 0x80 && ms <= 0x8F));
}
bool zen() { return is_amd() && base_family() == 0xF && ext_family() > 7; }
bool x3d_double_count() {
    if (!(zen() && ext_family() > 9 && cpu_profile.l3_kb == 0x30000)) return false;
    for (const x3d_row& r : x3d_models) {
        if (r.ext_family != ext_family() || r.ext_model != ext_model()) continue;
        const size_t n = str_len(r.name);
        if (str_ncmp(cpu_profile.brand, r.name, n) == 0 &&
            (cpu_profile.brand[n] == 0 || cpu_profile.brand[n] == ' '))
            return true;
    }
    return false;
}
bool loongson_host() { return host.vendor == pci_vendor_loongson && pci_cfg_read16(0, 4, 1, 2) == loongson_7a_device; }
bool via_host_ehci() { return host.vendor == pci_vendor_via && (via_ehci_at(3) || via_ehci_at(4)); }
bool dell_ich() {
    return host.vendor == pci_vendor_intel && pci_cfg_read16(0, 31, 0, 2) == intel_ich6m_lpc &&
           host.sub_vendor == vendor_dell && host.sub_device == dell_ich6m_board;
}
bool ich_smbus_hidden() {
    if (host.vendor != pci_vendor_intel) return false;
    // ICH, ICH0, ICH2, ICH2-M, ICH3-S, ICH3-M, ICH4, ICH4-M, ICH5, 6300ESB.
    constexpr uint16_t lpc[] = {0x2410, 0x2420, 0x2440, 0x244C, 0x2480, 0x248C, 0x24C0, 0x24CC, 0x24D0, 0x25A1};
    const uint16_t id = pci_cfg_read16(0, 31, 0, 2);
    for (uint16_t d : lpc)
        if (id == d) return true;
    return false;
}

void set_single_cpu() { quirk_state.single_cpu = 1; }

// A selector to the call of this copy's function.
void run_action(uint8_t action) {
    switch (action) {
    case quirk_ali_cache: ali_cache(); break;
    case quirk_via_cache: via_cache(); break;
    case quirk_sis_cache: sis_cache(); break;
    case quirk_asus_superio_smbus: asus_superio_smbus(); break;
    case quirk_set_single_cpu: set_single_cpu(); break;
    case quirk_cpu_temp_off: cpu_temp_off(); break;
    case quirk_k8_thermal: k8_thermal(); break;
    case quirk_zen_offset: zen_offset(); break;
    case quirk_x3d_l3: x3d_l3(); break;
    case quirk_loongson_usb: loongson_usb(); break;
    case quirk_via_ehci: via_ehci(); break;
    case quirk_dell_ich_smbus: dell_ich_smbus(); break;
    case quirk_ich_smbus_enable: ich_smbus_enable(); break;
    default: break;
    }
}

// The conditions are called only while quirks_detect runs.
struct quirk_row {
    bool (*applies)();
    uint16_t phase;            // 0: the action runs at once
    quirk_action action;
};
constexpr quirk_row quirk_table[] = {
    {ali_host, quirk_phase_cache_bench, quirk_ali_cache},
    {via_host_cache, quirk_phase_cache_bench, quirk_via_cache},
    {sis_host, quirk_phase_cache_bench, quirk_sis_cache},
    {asus_board, quirk_phase_spd_scan, quirk_asus_superio_smbus},
    {supermicro_single, 0, quirk_set_single_cpu},
    {k8_no_sensor, quirk_phase_cpu_temp, quirk_cpu_temp_off},
    {k8_thermal_needed, quirk_phase_cpu_temp, quirk_k8_thermal},
    {fam10_no_sensor, quirk_phase_cpu_temp, quirk_cpu_temp_off},
    {zen, quirk_phase_cpu_temp, quirk_zen_offset},
    {x3d_double_count, 0, quirk_x3d_l3},
    {loongson_host, quirk_phase_usb_start, quirk_loongson_usb},
    {via_host_ehci, quirk_phase_usb_start, quirk_via_ehci},
    {dell_ich, quirk_phase_spd_scan, quirk_dell_ich_smbus},
    {ich_smbus_hidden, quirk_phase_spd_scan, quirk_ich_smbus_enable},
};

}  // namespace

void quirk_register(uint16_t phase_mask, uint8_t action) {
    if (quirk_state.count >= quirk_max_callbacks || action >= quirk_action_count) return;
    quirk_state.callbacks[quirk_state.count].phase_mask = phase_mask;
    quirk_state.callbacks[quirk_state.count].action = action;
    ++quirk_state.count;
}

void quirks_detect() {
    host.vendor = pci_cfg_read16(0, 0, 0, 0x00);
    host.device = pci_cfg_read16(0, 0, 0, 0x02);
    host.sub_vendor = pci_cfg_read16(0, 0, 0, 0x2C);
    host.sub_device = pci_cfg_read16(0, 0, 0, 0x2E);
    for (const quirk_row& q : quirk_table) {
        if (!q.applies()) continue;
        if (q.phase == 0)
            run_action(q.action);
        else
            quirk_register(q.phase, q.action);
    }
}

void quirks_run_phase(uint16_t phase_bit) {
    for (uint32_t i = 0; i < quirk_state.count; ++i)
        if (quirk_state.callbacks[i].phase_mask & phase_bit) run_action(quirk_state.callbacks[i].action);
}

void quirks_reset() {
    quirk_state = {};
    cpu_temp_bias = 0.0f;
    host = {};
}
