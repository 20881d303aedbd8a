// SMBIOS: entry point, bounded structure walk, identification strings,
// memory devices, the board-name line and the DMI memory block.
#include "hw/smbios.h"

#include "platform/platform.h"
#include "startup/boot_params.h"
#include "startup/efi_tables.h"
#include "startup/paging.h"
#include "support/bytes.h"
#include "support/string.h"
#include "text/screen.h"

// From the SPD reader's maker list.
const char* jedec_manufacturer_name(uint16_t code);

// Region of the last table accepted by smbios_walk; dmi_get_string refuses any structure outside
// it. It is reset to null when a walk fails, so strings can no longer be read.
smbios_table_record smbios_table = {nullptr, 0};
// The first type 0, 1 and 2 structures long enough for the fields read from them; later ones of
// the same type are ignored. Each pointer aims into the mapped table.
const uint8_t* dmi_bios = nullptr;
const uint8_t* dmi_system = nullptr;
const uint8_t* dmi_board = nullptr;
// Type 17 entries with a non-zero size word, in table order, capped at dmi_max_memory_devices;
// extras are dropped.
const uint8_t* dmi_memory_devices[dmi_max_memory_devices] = {};
uint32_t dmi_memory_device_count = 0;
const uint8_t* dmi_device_maps[dmi_max_device_maps] = {};
uint32_t dmi_device_map_count = 0;
// Memory type code of the first recorded device whose code is above 2; codes 0 to 2 keep being
// replaced by the next device's code.
uint8_t dmi_memory_type = 0;
// Trimmed copies with placeholder strings removed; an empty string means nothing usable was found.
char bios_version[64] = "";
char bios_date[16] = "";
char system_serial[64] = "";
char board_serial[64] = "";
// Raw maker and product strings, set together with board_name_valid only when both are non-empty.
char board_vendor[64] = "";
char board_product[64] = "";
bool board_name_valid = false;
// One entry per distinct kind of module, with a count; filled by dmi_group_memory. There is never
// more than one entry per recorded device, so the array cannot overflow.
dmi_memory_group_entry dmi_memory_group[dmi_max_memory_devices] = {};
uint32_t dmi_memory_group_count = 0;

