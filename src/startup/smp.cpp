// Multiprocessor start: the processor list from the firmware's tables, the
// INIT-SIPI-SIPI start of the selected processors and the wake-up NMI.
#include "startup/smp.h"

#include "state/run_state.h"
#include "hw/acpi.h"
#include "hw/cpu.h"
#include "hw/quirks.h"
#include "platform/platform.h"
#include "startup/machine.h"
#include "startup/paging.h"
#include "support/bytes.h"
#include "support/string.h"
#include "text/message.h"
#include "state/settings.h"

uint32_t trampoline_page = 0;
uint32_t xapic_ids_skipped = 0;

namespace {


constexpr size_t mp_header = 44;

}  // namespace

// ---- Parsers ----

long mp_find_floating(const uint8_t* area, size_t length) {
    if (!area) return -1;
    for (size_t at = 0; at + 16 <= length; at += 4) {
        const uint8_t* p = area + at;
        if (p[0] != '_' || p[1] != 'M' || p[2] != 'P' || p[3] != '_') continue;
        if (byte_sum(p, 16) != 0 || p[8] != 1 || (p[9] != 1 && p[9] != 4)) continue;
        return long(at);
    }
    return -1;
}

mp_result mp_parse_config(const uint8_t* table, size_t length, smp_cpu_table* out) {
    out->lapic_address = 0;
    out->count = 1;
    out->ids[0] = 0;
    if (!table || length < mp_header) return mp_result::bad_table;
    const uint32_t declared = le16(table + 4);
    if (table[0] != 'P' || table[1] != 'C' || table[2] != 'M' || table[3] != 'P' ||
        declared < mp_header || declared > length || byte_sum(table, declared) != 0)
        return mp_result::bad_table;
    out->lapic_address = le32(table + 36);
    size_t at = mp_header;
    while (at < declared) {
        const uint8_t type = table[at];
        if (type == 0) {
            if (declared - at < 20) break;
            const uint8_t* e = table + at;
            if ((e[2] & 0xF0) != 0x10) {
                // An external (82489DX) APIC: this program cannot start it.
                out->count = 1;
                return mp_result::external_apic;
            }
            const uint8_t flags = e[3];
            if (flags & 2) {
                out->ids[0] = e[1];
            } else if ((flags & 1) && out->count < smp_max_cpus) {
                // A disabled processor is absent or unusable: starting it
                // could only fail.
                out->ids[out->count++] = e[1];
            }
            at += 20;
        } else if (type >= 1 && type <= 4) {
            at += 8;
        } else {
            out->count = 1;
            return mp_result::unknown_entry;
        }
    }
    return mp_result::ok;
}

void smp_boot_cpu_first(uint32_t* ids, uint32_t count, uint32_t own_id) {
    if (count == 0 || ids[0] == own_id) return;
    for (uint32_t i = 1; i < count; ++i) {
        if (ids[i] != own_id) continue;
        ids[i] = ids[0];
        ids[0] = own_id;
        return;
    }
    // Not listed at all: the boot CPU is CPU 0 whatever the table says.
    ids[0] = own_id;
}

smp_start_timing smp_timing_for(const char* vendor, uint32_t version) {
    const uint32_t family = (version >> 8) & 0xF;
    const bool fast = (str_cmp(vendor, "GenuineIntel") == 0 && family == 6) ||
                      (str_cmp(vendor, "AuthenticAMD") == 0 && family == 0xF) ||
                      str_cmp(vendor, "HygonGenuine") == 0;
    return fast ? smp_start_timing{false, 10, 10} : smp_start_timing{true, 300, 200};
}

// ---- Discovery ----

