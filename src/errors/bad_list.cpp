// The compact list of bad addresses behind the BadRAM, memmap and bad-page
// display modes. It stays at 20 entries by merging: a failure next to an
// entry grows that entry, and an overflow merges the two neighbours whose
// merge covers the fewest extra bytes.
#include <bit>

#include "errors/errors.h"
#include "text/screen.h"
#include "text/status_layout.h"
#include "text/message.h"

constinit bad_list_record bad_list = {};

namespace {

// The BadRAM mask of a single address: every bit but the low two are fixed, so it matches one
// 4-byte word.
constexpr uint64_t word_mask = 0xFFFFFFFFFFFFFFFCull;

// 2^z for z in 0..64, where 2^64 wraps to 0: the costs below are then exact
// modulo 2^64, and every true cost fits in 64 bits.
uint64_t pow2(int z) { return z >= 64 ? 0 : uint64_t(1) << z; }
// The free bits of a BadRAM mask; a mask with z of them matches 2^z byte addresses, e.g. word_mask
// has 2 and matches 4.
int zero_bits(uint64_t v) { return 64 - std::popcount(v); }

int hex_digits(uint64_t v) {
    int n = 1;
    while (v >>= 4) n++;
    return n;
}

// Every number of the list prints in full, also above 4 GB.
int print_number(int row, int col, uint64_t v) {
    uint32_t hi = static_cast<uint32_t>(v >> 32);
    uint32_t lo = static_cast<uint32_t>(v);
    // Printed as two 32-bit halves with the low one zero-padded, e.g. 0x100000040 prints as 0x1
    // then 00000040.
    if (hi != 0) return printf_at(row, col, "0x%x%08x", hi, lo);
    return printf_at(row, col, "0x%x", lo);
}

void insert_in_order(bad_list_entry e) {
    int n = bad_list.count;
    int at = 0;
    while (at < n && bad_list.entries[at].first <= e.first) at++;
    for (int i = n; i > at; i--) bad_list.entries[i] = bad_list.entries[i - 1];
    bad_list.entries[at] = e;
    bad_list.count = n + 1;
}

}  // namespace

uint64_t bad_list_merge_cost(uint32_t mode, const bad_list_entry& e1, const bad_list_entry& e2) {
    if (mode == error_mode_badram) {
        // Bits both masks fix and both patterns agree on stay fixed; the rest become free. E.g. a
        // word_mask entry and an address one bit away above bit 1: m has 3 free bits, cost 8 - 4 =
        // 4.
        uint64_t m = e1.second & e2.second & ~(e1.first ^ e2.first);
        return pow2(zero_bits(m)) - pow2(zero_bits(e1.second));
    }
    uint64_t lo = e1.first < e2.first ? e1.first : e2.first;
    uint64_t hi = e1.second > e2.second ? e1.second : e2.second;
    // Bytes the range grows by: 0 when e2 lies inside e1; [0x1000, 0x1004] with 0x1008 gives 8 - 4
    // = 4.
    return (hi - lo) - (e1.second - e1.first);
}

bad_list_entry bad_list_merge(uint32_t mode, const bad_list_entry& e1, const bad_list_entry& e2) {
    if (mode == error_mode_badram) {
        uint64_t m = e1.second & e2.second & ~(e1.first ^ e2.first);
        return {(e1.first | e2.first) & m, m};
    }
    return {e1.first < e2.first ? e1.first : e2.first, e1.second > e2.second ? e1.second : e2.second};
}

void bad_list_clear() { bad_list = {}; }

