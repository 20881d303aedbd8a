// Multiprocessor start: which processors exist (ACPI MADT, read by
// hw/acpi.h's acpi_madt_parse, else the Intel MultiProcessor table), their
// local APIC IDs, the INIT-SIPI-SIPI start and the wake-up of the halting
// barrier.
//
// The table parsers take a byte span and its length and never read past it;
// smp_discover is the thin caller that maps the firmware's tables.
#pragma once
#include <cstddef>
#include <cstdint>

#include "startup/cpu_number.h"

#include "platform/platform.h"   // x2apic_mode, lapic
extern uint64_t lapic_physical;
// Page number (below 0x100) that receives the start code of the others.
extern uint32_t trampoline_page;
// MADT processors left out because their APIC ID (256 or more) cannot be
// addressed in xAPIC mode.
extern uint32_t xapic_ids_skipped;

// ---- Parsers over a byte span ----

struct smp_cpu_table {
    uint64_t lapic_address;
    uint32_t count;                 // IDs stored, at most smp_max_cpus
    uint32_t ids[smp_max_cpus];
};

// Offset of a valid MultiProcessor floating pointer ("_MP_" on a 4-byte
// boundary, 16 bytes summing to 0, length 1, version 1 or 4) inside
// [area, area + length), or -1.
long mp_find_floating(const uint8_t* area, size_t length);

// Outcome of the MultiProcessor configuration table walk.
enum class mp_result { ok, bad_table, external_apic, unknown_entry };

// MultiProcessor configuration table ("PCMP"): processor entries (type 0,
// 20 bytes) whose enabled flag is set; the one marked boot processor goes
// to entry 0. Anything but ok leaves one CPU (count 1, entry 0 unknown).
mp_result mp_parse_config(const uint8_t* table, size_t length, smp_cpu_table* out);

// Puts `own_id` into entry 0: the first later entry holding it takes entry
// 0's old value (when none holds it, entry 0's old value is dropped).
void smp_boot_cpu_first(uint32_t* ids, uint32_t count, uint32_t own_id);

// A second or later thread of a core: any of the low smt_shift bits set.
constexpr bool apic_id_is_smt_sibling(uint32_t id, int smt_shift) {
    return smt_shift > 0 && smt_shift < 32 && (id & ((1u << smt_shift) - 1)) != 0;
}

// ---- Start timings ----

struct smp_start_timing {
    bool slow;               // 10 ms between INIT assert and de-assert
    uint32_t sipi_wait_us;   // before checking the STARTUP's delivery
    uint32_t post_sipi_us;   // after each STARTUP
};
// Old processors get the slow sequence; Intel family 6, AMD base family
// 0xF and Hygon the fast one.
smp_start_timing smp_timing_for(const char* vendor, uint32_t cpuid_version);

// ---- The interface of the rest of the program ----

// Builds apic_ids, cpus_found, x2apic_mode and lapic. With enabled false or
// the single-CPU quirk only the boot CPU counts. trampoline_page is set by
// the caller, which owns the page (control/coord.h, pool_setup).
void smp_discover(bool enabled);
// Starts every CPU whose state is 1; 0, or the number of the first CPU that
// failed to start. A CPU that fails (INIT or STARTUP not accepted, an APIC
// error after STARTUP, no sign of life within about 10 s) does not stop the
// others: its state becomes 0 and cpu_start_failed marks it. In xAPIC mode a
// CPU whose APIC ID is 256 or more cannot be addressed: it is left out (state
// 0, with a trace line); discovery leaves such IDs out in the first place.
int smp_launch(uint8_t* run_state);
extern uint8_t cpu_start_failed[smp_max_cpus];
// CPU 1 to cpus_found - 1 whose APIC ID is a second or later thread.
bool is_smt_sibling(int cpu);
// Sets each sibling's state to 0 (exclude_smt) or 1; true when any exists.
bool exclude_smt_threads();

// Sends the wake-up NMI to a CPU halted in a barrier (the interrupt
// primitives themselves are in platform/platform.h).
void wake_cpu(int cpu);

// Back to power-on (host tests).
void smp_reset();
