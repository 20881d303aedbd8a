// Placeholders for delays until they land.
#pragma once
#include <cstdint>

void udelay(uint32_t microseconds);
void sdelay(uint32_t seconds);
