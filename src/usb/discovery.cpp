// USB host controller discovery: the PCI walk for USB functions, their
// registers (sizing, address-space rules, mapping, a sanity check with BAR
// reallocation), the power-state wake-up, the firmware hand-off per kind,
// the probing order and the controller table; then the key source and the
// small queries the rest of the program asks of the stack.
#include "hw/cpu.h"
#include "hw/pci.h"
#include "hw/quirks.h"
#include "platform/platform.h"
#include "startup/cpu_number.h"
#include "startup/machine.h"
#include "startup/memmap.h"
#include "startup/paging.h"
#include "support/string.h"
#include "state/settings.h"
#include "usb/ehci.h"
#include "usb/msd.h"
#include "usb/ohci.h"
#include "usb/uhci.h"
#include "usb/usb_keyboard.h"
#include "usb/usb.h"
#include "usb/usb_internal.h"
#include "usb/xhci.h"

// One PCI function that is a USB host controller.
struct usb_controller_slot {
    int8_t kind;            // usb_kind_*, -1 once dropped
    uint8_t bus, device, function;
    uint64_t phys_base;     // register base: physical address or I/O port
    uintptr_t regs;         // where the program reaches the registers
    uint32_t size;
    uint8_t bar_offset;
};

constinit usb_controller_slot usb_controllers[usb_max_functions] = {};
constinit uint32_t usb_controller_count = 0;
constinit const usb_hc_ops* usb_external_ops = nullptr;

