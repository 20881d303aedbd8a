// Placeholder for the physical mapping operation until its owner lands it.
#pragma once
#include <cstdint>

// Returns the address at which a physical region can be accessed, or 0.
uintptr_t map_physical(uint64_t address, uint64_t size, bool early);
