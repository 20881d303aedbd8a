// Simulated PCI configuration space (see pci_config.h).
#include "platform/hosted/pci_config.h"

#include <cstring>
#include <map>
#include <memory>

#include "platform/hosted/sim.h"

namespace sim {
namespace {

// 4096 bytes is the extended configuration space; space_read and space_write reject any access
// that crosses its end.
struct function_space {
    uint8_t bytes[4096];
};

// mechanism selects which port decoding ports_read and ports_write apply, and the ecam fields feed
// the window that pci_ecam registers.
struct pci_model {
    int mechanism = 0;
    uint32_t address = 0;   // mechanism 1 CONFIG_ADDRESS
    uint8_t cse = 0;        // mechanism 2 configuration space enable (0xCF8)
    uint8_t forward = 0;    // mechanism 2 forward register (0xCFA)
    uint8_t cfb = 0;        // 0xCFB (mechanism select on old chipsets)
    uint32_t writes = 0;
    std::map<uint32_t, std::unique_ptr<function_space>> functions;
    uint64_t ecam_base = 0;
    uint8_t ecam_first = 0, ecam_last = 0;
    int ecam_skew = 0;
    bool ecam_on = false;
};
pci_model model;
char ecam_ctx;

// Bus goes in bits 8-15, device in bits 3-7 and function in bits 0-2, the same layout as bits 8-23
// of a mechanism-1 address.
uint32_t key(uint32_t bus, uint32_t dev, uint32_t fn) { return (bus << 8) | (dev << 3) | fn; }

uint32_t space_read(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t reg, int width) {
    auto it = model.functions.find(key(bus, dev, fn));
    // An absent function or an access past the end reads as all ones of the access width.
    if (it == model.functions.end() || reg + width > 4096) return width == 1 ? 0xFF : width == 2 ? 0xFFFF : ~0u;
    uint32_t v = 0;
    std::memcpy(&v, it->second->bytes + reg, width);
    return v;
}
void space_write(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t reg, uint32_t value, int width) {
    auto it = model.functions.find(key(bus, dev, fn));
    if (it == model.functions.end() || reg + width > 4096) return;
    std::memcpy(it->second->bytes + reg, &value, width);
}

// Mechanism 1: the register number of the dword, extended bits 24-27.
uint32_t mech1_reg(uint16_t port) {
    // For example, address 0x83000110 read at port 0xCFE gives 0x300 from bits 24-27, 0x10 from
    // the dword field and 2 from the port, which is register 0x312.
    return ((model.address >> 16) & 0xF00) | (model.address & 0xFC) | (port & 3);
}

uint32_t ports_read(void*, uint16_t port, int width) {
    const uint32_t ones = width == 1 ? 0xFF : width == 2 ? 0xFFFF : ~0u;
    if (model.mechanism == 1) {
        // CONFIG_ADDRESS reads back only as a 32-bit access; a narrower read of 0xCF8 falls
        // through to all ones.
        if (port == 0xCF8 && width == 4) return model.address;
        if (port >= 0xCFC && port <= 0xCFF) {
            // With enable bit 31 clear, the data ports read all ones.
            if (!(model.address & 0x80000000u)) return ones;
            return space_read((model.address >> 16) & 0xFF, (model.address >> 11) & 0x1F,
                              (model.address >> 8) & 7, mech1_reg(port), width);
        }
        if (port == 0xCFB && width == 1) return model.cfb;
        return ones;
    }
    if (model.mechanism == 2) {
        if (port == 0xCF8 && width == 1) return model.cse;
        if (port == 0xCFA && width == 1) return model.forward;
        if (port == 0xCFB && width == 1) return model.cfb;
        // A 32-bit read of 0xCF8 combines CSE in byte 0, 0xFF in byte 1, the forward register in
        // byte 2 and zero in byte 3.
        if (port == 0xCF8 && width == 4) return uint32_t(model.cse) | 0xFF00u | uint32_t(model.forward) << 16;
        // The window is open only while the CSE high nibble is nonzero. Port bits 8-11 give the
        // device and bits 0-7 the register, CSE bits 1-3 the function and the forward register the
        // bus. For example, CSE 0x12, forward 1 and port 0xC308 give bus 1, device 3, function 1,
        // register 8.
        if ((model.cse & 0xF0) && port >= 0xC000)
            return space_read(model.forward, (port >> 8) & 0xF, (model.cse >> 1) & 7, port & 0xFF, width);
        return ones;
    }
    return ones;
}

void ports_write(void*, uint16_t port, uint32_t value, int width) {
    if (model.mechanism == 1) {
        // Keeps the enable bit, extended register bits 24-27, bus, device, function and dword
        // register; bits 28-30 and the low two bits are dropped.
        if (port == 0xCF8 && width == 4) model.address = value & 0x8FFFFFFCu;
        else if (port == 0xCFB && width == 1) model.cfb = uint8_t(value);
        else if (port >= 0xCFC && port <= 0xCFF && (model.address & 0x80000000u)) {
            // Every data write is counted, whatever its width.
            ++model.writes;
            space_write((model.address >> 16) & 0xFF, (model.address >> 11) & 0x1F, (model.address >> 8) & 7,
                        mech1_reg(port), value, width);
        }
        return;
    }
    if (model.mechanism == 2) {
        if (port == 0xCF8 && width == 1) model.cse = uint8_t(value);
        else if (port == 0xCFA && width == 1) model.forward = uint8_t(value);
        else if (port == 0xCFB && width == 1) model.cfb = uint8_t(value);
        else if ((model.cse & 0xF0) && port >= 0xC000) {
            ++model.writes;
            space_write(model.forward, (port >> 8) & 0xF, (model.cse >> 1) & 7, port & 0xFF, value, width);
        }
    }
}

uint32_t ecam_read(void*, uintptr_t offset, int width) {
    // The region starts at the first bus's slot, so adding first_bus << 20 makes the offset
    // relative to base. With first bus 0 and skew 1, offset 0x108000 is bus 2, device 1, function
    // 0.
    const uint64_t rel = offset + (uint64_t(model.ecam_first) << 20);
    const int bus = int(rel >> 20) + model.ecam_skew;
    // A skewed bus outside 0-255 reads as a full 32 bits of ones, whatever the width.
    if (bus < 0 || bus > 255) return ~0u;
    return space_read(uint32_t(bus), (rel >> 15) & 0x1F, (rel >> 12) & 7, rel & 0xFFF, width);
}
void ecam_write(void*, uintptr_t offset, uint32_t value, int width) {
    const uint64_t rel = offset + (uint64_t(model.ecam_first) << 20);
    const int bus = int(rel >> 20) + model.ecam_skew;
    if (bus < 0 || bus > 255) return;
    space_write(uint32_t(bus), (rel >> 15) & 0x1F, (rel >> 12) & 7, rel & 0xFFF, value, width);
}

}  // namespace

void pci_install(int mechanism) {
    // Dropping the earlier registration first means a change of mechanism leaves no stale port
    // range behind; mechanism 0 decodes nothing.
    unregister_ports(&model);
    model.mechanism = mechanism;
    if (mechanism == 0) return;
    register_ports(0xCF8, 8, ports_read, ports_write, &model);
    // Mechanism 2 also claims the device window 0xC000-0xCFFF.
    if (mechanism == 2) register_ports(0xC000, 0x1000, ports_read, ports_write, &model);
}

// An existing function keeps its bytes and only its IDs are rewritten; a new one starts zeroed.
uint8_t* pci_function(uint8_t bus, uint8_t device, uint8_t function, uint16_t vendor, uint16_t device_id) {
    auto& slot = model.functions[key(bus, device, function)];
    if (!slot) {
        slot = std::make_unique<function_space>();
        std::memset(slot->bytes, 0, sizeof slot->bytes);
    }
    std::memcpy(slot->bytes, &vendor, 2);
    std::memcpy(slot->bytes + 2, &device_id, 2);
    return slot->bytes;
}

uint8_t* pci_config(uint8_t bus, uint8_t device, uint8_t function) {
    auto it = model.functions.find(key(bus, device, function));
    return it == model.functions.end() ? nullptr : it->second->bytes;
}

void pci_ecam(uint64_t base, uint8_t first_bus, uint8_t last_bus, int skew) {
    unregister_mmio(&ecam_ctx);
    model.ecam_base = base;
    model.ecam_first = first_bus;
    model.ecam_last = last_bus;
    model.ecam_skew = skew;
    model.ecam_on = true;
    // One megabyte per bus, first to last inclusive, starting at the first bus's slot, so buses
    // 0-3 take 4 MB from base.
    register_mmio(uintptr_t(base + (uint64_t(first_bus) << 20)), size_t(last_bus - first_bus + 1) << 20, ecam_read,
                  ecam_write, &ecam_ctx);
}

uint32_t pci_config_writes() { return model.writes; }

void pci_clear() {
    unregister_ports(&model);
    unregister_mmio(&ecam_ctx);
    model.functions.clear();
    model.mechanism = 0;
    model.address = 0;
    model.cse = model.forward = model.cfb = 0;
    model.writes = 0;
    model.ecam_on = false;
}

}  // namespace sim