namespace {

constexpr const char kind_names[usb_kind_count][5] = {"UHCI", "OHCI", "EHCI", "XHCI"};

// A driver: its operation table, the firmware hand-off with reset, and the
// probe. A kind whose driver is not in the program has no entries; its
// controllers are found and named but not used.
struct usb_driver {
    const usb_hc_ops* ops;
    bool (*take_over)(const usb_controller_slot& c);
    bool (*start)(const usb_controller_slot& c, usb_hc* hc);
    // Low-heap pages a start takes, read before the hand-off.
    uint32_t (*pages)(uintptr_t regs);
};

constexpr uint32_t pages_of(uint64_t bytes) { return static_cast<uint32_t>((bytes + 4095) / 4096); }
uint32_t uhci_pages(uintptr_t) { return pages_of(uhci_frames * 4) + pages_of(sizeof(uhci_state)); }
uint32_t ohci_pages(uintptr_t) { return pages_of(sizeof(ohci_state)); }
uint32_t ehci_pages(uintptr_t) { return ehci_pages_needed(); }

bool ehci_take_over_slot(const usb_controller_slot& c) {
    return ehci_take_over(c.bus, c.device, c.function, c.regs);
}
bool ehci_start_slot(const usb_controller_slot& c, usb_hc* hc) { return ehci_start(c.regs, hc); }
void bus_master_off(const usb_controller_slot& c);

// A controller the firmware let go of but that would not halt is driven by
// nobody: it loses bus mastering, so that a schedule left running never
// reaches memory (perhaps under test).
bool xhci_take_over_slot(const usb_controller_slot& c) {
    bool owned = false;
    if (xhci_take_over(c.regs, &owned)) return true;
    if (owned) bus_master_off(c);
    return false;
}
bool xhci_start_slot(const usb_controller_slot& c, usb_hc* hc) { return xhci_start(c.regs, hc); }
bool uhci_take_over_slot(const usb_controller_slot& c) {
    return uhci_take_over(c.bus, c.device, c.function, static_cast<uint16_t>(c.regs));
}
bool uhci_start_slot(const usb_controller_slot& c, usb_hc* hc) { return uhci_start(static_cast<uint16_t>(c.regs), hc); }
bool ohci_take_over_slot(const usb_controller_slot& c) { return ohci_take_over(c.regs); }
bool ohci_start_slot(const usb_controller_slot& c, usb_hc* hc) { return ohci_start(c.regs, hc); }

constinit const usb_driver drivers[usb_kind_count] = {
    {&uhci_ops, uhci_take_over_slot, uhci_start_slot, uhci_pages},
    {&ohci_ops, ohci_take_over_slot, ohci_start_slot, ohci_pages},
    {&ehci_ops, ehci_take_over_slot, ehci_start_slot, ehci_pages},
    {&xhci_ops, xhci_take_over_slot, xhci_start_slot, xhci_pages_needed},
};

constinit const usb_hc_ops no_ops = {};

// PCI registers.
constexpr uint32_t pci_vendor = 0x00;
constexpr uint32_t pci_device_id = 0x02;
constexpr uint32_t pci_command = 0x04;
constexpr uint32_t pci_status = 0x06;
constexpr uint32_t pci_prog_if = 0x09;
constexpr uint32_t pci_class = 0x0A;
constexpr uint32_t pci_header_type = 0x0E;
constexpr uint32_t pci_cap_pointer = 0x34;
constexpr uint16_t command_io = 1u << 0;
constexpr uint16_t command_memory = 1u << 1;
constexpr uint16_t command_master = 1u << 2;
constexpr uint16_t status_cap_list = 1u << 4;
constexpr uint8_t cap_power_management = 1;

void find_functions() {
    usb_controller_count = 0;
    for (uint32_t bus = 0; bus < 256; bus++) {
        for (uint32_t dev = 0; dev < 32; dev++) {
            for (uint32_t fn = 0; fn < 8; fn++) {
                uint16_t vendor = pci_cfg_read16(bus, dev, fn, pci_vendor);
                if (vendor == 0xFFFF) {
                    if (fn == 0) break;
                    continue;
                }
                if (pci_cfg_read16(bus, dev, fn, pci_class) == 0x0C03) {
                    uint8_t prog_if = pci_cfg_read8(bus, dev, fn, pci_prog_if);
                    if (prog_if <= 0x3F && usb_controller_count < usb_max_functions) {
                        usb_controller_slot& c = usb_controllers[usb_controller_count++];
                        c = usb_controller_slot{};
                        c.kind = static_cast<int8_t>(prog_if >> 4);
                        c.bus = static_cast<uint8_t>(bus);
                        c.device = static_cast<uint8_t>(dev);
                        c.function = static_cast<uint8_t>(fn);
                    }
                }
                if (fn == 0 && (pci_cfg_read8(bus, dev, fn, pci_header_type) & 0x80) == 0) break;
            }
        }
    }
}

// The register check of a memory-mapped controller.
bool registers_plausible(int kind, uintptr_t regs) {
    uint32_t first = platform::mmio_read32(regs);
    if (kind == usb_kind_ohci) return (first & 0xFFFF) < 0x200 && ((first >> 4) & 0xF) == 1;
    uint32_t caplength = first & 0xFF;
    uint32_t version = first >> 16;
    return caplength >= 1 && caplength <= 254 && version >= 0x0090 && version <= 0x01FF;
}

void bus_master_off(const usb_controller_slot& c) {
    uint16_t command = pci_cfg_read16(c.bus, c.device, c.function, pci_command);
    pci_cfg_write16(c.bus, c.device, c.function, pci_command, static_cast<uint16_t>(command & ~command_master));
}

// Sizes the register BAR, enables decoding and bus mastering, maps and
// checks the registers. False drops the controller.
bool set_up_registers(usb_controller_slot& c) {
    uint32_t b = c.bus, d = c.device, f = c.function;
    uint16_t vendor = pci_cfg_read16(b, d, f, pci_vendor);
    uint16_t device = pci_cfg_read16(b, d, f, pci_device_id);
    uint16_t command = pci_cfg_read16(b, d, f, pci_command);
    uint16_t status = pci_cfg_read16(b, d, f, pci_status);
    pci_cfg_write16(b, d, f, pci_command, static_cast<uint16_t>(command & ~(command_io | command_memory)));

    c.bar_offset = c.kind == usb_kind_uhci ? 0x20 : 0x10;
    uint32_t bar = pci_cfg_read32(b, d, f, c.bar_offset);
    pci_cfg_write32(b, d, f, c.bar_offset, 0xFFFFFFFF);
    uint32_t sized = pci_cfg_read32(b, d, f, c.bar_offset);
    pci_cfg_write32(b, d, f, c.bar_offset, bar);
    bool io = (bar & 1) != 0;
    uint64_t base = bar & ~0xFu;
    // A 64-bit memory BAR carries the upper half in the next register.
    if (!io && ((bar >> 1) & 3) == 2 && c.bar_offset < 0x24)
        base |= uint64_t(pci_cfg_read32(b, d, f, c.bar_offset + 4)) << 32;
    c.size = ~(sized & ~0xFu) + 1;
    c.phys_base = base;
    uint16_t enable = io ? command_io : command_memory;
    pci_cfg_write16(b, d, f, pci_command, static_cast<uint16_t>(command | enable | command_master));
    usb_log("Found %s controller %04x:%04x at %08x size %08x in %s space", kind_names[c.kind], vendor, device,
            static_cast<uint32_t>(base), c.size, io ? "I/O" : "Mem");

    if ((c.kind == usb_kind_uhci) != io) {
        usb_log(" Unsupported address mapping for this controller type");
        return false;
    }
    if (io) {
        c.regs = static_cast<uintptr_t>(base);
        return true;
    }
    uint32_t map_size = c.size == 0 || c.size > 0x100000 ? 0x1000 : c.size;
    c.regs = base == 0 ? 0 : map_physical(base, map_size, false);
    if (c.regs == 0) {
        usb_log(" Failed to map device into virtual memory");
        return false;
    }
    if (!registers_plausible(c.kind, c.regs)) {
        // A BAR left pointing at nothing (or at RAM) by the firmware.
        uint32_t moved = pci_reallocate_bar(b, d, f, c.bar_offset, c.size);
        uintptr_t regs = moved ? map_physical(moved, map_size, false) : 0;
        if (regs == 0 || !registers_plausible(c.kind, regs)) {
            usb_log(" Controller registers unreadable, ignoring controller");
            return false;
        }
        usb_log(" BAR unusable, reallocated at %08x", moved);
        c.phys_base = moved;
        c.regs = regs;
    }

    if (status & status_cap_list) {
        uint8_t ptr = pci_cfg_read8(b, d, f, pci_cap_pointer) & 0xFC;
        for (int n = 0; ptr >= 0x40 && n < 48; n++) {
            if (pci_cfg_read8(b, d, f, ptr) == cap_power_management) {
                uint16_t pmcsr = pci_cfg_read16(b, d, f, ptr + 4u);
                if (pmcsr & 3) {
                    // Back to D0, PME status cleared.
                    pci_cfg_write16(b, d, f, ptr + 4u, 0x8000);
                    udelay(10000);
                }
                break;
            }
            ptr = pci_cfg_read8(b, d, f, ptr + 1u) & 0xFC;
        }
    }
    return true;
}

void probe(usb_controller_slot& c) {
    if (usb_hc_count >= usb_max_controllers || c.kind < 0) return;
    const usb_driver& drv = drivers[c.kind];
    usb_log("Probing %s controller at %08x", kind_names[c.kind], static_cast<uint32_t>(c.phys_base));
    if (drv.start == nullptr) return;
    usb_hc& hc = usb_hcs[usb_hc_count];
    hc = usb_hc{};
    hc.driver = static_cast<uint8_t>(c.kind);
    hc.kind = static_cast<uint8_t>(c.kind);
    hc.phys_base = static_cast<uint32_t>(c.phys_base);
    if (drv.start(c, &hc)) {
        usb_hc_count++;
    } else {
        bus_master_off(c);   // taken over and not driven
        usb_keyboards_total -= hc.keys.count;
        if (usb_storage.found && usb_storage.hc_index == static_cast<int32_t>(usb_hc_count)) usb_storage_clear();
        hc = usb_hc{};
    }
}

}  // namespace

