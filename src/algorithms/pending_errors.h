// Placeholders for error recording until it lands.
#pragma once
#include <cstdint>

void report_address_error(uintptr_t address, uint32_t expected, uint32_t actual);
void report_data_error(uintptr_t address, uint32_t expected, uint32_t actual, int admit);
