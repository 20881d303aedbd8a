// The only way the tests touch test memory: 32-bit loads and stores, a string
// fill, a forward string move and a cache-line flush.
//
// Normally these are plain volatile accesses and rep stos / rep movs, so each
// word is touched exactly once with the width the test asks for. The coverage
// build (DRVK_FAULT_MODEL) compiles the same test sources against a simulated
// memory with injected faults instead.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace tmem {

#ifndef DRVK_FAULT_MODEL

inline uint32_t load32(uintptr_t address) {
    return *reinterpret_cast<const volatile uint32_t*>(address);
}

inline void store32(uintptr_t address, uint32_t value) {
    *reinterpret_cast<volatile uint32_t*>(address) = value;
}

// words 32-bit stores of value, upward from address.
inline void fill32(uintptr_t address, size_t words, uint32_t value) {
    asm volatile("cld\n\trep stosl" : "+D"(address), "+c"(words) : "a"(value) : "memory");
}

// words 32-bit words from src to dst, always upward (a backward string move is
// several times slower). Overlap is fine only when dst is below src or the
// ranges are disjoint.
inline void move32(uintptr_t dst, uintptr_t src, size_t words) {
    asm volatile("cld\n\trep movsl" : "+D"(dst), "+S"(src), "+c"(words) : : "memory");
}

inline void flush_line(uintptr_t address) {
    platform::clflush(reinterpret_cast<const volatile void*>(address));
}

#else

uint32_t load32(uintptr_t address);
void store32(uintptr_t address, uint32_t value);
void fill32(uintptr_t address, size_t words, uint32_t value);
void move32(uintptr_t dst, uintptr_t src, size_t words);
void flush_line(uintptr_t address);

#endif

}  // namespace tmem