const usb_hc_ops* usb_ops(const usb_hc* hc) {
    const usb_hc_ops* ops = nullptr;
    if (hc->driver == usb_driver_external) ops = usb_external_ops;
    else if (hc->driver < usb_kind_count) ops = drivers[hc->driver].ops;
    return ops ? ops : &no_ops;
}

constinit bool usb_scanned = false;

void usb_scan(bool wait_if_none, uint8_t (*key_source)()) {
    usb_scanned = true;
    usb_log("Scanning for USB keyboards & Mass Storage Devices...");
    find_functions();
    quirks_run_phase(quirk_phase_usb_start);

    for (uint32_t i = 0; i < usb_controller_count; i++) {
        usb_controller_slot& c = usb_controllers[i];
        if (!set_up_registers(c)) c.kind = -1;
    }
    // Taking a controller over ends the firmware's own USB keyboard
    // emulation on it, so only controllers that will be started are taken
    // over: at most usb_max_controllers of them, xHCI first, then EHCI
    // (which serve every speed), then the companions in PCI order. EHCI
    // controllers are taken over before any companion: their reset gives
    // every port to the companions before those are reset in turn. An EHCI
    // left out by option is still taken over, so that its ports go to the
    // companions, but is never started.
    // While testing runs (a save taking the controllers over) the pages come
    // from the reserve set aside at start-up: a controller is taken over
    // only when what it needs fits beside the save's own pages and what the
    // controllers before it need. One that does not fit stays with the
    // firmware, its keyboard still working.
    bool late = high_heap_from_low_reserve;
    uint32_t committed = low_reserve_save_pages;
    uint32_t taken = 0;
    constexpr int preference[3] = {usb_kind_xhci, usb_kind_ehci, -1};
    for (int kind : preference) {
        for (uint32_t i = 0; i < usb_controller_count; i++) {
            usb_controller_slot& c = usb_controllers[i];
            if (c.kind < 0) continue;
            if (kind >= 0 ? c.kind != kind : (c.kind == usb_kind_xhci || c.kind == usb_kind_ehci)) continue;
            bool started = !(c.kind == usb_kind_ehci && (usb_options & usb_opt_no_ehci));
            if (started && taken >= usb_max_controllers) {
                usb_log("Not using %s controller at %08x: %i controllers already in use", kind_names[c.kind],
                        static_cast<uint32_t>(c.phys_base), usb_max_controllers);
                c.kind = -1;
                continue;
            }
            const usb_driver& drv = drivers[c.kind];
            if (late && started && drv.pages != nullptr) {
                uint32_t need = drv.pages(c.regs);
                uint32_t free = low_reserve_free_pages();
                if (committed > free || need > free - committed) {
                    usb_log("Not using %s controller at %08x: it needs %i pages, %i set aside are free",
                            kind_names[c.kind], static_cast<uint32_t>(c.phys_base), need,
                            committed > free ? 0 : free - committed);
                    c.kind = -1;
                    continue;
                }
                committed += need;
            }
            if (drv.take_over == nullptr || !drv.take_over(c)) {
                c.kind = -1;
                continue;
            }
            if (started) taken++;
        }
    }

    // EHCI first, so that its companions see only the low- and full-speed
    // devices it hands over; then everything else in PCI order.
    for (uint32_t i = 0; i < usb_controller_count; i++) {
        usb_controller_slot& c = usb_controllers[i];
        if (c.kind != usb_kind_ehci) continue;
        if ((usb_options & usb_opt_no_ehci) == 0) probe(c);
        c.kind = -1;
    }
    for (uint32_t i = 0; i < usb_controller_count; i++) probe(usb_controllers[i]);

    if ((usb_options & usb_opt_debug) && !usb_log_silent) {
        // Time to read the scan's lines, with the count-down of the notice
        // below: an unattended machine goes on by itself. A silent scan (for
        // a save) shows nothing to read.
        bool key = false;
        for (int s = 10; s > 0 && !key; s--) {
            usb_log_same_row("Press any key to continue... %i second%c", s, s == 1 ? ' ' : 's');
            for (int ms = 0; ms < 1000 && !key; ms++) {
                key = key_source != nullptr && key_source() != 0;
                if (!key) udelay(1000);
            }
        }
        usb_log_row++;
    } else if (wait_if_none && usb_keyboards_total == 0) {
        for (int s = 10; s > 0; s--) {
            usb_log_same_row("No USB keyboards found. Continuing in %i second%c", s, s == 1 ? ' ' : 's');
            sdelay(1);
        }
        usb_log_row++;
    }
}