namespace {

constexpr uint32_t msr_apic_base = 0x1B;
constexpr uint64_t apic_base_x2apic = 1u << 10;
constexpr uint64_t apic_base_enable = 1u << 11;
constexpr uint32_t default_lapic = 0xFEE00000u;

smp_cpu_table table;   // too big for a 2 KB stack

const uint8_t* physical_bytes(uint64_t address, uint32_t size, bool early) {
    uintptr_t at = map_physical(address, size, early);
    return at ? platform::mapped_bytes(at) : nullptr;
}

bool map_lapic(uint64_t address) {
    uintptr_t at = address ? map_physical(address, 4096, false) : 0;
    lapic = at;
    lapic_physical = at ? address : 0;
    return at != 0;
}

void take_ids(const smp_cpu_table& t) {
    uint32_t n = t.count > smp_max_cpus ? smp_max_cpus : t.count;
    for (uint32_t i = 0; i < n; ++i) apic_ids[i] = t.ids[i];
    cpus_found = n > 1 ? int(n) : 1;
}

acpi_madt_info madt_ids;   // too big for a 2 KB stack as well

bool from_madt(uint32_t madt) {
    if (!madt) return false;
    uint32_t length = 0;
    const uint8_t* whole = acpi_map_table(madt, &length);
    if (!whole || !acpi_madt_parse(whole, length, &madt_ids)) return false;
    table.count = 0;
    for (uint32_t i = 0; i < madt_ids.id_count && table.count < smp_max_cpus; ++i) {
        // In xAPIC mode the destination of an IPI holds 8 bits: a larger ID
        // would be cut to another CPU's (often the boot CPU's).
        if (!x2apic_mode && madt_ids.ids[i] > 0xFF) {
            xapic_ids_skipped++;
            continue;
        }
        table.ids[table.count++] = madt_ids.ids[i];
    }
    take_ids(table);
    if (x2apic_mode || map_lapic(madt_ids.lapic_address)) return true;
    cpus_found = 1;
    return false;
}

long search_floating(uint64_t address, uint32_t size) {
    const uint8_t* p = physical_bytes(address, size, true);
    if (!p) return -1;
    long at = mp_find_floating(p, size);
    return at < 0 ? -1 : long(address) + at;
}

void from_mp_table() {
    // The first kilobyte from byte 4 on: address 0 itself maps to a null
    // pointer, and the interrupt vector there cannot hold the signature.
    long fp = search_floating(4, 1020);
    if (fp < 0) fp = search_floating(0x9FC00, 1024);
    if (fp < 0) fp = search_floating(0xF0000, 0x10000);
    if (fp < 0) {
        const uint8_t* bda = physical_bytes(0x40E, 2, true);
        uint32_t ebda = bda ? le16(bda) << 4 : 0;
        if (ebda) fp = search_floating(ebda, 1024);
    }
    if (fp < 0) return;
    const uint8_t* f = physical_bytes(uint64_t(fp), 16, true);
    if (!f) return;
    if (f[11] >= 1 && f[11] <= 7) {
        // A default configuration: two processors, IDs 0 and 1.
        if (!map_lapic(default_lapic)) return;
        apic_ids[0] = 0;
        apic_ids[1] = 1;
        cpus_found = 2;
        return;
    }
    uint32_t config = le32(f + 4);
    if (!config) return;
    const uint8_t* head = physical_bytes(config, 44, true);
    if (!head) return;
    uint32_t length = le16(head + 4);
    const uint8_t* whole = physical_bytes(config, length, true);
    if (!whole || mp_parse_config(whole, length, &table) != mp_result::ok) return;
    if (!map_lapic(table.lapic_address)) return;
    take_ids(table);
}

}  // namespace

void smp_discover(bool enabled) {
    for (uint32_t& id : apic_ids) id = 0;
    cpus_found = 1;
    lapic = 0;
    lapic_physical = 0;
    x2apic_mode = 0;
    xapic_ids_skipped = 0;
    uint64_t base = 0;
    if ((platform::cpuid(1).ecx & (1u << 21)) && platform::rdmsr_safe(msr_apic_base, &base) &&
        (base & apic_base_x2apic) && (base & apic_base_enable))
        x2apic_mode = 1;

    if (enabled && !quirk_state.single_cpu) {
        if (!from_madt(acpi_info.madt)) {
            cpus_found = 1;
            if (!x2apic_mode) from_mp_table();
        }
        if (x2apic_mode || lapic)
            smp_boot_cpu_first(apic_ids, uint32_t(cpus_found), platform::lapic_id());
    }
}

// ---- Launch ----

namespace {

bool launch_one(uint32_t id, const smp_start_timing& t) {
    const bool skip_write = ((platform::lapic_read(platform::apic_reg::version) >> 16) & 0x7F) == 3;
    platform::apic_error(skip_write);
    if (!platform::send_ipi_wait(id, 1, 1, 5, 0, 0)) return false;
    if (t.slow) udelay(10000);
    if (!platform::send_ipi_wait(id, 1, 0, 5, 0, 0)) return false;
    for (int i = 0; i < 2; ++i) {
        platform::apic_error(skip_write);
        if (!platform::send_ipi_wait(id, 0, 0, 6, int(trampoline_page), t.sipi_wait_us)) return false;
        udelay(t.post_sipi_us);
        // Bit 4 (receive accept error) is what an absent second STARTUP
        // target reports on some chipsets; it does not mean the start failed.
        if (platform::apic_error(skip_write) & ~0x10u) return false;
    }
    return true;
}

}  // namespace

