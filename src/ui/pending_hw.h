// Hardware discovery that has no implementation yet: the processor name.
// The stand-in knows nothing, so the status screen shows it as unknown.
#pragma once
#include <cstdint>

// Display name of the processor (empty when unknown).
extern const char* cpu_name;
