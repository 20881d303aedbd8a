// Diagnosis: what kind of fault the recorded failures point to, whether the
// failing pages fail again when tested alone, and where the fault sits (data
// bit, byte lane, module).
//
// Every failure the tests report is also kept here, merged by word, bits and
// test, in a bounded list. After each pass with errors (and whenever the
// summary view is drawn) the list is classified by a small table of rules
// (docs/diagnosis.md). Each rule takes its own records from those no rule
// before it took, in this order, so that two faults give two kinds, each
// with its own share, bit and confirmation:
//
//   address_line  the own-address tests reading the value of A xor 2^k at
//                 two or more words (k >= 2), unless the data tests show
//                 that same bit failing alone (a data bit); or failing words
//                 pairing up as A and A xor 2^k with the words between them
//                 healthy (at least two pairs, more than twice as many as
//                 for any other k); or four or more failing words on one
//                 power-of-two stride 2^k of at least 64 bytes, failing in
//                 more than one bit (one bit on a stride is a data bit)
//   data_bit      one bit of the 64-bit data word, alone, failing at three
//                 or more 8-byte words
//   cell          one to four words each reported at least twice
//   retention     bit-fade failures at words no other test saw fail, all
//                 flipping in one direction
//   timing        failures only in the transition tests (bus stress, moving
//                 inversions with random data, block move) over eight or more
//                 words and four or more bits
//   scattered     what none of the above explains
//
// Rowhammer failures are counted apart and never classified.
#pragma once
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// The failures, merged.

struct fault_record {
    uint32_t page;       // physical page of the failing word
    uint32_t offset;     // byte offset in the page (of the 32-bit word)
    uint32_t expected;   // value of the first report
    uint32_t actual;
    uint32_t count;      // reports merged into this record
    uint32_t pass;       // pass of the first report
    int8_t test;         // test number, -1 when none
    int8_t cpu;
    uint8_t address_kind;   // reported as an address error
    uint8_t unused;
};

constexpr int fault_record_max = 256;
extern fault_record fault_records[fault_record_max];
extern int32_t fault_record_count;
extern uint64_t fault_records_dropped;   // reports of new words past the list's end

void fault_records_clear();
// One report (under report_lock). Also notes the page for confirmation.
void fault_record_add(bool address_kind, uint32_t page, uint32_t offset, uint32_t expected, uint32_t actual,
                      int test, uint32_t pass, int cpu);

// Bit of the 64-bit data word (0-63, from the least significant bit of the
// 8-byte-aligned word) for bit `bit32` of the 32-bit word at byte `offset`.
constexpr int data_bit64(uint32_t offset, int bit32) { return bit32 + ((offset & 4) != 0 ? 32 : 0); }
constexpr int byte_lane(int bit64) { return bit64 / 8; }

// ---------------------------------------------------------------------------
// Confirmation: the failing pages tested again, alone.

enum : uint8_t {
    confirm_pending = 0,   // not tested again yet
    confirm_done = 1,
    confirm_skipped = 2,   // could not be tested (under the program, not mappable)
};

struct confirm_page_record {
    uint32_t page;
    uint32_t offset;      // first failure found in the page
    uint32_t pattern;     // the value written there when it failed
    uint32_t xor_bits;    // the bits that failed then
    int8_t cpu;           // the CPU that found it
    uint8_t state;
    uint8_t retention_like;   // failed in bit fade, one direction only
    uint8_t same_bit;         // the re-test failed the same bit at the same word
    uint8_t logged;           // its "confirm" line is out
    uint8_t skip_reason;      // confirm_skip_*, when state is confirm_skipped
    uint8_t unused[2];
    uint16_t rounds;          // N
    uint16_t reproduced;      // k: rounds that failed
    uint32_t failures;        // reports of the page in the run, whether or
                              // not their records fit the list (rowhammer apart)
};

// Why a page could not be re-tested.
enum : uint8_t {
    confirm_skip_none = 0,
    confirm_skip_under_program = 1,   // the program's own code, data or stacks
    confirm_skip_unmapped = 2,        // its block could not be mapped
};
// Event-log word of a reason: "under_program", "not_mappable".
const char* confirm_skip_name(uint8_t reason);