uint8_t cpu_start_failed[smp_max_cpus];

namespace {

// Gives up on a CPU that did not start: it leaves the selection, and an INIT
// puts it back into its wait for a STARTUP, should it have been merely slow.
// A CPU that changed its own state just now did start.
bool give_up(uint8_t* run_state, int cpu) {
    uint8_t expected = cpu_state_selected;
    if (!__atomic_compare_exchange_n(&run_state[cpu], &expected, cpu_state_excluded, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return false;
    cpu_start_failed[cpu] = 1;
    platform::send_ipi_wait(apic_ids[cpu], 1, 1, 5, 0, 0);
    platform::send_ipi_wait(apic_ids[cpu], 1, 0, 5, 0, 0);
    return true;
}

}  // namespace

int smp_launch(uint8_t* run_state) {
    platform::install_ap_start_code(map_physical(uint64_t(trampoline_page) << 12, 4096, false));
    __atomic_store_n(&run_state[0], cpu_state_running, __ATOMIC_RELEASE);
    for (uint8_t& f : cpu_start_failed) f = 0;
    const int n = cpus_found > smp_max_cpus ? smp_max_cpus : cpus_found;
    const smp_start_timing t = smp_timing_for(cpu_profile.vendor, cpu_profile.version);
    int first_failed = 0;
    for (int cpu = 1; cpu < n; ++cpu) {
        if (__atomic_load_n(&run_state[cpu], __ATOMIC_ACQUIRE) != cpu_state_selected) continue;
        if (!x2apic_mode && apic_ids[cpu] > 0xFF) {
            // The xAPIC destination field holds 8 bits: the IPI would reach
            // another CPU (the ID modulo 256, usually the boot CPU).
            if (trace_enabled)
                display_message(0, "CPU %i: APIC ID %u needs x2APIC mode, not started", cpu, apic_ids[cpu]);
            __atomic_store_n(&run_state[cpu], cpu_state_excluded, __ATOMIC_RELEASE);
            cpu_start_failed[cpu] = 1;
            if (first_failed == 0) first_failed = cpu;
            continue;
        }
        if (launch_one(apic_ids[cpu], t)) continue;
        if (give_up(run_state, cpu) && first_failed == 0) first_failed = cpu;
    }
    for (int tries = 0; tries < 100000; ++tries) {
        int waiting = 0;
        for (int cpu = 1; cpu < n && !waiting; ++cpu)
            if (__atomic_load_n(&run_state[cpu], __ATOMIC_ACQUIRE) == cpu_state_selected) waiting = cpu;
        if (!waiting) return first_failed;
        udelay(100);
    }
    for (int cpu = 1; cpu < n; ++cpu)
        if (__atomic_load_n(&run_state[cpu], __ATOMIC_ACQUIRE) == cpu_state_selected && give_up(run_state, cpu) &&
            (first_failed == 0 || cpu < first_failed))
            first_failed = cpu;
    return first_failed;
}

// ---- Threads and wake-up ----

bool is_smt_sibling(int cpu) {
    if (cpu < 1 || cpu >= cpus_found || cpu >= smp_max_cpus) return false;
    return apic_id_is_smt_sibling(apic_ids[cpu], cpu_profile.smt_shift);
}

bool exclude_smt_threads() {
    bool found = false;
    for (int cpu = 1; cpu < cpus_found && cpu < max_cpus; cpu++) {
        if (!is_smt_sibling(cpu)) continue;
        cpu_run_state[cpu] = exclude_smt ? cpu_state_excluded : cpu_state_selected;
        found = true;
    }
    return found;
}

void wake_cpu(int cpu) {
    if (cpu < 0 || cpu >= smp_max_cpus) return;
    // Wait until the previous command has left; bounded, as a stuck delivery
    // bit must not hang the waker (the woken CPU rechecks its flag anyway).
    for (int i = 0; i < 100000 && platform::ipi_pending(); ++i) platform::cpu_pause();
    platform::send_ipi(apic_ids[cpu], 0, 0, 4, 0);
}

void smp_reset() {
    for (uint32_t& id : apic_ids) id = 0;
    x2apic_mode = 0;
    lapic = 0;
    lapic_physical = 0;
    trampoline_page = 0;
    xapic_ids_skipped = 0;
}
