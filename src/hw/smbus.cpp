// SMBus host controllers: the PCI scan with its per-vendor ways of finding
// the register block, and the byte-read protocols (Intel/PIIX4 host
// registers, shared by AMD, ATI, VIA and ServerWorks; NVIDIA; the two ALi
// layouts), with the DDR4 page select (SPA0/SPA1 at 0x36/0x37) and the DDR5
// SPD hub's legacy-mode page register (MR11).
#include "hw/smbus.h"

#include "hw/imc.h"
#include "hw/pci.h"
#include "hw/quirks.h"
#include "platform/platform.h"
#include "startup/machine.h"
#include "hw/smbios.h"

// Both page fields start at 0xFF, which matches no real page or slot, so the first paged read on
// each module always selects its page before reading.
smbus_controller_record smbus_controller = {0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Searched one by one by listed() with a count of 64; a device ID found here sends the function to
// intel_setup.
const uint16_t intel_smbus_ids[64] = {
    0x2413, 0x2423, 0x2443, 0x2483, 0x24C3, 0x24D3, 0x25A4, 0x266A, 0x269B, 0x27DA, 0x283E, 0x2930, 0x5032,
    0x3A30, 0x3A60, 0x3B30, 0x1C22, 0x1D22, 0x1D70, 0x1D71, 0x1D72, 0x2330, 0x1E22, 0x8C22, 0x9C22, 0x1F3C,
    0x8D22, 0x8D7D, 0x8D7E, 0x8D7F, 0x23B0, 0x8CA2, 0x9CA2, 0x0F12, 0x2292, 0xA123, 0x9D23, 0x19DF, 0x1BC9,
    0xA1A3, 0xA223, 0xA2A3, 0x31D4, 0xA323, 0x9DA3, 0x18DF, 0x34A3, 0x38A3, 0x02A3, 0x06A3, 0x4B23, 0xA0A3,
    0x43A3, 0x4DA3, 0xA3A3, 0x7AA3, 0x51A3, 0x54A3, 0x7A23, 0x7E22, 0x7F23, 0x7722, 0xE322, 0x4D22,
};

namespace {

// Host status/control register block (PIIX4, ICH and compatibles).
struct smbus_host_regs {
    // I/O port of the status register; each accessor below adds its fixed offset to it (control
    // +2, command +3, address +4, data 0 +5, data 1 +6).
    uint16_t base;
    static constexpr uint8_t status_busy = 0x01;
    // A status with any of these bits set before a start means an earlier transaction has not been
    // cleared; writing the same bits back clears them.
    static constexpr uint8_t status_pending = 0x1F;   // busy, interrupt, device error, collision, failed
    static constexpr uint8_t status_errors = 0x1C;    // device error, collision, failed
    static constexpr uint8_t control_start = 0x40;
    static constexpr uint8_t control_byte_data = 0x08;
    static constexpr uint8_t control_process_call = 0x10;

    // The accessors read and write the ports directly, so each call is one port access; callers
    // order them to match the transaction being built.
    uint8_t status() const { return platform::inb(base); }
    void set_status(uint8_t v) const { platform::outb(base, v); }
    uint8_t control() const { return platform::inb(uint16_t(base + 2)); }
    void set_control(uint8_t v) const { platform::outb(uint16_t(base + 2), v); }
    void set_command(uint8_t v) const { platform::outb(uint16_t(base + 3), v); }
    void set_address(uint8_t v) const { platform::outb(uint16_t(base + 4), v); }
    uint8_t data0() const { return platform::inb(uint16_t(base + 5)); }
    void set_data0(uint8_t v) const { platform::outb(uint16_t(base + 5), v); }
    uint8_t data1() const { return platform::inb(uint16_t(base + 6)); }
    void set_data1(uint8_t v) const { platform::outb(uint16_t(base + 6), v); }
};

// NVIDIA nForce: protocol, status, address, command, data.
struct smbus_nvidia_regs {
    // The protocol register doubles as the busy flag: writing a protocol starts a transaction, and
    // nvidia_read treats a readback of 0 as finished.
    uint16_t base;
    static constexpr uint8_t protocol_read_byte_data = 0x07;
    void set_protocol(uint8_t v) const { platform::outb(base, v); }
    uint8_t protocol() const { return platform::inb(base); }
    uint8_t status() const { return platform::inb(uint16_t(base + 1)); }
    void set_address(uint8_t v) const { platform::outb(uint16_t(base + 2), v); }
    void set_command(uint8_t v) const { platform::outb(uint16_t(base + 3), v); }
    uint8_t data() const { return platform::inb(uint16_t(base + 4)); }
};

// ALi M7101 power-management SMBus.
struct smbus_ali7101_regs {
    uint16_t base;
    static constexpr uint8_t status_busy = 0x08;
    static constexpr uint8_t control_byte_data = 0x20;
    uint8_t status() const { return platform::inb(base); }
    void set_status(uint8_t v) const { platform::outb(base, v); }
    void set_control(uint8_t v) const { platform::outb(uint16_t(base + 1), v); }
    // Any write to this port starts the transaction, so it must follow the address, command and
    // control writes.
    void start() const { platform::outb(uint16_t(base + 2), 0xFF); }
    void set_address(uint8_t v) const { platform::outb(uint16_t(base + 3), v); }
    uint8_t data() const { return platform::inb(uint16_t(base + 4)); }
    void set_command(uint8_t v) const { platform::outb(uint16_t(base + 7), v); }
};

// ALi M1563 and the older ALi layout.
struct smbus_ali_regs {
    uint16_t base;
    static constexpr uint8_t status_busy = 0x01;
    static constexpr uint8_t status_errors = 0x1C;
    static constexpr uint8_t control_start = 0x40;
    uint8_t status() const { return platform::inb(base); }
    void set_status(uint8_t v) const { platform::outb(base, v); }
    uint8_t control() const { return platform::inb(uint16_t(base + 2)); }
    void set_control(uint8_t v) const { platform::outb(uint16_t(base + 2), v); }
    void set_command(uint8_t v) const { platform::outb(uint16_t(base + 3), v); }
    void set_address(uint8_t v) const { platform::outb(uint16_t(base + 4), v); }
    uint8_t data() const { return platform::inb(uint16_t(base + 5)); }
};

// Total wait before giving up: 500 x 50 us, about 25 ms, for NVIDIA and ALi; 101 x 500 us, about
// 50 ms, for the host registers.
constexpr int short_polls = 500;      // NVIDIA and ALi: 500 x 50 us
constexpr uint32_t short_poll_us = 50;
constexpr int host_polls = 101;       // host registers: 101 x 500 us
constexpr uint32_t host_poll_us = 500;

// pci_id packs the vendor in the high 16 bits and the device in the low 16.
uint16_t vendor_of(uint32_t id) { return uint16_t(id >> 16); }
uint16_t device_of(uint32_t id) { return uint16_t(id); }

// The 7-bit SPD address 0x50 + slot shifted into an address byte with the read bit clear; slot 2
// gives 0x52 << 1 = 0xA4, and readers OR in 1 for 0xA5.
uint8_t address_byte(int slot) { return uint8_t((0x50 + slot) << 1); }

// --- controller scan ---------------------------------------------------------

enum class base_result { reject, found, found_zero };

struct candidate {
    uint32_t bus, device, function;
    uint16_t read16(uint32_t reg) const { return pci_cfg_read16(bus, device, function, reg); }
    uint8_t read8(uint32_t reg) const { return pci_cfg_read8(bus, device, function, reg); }
    void write8(uint32_t reg, uint8_t v) const { pci_cfg_write8(bus, device, function, reg, v); }
    void write16(uint32_t reg, uint16_t v) const { pci_cfg_write16(bus, device, function, reg, v); }
};

// base_port is written even when zero, so a rejected candidate leaves no stale base behind for the
// next one.
base_result take_base(uint16_t base) {
    smbus_controller.base_port = base;
    return base ? base_result::found : base_result::reject;
}

// The low four bits of an I/O base register hold flags, not address bits, so they are dropped
// before the base is judged.
base_result base_at(const candidate& c, uint32_t reg) { return take_base(c.read16(reg) & 0xFFF0); }

// Index/data pair: the index goes to 0xCD6 and the value is read from 0xCD7, so the two accesses
// must stay in this order.
uint8_t amd_pm_read(uint8_t index) {
    platform::outb(0xCD6, index);
    return platform::inb(0xCD7);
}

base_result intel_setup(const candidate& c) {
    uint16_t command = c.read16(0x04);
    // Bit 0 of the PCI command register enables I/O space decoding; without it the host registers
    // read back nothing.
    if (!(command & 1)) c.write16(0x04, uint16_t(command | 1));   // I/O space on
    uint16_t base = c.read16(0x20) & 0xFFF0;
    uint8_t host_config = c.read8(0x40);
    // Host enable; on DDR5 boards the firmware leaves it to the hub's owner.
    if (!(host_config & 4) && dmi_memory_type != dmi_type_ddr5) c.write8(0x40, uint8_t(host_config | 4));
    smbus_controller.base_port = base;
    if (base == 0) return base_result::reject;
    smbus_host_regs regs{base};
    // Writes the leftover status bits back to clear them, then waits 1 ms before the first
    // transaction.
    regs.set_status(regs.status() & smbus_host_regs::status_pending);
    udelay(1000);
    return base_result::found;
}

base_result ali7101_setup(const candidate& c) {
    c.write8(0x5B, uint8_t(c.read8(0x5B) & ~0x06));
    c.write8(0x04, uint8_t(c.read8(0x04) | 1));
    c.write8(0xE0, uint8_t(c.read8(0xE0) | 1));
    return base_at(c, 0x14);
}

base_result amd_fch_method() {
    // Example: lo 0x11 and hi 0x0B give v = 0x0B11; bit 4 of lo is set and v is above 0xFF, so the
    // base becomes 0x0B00.
    uint8_t lo = amd_pm_read(0x00), hi = amd_pm_read(0x01);
    uint16_t v = uint16_t((hi << 8) | lo);
    uint16_t code = imc_timings.imc_code;
    // Family 0x19 models 5 to 7, and family 0x1A on (its codes start at
    // amd_f1a_m2, the codes above are all family 0x1A).
    bool mmio_generation = code == imc_gen::amd_f19_m5 || code == imc_gen::amd_f19_m6 ||
                           code == imc_gen::amd_f19_m7 || code >= imc_gen::amd_f1a_m2;
    if (v == 0xFFFF && mmio_generation) {
        // The index ports do not decode: the same registers in the
        // memory-mapped ACPI block.
        smbus_controller.base_port = uint16_t(platform::mmio_read32(0xFED80300u) & 0xFF00);
        // found_zero makes smbus_find_controller stop scanning and report no controller, instead
        // of trying further functions.
        return smbus_controller.base_port ? base_result::found : base_result::found_zero;
    }
    // All ones means nothing answered at the index ports: not an enabled
    // controller at 0xFF00.
    if (v != 0xFFFF && v > 0xFF && (lo & 0x10)) return take_base(v & 0xFF00);
    return base_result::reject;
}

base_result amd_southbridge_method(const candidate& c, uint16_t device) {
    uint8_t revision = c.read8(0x08);
    if (device == 0x4385 && revision <= 0x3D) return base_at(c, 0x90);
    if (device == 0x780B && revision == 0x42) return amd_fch_method();
    // The base comes from two PM registers: 0x2D is the high byte, and the top three bits of 0x2C
    // form the low byte; 0x0B and 0x21 give 0x0B20.
    uint16_t base = uint16_t((amd_pm_read(0x2D) << 8) | (amd_pm_read(0x2C) & 0xE0));
    if (base == 0 || base == 0xFFE0) return base_result::reject;   // not enabled
    return take_base(base);
}

bool listed(const uint16_t* ids, int count, uint16_t id) {
    for (int i = 0; i < count; i++)
        if (ids[i] == id) return true;
    return false;
}

// Each vendor has its own way to the register block: a base register at a vendor-specific config
// offset, the AMD PM index ports, or setup writes first; anything unrecognised is rejected so the
// scan moves on.
base_result try_candidate(const candidate& c, uint16_t vendor, uint16_t device) {
    switch (vendor) {
        case pci_vendor_intel:
            if (listed(intel_smbus_ids, 64, device)) return intel_setup(c);
            if (device == 0x7113) return base_at(c, 0x90);
            return base_result::reject;
        case pci_vendor_amd:
        case pci_vendor_hygon:
            if (device == 0x780B) return amd_southbridge_method(c, device);
            if (device == 0x790B) return amd_fch_method();
            return base_result::reject;
        case pci_vendor_ati:
            if (device == 0x4372) return base_at(c, 0x90);
            if (device == 0x4385) return amd_southbridge_method(c, device);
            return base_result::reject;
        case pci_vendor_via: {
            static constexpr uint16_t d0[] = {0x3074, 0x3147, 0x3177, 0x3227, 0x3372};
            if (device == 0x3057) return base_at(c, 0x90);
            if (listed(d0, 5, device)) return base_at(c, 0xD0);
            return base_result::reject;
        }
        case pci_vendor_nvidia: {
            static constexpr uint16_t r20[] = {0x0264, 0x0368, 0x03EB, 0x0752};
            // NVIDIA keeps bits 2 and 3 of the base register, unlike the 0xFFF0 mask used
            // elsewhere.
            if (device == 0x0064 || device == 0x00E4) return take_base(c.read16(0x50) & 0xFFFC);
            if (listed(r20, 4, device)) return take_base(c.read16(0x20) & 0xFFFC);
            return base_result::reject;
        }
        case pci_vendor_ali:
            if (device == 0x1563) return base_at(c, 0x80);
            if (device == 0x7101) return ali7101_setup(c);
            return base_result::reject;
        case pci_vendor_serverworks:
            if (device == 0x0201) {
                // Set before the base is read and cleared again on rejection, so only an accepted
                // ServerWorks controller adds 1600 us after each start.
                smbus_controller.start_delay_us = 1600;
                base_result r = base_at(c, 0x90);
                if (r == base_result::reject) smbus_controller.start_delay_us = 0;
                return r;
            }
            return base_result::reject;
        default:
            return base_result::reject;
    }
}

// --- byte protocols ---------------------------------------------------------

// Polls until done(status) holds: up to `tries` reads `us` apart.
template <typename Done>
bool poll(int tries, uint32_t us, Done done) {
    // The delay comes before every check, so the first status read is already one interval after
    // the start.
    for (int i = 0; i < tries; i++) {
        udelay(us);
        if (done()) return true;
    }
    return false;
}

uint8_t nvidia_read(int slot, uint8_t offset) {
    smbus_nvidia_regs r{smbus_controller.base_port};
    // The address is written without the read bit; the read-byte protocol value starts the
    // transfer.
    r.set_address(address_byte(slot));
    r.set_command(offset);
    r.set_protocol(smbus_nvidia_regs::protocol_read_byte_data);
    if (!poll(short_polls, short_poll_us, [&] { return r.protocol() == 0; })) return 0xFF;
    // Any of the low five status bits after completion counts as a failed read.
    if (r.status() & 0x1F) return 0xFF;
    return r.data();
}

uint8_t ali7101_read(int slot, uint8_t offset) {
    smbus_ali7101_regs r{smbus_controller.base_port};
    // Writing all ones clears every status bit before the new transaction.
    r.set_status(0xFF);
    r.set_address(uint8_t(address_byte(slot) | 1));
    r.set_command(offset);
    r.set_control(smbus_ali7101_regs::control_byte_data);
    r.start();
    if (!poll(short_polls, short_poll_us, [&] { return !(r.status() & smbus_ali7101_regs::status_busy); }))
        return 0xFF;
    // Any status bit above 0x1F after the busy bit drops counts as a failure.
    if (r.status() > 0x1F) return 0xFF;
    return r.data();
}

uint8_t ali_read(int slot, uint8_t offset) {
    smbus_ali_regs r{smbus_controller.base_port};
    r.set_status(0xFF);
    r.set_address(uint8_t(address_byte(slot) | 1));
    // Keeps the control bits selected by 0xEC, sets 0x10, and only then sets the start bit, so the
    // protocol is in place before the transfer begins.
    r.set_control(uint8_t((r.control() & 0xEC) | 0x10));
    r.set_command(offset);
    r.set_control(uint8_t(r.control() | smbus_ali_regs::control_start));
    if (!poll(short_polls, short_poll_us, [&] { return !(r.status() & smbus_ali_regs::status_busy); }))
        return 0xFF;
    if (r.status() & smbus_ali_regs::status_errors) return 0xFF;
    return r.data();
}

// Byte-data read through the host registers: data 0 or 0xFF (ok false).
uint8_t host_read_byte(uint8_t address, uint8_t command, bool* ok) {
    smbus_host_regs r{smbus_controller.base_port};
    r.set_address(uint8_t(address | 1));
    r.set_command(command);
    r.set_control(smbus_host_regs::control_byte_data);
    *ok = smbus_transaction() == 0;
    return *ok ? r.data0() : 0xFF;
}

// DDR5 hub: selects the NVM page through MR11 and waits for the write.
bool ddr5_select_page(int slot, uint8_t page) {
    smbus_host_regs r{smbus_controller.base_port};
    uint8_t address = address_byte(slot);
    bool ok;
    // Two identity bytes are read and checked before anything is written (bit 4 of the second is
    // ignored), so a slot without a hub is never sent a page write.
    uint8_t id0 = host_read_byte(address, 0, &ok);
    if (!ok || id0 != 0x51) return false;
    uint8_t id1 = host_read_byte(address, 1, &ok);
    if (!ok || (id1 & 0xEF) != 0x08) return false;

    bool written;
    if (vendor_of(smbus_controller.pci_id) == pci_vendor_intel) {
        // Intel hosts send it as a process call.
        r.set_address(uint8_t(address | 1));
        r.set_command(0x0B);
        r.set_data0(uint8_t(page & 7));
        r.set_data1(0);
        r.set_control(smbus_host_regs::control_process_call);
        written = smbus_transaction() == 0;
        (void)r.data0();
        (void)r.data1();
    } else {
        r.set_address(address);
        r.set_command(0x0B);
        r.set_data0(uint8_t(page & 7));
        r.set_control(smbus_host_regs::control_byte_data);
        written = smbus_transaction() == 0;
    }
    if (written) {
        // After a successful write, polls hub register 0x30 until bit 3 clears, up to 25 x 500 us
        // (12.5 ms); the loop ends after the last try even if the bit never clears.
        for (int i = 0; i < 25; i++) {
            uint8_t status = host_read_byte(address, 0x30, &ok);
            if (ok && !(status & 0x08)) break;   // no write pending
            udelay(500);
        }
    }
    // The page and slot are recorded here, so later reads of the same page on the same module skip
    // the select.
    smbus_controller.ddr_page = page;
    smbus_controller.ddr5_page_slot = uint8_t(slot);
    return true;
}

uint8_t host_read(int slot, uint16_t offset) {
    smbus_host_regs r{smbus_controller.base_port};
    uint8_t command;
    // Example for DDR4: offset 0x1A0 needs page 1; when the cached page differs, the select is
    // sent and the command becomes 0xA0.
    if (dmi_memory_type == dmi_type_ddr4) {
        if (offset >= 512) return 0xFF;
        uint8_t page = offset >= 0x100 ? 1 : 0;
        if (page != smbus_controller.ddr_page) {
            // SPA1 (0x37) or SPA0 (0x36); no EEPROM acknowledges a read there.
            r.set_address(page ? 0x6E : 0x6C);
            r.set_control(smbus_host_regs::control_byte_data);
            smbus_transaction();
            smbus_controller.ddr_page = page;
        }
        command = uint8_t(offset & 0xFF);
    } else if (dmi_memory_type == dmi_type_ddr5) {
        // Offsets 0xFF00 and above, built by spd5_hub_read_register, address hub registers
        // directly.
        if ((offset & 0xFF00) == 0xFF00) {
            command = uint8_t(offset & 0x7F);   // hub register, no paging
        } else {
            if (offset >= 1024) return 0xFF;
            // 128-byte pages, with bit 7 of the command set for the NVM: offset 300 gives page 2
            // and command (300 - 256) | 0x80 = 0xAC.
            uint8_t page = uint8_t(offset / 128);
            // The page is cached per slot as well, because each module's hub keeps its own page
            // register.
            if (page != smbus_controller.ddr_page || uint8_t(slot) != smbus_controller.ddr5_page_slot) {
                if (!ddr5_select_page(slot, page)) return 0xFF;
            }
            command = uint8_t((offset - page * 128) | 0x80);
        }
    } else {
        if (offset >= 1024) return 0xFF;
        command = uint8_t(offset & 0xFF);
    }
    bool ok;
    return host_read_byte(address_byte(slot), command, &ok);
}

}  // namespace

// Shared by every host-register protocol: the caller has loaded address, command, data and
// control, and this function sets the start bit and waits for the result.
uint8_t smbus_transaction() {
    smbus_host_regs r{smbus_controller.base_port};
    uint8_t status = r.status();
    // Leftover bits from an earlier transaction are written back to clear them; if any remain
    // after 500 us, the function returns 1 without starting.
    if (status & smbus_host_regs::status_pending) {
        r.set_status(status);   // write one to clear
        udelay(500);
        if (r.status() & smbus_host_regs::status_pending) return 1;
    }
    // ORs in the start bit so the protocol bits the caller wrote to control stay in place.
    r.set_control(uint8_t(r.control() | smbus_host_regs::control_start));
    if (smbus_controller.start_delay_us) udelay(smbus_controller.start_delay_us);
    int reads = 0;
    do {
        udelay(host_poll_us);
        status = r.status();
        reads++;
    } while ((status & smbus_host_regs::status_busy) && reads < host_polls);
    // Still busy on the last read, or only just done then: a timeout.
    if ((status & smbus_host_regs::status_busy) || reads >= host_polls) return 2;
    // Returns the raw status, whose error bits are nonzero, so callers can tell it apart from 0.
    if (status & smbus_host_regs::status_errors) return status;
    // Clears the completion bits after success, so the next call's check before starting finds
    // nothing pending.
    if (status & smbus_host_regs::status_pending) r.set_status(status);
    return 0;
}

bool smbus_find_controller() {
    // Runs the SPD-scan quirks before any controller is touched.
    quirks_run_phase(quirk_phase_spd_scan);
    // Visits bus 0 and then bus 128; the next step, 256, ends the loop.
    for (uint32_t bus = 0; bus <= 254; bus += 128) {
        for (uint32_t device = 0; device < 32; device++) {
            for (uint32_t function = 0; function < 8; function++) {
                // The position is stored before the try, so after a return of true it names the
                // accepted function.
                smbus_controller.bus = uint8_t(bus);
                smbus_controller.device = uint8_t(device);
                smbus_controller.function = uint8_t(function);
                candidate c{bus, device, function};
                uint16_t vendor = c.read16(0), dev = c.read16(2);
                if (vendor == 0xFFFF || dev == 0xFFFF) continue;
                // Written before try_candidate, because the DDR5 page select later branches on
                // this vendor.
                smbus_controller.pci_id = (uint32_t(vendor) << 16) | dev;
                switch (try_candidate(c, vendor, dev)) {
                    case base_result::found: return true;
                    case base_result::found_zero: return false;
                    case base_result::reject: break;
                }
            }
        }
    }
    // No supported controller: the ID and base are cleared, so every SPD read returns 0xFF.
    smbus_controller.pci_id = 0;
    smbus_controller.base_port = 0;
    return false;
}

uint8_t smbus_read_spd_byte(int slot, uint16_t offset) {
    // Slots 0 to 7 map to SPD addresses 0x50 to 0x57.
    if (slot < 0 || slot > 7 || smbus_controller.base_port == 0) return 0xFF;
    uint16_t vendor = vendor_of(smbus_controller.pci_id);
    // NVIDIA and ALi do not go through the DDR4/DDR5 paging in host_read, so offsets of 256 and
    // above are refused.
    if (vendor == pci_vendor_nvidia || vendor == pci_vendor_ali) {
        if (offset >= 256) return 0xFF;   // these read only the first 256 bytes
        if (vendor == pci_vendor_nvidia) return nvidia_read(slot, uint8_t(offset));
        if (device_of(smbus_controller.pci_id) == 0x7101) return ali7101_read(slot, uint8_t(offset));
        return ali_read(slot, uint8_t(offset));
    }
    return host_read(slot, offset);
}

uint8_t spd5_hub_read_register(int slot, uint8_t reg) {
    if (dmi_memory_type != dmi_type_ddr5) return 0;
    // The 0xFF00 prefix sends the read down host_read's hub-register path; on NVIDIA or ALi it is
    // at least 256 and so returns 0xFF.
    return smbus_read_spd_byte(slot, uint16_t(0xFF00 | (reg & 0x7F)));
}

// Puts the page fields back to 0xFF, so the next paged read selects its page again.
void smbus_reset() { smbus_controller = {0, 0, 0, 0, 0, 0, 0xFF, 0xFF}; }