constexpr int confirm_page_max = 128;        // pages followed
constexpr int confirm_pages_per_pass = 64;   // re-tested after one pass
constexpr int confirm_rounds = 8;
extern confirm_page_record confirm_pages[confirm_page_max];
extern int32_t confirm_page_count;
extern bool confirm_pages_overflow;   // a failing page found no room in the list
// The "noconfirm" option clears it.
extern bool confirm_enabled;

// Pages of the list waiting for their re-test.
int confirm_pending_count();

// What the confirmation says of the run as a whole.
enum confirm_verdict : int {
    verdict_unconfirmed = 0,   // nothing re-tested (yet)
    verdict_hard = 1,          // a page failed every time
    verdict_recurring = 2,     // pages failed again, but not every time, or
                               // a weak cell recurred in the run
    verdict_intermittent = 3,  // every failing page re-tested, each had failed
                               // once in the run and never again
    verdict_not_alone = 4,     // none failed again, but some had failed
                               // repeatedly: the fault needs other addresses
                               // or the tests' own patterns (decoder, coupling)
};
struct confirm_summary {
    int tested;        // pages re-tested
    int every_time;    // k == N
    int sometimes;     // 0 < k < N
    int once;          // k == 0 after one failure in the run
    int alone_ok;      // k == 0 after repeated failures in the run
    int weak;          // k == 0, but the page (or one word of it) failed
                       // again and again in one bit in the run: a weak
                       // cell, or cells losing charge
    int untested;      // pending or skipped
    int under_program; // of those, skipped: under the program
    int alone_rounds;  // most rounds an alone_ok page passed
    confirm_verdict verdict;
};
confirm_summary confirm_summarise();
// Event-log word of a verdict: "unconfirmed", "hard", "recurring",
// "intermittent", "not_alone".
const char* confirm_verdict_name(confirm_verdict v);

// ---------------------------------------------------------------------------
// Classification.

enum fault_kind : int {
    fault_cell = 0,
    fault_data_bit,
    fault_address_line,
    fault_retention,
    fault_timing,
    fault_scattered,
    fault_kind_count,
};

struct diagnosis_kind {
    bool holds;
    uint64_t explained;   // reports this kind explains
    int share;            // percent of the classified reports
    int bit;              // 64-bit data bit, when that one bit is all its
                          // reports failed; -1 none
    int k;                // address line, -1 none
    uint32_t page;        // a page it covers (for the module)
    uint32_t offset;
    int pages_tested;     // its pages re-tested
    int pages_hard;       // of those, failing every time
};

struct diagnosis_record {
    uint64_t classified;   // reports classified (rowhammer apart)
    uint64_t rowhammer;    // rowhammer reports
    diagnosis_kind kinds[fault_kind_count];
};
extern diagnosis_record diagnosis;

// Classifies n merged failures; also counts the confirmation results of the
// pages of each kind from `pages`.
diagnosis_record diagnose(const fault_record* records, int n, const confirm_page_record* pages, int page_count);
// Classifies the run's records into `diagnosis`.
void diagnosis_update();

// Event-log word of a kind ("cell", "data_bit", ...) and its words for people.
const char* fault_kind_name(int kind);
const char* fault_kind_text(int kind);

// The kind that explains most (first in table order on a tie), or -1.
int diagnosis_main_kind(const diagnosis_record& d);

// One line for under the FAIL banner: "one cell, bit 35 lane 4: hard",
// at most `size` - 1 characters.
void diagnosis_banner_text(char* out, uint32_t size);
// "confirmed: 3 pages fail every time; 1 page failed once", with the pages
// that could not be re-tested and why; empty when nothing was re-tested or
// skipped.
void confirm_summary_text(char* out, uint32_t size);
// The module holding a physical address as "DIMM_A1 (BANK 0)", or why it
// is not known ("no memory map from the firmware", "not identifiable
// (interleaved)", ...); true only for a certain module.
bool diagnosis_module_text(uint64_t address, char* out, uint32_t size);

// The event-log lines: one "diagnosis" line per kind that holds (and one for
// rowhammer), one "confirm" line per page re-tested since the last call.
void log_diagnosis();
void log_confirmations();

// The "Diagnosis" block of the summary view (rows 16-22, left of the
// per-test counts); redrawn only when the failures changed since.
void diagnosis_draw_block(bool force);
void diagnosis_mark_stale();