namespace {

// ---- Layouts (SMBIOS 3.x, DSP0134) ----
//
// The structs name the fields and pin their offsets; the tables are never
// read through them. Structures sit at any byte address and may be shorter
// than the newest version defines, so every field is read with the byte
// readers at its offset, after the structure's length was checked.

struct [[gnu::packed]] entry21_layout {   // "_SM_"
    char anchor[4];
    uint8_t checksum, length, major_version, minor_version;
    uint16_t max_structure_size;
    uint8_t revision;
    uint8_t formatted_area[5];
    char intermediate_anchor[5];   // "_DMI_"
    uint8_t intermediate_checksum;
    uint16_t table_length;
    uint32_t table_address;
    uint16_t structure_count;
    uint8_t bcd_revision;
};
// The asserts pin the offsets the parsers read with offsetof, so reordering or resizing a field
// fails the build instead of silently shifting a read.
static_assert(sizeof(entry21_layout) == 0x1F);
static_assert(offsetof(entry21_layout, length) == 0x05);
static_assert(offsetof(entry21_layout, table_length) == 0x16);
static_assert(offsetof(entry21_layout, table_address) == 0x18);
static_assert(offsetof(entry21_layout, structure_count) == 0x1C);

struct [[gnu::packed]] entry30_layout {   // "_SM3_"
    char anchor[5];
    uint8_t checksum, length, major_version, minor_version, docrev, revision, reserved;
    uint32_t table_max_size;
    uint64_t table_address;
};
// The 3.x entry point carries no structure count; its table length is only a maximum size.
static_assert(sizeof(entry30_layout) == 0x18);
static_assert(offsetof(entry30_layout, length) == 0x06);
static_assert(offsetof(entry30_layout, table_max_size) == 0x0C);
static_assert(offsetof(entry30_layout, table_address) == 0x10);

struct [[gnu::packed]] structure_header {
    uint8_t type, length;
    uint16_t handle;
};
static_assert(sizeof(structure_header) == 4);

// String fields hold the number of a string of the set after the structure.
struct [[gnu::packed]] bios_layout {   // type 0
    structure_header header;
    uint8_t vendor, version;
    uint16_t starting_segment;
    uint8_t release_date;
};
static_assert(offsetof(bios_layout, version) == 0x05);
static_assert(offsetof(bios_layout, release_date) == 0x08);

struct [[gnu::packed]] system_layout {   // type 1
    structure_header header;
    uint8_t manufacturer, product_name, version, serial_number;
    uint8_t uuid[16];
    uint8_t wake_up_type;
};
static_assert(offsetof(system_layout, serial_number) == 0x07);
static_assert(offsetof(system_layout, wake_up_type) == 0x18);

// The two asserts below let take_board_name read a type 1 structure through the type 2 offsets
// when there is no board structure.
struct [[gnu::packed]] baseboard_layout {   // type 2 (its start is type 1's)
    structure_header header;
    uint8_t manufacturer, product, version, serial_number;
};
static_assert(offsetof(baseboard_layout, manufacturer) == offsetof(system_layout, manufacturer));
static_assert(offsetof(baseboard_layout, product) == offsetof(system_layout, product_name));
static_assert(offsetof(baseboard_layout, serial_number) == 0x07);

struct [[gnu::packed]] memory_device_layout {   // type 17
    structure_header header;
    uint16_t array_handle, error_handle, total_width, data_width;
    uint16_t size;   // KB when bit 15 is set, else MB; 0x7FFF: extended_size
    uint8_t form_factor, device_set, device_locator, bank_locator, memory_type;
    uint16_t type_detail;
    uint16_t speed;   // MT/s; 0xFFFF: extended_speed
    uint8_t manufacturer, serial_number, asset_tag, part_number, attributes;
    uint32_t extended_size;   // MB
    uint16_t configured_speed;   // MT/s; 0xFFFF: extended_configured_speed
    uint16_t minimum_voltage, maximum_voltage, configured_voltage;
    uint8_t technology;
    uint16_t operating_modes;
    uint8_t firmware_version;
    uint16_t module_manufacturer_id, module_product_id;
    uint16_t controller_manufacturer_id, controller_product_id;
    uint64_t non_volatile_size, volatile_size, cache_size, logical_size;
    uint32_t extended_speed, extended_configured_speed;
};
// record only requires a length past part_number (0x1A); every later field is checked against the
// structure's own length before it is read.
static_assert(sizeof(memory_device_layout) == 0x5C);
static_assert(offsetof(memory_device_layout, size) == 0x0C);
static_assert(offsetof(memory_device_layout, device_locator) == 0x10);
static_assert(offsetof(memory_device_layout, memory_type) == 0x12);
static_assert(offsetof(memory_device_layout, speed) == 0x15);
static_assert(offsetof(memory_device_layout, manufacturer) == 0x17);
static_assert(offsetof(memory_device_layout, part_number) == 0x1A);
static_assert(offsetof(memory_device_layout, extended_size) == 0x1C);
static_assert(offsetof(memory_device_layout, configured_speed) == 0x20);
static_assert(offsetof(memory_device_layout, module_manufacturer_id) == 0x2C);
static_assert(offsetof(memory_device_layout, extended_speed) == 0x54);
static_assert(offsetof(memory_device_layout, extended_configured_speed) == 0x58);

// The KB fields are inclusive bounds; the extended fields are used only when the start reads
// 0xFFFFFFFF and the structure covers the whole layout.
struct [[gnu::packed]] device_mapped_layout {   // type 20
    structure_header header;
    uint32_t starting_kb, ending_kb;   // 0xFFFFFFFF: the extended byte addresses
    uint16_t device_handle, array_mapped_handle;
    uint8_t partition_row_position, interleave_position, interleaved_data_depth;
    uint64_t extended_starting_address, extended_ending_address;
};
static_assert(sizeof(device_mapped_layout) == 0x23);
static_assert(offsetof(device_mapped_layout, device_handle) == 0x0C);
static_assert(offsetof(device_mapped_layout, interleave_position) == 0x11);
static_assert(offsetof(device_mapped_layout, extended_starting_address) == 0x13);
static_assert(offsetof(device_mapped_layout, extended_ending_address) == 0x1B);

// The walk stops at a structure of this type without checking its length or strings.
constexpr uint8_t end_of_table_type = 127;

// A trimmed string equal to any of these, ignoring case, is treated as absent by dmi_copy_string.
constexpr const char* dmi_placeholders[] = {
    "Unknown",      "Not Specified", "Not Available", "To Be Filled By O.E.M.", "NO DIMM",
    "No Module Installed", "None", "N/A", "Undefined", "Default string", "Part Num", "PartNum",
    "Manufacturer", "Module Manufacturer",
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// True when the first n characters of a equal all of b; a need not end at n, so a trimmed slice
// such as "not specified" inside "  not specified  " matches "Not Specified".
bool equal_ignoring_case(const char* a, size_t n, const char* b) {
    for (size_t i = 0; i < n; ++i)
        if (b[i] == 0 || lower(a[i]) != lower(b[i])) return false;
    return b[n] == 0;
}

// GUIDs as they lie in memory.
constexpr uint8_t guid_smbios[16] = {0x31, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                                     0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
constexpr uint8_t guid_smbios3[16] = {0x44, 0x15, 0xFD, 0xF2, 0x94, 0x97, 0x2C, 0x4A,
                                      0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94};

// Address 0 counts as absent; a failed mapping also yields null, which every parser rejects.
const uint8_t* map_bytes(uint64_t address, uint64_t size) {
    if (address == 0) return nullptr;
    const uintptr_t at = map_physical(address, size, false);
    return at ? platform::mapped_bytes(at) : nullptr;
}

// Scans 0xF0000 to 0xFFFFF on 16-byte boundaries for the first valid entry point. The bytes left
// in the area are passed as avail, so a candidate near the end cannot make the parser read past
// the mapping.
bool bios_area_entry(smbios_entry_info* entry) {
    const uint8_t* area = map_bytes(0xF0000, 0x10000);
    if (!area) return false;
    for (uint32_t off = 0; off + 4 <= 0x10000; off += 16)
        if (mem_compare(area + off, "_SM_", 4) == 0 && smbios_entry21_parse(area + off, 0x10000 - off, entry))
            return true;
    return false;
}

// Declared here because smbios_walk calls it before its definition further down.
void take_board_name();

// A table larger than this is damage; real ones are a few KB.
constexpr uint32_t table_map_limit = 1u << 20;

// Called once per structure that the walk has already bounded, so the header bytes and the fields
// named by each length check are inside the table.
void record(const uint8_t* s) {
    const uint8_t type = s[offsetof(structure_header, type)];
    const uint8_t len = s[offsetof(structure_header, length)];
    if (type == 0 && len > offsetof(bios_layout, release_date) && !dmi_bios) dmi_bios = s;
    if (type == 1 && len > offsetof(system_layout, wake_up_type) && !dmi_system) dmi_system = s;
    if (type == 2 && len > offsetof(baseboard_layout, serial_number) && !dmi_board) dmi_board = s;
    if (type == 17 && len > offsetof(memory_device_layout, part_number) &&
        le16(s + offsetof(memory_device_layout, size)) != 0 && dmi_memory_device_count < dmi_max_memory_devices) {
        dmi_memory_devices[dmi_memory_device_count++] = s;
        if (dmi_memory_type <= 2) dmi_memory_type = s[offsetof(memory_device_layout, memory_type)];
    }
    if (type == 20 && len >= offsetof(device_mapped_layout, extended_starting_address) &&
        dmi_device_map_count < dmi_max_device_maps)
        dmi_device_maps[dmi_device_map_count++] = s;
}

}  // namespace

// Resets every result of a walk; both smbios_walk and smbios_locate start with it, and a failed
// walk ends with it.
void smbios_clear() {
    smbios_table = {nullptr, 0};
    dmi_bios = dmi_system = dmi_board = nullptr;
    for (auto& d : dmi_memory_devices) d = nullptr;
    dmi_memory_device_count = 0;
    for (auto& m : dmi_device_maps) m = nullptr;
    dmi_device_map_count = 0;
    dmi_memory_type = 0;
    bios_version[0] = bios_date[0] = system_serial[0] = board_serial[0] = 0;
    board_vendor[0] = board_product[0] = 0;
    board_name_valid = false;
    dmi_memory_group_count = 0;
}

// Accepts a length of 0x1E or more up to avail, requires the bytes to sum to zero, and rejects any
// version whose major is at most 1 and minor at most 2, such as 1.2; 2.0 passes.
bool smbios_entry21_parse(const uint8_t* p, size_t avail, smbios_entry_info* out) {
    // Some firmware gives the entry point a length of 0x1E, without its
    // last byte.
    constexpr uint32_t shortest = offsetof(entry21_layout, bcd_revision);
    if (!p || avail < shortest || mem_compare(p, "_SM_", 4) != 0) return false;
    const uint8_t len = p[offsetof(entry21_layout, length)];
    if (len < shortest || len > avail || byte_sum(p, len) != 0) return false;
    if (p[offsetof(entry21_layout, major_version)] <= 1 && p[offsetof(entry21_layout, minor_version)] <= 2)
        return false;
    out->table_address = le32(p + offsetof(entry21_layout, table_address));
    out->table_length = le16(p + offsetof(entry21_layout, table_length));
    out->structure_count = le16(p + offsetof(entry21_layout, structure_count));
    return true;
}

// Rejects a table address above 4 GiB. The count is set to 65535, so for a 3.x table only the
// length and the end marker bound the walk.
bool smbios_entry30_parse(const uint8_t* p, size_t avail, smbios_entry_info* out) {
    if (!p || avail < sizeof(entry30_layout) || mem_compare(p, "_SM3_", 5) != 0) return false;
    const uint8_t len = p[offsetof(entry30_layout, length)];
    if (len < sizeof(entry30_layout) || len > avail || byte_sum(p, len) != 0) return false;
    const uint64_t address = le64(p + offsetof(entry30_layout, table_address));
    if (address >> 32) return false;
    out->table_address = address;
    out->table_length = le32(p + offsetof(entry30_layout, table_max_size));
    out->structure_count = 65535;
    return true;
}

// Structures follow each other as fixed part then string set; the walk stops at type 127, at two
// or fewer remaining bytes, or on damage. Tables of 24 bytes or fewer are refused outright.
bool smbios_walk(const uint8_t* table, uint32_t length, uint32_t structure_count) {
    smbios_clear();
    if (!table || length <= 24) return false;
    smbios_table = {table, length};
    uint32_t pos = 0;
    uint32_t passed = 0;
    bool ok = true;
    // Subtraction is safe because pos only grows to a point inside the table, each step being
    // checked against length.
    while (length - pos > 2) {
        const uint8_t* s = table + pos;
        if (s[offsetof(structure_header, type)] == end_of_table_type) break;
        const uint8_t len = s[offsetof(structure_header, length)];
        // A structure shorter than its header (a zero length above all)
        // would make the walk stand still or read its strings as fields.
        if (len < sizeof(structure_header) || len > length - pos || ++passed > structure_count) {
            ok = false;
            break;
        }
        // The string set ends at the first pair of zero bytes.
        uint32_t i = pos + len;
        while (i + 1 < length && !(table[i] == 0 && table[i + 1] == 0)) ++i;
        // A string set without its double zero inside the table makes the whole walk fail.
        if (i + 1 >= length) {
            ok = false;
            break;
        }
        record(s);
        pos = i + 2;
    }
    // A failure discards everything already recorded, so callers never see a partly parsed table.
    if (!ok) {
        smbios_clear();
        return false;
    }
    if (dmi_bios) {
        dmi_copy_string(bios_version, sizeof bios_version, dmi_bios, dmi_bios[offsetof(bios_layout, version)]);
        dmi_copy_string(bios_date, sizeof bios_date, dmi_bios, dmi_bios[offsetof(bios_layout, release_date)]);
    }
    if (dmi_system)
        dmi_copy_string(system_serial, sizeof system_serial, dmi_system,
                        dmi_system[offsetof(system_layout, serial_number)]);
    if (dmi_board)
        dmi_copy_string(board_serial, sizeof board_serial, dmi_board,
                        dmi_board[offsetof(baseboard_layout, serial_number)]);
    take_board_name();
    return true;
}

// Returns 0 when a table was walked, else -1. A 2.1 entry comes from the firmware table when one
// is listed, otherwise from the BIOS area scan; the 3.0 entry is tried only when no 2.1 entry
// parsed.
int smbios_locate() {
    smbios_clear();
    smbios_entry_info entry;
    bool found = false;
    if (uint32_t ep = efi_config_table(guid_smbios)) {
        const uint8_t* p = map_bytes(ep, 32);
        found = smbios_entry21_parse(p, 32, &entry);
    } else {
        found = bios_area_entry(&entry);
    }
    if (!found) {
        if (uint32_t ep = efi_config_table(guid_smbios3)) {
            const uint8_t* p = map_bytes(ep, 24);
            found = smbios_entry30_parse(p, 24, &entry);
        }
    }
    if (!found) return -1;
    uint32_t length = entry.table_length;
    if (length > table_map_limit) length = table_map_limit;
    const uint8_t* table = map_bytes(entry.table_address, length);
    if (!table) return -1;
    return smbios_walk(table, length, entry.structure_count) ? 0 : -1;
}

// Index 1 is the first string after the fixed part; 0 means no string. An empty string ends the
// set, so an index past the last string, or any index on a structure without strings, gives null.
const char* dmi_get_string(const uint8_t* structure, uint8_t index) {
    if (!structure || index == 0 || !smbios_table.base) return nullptr;
    const uint8_t* end = smbios_table.base + smbios_table.length;
    // The length byte at offset 1 is read next, so two bytes must lie inside the table.
    if (structure < smbios_table.base || structure + 2 > end) return nullptr;
    const uint8_t* p = structure + structure[offsetof(structure_header, length)];
    if (p >= end) return nullptr;
    for (uint8_t n = 1;; ++n) {
        const uint8_t* start = p;
        while (p < end && *p != 0) ++p;
        if (p >= end) return nullptr;            // no terminating NUL inside the table
        if (p == start) return nullptr;          // an empty string ends the set
        if (n == index) return reinterpret_cast<const char*>(start);
        ++p;
    }
}

// On every false return with a non-zero capacity the destination holds an empty string. Leading
// and trailing spaces are dropped before the placeholder check and the copy, which is cut to
// capacity - 1 characters.
bool dmi_copy_string(char* destination, size_t capacity, const uint8_t* structure, uint8_t index) {
    if (capacity == 0) return false;
    destination[0] = 0;
    const char* s = dmi_get_string(structure, index);
    if (!s) return false;
    while (*s == ' ') ++s;
    size_t n = str_len(s);
    while (n > 0 && s[n - 1] == ' ') --n;
    if (n == 0) return false;
    for (const char* ph : dmi_placeholders)
        if (equal_ignoring_case(s, n, ph)) return false;
    if (n > capacity - 1) n = capacity - 1;
    mem_copy(destination, s, n);
    destination[n] = 0;
    return true;
}

// Null means the code has no name here; callers use that to omit the type.
const char* dmi_memory_type_name(uint8_t code) {
    switch (code) {
        case 0x0F: return "SDRAM";
        case 0x11: return "RDRAM";
        case 0x12: return "DDR";
        case 0x13:
        case 0x14: return "DDR2";
        case 0x18: return "DDR3";
        case dmi_type_ddr4: return "DDR4";
        case 0x1B: return "LPDDR";
        case 0x1C: return "LPDDR2";
        case 0x1D: return "LPDDR3";
        case 0x1E: return "LPDDR4";
        case dmi_type_ddr5: return "DDR5";
        case 0x23: return "LPDDR5";
        default: return nullptr;
    }
}

// Example: 0x8200 gives 512 KB, 0x2000 gives 8192 MB, that is 8388608 KB; 0x7FFF uses the 31-bit
// extended size in MB, or 0 when the structure is too short for it. 0 and 0xFFFF give 0.
uint64_t dmi_device_size_kb(const uint8_t* d) {
    constexpr uint32_t extended_at = offsetof(memory_device_layout, extended_size);
    const uint16_t s = le16(d + offsetof(memory_device_layout, size));
    if (s == 0 || s == 0xFFFF) return 0;
    if (s == 0x7FFF)
        return d[offsetof(structure_header, length)] >= extended_at + 4
                   ? uint64_t(le32(d + extended_at) & 0x7FFFFFFF) * 1024
                   : 0;
    if (s & 0x8000) return s & 0x7FFF;
    return uint64_t(s) * 1024;
}

// The configured speed is preferred when the structure is long enough and it is non-zero;
// otherwise the rated speed, whose field record already guarantees is present. 0xFFFF in either
// switches to its 32-bit extended field when that fits the length, else 0.
uint32_t dmi_device_speed(const uint8_t* d) {
    using m = memory_device_layout;
    const uint8_t len = d[offsetof(structure_header, length)];
    uint32_t speed = 0;
    if (len >= offsetof(m, configured_speed) + 2) {
        speed = le16(d + offsetof(m, configured_speed));
        if (speed == 0xFFFF)
            speed = len >= offsetof(m, extended_configured_speed) + 4 ? le32(d + offsetof(m, extended_configured_speed))
                                                                      : 0;
    }
    if (speed == 0) {
        speed = le16(d + offsetof(m, speed));
        if (speed == 0xFFFF) speed = len >= offsetof(m, extended_speed) + 4 ? le32(d + offsetof(m, extended_speed)) : 0;
    }
    return speed;
}

// Returns (low five bits of the low byte) << 8 | (high byte without bit 7), or 0 for missing, zero
// or all-ones values. Example: id 0x9E02 gives 0x021E.
uint16_t dmi_module_maker_code(const uint8_t* d) {
    constexpr uint32_t id_at = offsetof(memory_device_layout, module_manufacturer_id);
    if (d[offsetof(structure_header, length)] < id_at + 2) return 0;
    const uint16_t id = le16(d + id_at);
    const uint8_t code = uint8_t((id >> 8) & 0x7F);
    if (id == 0 || id == 0xFFFF || code == 0 || code == 0x7F) return 0;
    return uint16_t(((id & 0x1F) << 8) | code);
}

// A maker name found from the module id wins over the structure's maker string. Devices with
// nothing known at all are skipped; the others merge with an earlier group when size, speed, type,
// maker and part number all match.
void dmi_group_memory() {
    dmi_memory_group_count = 0;
    for (uint32_t i = 0; i < dmi_memory_device_count; ++i) {
        const uint8_t* d = dmi_memory_devices[i];
        dmi_memory_group_entry e = {};
        e.size_kb = dmi_device_size_kb(d);
        e.speed = dmi_device_speed(d);
        e.type = d[offsetof(memory_device_layout, memory_type)];
        const uint16_t maker_code = dmi_module_maker_code(d);
        const char* maker = maker_code ? jedec_manufacturer_name(maker_code) : nullptr;
        if (maker)
            str_copy(e.manufacturer, maker, sizeof e.manufacturer);
        else
            dmi_copy_string(e.manufacturer, sizeof e.manufacturer, d, d[offsetof(memory_device_layout, manufacturer)]);
        dmi_copy_string(e.part_number, sizeof e.part_number, d, d[offsetof(memory_device_layout, part_number)]);
        if (e.size_kb == 0 && e.speed == 0 && !dmi_memory_type_name(e.type) && !e.manufacturer[0] &&
            !e.part_number[0])
            continue;
        bool merged = false;
        for (uint32_t g = 0; g < dmi_memory_group_count && !merged; ++g) {
            dmi_memory_group_entry& o = dmi_memory_group[g];
            if (o.size_kb == e.size_kb && o.speed == e.speed && o.type == e.type &&
                str_cmp(o.manufacturer, e.manufacturer) == 0 && str_cmp(o.part_number, e.part_number) == 0) {
                ++o.count;
                merged = true;
            }
        }
        if (!merged) {
            e.count = 1;
            dmi_memory_group[dmi_memory_group_count++] = e;
        }
    }
}

namespace {

// The board's maker and product (the system's when there is no board
// structure), raw. Taken with the table rather than when the board line is
// drawn, so that the event log has them whatever the screen shows.
void take_board_name() {
    // Both strings are taken unfiltered and must be non-empty; otherwise the name stays invalid
    // and no line is drawn.
    const uint8_t* s = dmi_board ? dmi_board : dmi_system;
    if (!s) return;
    const char* maker = dmi_get_string(s, s[offsetof(baseboard_layout, manufacturer)]);
    const char* product = dmi_get_string(s, s[offsetof(baseboard_layout, product)]);
    if (!maker || !product || !maker[0] || !product[0]) return;
    str_copy(board_vendor, maker, sizeof board_vendor);
    str_copy(board_product, product, sizeof board_product);
    board_name_valid = true;
}

}  // namespace

// Example: a 10-character maker and 20-character product start at column 40 - 15 = 25. With 50 and
// 40 the product is cut to 29 and the start moves to 0, so maker, gap and product fill the 80
// columns.
void dmi_show_board_name() {
    if (!board_name_valid) return;
    // Centred on row 23; a name longer than the row is cut at its end.
    int a = int(str_len(board_vendor));
    int b = int(str_len(board_product));
    if (a > 79) a = 79;
    if (a + 1 + b > 80) b = 80 - 1 - a;
    char vendor_text[64], product_text[64];
    // The copies keep at most a and b characters; b can reach zero or below, in which case the
    // product is left out.
    str_copy(vendor_text, board_vendor, size_t(a) + 1);
    str_copy(product_text, board_product, size_t(b > 0 ? b : 0) + 1);
    int col = 40 - (a + b) / 2;
    if (col + a + 1 + b > 80) col = 80 - (a + 1 + b);
    if (col < 0) col = 0;
    // The product goes one column past the value print_string returns, leaving a gap after the
    // maker.
    const int end = print_string(23, col, vendor_text);
    if (b > 0) print_string(23, end + 1, product_text);
}

// Draws a heading on row 11, a rule on row 12 under its width and at most eight groups on rows 13
// to 20. The heading carries a type and the highest speed only when every group has the same named
// type and some speed is known.
void dmi_show_memory() {
    dmi_group_memory();
    if (dmi_memory_group_count == 0) return;
    bool same_type = true;
    uint32_t top_speed = 0;
    for (uint32_t g = 0; g < dmi_memory_group_count; ++g) {
        if (dmi_memory_group[g].type != dmi_memory_group[0].type) same_type = false;
        if (dmi_memory_group[g].speed > top_speed) top_speed = dmi_memory_group[g].speed;
    }
    const char* type_name = dmi_memory_type_name(dmi_memory_group[0].type);
    int width;
    if (same_type && type_name && top_speed != 0)
        width = printf_at(11, 0, "Memory DMI Information (%s-%i)", type_name, int32_t(top_speed));
    else
        width = printf_at(11, 0, "Memory DMI Information");
    if (width > 79) width = 79;
    for (int c = 0; c < width; ++c) put_char(12, c, '-');

    for (uint32_t g = 0; g < dmi_memory_group_count && g < 8; ++g) {
        const dmi_memory_group_entry& e = dmi_memory_group[g];
        const int row = 13 + int(g);
        int col = print_string(row, 0, " -") + 1;
        if (e.count > 1) col = printf_at(row, col, "%ix", int32_t(e.count)) + 1;
        if (e.size_kb) {
            // The size is clamped to 32 bits before being passed to printf_at.
            const uint32_t kb = e.size_kb > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(e.size_kb);
            col = printf_at(row, col, "%kB", kb) + 1;
        }
        const char* name = dmi_memory_type_name(e.type);
        if (name && e.speed)
            col = printf_at(row, col, "%s-%i", name, int32_t(e.speed)) + 1;
        else if (name)
            col = print_string(row, col, name) + 1;
        else if (e.speed)
            col = printf_at(row, col, "%i MT/s", int32_t(e.speed)) + 1;
        if (e.manufacturer[0]) col = printf_at(row, col, "- %s", e.manufacturer) + 1;
        // The part number is drawn only when it ends at column 79 or before.
        if (e.part_number[0] && col + int(str_len(e.part_number)) - 1 <= 79) print_string(row, col, e.part_number);
    }
}

// Null for both unless a valid board name with two non-empty parts was taken.
void dmi_board_names(const char** vendor, const char** product) {
    const bool known = board_name_valid && board_vendor[0] && board_product[0];
    *vendor = known ? board_vendor : nullptr;
    *product = known ? board_product : nullptr;
}

// Each pointer is null when its string is empty.
void dmi_serials(const char** system, const char** board) {
    *system = system_serial[0] ? system_serial : nullptr;
    *board = board_serial[0] ? board_serial : nullptr;
}

void dmi_bios_info(const char** version, const char** release_date) {
    *version = bios_version[0] ? bios_version : nullptr;
    *release_date = bios_date[0] ? bios_date : nullptr;
}

namespace {

// Byte range [first, last] of one type 20 structure: the KB fields, or the
// extended byte fields (SMBIOS 2.7) when the start reads 0xFFFFFFFF.
bool device_map_range(const uint8_t* s, uint64_t* first, uint64_t* last) {
    using m = device_mapped_layout;
    // Example: start 0 and end 0x3FFFFF KB give bytes 0 to 0xFFFFFFFF, since the end is inclusive
    // and its last KB is filled with 0x3FF.
    const uint32_t start_kb = le32(s + offsetof(m, starting_kb)), end_kb = le32(s + offsetof(m, ending_kb));
    if (start_kb == 0xFFFFFFFFu) {
        // The extended fields end the layout, so the whole 0x23 bytes are needed.
        if (s[offsetof(structure_header, length)] < sizeof(m)) return false;
        *first = le64(s + offsetof(m, extended_starting_address));
        *last = le64(s + offsetof(m, extended_ending_address));
    } else {
        *first = uint64_t(start_kb) << 10;
        *last = (uint64_t(end_kb) << 10) | 0x3FF;
    }
    return *last >= *first;
}

// Finds a recorded type 17 entry by handle; devices dropped by record cannot be found.
const uint8_t* device_by_handle(uint16_t handle) {
    for (uint32_t i = 0; i < dmi_memory_device_count; ++i)
        if (le16(dmi_memory_devices[i] + offsetof(structure_header, handle)) == handle) return dmi_memory_devices[i];
    return nullptr;
}

}  // namespace

// Overlapping ranges or an interleave position other than 0 and 0xFF answer interleaved whatever
// the address. A 0xFF position anywhere turns a hit into interleave unknown. Otherwise the
// covering range's device must exist, be long enough for both locator bytes, and have a non-empty
// device locator; the bank is optional.
dmi_module_answer dmi_module_for_address(uint64_t address, dmi_module_name* out) {
    out->locator = out->bank = nullptr;
    if (dmi_device_map_count == 0) return dmi_module_no_map;
    const uint8_t* hit = nullptr;
    bool unknown = false;
    for (uint32_t i = 0; i < dmi_device_map_count; ++i) {
        const uint8_t* a = dmi_device_maps[i];
        uint64_t f1, l1;
        if (!device_map_range(a, &f1, &l1)) continue;
        // Interleave position: 0 means not interleaved, FFh unknown (the
        // device may hold only some lines of its range, so no module is
        // certain); any other value makes the device one way of an
        // interleave, holding only some lines of its range.
        const uint8_t position = a[offsetof(device_mapped_layout, interleave_position)];
        if (position != 0 && position != 0xFF) return dmi_module_interleaved;
        if (position == 0xFF) unknown = true;
        // Each pair of usable ranges is compared once; any overlap means no address can be tied to
        // one module.
        for (uint32_t j = i + 1; j < dmi_device_map_count; ++j) {
            uint64_t f2, l2;
            if (device_map_range(dmi_device_maps[j], &f2, &l2) && f1 <= l2 && f2 <= l1)
                return dmi_module_interleaved;
        }
        // With overlaps already answered, at most one usable range can contain the address.
        if (address >= f1 && address <= l1) hit = a;
    }
    if (hit == nullptr) return dmi_module_unmapped;
    if (unknown) return dmi_module_interleave_unknown;
    const uint8_t* device = device_by_handle(le16(hit + offsetof(device_mapped_layout, device_handle)));
    if (device == nullptr || device[offsetof(structure_header, length)] <= offsetof(memory_device_layout, bank_locator))
        return dmi_module_unmapped;
    const char* locator = dmi_get_string(device, device[offsetof(memory_device_layout, device_locator)]);
    if (locator == nullptr || locator[0] == 0) return dmi_module_unmapped;
    out->locator = locator;
    const char* bank = dmi_get_string(device, device[offsetof(memory_device_layout, bank_locator)]);
    out->bank = bank != nullptr && bank[0] != 0 ? bank : nullptr;
    return dmi_module_found;
}
