// SMBIOS (DMI): the entry point (2.1 32-bit and 3.0 64-bit, from the BIOS
// area or the EFI configuration table), a bounded walk of the structure
// table, the board, system and BIOS identification strings and the memory
// devices. Boot processor only; read once at start-up.
//
// The entry-point parsers and the walk take a byte span and its length and
// never read past it; smbios_locate is the thin caller that maps memory.
#pragma once
#include <cstddef>
#include <cstdint>

// The structure table (mapped for the whole run: the remembered structures
// point into it).
struct smbios_table_record {
    const uint8_t* base;
    uint32_t length;
};
extern smbios_table_record smbios_table;

// Remembered structures (null when absent).
extern const uint8_t* dmi_bios;     // type 0, length above 8
extern const uint8_t* dmi_system;   // type 1, length above 24
extern const uint8_t* dmi_board;    // type 2, length above 7
constexpr uint32_t dmi_max_memory_devices = 32;
extern const uint8_t* dmi_memory_devices[dmi_max_memory_devices];   // type 17
extern uint32_t dmi_memory_device_count;
// Type 20 (Memory Device Mapped Address): which address range each memory
// device answers for, where the firmware says so.
constexpr uint32_t dmi_max_device_maps = 64;
extern const uint8_t* dmi_device_maps[dmi_max_device_maps];
extern uint32_t dmi_device_map_count;

// SMBIOS memory-type codes (type 17, offset 0x12) the program acts on.
constexpr uint8_t dmi_type_ddr4 = 0x1A;
constexpr uint8_t dmi_type_ddr5 = 0x22;

// SMBIOS memory-type code of the installed memory (dmi_type_ddr4,
// dmi_type_ddr5, ...); 0 while none is known.
extern uint8_t dmi_memory_type;

// Identification strings (empty when unknown).
extern char bios_version[64];
extern char bios_date[16];
extern char system_serial[64];
extern char board_serial[64];
extern char board_vendor[64];    // raw maker and product of the board (or
extern char board_product[64];   // system), set with the table
extern bool board_name_valid;

// 0 on success, -1 when no usable SMBIOS table was found (everything above
// is then cleared).
int smbios_locate();

// ---- Parsers over a byte span ----

struct smbios_entry_info {
    uint64_t table_address;
    uint32_t table_length;
    uint32_t structure_count;
};
// "_SM_" 32-bit entry point: checksum over its length byte, version above
// 1.2. False when not valid within [p, p + avail).
bool smbios_entry21_parse(const uint8_t* p, size_t avail, smbios_entry_info* out);
// "_SM3_" 64-bit entry point: checksum over its length byte, table below
// 4 GiB; the structure count is unlimited (65535).
bool smbios_entry30_parse(const uint8_t* p, size_t avail, smbios_entry_info* out);

// Walks the structure table held in [table, table + length) and remembers
// what the program uses, then extracts the identification strings. False
// (everything cleared) when a structure's formatted area or string set runs
// past the end, a structure is shorter than its 4-byte header, or more than
// structure_count structures come before the end.
bool smbios_walk(const uint8_t* table, uint32_t length, uint32_t structure_count);

// Forgets every remembered structure and string.
void smbios_clear();

// The index-th string (1-based) of a structure of the table, or null.
// Strings are searched only up to the end of the table.
const char* dmi_get_string(const uint8_t* structure, uint8_t index);

// Copies the string cleaned (leading and trailing blanks dropped, cut at
// capacity - 1) and returns true; a missing, empty or placeholder string
// ("Not Specified", "To Be Filled By O.E.M.", ... in any letter case)
// leaves an empty destination and returns false.
bool dmi_copy_string(char* destination, size_t capacity, const uint8_t* structure, uint8_t index);

// Display name of an SMBIOS memory-type code, or null.
const char* dmi_memory_type_name(uint8_t code);

// The memory devices grouped for the screen: identical devices share one
// entry with a count.
struct dmi_memory_group_entry {
    uint64_t size_kb;
    uint32_t speed;   // MT/s, 0 unknown
    uint8_t type;
    char manufacturer[21];
    char part_number[27];
    uint32_t count;
};
extern dmi_memory_group_entry dmi_memory_group[dmi_max_memory_devices];
extern uint32_t dmi_memory_group_count;
// Fills dmi_memory_group from the remembered memory devices.
void dmi_group_memory();

// Size in KB of one type 17 structure (Size word, or Extended Size).
uint64_t dmi_device_size_kb(const uint8_t* device);
// JEDEC maker code ((bank << 8) | code) from the Module Manufacturer ID of
// one type 17 structure, or 0 when it has none.
uint16_t dmi_module_maker_code(const uint8_t* device);
// Speed in MT/s of one type 17 structure (configured speed first).
uint32_t dmi_device_speed(const uint8_t* device);

// The module that holds a physical byte address, as the firmware maps it.
// Only certain answers: the address must lie in exactly one type 20 range,
// no two ranges may overlap, every range must state that it is not
// interleaved (position 0; FFh means unknown), and the range's device must
// be a type 17 structure with a locator.
enum dmi_module_answer : int {
    dmi_module_found = 0,
    dmi_module_no_map = 1,        // no type 20 ranges at all
    dmi_module_interleaved = 2,   // ranges overlap or are interleaved
    dmi_module_unmapped = 3,      // no range (or no named device) holds the address
    dmi_module_interleave_unknown = 4,   // a range does not say whether it is interleaved
};
struct dmi_module_name {
    const char* locator;   // type 17 Device Locator ("DIMM_A1")
    const char* bank;      // type 17 Bank Locator, or null
};
dmi_module_answer dmi_module_for_address(uint64_t address, dmi_module_name* out);

// Draws board_vendor and board_product centred on row 23 when known.
void dmi_show_board_name();
// Draws the "Memory DMI Information" block from row 11.
void dmi_show_memory();

// Accessors for the event log and the results report: each output is the
// string, or null when absent (board names only when board_name_valid).
void dmi_board_names(const char** vendor, const char** product);
void dmi_serials(const char** system_serial, const char** board_serial);
void dmi_bios_info(const char** version, const char** release_date);
