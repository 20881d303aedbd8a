// A small simulated multiprocessor for the coordination tests: n CPUs as
// threads, APIC IDs from a table, a fresh barrier and lock pool.
#pragma once
#include <cstdint>

#include "control/coord.h"
#include "control/main_loop.h"
#include "startup/smp.h"
#include "platform/hosted/cpus.h"
#include "platform/hosted/local_apic_model.h"

struct coord_machine {
    alignas(64) uint8_t pool[4096] = {};
    explicit coord_machine(int cpus, uint32_t id_base = 0) {
        sim::cpus_reset();
        coord_reset();
        sim::set_halt_limit_ms(30000);   // a lost wake-up fails instead of hanging
        cpus_found = cpus;
        power_saving = 0;
        lead_cpu = 0;
        for (int i = 0; i < 256; ++i) apic_ids[i] = 0;
        for (int i = 0; i < cpus; ++i) apic_ids[i] = id_base + uint32_t(i) * 2;
        // The wake-up NMIs go through the simulated local APICs.
        sim::lapic_config lc;
        lc.ids.assign(apic_ids, apic_ids + cpus);
        sim::lapic_attach(lc);
        lapic = lc.mmio_base;
        pool_init(reinterpret_cast<uintptr_t>(pool), reinterpret_cast<uintptr_t>(pool + sizeof pool));
    }
    ~coord_machine() {
        sim::lapic_detach();
        lapic = 0;
        coord_reset();
        cpus_found = 1;
    }
    // Runs fn on CPUs 0..n-1, each with the APIC ID the table gives it.
    void run(int n, sim::cpu_fn fn, void* ctx) {
        for (int i = 0; i < n; ++i) sim::start_cpu(i, apic_ids[i], fn, ctx);
        sim::join_cpus();
    }
};
