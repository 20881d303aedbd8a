// Serial Presence Detect: decoding of the module EEPROMs (SDRAM, RDRAM, DDR,
// DDR2, DDR3, DDR4, DDR5 after the JEDEC SPD layouts), the module records,
// the summary of the whole memory and the "Memory SPD Information" block of
// the start-up screen. The bytes come from the SMBus (hw/smbus.h) or, for
// tests and fuzzing, from a plain byte span.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int spd_slots = 8;

// Memory types of SPD byte 2.
constexpr uint8_t spd_type_rdram = 1;
constexpr uint8_t spd_type_sdram = 4;
constexpr uint8_t spd_type_ddr = 7;
constexpr uint8_t spd_type_ddr2 = 8;
constexpr uint8_t spd_type_ddr3 = 11;
constexpr uint8_t spd_type_ddr4 = 12;
constexpr uint8_t spd_type_ddr5 = 18;

struct spd_module {
    uint8_t present;     // a module of a supported type decoded completely
    uint8_t slot;        // 0 to 7; the module answers at SMBus address 0x50 + slot
    uint16_t jedec_id;   // bank (continuation codes) in bits 8-12, JEP106 code in bits 0-6; 0 none
    uint32_t size_mb;
    char type_name[6];
    char part_number[31];   // printable ASCII only, trailing blanks removed
    uint8_t profile;        // 0 JEDEC, 1 XMP DDR3, 2 XMP DDR4, 3 XMP DDR5, 20 EPP DDR2
    uint16_t speed;         // MT/s (SDRAM: MHz)
    uint8_t ecc;
    uint8_t ddr5_hub;
    uint8_t bad_crc;
    uint8_t mfg_year;   // two digits
    uint8_t mfg_week;
    uint16_t tCL;
    uint8_t tCL_half;   // 5 when the CAS latency has a half clock
    uint16_t tRCD, tRP, tRAS, tRC;
};
extern spd_module spd_modules[spd_slots];

struct spd_slot_info_record {
    uint8_t slot;
    uint8_t order;      // screen row offset among the present modules
    uint8_t present;
    uint8_t ddr5_hub;
};
extern spd_slot_info_record spd_slot_info[spd_slots];

struct spd_summary_record {
    uint16_t speed;   // lowest module speed, MT/s (SDRAM: MHz); 0 unknown
    uint16_t tCL;     // timings of the module with the highest CAS latency
    uint8_t tCL_half;
    uint16_t tRCD, tRP, tRAS;
    char type_name[6];
};
extern spd_summary_record spd_summary;

// Where a decoder gets its bytes: read(ctx, offset) for offsets 0 to 1023,
// 0xFF for a byte that cannot be read.
struct spd_source {
    uint8_t (*read)(void* ctx, uint16_t offset);
    void* ctx;
};

// Largest SPD image a decoder reads (DDR5: 1024 bytes).
constexpr size_t spd_image_max = 1024;

// Decodes one module from `src` into `record` (cleared first). Honours
// `spd_crc_check` (option "nospdcrc").
void spd_decode(const spd_source& src, spd_module* record, int slot);
// The same over a byte span: bytes at or past `length` read as 0xFF.
void spd_decode_image(const uint8_t* image, size_t length, spd_module* record, int slot);
// The module at SMBus address 0x50 + slot.
void spd_decode_module(spd_module* record, int slot);

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR).
// With no final XOR, the CRC of a longer run continues from the CRC of its
// first part: pass that as `crc`.
uint16_t spd_crc16(const uint8_t* data, size_t length, uint16_t crc = 0);

// Display name of a JEDEC maker code, or null when it is not in the list.
const char* jedec_manufacturer_name(uint16_t code);

// Draws one module line at `row`; updates spd_summary.
void spd_print_module_line(const spd_module& record, int row);

// Decodes slots 0 to 7 through the SMBus controller and draws the module
// lines; returns the number of modules found (0 to 8).
int spd_scan_and_show();
