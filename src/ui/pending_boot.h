// Physical mapping kept by the paging code, until its interface lands.
#pragma once
#include <cstdint>

uintptr_t map_physical(uint64_t address, uint64_t size, bool early);
