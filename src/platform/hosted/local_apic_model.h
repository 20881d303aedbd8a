// The simulated local APICs: one register block per simulated CPU, reached
// through a 4 KB MMIO page (xAPIC) or the MSRs 0x800 and up (x2APIC), as the
// real ones. Interrupt commands are decoded as the hardware does (xAPIC:
// destination from the high half, sent on the low half's write; x2APIC: one
// 64-bit write) and logged; INIT then STARTUP starts a simulated CPU thread,
// an NMI wakes a halted one.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/hosted/cpus.h"

#ifndef DRVK_HOSTED
#error "the simulated PC exists only in host builds"
#endif

namespace sim {

struct lapic_command {
    uint32_t from;       // APIC ID of the sender
    uint32_t dest;       // destination APIC ID
    uint32_t icr;        // the command value (low half)
    uint64_t tsc;        // when it was sent
    bool by_msr;         // written as the x2APIC MSR
};

struct lapic_config {
    uintptr_t mmio_base = 0xFEE00000u;
    bool x2apic = false;
    // Highest local vector table entry (version register bits 16-23).
    uint32_t max_lvt = 5;
    // The processors that exist: simulated CPU number i has ids[i].
    std::vector<uint32_t> ids = {0};
    // What a started processor runs (nothing: it only announces nothing).
    cpu_fn on_start = nullptr;
    void* on_start_ctx = nullptr;
};

// Installs the model (replacing an earlier one) and sets the APIC base MSR.
void lapic_attach(const lapic_config& cfg);
void lapic_detach();

// Everything sent so far, in order.
std::vector<lapic_command> lapic_log();
// Register accesses through the wrong path (MMIO in x2APIC mode or the MSRs
// in xAPIC mode), or a command written to the low half with no destination
// set since the last one.
uint32_t lapic_misuse_count();

// Faults to inject.
void lapic_never_starts(uint32_t id);          // INIT/STARTUP accepted, CPU stays off
void lapic_stuck_delivery(bool on);            // the delivery-status bit stays set
void lapic_error_on_startup(uint32_t id, uint32_t bits);   // latched after its STARTUP

}  // namespace sim
