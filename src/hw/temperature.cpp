// Temperature sensors: Intel's digital thermal sensor against TjMax, AMD's
// K8 and K10 northbridge registers, the family 0x15 models 0x60-0x7F SMU
// register, Zen's reported temperature over SMN, VIA/Centaur/Zhaoxin MSRs,
// and the DDR5 SPD hub's temperature sensor.
#include "hw/temperature.h"

#include "hw/cpu.h"
#include "hw/imc.h"
#include "hw/pci.h"
#include "hw/quirks.h"
#include "hw/smbios.h"
#include "hw/smbus.h"
#include "hw/spd.h"
#include "platform/platform.h"
#include "support/string.h"
#include "state/settings.h"
#include "text/message.h"

int32_t tjmax_celsius = 0;

namespace {

// Intel (SDM volume 3, "Thermal Monitoring and Protection").
constexpr uint32_t msr_therm_status = 0x19C;         // IA32_THERM_STATUS: readout in bits 22-16, valid bit 31
constexpr uint32_t msr_temperature_target = 0x1A2;   // MSR_TEMPERATURE_TARGET: TjMax from bit 16
constexpr uint32_t power_digital_sensor = 1u << 0;   // CPUID leaf 6 EAX: digital temperature sensor

// AMD (BIOS and Kernel Developer's Guides, Processor Programming Reference).
// Reported Temperature Control, CurTmp in bits 31-21 in steps of 1/8 degree:
// D18F3xA4 for families 0x10 to 0x16; on family 0x15 models 0x60-0x7F an
// SMU register reached through the index/data pair D0F0xB8/D0F0xBC, and on
// Zen the SMN register THM_TCON_CUR_TMP.
constexpr uint32_t f3_reported_temp = 0xA4;                 // D18F3xA4
constexpr uint32_t f3_k8_thermtrip_status = 0xE4;           // K8 D18F3xE4: CurTmp in bits 23-16
constexpr uint32_t d0_smu_index = 0xB8, d0_smu_data = 0xBC;   // D0F0xB8 / D0F0xBC
constexpr uint32_t smu_reported_temp = 0xD8200CA4;          // D0F0xBC_xD820_0CA4
constexpr uint32_t smn_thm_tcon_cur_tmp = 0x59800;          // Zen reported temperature control

// VIA and Zhaoxin: the die temperature in degrees, bits 23-0.
constexpr uint32_t msr_c7_temperature = 0x1169;     // C7 (family 6 models 0xA and 0xD)
constexpr uint32_t msr_nano_temperature = 0x1423;   // Nano, Zhaoxin (family 6 model 0xF, family 7)

bool vendor_is(const char* name) { return str_cmp(cpu_profile.vendor, name) == 0; }

bool intel_dts() {
    return vendor_is("GenuineIntel") && cpu_profile.max_leaf > 5 && (cpu_profile.power_flags & power_digital_sensor);
}

bool amd_like() {
    return (vendor_is("AuthenticAMD") || vendor_is("HygonGenuine")) && cpu_family(cpu_profile.version) == 0xF;
}

// VIA ("CentaurHauls") and Zhaoxin ("  Shanghai  ").
bool via_or_zhaoxin() { return vendor_is("CentaurHauls") || vendor_is("  Shanghai  "); }

bool msr_field(uint32_t msr, int shift, uint32_t mask, uint32_t* out) {
    uint64_t v;
    if (!platform::rdmsr_safe(msr, &v)) return false;
    *out = uint32_t(v >> shift) & mask;
    return true;
}

// The thermal registers are only read where an AMD (or Hygon) function
// answers: an absent device reads all ones, which would pass for 206 degrees
// (K8) or 0 degrees (SMN through a foreign host bridge).
bool amd_function(uint32_t device, uint32_t function) {
    return pci_vendor_is_amd(pci_cfg_read16(0, device, function, 0));
}

// Truncation toward zero of a float that fits; the invalid value otherwise.
int32_t truncate(float x) {
    if (!(x > -1e6f && x < 1e6f)) return temp_invalid_reading;
    return int32_t(x);
}

}  // namespace

