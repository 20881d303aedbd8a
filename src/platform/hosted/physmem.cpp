// Simulated physical memory (see physmem.h).
#include "platform/hosted/physmem.h"
#include "platform/platform.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>


namespace sim {
namespace {

// file_offset is the sum of the sizes of the earlier ranges, so holes between ranges take no
// backing in the memfd.
struct range_map {
    uint64_t base;
    uint64_t size;
    uint64_t file_offset;
};

int memfd = -1;
// base stands for physical address 0 and lies on a 2 MB boundary inside reserved; memfd is opened
// only when large pages are off.
uint8_t* base = nullptr;
uint64_t span = 0;
uint8_t* reserved = nullptr;   // the host mapping that holds the stretch
uint64_t reserved_bytes = 0;
bool large_pages = false;
constexpr uint64_t large_page_bytes = uint64_t{2} << 20;
std::vector<range_map> ranges;
uint32_t refused_first = 0, refused_end = 0;   // windows that cannot be mapped

// A linear search; an address in a hole or past the last range gives null.
const range_map* find(uint64_t phys) {
    for (const range_map& r : ranges)
        if (phys >= r.base && phys - r.base < r.size) return &r;
    return nullptr;
}

}  // namespace

void physmem_use_large_pages(bool on) { large_pages = on; }

void physmem_destroy() {
    if (reserved) munmap(reserved, reserved_bytes);
    if (memfd >= 0) close(memfd);
    base = reserved = nullptr;
    span = reserved_bytes = 0;
    memfd = -1;
    ranges.clear();
    refused_first = refused_end = 0;
}

// Ranges must be 4 KB aligned and in ascending order, and one starting below the previous end is
// rejected. For example, {0, 0xA0000} and {0x100000, 0x1000000} get file offsets 0 and 0xA0000, a
// span of 0x1100000 and a backing size of 0x10A0000.
bool physmem_create(const ram_range* list, size_t count) {
    physmem_destroy();
    uint64_t total = 0;
    uint64_t top = 0;
    for (size_t i = 0; i < count; ++i) {
        if ((list[i].base | list[i].size) & 0xFFF) return false;
        if (list[i].base < top) return false;
        ranges.push_back({list[i].base, list[i].size, total});
        total += list[i].size;
        top = list[i].base + list[i].size;
    }
    // An empty list, or one whose ranges all have size zero at base 0, leaves top at 0 and fails.
    if (top == 0 || top > uint64_t(SIZE_MAX)) {
        ranges.clear();
        return false;
    }
    if (!large_pages) {
        memfd = memfd_create("drvk-physmem", 0);
        if (memfd < 0 || ftruncate(memfd, off_t(total)) != 0) {
            physmem_destroy();
            return false;
        }
    }
    // Reserved one large page longer, so that physical address 0 can sit on
    // a large-page boundary of the host.
    reserved_bytes = top + large_page_bytes;
    // The whole span is reserved without access, so holes fault when touched and each range can be
    // mapped at its fixed offset.
    void* p = mmap(nullptr, size_t(reserved_bytes), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        reserved_bytes = 0;
        physmem_destroy();
        return false;
    }
    reserved = static_cast<uint8_t*>(p);
    // Rounding up to 2 MB uses at most the extra large page, so base + top stays inside the
    // reservation.
    base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + large_page_bytes - 1) &
                                      ~uintptr_t(large_page_bytes - 1));
    span = top;
    for (const range_map& r : ranges) {
        if (r.size == 0) continue;
        // With large pages each range is private anonymous memory advised for huge pages and has
        // no file behind it; otherwise it is a shared mapping of its part of the memfd.
        void* q = large_pages ? mmap(base + r.base, size_t(r.size), PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
                              : mmap(base + r.base, size_t(r.size), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                                     memfd, off_t(r.file_offset));
        if (q == MAP_FAILED) {
            physmem_destroy();
            return false;
        }
        if (large_pages) madvise(q, size_t(r.size), MADV_HUGEPAGE);
    }
    return true;
}

bool physmem_exists() { return base != nullptr; }
uint8_t* physmem_base() { return base; }
uint64_t physmem_span() { return span; }

