// The movable 1 GB view at 2-3 GB through which the boot image reaches
// physical memory above 2 GB. The platform's page_to_address, address_to_page
// and map_test_window in the image are these.
#include "startup/window_view.h"

#include "startup/lock.h"
#include "platform/platform.h"
#include "startup/paging.h"

uint32_t mapped_block = 2;
uint8_t window_lock;

namespace {
constexpr uint32_t pae_page_limit = 0x1000000;   // 64 GB: 36-bit physical addresses

// Width of the processor's physical addresses: CPUID 0x80000008 EAX[7:0]
// where that leaf exists, else 36 with PSE-36 and 32 without (QEMU's 32-bit
// models among them). A block past it cannot be shown: its directory
// entries would set reserved bits, and the first access would fault.
uint32_t physical_address_bits() {
    const uint32_t max_ext = platform::cpuid(0x80000000u).eax;
    if (max_ext >= 0x80000008u && max_ext < 0x8000FFFFu) {
        const uint32_t bits = platform::cpuid(0x80000008u).eax & 0xFF;
        if (bits >= 32) return bits;
    }
    return (platform::cpuid(1).edx & (1u << 17)) ? 36 : 32;
}
}  // namespace

uintptr_t view_page_to_address(uint32_t page) {
    if (paging_mode == paging_off || page < view_first_page) return uintptr_t(page) << 12;
    return uintptr_t(0x80000000u) + (uintptr_t(page % block_pages) << 12);
}

uint32_t view_address_to_page(uintptr_t address) {
    uint32_t page = uint32_t(address >> 12);
    if (paging_mode == paging_off || page < view_first_page) return page;
    return page % block_pages + __atomic_load_n(&mapped_block, __ATOMIC_ACQUIRE) * block_pages;
}

bool view_map_block(uint32_t page) {
    if (page < view_first_page) return true;
    uint32_t block = page / block_pages;
    if (paging_mode == paging_off) {
        // Physical addresses are used directly: only the first 4 GB exist.
        if (block > 3) return false;
        __atomic_store_n(&mapped_block, block, __ATOMIC_RELEASE);
        return true;
    }
    if (paging_mode == paging_pae && page >= pae_page_limit) return false;
    const uint32_t bits = physical_address_bits();
    if (bits < 44 && page >= (1u << (bits - 12))) return false;
    lock_acquire(&window_lock);
    if (__atomic_load_n(&mapped_block, __ATOMIC_ACQUIRE) != block) {
        uint64_t base = uint64_t(block) * block_pages * 4096;
        for (uint32_t i = 0; i < 512; ++i) pd2[i] = (base + uint64_t(i) * large_page) | large_page_flags;
        __atomic_store_n(&mapped_block, block, __ATOMIC_RELEASE);
    }
    // Every CPU reloads its own CR3 here, so each one drops stale translations
    // of the view, whoever rewrote it.
    reload_page_tables();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    lock_release(&window_lock);
    return true;
}

void view_reset() {
    mapped_block = 2;
    window_lock = 0;
}
