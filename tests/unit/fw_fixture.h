// A simulated PC with 16 MB of RAM from address 0 (so the BIOS area and
// the EBDA are RAM a test can fill) and builders for the firmware tables
// the program reads: ACPI tables with their checksums, SMBIOS structures.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hw/acpi.h"
#include "hw/pci.h"
#include "hw/quirks.h"
#include "hw/smbios.h"
#include "platform/hosted/pci_config.h"
#include "platform/hosted/physmem.h"
#include "platform/hosted/sim.h"
#include "startup/boot_params.h"
#include "startup/paging.h"

namespace fw {

using bytes = std::vector<uint8_t>;

inline void put16(bytes& b, size_t at, uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    std::memcpy(&b[at], &v, 2);
}
inline void put32(bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    std::memcpy(&b[at], &v, 4);
}
inline void put64(bytes& b, size_t at, uint64_t v) {
    if (b.size() < at + 8) b.resize(at + 8);
    std::memcpy(&b[at], &v, 8);
}

// Makes the bytes [from, from + n) sum to 0 by adjusting byte `at`.
inline void fix_sum(bytes& b, size_t at, size_t from = 0, size_t n = SIZE_MAX) {
    if (n == SIZE_MAX) n = b.size() - from;
    b[at] = 0;
    uint8_t s = 0;
    for (size_t i = from; i < from + n; ++i) s = uint8_t(s + b[i]);
    b[at] = uint8_t(-s);
}

// An ACPI table: 36-byte header (signature, length, revision, checksum)
// followed by `body`.
inline bytes acpi_table(const char* sig, uint8_t revision, const bytes& body = {}) {
    bytes t(36, 0);
    std::memcpy(&t[0], sig, 4);
    t[8] = revision;
    std::memcpy(&t[10], "DRVKSM", 6);
    t.insert(t.end(), body.begin(), body.end());
    put32(t, 4, uint32_t(t.size()));
    fix_sum(t, 9);
    return t;
}

// RSDP: revision 0 (20 bytes) or 2+ (36 bytes, with XSDT address).
inline bytes rsdp(uint8_t revision, uint32_t rsdt, uint64_t xsdt = 0, uint32_t length = 36) {
    bytes r(revision >= 2 ? 36 : 20, 0);
    std::memcpy(&r[0], "RSD PTR ", 8);
    std::memcpy(&r[9], "DRVKSM", 6);
    r[15] = revision;
    put32(r, 16, rsdt);
    if (revision >= 2) {
        put32(r, 20, length);
        put64(r, 24, xsdt);
    }
    fix_sum(r, 8, 0, 20);
    if (revision >= 2) fix_sum(r, 32);
    return r;
}

// SMBIOS structure: formatted area (type, length, handle, then `fields`
// from offset 4) followed by its strings and the double NUL.
inline bytes smbios_struct(uint8_t type, bytes fields, std::vector<std::string> strings = {}) {
    bytes s = {type, uint8_t(4 + fields.size()), 0, 0};
    s.insert(s.end(), fields.begin(), fields.end());
    for (const auto& str : strings) {
        s.insert(s.end(), str.begin(), str.end());
        s.push_back(0);
    }
    if (strings.empty()) s.push_back(0);
    s.push_back(0);
    return s;
}

// A type 17 memory device of SMBIOS 3.x length (0x28 bytes + strings):
// size word, memory type, speed, configured speed, maker and part strings.
inline bytes memory_device(uint16_t size, uint8_t type, uint16_t speed, uint16_t configured,
                           const std::string& maker, const std::string& part, uint8_t length = 0x28) {
    bytes f(length - 4, 0);
    auto at = [&](size_t off) -> uint8_t& { return f[off - 4]; };
    std::memcpy(&at(0x0C), &size, 2);
    at(0x12) = type;
    std::memcpy(&at(0x15), &speed, 2);
    if (length > 0x21) std::memcpy(&at(0x20), &configured, 2);
    // String numbers; an empty text is no string (number 0).
    std::vector<std::string> strings;
    if (!maker.empty()) {
        strings.push_back(maker);
        at(0x17) = uint8_t(strings.size());
    }
    if (!part.empty()) {
        strings.push_back(part);
        at(0x1A) = uint8_t(strings.size());
    }
    return smbios_struct(17, f, strings);
}

struct machine : ::testing::Test {
    static constexpr uint64_t ram = 16u << 20;
    void SetUp() override {
        sim::reset();
        sim::pci_clear();
        const sim::ram_range r[] = {{0, ram}};
        ASSERT_TRUE(sim::physmem_create(r, 1));
        paging_mode = paging_off;
        pci_reset();
        acpi_reset();
        quirks_reset();
        smbios_clear();
    }
    void TearDown() override {
        sim::pci_clear();
        sim::physmem_destroy();
        sim::reset();
    }
    static void write(uint64_t phys, const bytes& b) { std::memcpy(sim::phys_to_host(phys), b.data(), b.size()); }
    static void write16(uint64_t phys, uint16_t v) { std::memcpy(sim::phys_to_host(phys), &v, 2); }
    static void write32(uint64_t phys, uint32_t v) { std::memcpy(sim::phys_to_host(phys), &v, 4); }
    static boot_params_block* params() { return reinterpret_cast<boot_params_block*>(sim::boot_params_block()); }
};

}  // namespace fw
