/*
 * Simulates the VGA text buffer as one static block of bytes that is registered as a memory-mapped
 * device, so the code under test writes to it through the simulated bus while tests read cells
 * back. vga_read and vga_write assemble or split little-endian values of up to `width` bytes,
 * clipped at the block's end, and both lock the block's mutex. The write counter is atomic so that
 * vga_text_writes can read it without the lock.
 */
#include "platform/hosted/vga_text.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace sim {
namespace {

constexpr size_t text_size = 0x8000;

struct text_memory {
    std::mutex m;
    uint8_t bytes[text_size];
    // Counts write calls rather than bytes, including writes clipped entirely past the end.
    std::atomic<uint64_t> writes{0};
};

text_memory vga;

// Bytes past the end read as 0: a 2-byte read at 0x7FFF returns only the byte there in its low 8
// bits.
uint32_t vga_read(void*, uintptr_t offset, int width) {
    std::lock_guard<std::mutex> g(vga.m);
    uint32_t v = 0;
    for (int i = 0; i < width && offset + static_cast<uintptr_t>(i) < text_size; ++i)
        v |= static_cast<uint32_t>(vga.bytes[offset + static_cast<uintptr_t>(i)]) << (8 * i);
    return v;
}

void vga_write(void*, uintptr_t offset, uint32_t value, int width) {
    std::lock_guard<std::mutex> g(vga.m);
    for (int i = 0; i < width && offset + static_cast<uintptr_t>(i) < text_size; ++i)
        vga.bytes[offset + static_cast<uintptr_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    ++vga.writes;
}

}  // namespace

void vga_text_attach() {
    // Unregisters any earlier registration and clears every cell and the counter before
    // registering again.
    vga_text_detach();
    {
        std::lock_guard<std::mutex> g(vga.m);
        std::memset(vga.bytes, 0, sizeof vga.bytes);
        vga.writes = 0;
    }
    register_mmio(vga_text_base, text_size, vga_read, vga_write, &vga);
}

void vga_text_detach() { unregister_mmio(&vga); }

uint16_t vga_text_cell(int row, int col) {
    if (row < 0 || row >= 25 || col < 0 || col >= 80) return 0;
    std::lock_guard<std::mutex> g(vga.m);
    // Two bytes per cell, 80 cells per row: row 1, column 0 is at offset 160.
    size_t at = static_cast<size_t>(row * 80 + col) * 2;
    return static_cast<uint16_t>(vga.bytes[at] | (vga.bytes[at + 1] << 8));
}

std::string vga_text_row(int row) {
    std::string s;
    // Always 80 characters; cells holding 0 give NUL characters in the string.
    for (int c = 0; c < 80; ++c) s += static_cast<char>(vga_text_cell(row, c) & 0xFF);
    return s;
}

uint64_t vga_text_writes() { return vga.writes; }

}  // namespace sim
