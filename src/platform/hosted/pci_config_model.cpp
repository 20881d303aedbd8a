/*
 * Keeps a table of PCI functions, each a zero-filled 4096-byte register array keyed by bus, device
 * and function, and decodes configuration mechanism 1 on ports 0xCF8-0xCFF to reach them. A 32-bit
 * write to 0xCF8 stores the address unchanged. Data-port accesses then go through selected, which
 * needs both the enable bit and an existing function. Optional hooks let a test watch or alter
 * registers: the read hook runs before the bytes are copied out, and the write hook runs after
 * they are stored.
 */
#include "platform/hosted/pci_config_model.h"

#include <cstring>
#include <map>
#include <memory>

#include "platform/hosted/sim.h"

namespace sim {
namespace {

struct pci_state {
    uint32_t address = 0;
    std::map<uint32_t, std::unique_ptr<uint8_t[]>> functions;
    pci_write_hook write_hook = nullptr;
    pci_read_hook read_hook = nullptr;
};
pci_state pci;

uint32_t key(uint8_t bus, uint8_t device, uint8_t function) {
    return (uint32_t(bus) << 8) | (uint32_t(device & 0x1F) << 3) | (function & 7);
}

// Address bits 8-23 form the same key as key(). The register is the dword field plus bits 24-27
// moved to bits 8-11, and it is set only when the enable bit is on.
uint8_t* selected(uint16_t* reg) {
    if (!(pci.address & 0x80000000u)) return nullptr;
    uint32_t k = (pci.address >> 8) & 0xFFFF;
    auto it = pci.functions.find(k);
    *reg = uint16_t((pci.address & 0xFC) | ((pci.address >> 16) & 0xF00));
    return it == pci.functions.end() ? nullptr : it->second.get();
}

uint32_t port_read(void*, uint16_t port, int width) {
    // Apart from a 32-bit read of 0xCF8, ports 0xCF8-0xCFB read all ones.
    if (port < 0xCFC) return port == 0xCF8 && width == 4 ? pci.address : 0xFFFFFFFFu;
    uint16_t reg;
    uint8_t* space = selected(&reg);
    if (!space) return 0xFFFFFFFFu;
    if (pci.read_hook) pci.read_hook(uint8_t(pci.address >> 16), uint8_t((pci.address >> 11) & 0x1F),
                                     uint8_t((pci.address >> 8) & 7), reg);
    uint32_t v = 0;
    // The port picks the byte lane: 0xCFE adds 2 to the dword register. The read hook runs for
    // every width here.
    uint16_t at = uint16_t(reg + (port - 0xCFC));
    std::memcpy(&v, space + at, size_t(width));
    return v;
}

void port_write(void*, uint16_t port, uint32_t value, int width) {
    if (port == 0xCF8 && width == 4) {
        pci.address = value;
        return;
    }
    if (port < 0xCFC) return;
    uint16_t reg;
    uint8_t* space = selected(&reg);
    if (!space) return;
    uint16_t at = uint16_t(reg + (port - 0xCFC));
    std::memcpy(space + at, &value, size_t(width));
    if (pci.write_hook)
        pci.write_hook(uint8_t(pci.address >> 16), uint8_t((pci.address >> 11) & 0x1F),
                       uint8_t((pci.address >> 8) & 7), at, width);
}

}  // namespace

void pci_config_install() {
    unregister_ports(&pci);
    pci.functions.clear();
    pci.address = 0;
    pci.write_hook = nullptr;
    pci.read_hook = nullptr;
    register_ports(0xCF8, 8, port_read, port_write, &pci);
}

uint8_t* pci_config_add(uint8_t bus, uint8_t device, uint8_t function, uint16_t vendor, uint16_t device_id) {
    auto& slot = pci.functions[key(bus, device, function)];
    // Any earlier array is replaced by a fresh zeroed one, so adding again clears the function.
    slot.reset(new uint8_t[4096]());
    std::memcpy(slot.get(), &vendor, 2);
    std::memcpy(slot.get() + 2, &device_id, 2);
    return slot.get();
}

uint8_t* pci_config_space(uint8_t bus, uint8_t device, uint8_t function) {
    auto it = pci.functions.find(key(bus, device, function));
    return it == pci.functions.end() ? nullptr : it->second.get();
}

void pci_config_set_write_hook(pci_write_hook hook) { pci.write_hook = hook; }
void pci_config_set_read_hook(pci_read_hook hook) { pci.read_hook = hook; }

}  // namespace sim