uint8_t* phys_to_host(uint64_t phys) { return find(phys) ? base + phys : nullptr; }

// Maps the target's backing page over the alias, so both physical pages share bytes. This needs
// the memfd, so it fails when large pages are on.
bool physmem_alias_page(uint64_t alias_phys, uint64_t target_phys) {
    alias_phys &= ~uint64_t(0xFFF);
    target_phys &= ~uint64_t(0xFFF);
    const range_map* a = find(alias_phys);
    const range_map* t = find(target_phys);
    if (!a || !t || memfd < 0) return false;
    off_t offset = off_t(t->file_offset + (target_phys - t->base));
    void* q = mmap(base + alias_phys, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, memfd, offset);
    return q != MAP_FAILED;
}

void physmem_flip_bit(uint64_t phys, unsigned bit) {
    uint8_t* p = phys_to_host(phys);
    if (!p) return;
    // An atomic XOR, so a flip racing with other simulated CPUs' writes to the same byte keeps
    // their bits.
    __atomic_fetch_xor(p + (bit / 8), uint8_t(1u << (bit % 8)), __ATOMIC_SEQ_CST);
}

uint32_t physmem_read32(uint64_t phys) {
    uint8_t* p = phys_to_host(phys);
    uint32_t v = 0;
    if (p) std::memcpy(&v, p, 4);
    return v;
}

void physmem_write32(uint64_t phys, uint32_t value) {
    uint8_t* p = phys_to_host(phys);
    if (p) std::memcpy(p, &value, 4);
}

// Writes entries of 20 bytes (base, length, type) from offset 0x2D0 and the count at 0x1E8: type 2
// for the hole before each range and type 1 for the range. The ranges above give [0, 0xA0000, 1],
// [0xA0000, 0x60000, 2] and [0x100000, 0x1000000, 1]. Zero-length holes are skipped, nothing is
// written past the last range, and at most 128 entries are kept.
void physmem_write_firmware_map(uint8_t* params) {
    uint32_t n = 0;
    uint64_t at = 0;
    auto put = [&](uint64_t b, uint64_t len, uint32_t type) {
        if (n >= 128 || len == 0) return;
        uint8_t* e = params + 0x2D0 + n * 20;
        std::memcpy(e, &b, 8);
        std::memcpy(e + 8, &len, 8);
        std::memcpy(e + 16, &type, 4);
        ++n;
    };
    for (const range_map& r : ranges) {
        put(at, r.base - at, 2);
        put(r.base, r.size, 1);
        at = r.base + r.size;
    }
    params[0x1E8] = uint8_t(n);
}

}  // namespace sim

// The host's address space for the test windows: the whole simulated
// physical memory is reachable at once.
uintptr_t page_to_address(uint32_t page) {
    // A page number is a physical frame counted from base; nothing checks it against the ranges.
    return reinterpret_cast<uintptr_t>(sim::physmem_base()) + (uintptr_t(page) << 12);
}

uint32_t address_to_page(uintptr_t address) {
    return uint32_t((address - reinterpret_cast<uintptr_t>(sim::physmem_base())) >> 12);
}

namespace sim {
void physmem_refuse_windows(uint32_t first_page, uint32_t end_page) {
    refused_first = first_page;
    refused_end = end_page;
}
}  // namespace sim

bool map_test_window(uint32_t page) {
    // With no simulated memory every window is accepted. Otherwise pages in the refused range or
    // at or past the span are rejected, while holes inside the span are accepted.
    if (!sim::physmem_exists()) return true;
    if (page >= sim::refused_first && page < sim::refused_end) return false;
    return (uint64_t(page) << 12) < sim::physmem_span();
}

// Firmware tables live in simulated RAM; map_physical hands out physical
// addresses unchanged while paging is off (as in host tests).
const uint8_t* platform::mapped_bytes(uintptr_t mapped) {
    if (!sim::physmem_exists()) return nullptr;
    // Null for addresses in holes or beyond the last range.
    return sim::phys_to_host(uint64_t(mapped));
}