bool bad_list_add(uint32_t page, uint32_t offset) {
    uint32_t mode = error_mode;
    uint64_t a = uint64_t(page) * 4096 + offset;
    bad_list_entry n = mode == error_mode_badram ? bad_list_entry{a, word_mask} : bad_list_entry{a, a};

    for (int i = 0; i < bad_list.count; i++) {
        uint64_t c = bad_list_merge_cost(mode, bad_list.entries[i], n);
        // Cost 0: already covered, nothing changes and false is returned. Cost 4: the address is
        // exactly one word beyond the entry, so the entry grows in place.
        if (c == 0) return false;
        if (c == 4) {
            bad_list.entries[i] = bad_list_merge(mode, bad_list.entries[i], n);
            return true;
        }
    }

    // A stored pattern keeps no bits outside its mask, like the patterns bad_list_merge returns.
    if (mode == error_mode_badram) n.first &= n.second;
    insert_in_order(n);

    // One entry too many: of the bad_list_max neighbouring pairs, the cheapest merge wins, and the
    // later pair on a tie (<=).
    if (bad_list.count == bad_list_max + 1) {
        int best = 0;
        uint64_t best_cost = 0;
        for (int k = 0; k < bad_list_max; k++) {
            uint64_t c = bad_list_merge_cost(mode, bad_list.entries[k], bad_list.entries[k + 1]);
            if (k == 0 || c <= best_cost) {
                best = k;
                best_cost = c;
            }
        }
        bad_list_entry merged = bad_list_merge(mode, bad_list.entries[best], bad_list.entries[best + 1]);
        // The pair is removed by shifting the rest down two places and clearing both freed slots,
        // then the merge is inserted by address, leaving bad_list_max entries.
        for (int i = best; i + 2 <= bad_list_max; i++) bad_list.entries[i] = bad_list.entries[i + 2];
        bad_list.entries[bad_list_max - 1] = {};
        bad_list.entries[bad_list_max] = {};
        bad_list.count = bad_list_max - 1;
        insert_in_order(merged);
    }
    return true;
}

void bad_list_redraw() {
    if (bad_list.count == 0) return;
    uint32_t mode = error_mode;
    const char* heading;
    const char* prefix;
    int wrap_col;
    switch (mode) {
    case error_mode_badram:
        heading = "BadRAM Patterns (excludes tests 0, 3, 8, 11)";
        prefix = "badram=";
        wrap_col = 7;
        break;
    case error_mode_memmap:
        heading = "Linux memmap (excludes tests 0, 3, 8, 11)";
        prefix = "memmap=";
        wrap_col = 7;
        break;
    case error_mode_pages:
        heading = "Bad pages (excludes tests 0, 3, 8, 11)";
        prefix = "";
        wrap_col = 0;
        break;
    default:
        return;
    }

    poll_keys();
    clear_region(status_layout::lower_first_row, 0, status_layout::lower_last_row, 79);
    msg_row = status_layout::lower_first_row + 1;
    int len = print_string(status_layout::lower_first_row, 0, heading);
    for (int c = 0; c < len; c++) print_string(status_layout::lower_first_row + 1, c, "-");

    int row = next_message_row();
    int col = print_string(row, 0, prefix);
    for (int i = 0; i < bad_list.count; i++) {
        const bad_list_entry& e = bad_list.entries[i];
        if (i != 0) col = print_string(row, col, ",");
        uint64_t x = 0, y = 0;
        int w;
        bool range = true;
        if (mode == error_mode_badram) {
            x = e.first;
            y = e.second;
            // Digits of both numbers, two "0x" prefixes and a one-column separator.
            w = hex_digits(x) + hex_digits(y) + 5;
        } else if (mode == error_mode_memmap) {
            // memmap prints size$start; second is the last word's address, hence the + 4: [0x2000,
            // 0x2FFC] prints 0x1000$0x2000.
            x = e.second + 4 - e.first;
            y = e.first;
            w = hex_digits(x) + hex_digits(y) + 5;
        } else {
            x = e.first >> 12;
            y = e.second >> 12;
            range = x != y;
            // The two-column ".." adds one; a single page prints just 0x and its number.
            w = range ? hex_digits(x) + hex_digits(y) + 6 : hex_digits(x) + 2;
        }
        // An item followed by another needs one more column for the comma
        // after it, which must stay on its line.
        if (i + 1 < bad_list.count) w++;
        // An item that would pass column 80 starts a new row, indented by wrap_col, the width of
        // the "badram=" or "memmap=" prefix.
        if (col > 80 - w) {
            row = next_message_row();
            col = wrap_col;
        }
        col = print_number(row, col, x);
        if (!range) continue;
        col = print_string(row, col, mode == error_mode_badram ? "," : mode == error_mode_memmap ? "$" : "..");
        col = print_number(row, col, y);
    }
}