void cpu_temp_init() {
    if (!cpu_temp_shown) return;
    quirks_run_phase(quirk_phase_cpu_temp);
    if (intel_dts()) {
        uint16_t code = imc_timings.imc_code;
        if (cpu_profile.version == 0x6E8) tjmax_celsius = 100;
        using namespace imc_gen;
        if (code == intel_bonnell_early || code == intel_cloverview || code == intel_lincroft) tjmax_celsius = 90;
        if (code == intel_bonnell || code == intel_cedarview) tjmax_celsius = 100;
        if (tjmax_celsius == 0) {
            uint32_t t;
            bool ok = msr_field(msr_temperature_target, 16, 0x7F, &t);
            tjmax_celsius = (ok && t >= 50 && t <= 125) ? int32_t(t) : 100;
        }
    } else if (amd_like() && cpu_ext_family(cpu_profile.version) > 7 && amd_function(0, 0)) {
        uint32_t v = smn_read(smn_thm_tcon_cur_tmp);
        // The range-select bit (or both offset bits): the reading is 49 degrees high.
        if ((v & (1u << 19)) || (v & 0x30000) == 0x30000) cpu_temp_bias -= 49.0f;
    }
}

int32_t cpu_temp_read() {
    uint32_t v = cpu_profile.version;
    if (intel_dts()) {
        // The digital readout means something only while Reading Valid
        // (bit 31) is set; a register of zeros would otherwise read TjMax.
        uint64_t status;
        if (!platform::rdmsr_safe(msr_therm_status, &status) || !(status & (1u << 31))) return temp_invalid_reading;
        return tjmax_celsius - int32_t((status >> 16) & 0x7F);
    }
    if (amd_like()) {
        uint32_t ext_family = cpu_ext_family(v), ext_model = cpu_ext_model(v);
        if (ext_family > 7) {
            if (!amd_function(0, 0)) return temp_invalid_reading;
            uint32_t raw = smn_read(smn_thm_tcon_cur_tmp) >> 21;
            return truncate(float(raw) * 0.125f + cpu_temp_bias);
        }
        // Bits 31-24 of Reported Temperature Control: CurTmp in whole degrees.
        uint32_t top;
        const bool smu_sensor = ext_family == 6 && (ext_model == 6 || ext_model == 7);
        if (!amd_function(smu_sensor ? 0 : 0x18, smu_sensor ? 0 : 3)) return temp_invalid_reading;
        if (smu_sensor) {
            pci_cfg_write32(0, 0, 0, d0_smu_index, smu_reported_temp);
            top = pci_cfg_read32(0, 0, 0, d0_smu_data) >> 24;
        } else if (ext_family >= 1 && ext_family <= 7) {
            top = pci_cfg_read32(0, 0x18, 3, f3_reported_temp) >> 24;
        } else {   // family 0xF (K8): CurTmp counts from -49 degrees
            int32_t raw = int32_t((pci_cfg_read32(0, 0x18, 3, f3_k8_thermtrip_status) >> 16) & 0xFF);
            int32_t t = truncate(float(raw - 49) + cpu_temp_bias);
            return t > 0 && t != temp_invalid_reading ? t : temp_invalid_reading;
        }
        return top != 0 ? int32_t(top) : temp_invalid_reading;
    }
    uint32_t family = cpu_family(v), model = cpu_model(v);
    if (via_or_zhaoxin() && (family == 6 || family == 7)) {
        uint32_t msr;
        if (family == 7 || model == 0xF)
            msr = msr_nano_temperature;
        else if (model == 0xA || model == 0xD)
            msr = msr_c7_temperature;
        else
            return temp_invalid_reading;
        uint32_t t;
        if (!msr_field(msr, 0, 0xFFFFFF, &t)) return temp_invalid_reading;
        return int32_t(t);
    }
    return temp_invalid_reading;
}

int32_t ram_temp_read(int slot) {
    if (dmi_memory_type != dmi_type_ddr5 || slot < 0 || slot >= spd_slots) return temp_invalid_reading;
    const spd_slot_info_record& info = spd_slot_info[slot];
    if (!info.present || !info.ddr5_hub) return temp_invalid_reading;
    uint16_t raw = uint16_t(spd5_hub_read_register(slot, 49) | (spd5_hub_read_register(slot, 50) << 8));
    if (raw == 0x0000 || raw == 0xFFFF) return temp_invalid_reading;
    return int32_t(float(raw >> 2) * 0.25f);
}
