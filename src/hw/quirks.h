// Chipsets, boards and processors that need special treatment: detected
// once at start-up, they register small actions that other parts run at
// fixed points (phases) and set a few flags and values.
#pragma once
#include <cstdint>

// Phase bits.
constexpr uint16_t quirk_phase_usb_start = 0x02;     // before USB controllers start
constexpr uint16_t quirk_phase_spd_scan = 0x10;      // before the SMBus/SPD scan
constexpr uint16_t quirk_phase_cache_bench = 0x40;   // before cache/memory speeds
constexpr uint16_t quirk_phase_cpu_temp = 0x80;      // before CPU temperature set-up

// What a quirk does at its phase: a selector, not a function pointer. The
// program moves itself while it runs, and a pointer stored at start-up would
// lead into the copy left behind (memory under test by then); a selector is
// turned into a call of the running copy each time.
enum quirk_action : uint8_t {
    quirk_ali_cache,
    quirk_via_cache,
    quirk_sis_cache,
    quirk_asus_superio_smbus,
    quirk_set_single_cpu,
    quirk_cpu_temp_off,
    quirk_k8_thermal,
    quirk_zen_offset,
    quirk_x3d_l3,
    quirk_loongson_usb,
    quirk_via_ehci,
    quirk_dell_ich_smbus,
    quirk_ich_smbus_enable,
    quirk_action_count,
};

constexpr uint32_t quirk_max_callbacks = 4;
struct quirk_state_record {
    uint8_t single_cpu;   // only the boot processor is searched for and started
    uint32_t count;
    struct {
        uint16_t phase_mask;
        uint8_t action;   // quirk_action
    } callbacks[quirk_max_callbacks];
};
extern quirk_state_record quirk_state;

// Degrees Celsius added to every CPU temperature reading; 0 at start.
extern float cpu_temp_bias;

// Appends (phase_mask, action) while fewer than four are registered; a
// fifth, and an action that is not one, is dropped.
void quirk_register(uint16_t phase_mask, uint8_t action);

// Detects the host bridge, board and processor quirks (once, at start-up).
void quirks_detect();

// Does, in registration order, every action whose mask has phase_bit.
void quirks_run_phase(uint16_t phase_bit);

// Clears the registry, the flags and the bias (host tests).
void quirks_reset();