namespace {
// The processor using the drivers, as its number + 1; 0 when none is.
constinit uint32_t usb_user = 0;

// Takes the drivers for this processor; false when another one has them.
// *nested: this processor had them already.
bool usb_take(bool* nested) {
    uint32_t me = uint32_t(my_cpu_number()) + 1, expected = 0;
    *nested = false;
    if (__atomic_compare_exchange_n(&usb_user, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return true;
    *nested = expected == me;
    return *nested;
}
void usb_give() { __atomic_store_n(&usb_user, 0u, __ATOMIC_RELEASE); }
}  // namespace

bool usb_hold_begin(uint32_t wait_us) {
    for (uint32_t waited = 0;; waited += 10) {
        bool nested;
        if (usb_take(&nested) && !nested) return true;
        if (nested || waited >= wait_us) return false;
        udelay(10);
    }
}

void usb_hold_end() { usb_give(); }

uint8_t usb_poll_key() {
    bool nested;
    if (!usb_take(&nested)) return 0;
    uint8_t key = 0;
    for (uint32_t i = 0; i < usb_hc_count; i++) {
        const usb_hc_ops* ops = usb_ops(&usb_hcs[i]);
        if (ops->poll_keyboards) ops->poll_keyboards(&usb_hcs[i]);
        usb_key_repeat(&usb_hcs[i]);
    }
    for (uint32_t i = 0; i < usb_hc_count && key == 0; i++) key = usb_key_ring_take(usb_hcs[i].keys);
    if (!nested) usb_give();
    return key;
}

namespace {
constinit uint64_t next_port_poll = 0;
}  // namespace

void usb_poll_ports() {
    uint64_t& next_poll = next_port_poll;
    uint32_t khz = tsc_rate_khz();
    if (khz != 0) {
        uint64_t now = platform::rdtsc();
        uint64_t period = uint64_t(usb_port_poll_ms) * khz;
        // A counter behind the last poll by more than a period (a processor
        // whose counter was not in step) does not stop the polls.
        if (now < next_poll && next_poll - now <= period) return;
        next_poll = now + period;
    }
    bool nested;
    if (!usb_take(&nested)) return;
    if (nested) return;
    bool was_silent = usb_log_silent;
    usb_log_silent = true;   // the status screen is up: no scan messages over it
    usb_tick_begin();
    for (uint32_t i = 0; i < usb_hc_count; i++) {
        const usb_hc_ops* ops = usb_ops(&usb_hcs[i]);
        if (ops->poll_ports) ops->poll_ports(&usb_hcs[i]);
        // Hub ports after root ports: a hub unplugged is released by its
        // root port's change first, and is then no longer watched.
        usb_hub_path hub;
        uint32_t hub_port;
        // Not once the tick's budget is spent: a hub whose status read
        // fails for that would no longer be watched.
        if (!usb_tick_over() && usb_poll_hub_port_change(&usb_hcs[i], &hub, &hub_port)) {
            if (ops->renew_hub_port) ops->renew_hub_port(&usb_hcs[i], &hub, hub_port);
            else if (ops->renew_port) ops->renew_port(&usb_hcs[i], hub.root_port);
        }
        usb_give_up_failing_keyboards(&usb_hcs[i]);
    }
    usb_tick_end();
    usb_log_silent = was_silent;
    usb_give();
}

bool usb_controllers_in_use() { return usb_hc_count > 0; }

uint32_t usb_takeover_pages() {
    find_functions();
    uint32_t total = low_reserve_save_pages;
    for (uint32_t i = 0; i < usb_controller_count; i++) {
        const usb_controller_slot& c = usb_controllers[i];
        if (c.kind < 0 || drivers[c.kind].pages == nullptr) continue;
        uint32_t need = 0;
        if (c.kind == usb_kind_xhci) {
            // Its needs are in its registers: read them where the firmware
            // put them, without changing anything. Unreadable ones count as
            // the whole fixed set-aside.
            uint32_t bar = pci_cfg_read32(c.bus, c.device, c.function, 0x10);
            uint64_t base = bar & ~0xFu;
            if ((bar & 1) == 0 && ((bar >> 1) & 3) == 2)
                base |= uint64_t(pci_cfg_read32(c.bus, c.device, c.function, 0x14)) << 32;
            uint16_t command = pci_cfg_read16(c.bus, c.device, c.function, pci_command);
            uintptr_t regs = (bar & 1) == 0 && base != 0 && (command & command_memory) ? map_physical(base, 0x1000, false) : 0;
            need = regs != 0 && registers_plausible(c.kind, regs) ? drivers[c.kind].pages(regs) : low_reserve_takeover_pages;
        } else {
            need = drivers[c.kind].pages(0);
        }
        total += need;
        if (total >= low_reserve_max_pages) return low_reserve_max_pages;
    }
    return total;
}

bool usb_left_to_firmware() {
    if (usb_scanned) return false;
    find_functions();
    return usb_controller_count > 0;
}
