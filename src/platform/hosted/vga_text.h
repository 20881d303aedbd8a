// Simulated VGA text memory: 32 KB at physical 0xB8000, decoded like any
// other device so that the text back end can run on the simulated PC. Tests
// read the cells back as a screen grabber would.
#pragma once
#include <cstdint>
#include <string>

#include "platform/hosted/sim.h"

namespace sim {

constexpr uintptr_t vga_text_base = 0xB8000;

// Registers the text memory, all cells 0 (sim::reset() removes it again).
void vga_text_attach();
void vga_text_detach();
// Character in the low byte, attribute in the high byte.
uint16_t vga_text_cell(int row, int col);
// The 80 characters of a row.
std::string vga_text_row(int row);
// Number of writes the text memory has seen.
uint64_t vga_text_writes();

}  // namespace sim
