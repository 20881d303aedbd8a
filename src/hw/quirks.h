// Chipsets, boards and processors that need special treatment: detected
// once at start-up, they register small callbacks that other parts run at
// fixed points (phases) and set a few flags and values.
#pragma once
#include <cstdint>

// Phase bits.
constexpr uint16_t quirk_phase_usb_start = 0x02;     // before USB controllers start
constexpr uint16_t quirk_phase_spd_scan = 0x10;      // before the SMBus/SPD scan
constexpr uint16_t quirk_phase_cache_bench = 0x40;   // before cache/memory speeds
constexpr uint16_t quirk_phase_cpu_temp = 0x80;      // before CPU temperature set-up

using quirk_callback = void (*)();

constexpr uint32_t quirk_max_callbacks = 4;
struct quirk_state_record {
    uint8_t single_cpu;   // only the boot processor is searched for and started
    uint32_t count;
    struct {
        uint16_t phase_mask;
        quirk_callback callback;
    } callbacks[quirk_max_callbacks];
};
extern quirk_state_record quirk_state;

// Degrees Celsius added to every CPU temperature reading; 0 at start.
extern float cpu_temp_bias;

// Appends (phase_mask, callback) while fewer than four are registered; a
// fifth is dropped.
void quirk_register(uint16_t phase_mask, quirk_callback callback);

// Detects the host bridge, board and processor quirks (once, at start-up).
void quirks_detect();

// Calls, in registration order, every callback whose mask has phase_bit.
void quirks_run_phase(uint16_t phase_bit);

// Clears the registry, the flags and the bias (host tests).
void quirks_reset();
