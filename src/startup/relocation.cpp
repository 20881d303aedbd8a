// Applying the image's own relocation table (ELF REL entries).
#include "startup/image.h"

// Patches an image loaded at base. relocate_image reads the dynamic section's tag and value pairs
// for the REL table and checks its form; apply_relocations then adds delta to each 32-bit word the
// table names.
bool apply_relocations(uintptr_t base, const elf32_rel* table, uint32_t count, uint32_t delta) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t type = table[i].info & 0xFF;
        if (type == r_386_none) continue;
        // Any other type returns false, and words patched by earlier entries stay patched.
        if (type != r_386_relative) return false;
        auto* word = reinterpret_cast<uint32_t*>(base + table[i].offset);
        *word += delta;
    }
    return true;
}

namespace {
// Elf32_Dyn tags.
constexpr uint32_t dt_null = 0, dt_pltrel = 20, dt_rel = 17, dt_relsz = 18, dt_relent = 19;
}

bool relocate_image(uintptr_t base, const uint32_t* dynamic, uint32_t delta) {
    uint32_t rel = 0, relsz = 0, relent = 8, pltrel = dt_rel;
    bool have_rel = false;
    for (uint32_t i = 0; dynamic[2 * i] != dt_null && i < 256; ++i) {
        const uint32_t tag = dynamic[2 * i], val = dynamic[2 * i + 1];
        if (tag == dt_rel) {
            rel = val;
            have_rel = true;
        } else if (tag == dt_relsz) {
            relsz = val;
        } else if (tag == dt_relent) {
            relent = val;
        } else if (tag == dt_pltrel) {
            pltrel = val;
        }
    }
    // Missing tags default to an 8-byte entry and REL form, so they pass; RELA tables are refused.
    if (relent != sizeof(elf32_rel) || pltrel != dt_rel) return false;
    // An absent or empty table leaves nothing to patch and counts as success.
    if (!have_rel || relsz == 0) return true;
    // The table's link-time address is relative to base 0.
    const auto* table = reinterpret_cast<const elf32_rel*>(base + rel);
    return apply_relocations(base, table, relsz / sizeof(elf32_rel), delta);
}
