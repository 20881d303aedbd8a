// The simulated local APICs (see local_apic_model.h).
#include "platform/hosted/local_apic_model.h"

#include <map>
#include <mutex>

#include "platform/hosted/sim.h"
#include "platform/platform.h"

namespace sim {
namespace {

// icr_high holds the destination that the next low-half write sends to, and high_written records
// whether it was written since the last send.
struct per_cpu {
    uint32_t icr_high = 0;
    bool high_written = false;
    uint32_t esr = 0;            // what a read returns
    uint32_t esr_pending = 0;    // latched into esr by the next write
    // init_seen is set by an INIT de-assert; together with started it lets only the first STARTUP
    // after it start a thread.
    bool init_seen = false;
    bool started = false;
};

// Created by lapic_attach and deleted by lapic_detach; every access to it is made under
// model_mutex. dead and startup_errors hold injected faults keyed by APIC ID.
struct model {
    lapic_config cfg;
    std::map<uint32_t, per_cpu> cpus;   // by APIC ID
    std::vector<lapic_command> log;
    uint32_t misuse = 0;
    std::map<uint32_t, bool> dead;
    std::map<uint32_t, uint32_t> startup_errors;
    bool stuck = false;
};

std::recursive_mutex model_mutex;
model* the_model = nullptr;
char model_tag;   // the registration key

// std::map::operator[] creates a zeroed per_cpu for the calling CPU's APIC ID on first use, so no
// per-CPU setup is needed.
per_cpu& me(model& m) { return m.cpus[platform::lapic_id()]; }

// The index in cfg.ids is also the simulated CPU number that start_cpu receives; -1 means no
// processor has that ID.
int slot_of(const model& m, uint32_t id) {
    for (size_t i = 0; i < m.cfg.ids.size(); ++i)
        if (m.cfg.ids[i] == id) return int(i);
    return -1;
}

// Each command is logged, even one to an absent destination. The delivery mode is in ICR bits 8-10
// (4 NMI, 5 INIT, 6 STARTUP), and any other mode is only logged. For example, 0x4500 is an
// asserted INIT and leaves init_seen alone, while 0x0500 de-asserts and sets it.
void deliver(model& m, uint32_t dest, uint32_t icr, bool by_msr) {
    m.log.push_back({platform::lapic_id(), dest, icr, platform::rdtsc(), by_msr});
    const uint32_t mode = (icr >> 8) & 7;
    const int slot = slot_of(m, dest);
    if (slot < 0) return;   // nobody there: the command goes nowhere
    per_cpu& target = m.cpus[dest];
    if (mode == 4) {
        deliver_nmi(dest);
    } else if (mode == 5) {
        // INIT de-assert (level, not asserted) completes the reset.
        if (!(icr & (1u << 14))) target.init_seen = true;
    } else if (mode == 6) {
        auto err = m.startup_errors.find(dest);
        // An error injected for the destination lands in the sender's pending ESR, so it becomes
        // visible after the sender's next ESR write.
        if (err != m.startup_errors.end()) m.cpus[platform::lapic_id()].esr_pending |= err->second;
        // A CPU starts at most once: a later STARTUP, one without a prior INIT de-assert, or one
        // to an ID marked dead does nothing.
        if (target.init_seen && !target.started && !m.dead[dest]) {
            target.started = true;
            if (m.cfg.on_start) start_cpu(slot, dest, m.cfg.on_start, m.cfg.on_start_ctx);
        }
    }
}

uint32_t read_reg(model& m, uint32_t offset) {
    per_cpu& c = me(m);
    switch (offset) {
    case platform::apic_reg::id:
        // xAPIC keeps the ID in bits 24-31, while x2APIC returns the full 32-bit value.
        return m.cfg.x2apic ? platform::lapic_id() : platform::lapic_id() << 24;
    case platform::apic_reg::version:
        // With max_lvt 5 this reads 0x00050014.
        return 0x14 | (m.cfg.max_lvt & 0xFF) << 16;
    case platform::apic_reg::error_status:
        return c.esr;
    case platform::apic_reg::icr_low:
        return m.stuck ? platform::icr_delivery_pending : 0;
    case platform::apic_reg::icr_high:
        return c.icr_high;
    default:
        return 0;
    }
}

void write_reg(model& m, uint32_t offset, uint32_t value) {
    per_cpu& c = me(m);
    switch (offset) {
    case platform::apic_reg::error_status:
        // Any write latches the pending errors into the readable ESR and clears them, so errors
        // are seen by write-then-read.
        c.esr = c.esr_pending;
        c.esr_pending = 0;
        break;
    case platform::apic_reg::icr_high:
        c.icr_high = value;
        c.high_written = true;
        break;
    case platform::apic_reg::icr_low:
        // A send with no fresh high-half write counts as misuse but still goes to the stale
        // destination.
        if (!c.high_written) m.misuse++;
        c.high_written = false;
        deliver(m, c.icr_high >> 24, value, false);
        break;
    default:
        break;
    }
}

uint32_t mmio_rd(void*, uintptr_t offset, int width) {
    std::lock_guard<std::recursive_mutex> g(model_mutex);
    if (!the_model) return ~0u;
    model& m = *the_model;
    // The wrong path or width is counted but the access is still served.
    if (m.cfg.x2apic || width != 4) m.misuse++;
    return read_reg(m, uint32_t(offset));
}
void mmio_wr(void*, uintptr_t offset, uint32_t value, int width) {
    std::lock_guard<std::recursive_mutex> g(model_mutex);
    if (!the_model) return;
    model& m = *the_model;
    if (m.cfg.x2apic || width != 4) m.misuse++;
    write_reg(m, uint32_t(offset), value);
}

bool msr_rd(void*, uint32_t msr, uint64_t* value) {
    std::lock_guard<std::recursive_mutex> g(model_mutex);
    if (!the_model || !the_model->cfg.x2apic) {
        if (the_model) the_model->misuse++;
        return false;   // #GP outside x2APIC mode
    }
    *value = read_reg(*the_model, (msr - 0x800) * 16);
    return true;
}
void msr_wr(void*, uint32_t msr, uint64_t value) {
    std::lock_guard<std::recursive_mutex> g(model_mutex);
    if (!the_model) return;
    model& m = *the_model;
    if (!m.cfg.x2apic) {
        m.misuse++;
        return;
    }
    if (msr == 0x830) {
        // MSR 0x830 is the whole ICR. One 64-bit write carries the destination in the upper half
        // and sends at once, with no high-half bookkeeping.
        deliver(m, uint32_t(value >> 32), uint32_t(value), true);
        return;
    }
    write_reg(m, (msr - 0x800) * 16, uint32_t(value));
}

}  // namespace

void lapic_attach(const lapic_config& cfg) {
    // Detaching first removes an earlier model and its MMIO and MSR registrations before new ones
    // are made.
    lapic_detach();
    {
        std::lock_guard<std::recursive_mutex> g(model_mutex);
        the_model = new model;
        the_model->cfg = cfg;
    }
    register_mmio(cfg.mmio_base, 4096, mmio_rd, mmio_wr, &model_tag);
    register_msrs(0x800, 0x100, msr_rd, msr_wr, &model_tag);
    // APIC base MSR: the base address, bit 11 global enable, bit 10 x2APIC mode and bit 8
    // bootstrap processor.
    set_msr(0x1B, cfg.mmio_base | (1u << 11) | (cfg.x2apic ? 1u << 10 : 0) | (1u << 8));
    // CPUID leaf 1 says whether x2APIC exists (ECX bit 21); keep the rest.
    platform::cpuid_regs r = platform::cpuid(1);
    r.ecx = cfg.x2apic ? r.ecx | (1u << 21) : r.ecx & ~(1u << 21);
    set_cpuid(1, 0, r);
}

void lapic_detach() {
    unregister_mmio(&model_tag);
    unregister_msrs(&model_tag);
    std::lock_guard<std::recursive_mutex> g(model_mutex);
    delete the_model;
    the_model = nullptr;
}

std::vector<lapic_command> lapic_log() {
    std::lock_guard<std::recursive_mutex> g(model_mutex);
    // Returns a copy, so the caller can walk it without holding the lock.
    return the_model ? the_model->log : std::vector<lapic_command>{};
}

uint32_t lapic_misuse_count() {
    std::lock_guard<std::recursive_mutex> g(model_mutex);
    return the_model ? the_model->misuse : 0;
}

void lapic_never_starts(uint32_t id) {
    std::lock_guard<std::recursive_mutex> g(model_mutex);
    if (the_model) the_model->dead[id] = true;
}
void lapic_stuck_delivery(bool on) {
    std::lock_guard<std::recursive_mutex> g(model_mutex);
    if (the_model) the_model->stuck = on;
}
void lapic_error_on_startup(uint32_t id, uint32_t bits) {
    std::lock_guard<std::recursive_mutex> g(model_mutex);
    if (the_model) the_model->startup_errors[id] = bits;
}

}  // namespace sim
