// Diagnosis: the merged failures, their classification, the confirmation
// results and the texts the screen, the report and the event log show.
#include "errors/diagnosis.h"

#include <bit>

#include "hw/smbios.h"
#include "output/event_log.h"
#include "state/test_table.h"
#include "support/format.h"
#include "support/string.h"
#include "text/screen.h"

constinit fault_record fault_records[fault_record_max] = {};
constinit int32_t fault_record_count = 0;
constinit uint64_t fault_records_dropped = 0;
constinit confirm_page_record confirm_pages[confirm_page_max] = {};
constinit int32_t confirm_page_count = 0;
constinit bool confirm_pages_overflow = false;
constinit bool confirm_enabled = true;
constinit diagnosis_record diagnosis = {};

namespace {

// Set by every new report, cleared by the summary block's redraw.
constinit bool records_changed = false;

// Working space of one classification, kept off the stacks (a few KB).
// Classifications never overlap: the pass end runs on CPU 0 while the
// others wait, the summary block is drawn under screen_lock.
struct diagnose_scratch {
    bool classified[fault_record_max];
    bool ex[fault_record_max];
    bool word_other_than_fade[fault_record_max];
    bool word_other_than_transition[fault_record_max];
    uint64_t qwords[fault_record_max];
    uint64_t qbits[fault_record_max];
    uint64_t words[fault_record_max];
    bool taken[fault_record_max];
    uint64_t line_votes[64];
};
constinit diagnose_scratch scratch = {};

constexpr const char* kind_names[fault_kind_count] = {"cell", "data_bit", "address_line",
                                                      "retention", "timing", "scattered"};
constexpr const char* kind_texts[fault_kind_count] = {"one cell", "one data bit", "address line",
                                                      "retention", "pattern/timing", "scattered"};

uint64_t word_of(const fault_record& r) { return uint64_t(r.page) << 12 | (r.offset & ~3u); }
uint64_t qword_of(const fault_record& r) { return uint64_t(r.page) << 12 | (r.offset & ~7u); }

// The failing bits as bits of the 64-bit data word.
uint64_t xor64(const fault_record& r) {
    uint64_t x = r.expected ^ r.actual;
    return (r.offset & 4) != 0 ? x << 32 : x;
}

bool is_transition_test(int t) { return test_has_role(t, test_role_transition); }
bool is_address_test(int t) { return test_has_role(t, test_role_address); }
bool is_own_address_test(int t) { return test_has_role(t, test_role_own_address); }

// The index of the one set bit, or -1 for none or several.
int single_bit(uint64_t x) {
    if (x == 0 || (x & (x - 1)) != 0) return -1;
    int b = 0;
    while ((x >> b) != 1) b++;
    return b;
}

// Flips only 1 to 0 (-1), only 0 to 1 (+1), both or none (0).
int flip_direction(uint32_t expected, uint32_t actual) {
    uint32_t down = expected & ~actual, up = ~expected & actual;
    if (down != 0 && up == 0) return -1;
    if (up != 0 && down == 0) return 1;
    return 0;
}

confirm_page_record* page_entry(uint32_t page) {
    for (int i = 0; i < confirm_page_count; i++)
        if (confirm_pages[i].page == page) return &confirm_pages[i];
    return nullptr;
}

void note_page(const fault_record& r) {
    if (test_has_role(r.test, test_role_hammer)) return;   // disturbance, not the page's own fault
    confirm_page_record* p = page_entry(r.page);
    if (p != nullptr && p->failures != 0xFFFFFFFFu) p->failures++;
    if (p == nullptr) {
        if (confirm_page_count >= confirm_page_max) {
            confirm_pages_overflow = true;
            return;
        }
        p = &confirm_pages[confirm_page_count++];
        *p = {};
        p->page = r.page;
        p->offset = r.offset;
        p->pattern = r.expected;
        p->xor_bits = r.expected ^ r.actual;
        p->cpu = r.cpu;
        p->state = confirm_pending;
        p->failures = 1;
    }
    if (test_has_role(r.test, test_role_fade) && flip_direction(r.expected, r.actual) != 0) p->retention_like = 1;
}

// Fills bit, page and offset of a kind from the records it explains, and the
// confirmation counts of its pages.
void describe_kind(diagnosis_kind& k, const fault_record* r, int n, const bool* explained,
                   const confirm_page_record* pages, int page_count) {
    // A bit (and so a lane) only when that one bit is all the kind's
    // records failed; an address line names k instead.
    uint64_t bits = 0;
    uint32_t best_count = 0;
    for (int i = 0; i < n; i++) {
        if (!explained[i]) continue;
        bits |= xor64(r[i]);
        if (r[i].count > best_count) {
            best_count = r[i].count;
            k.page = r[i].page;
            k.offset = r[i].offset;
        }
    }
    k.bit = k.k >= 0 ? -1 : single_bit(bits);
    for (int i = 0; i < n; i++) {
        if (!explained[i]) continue;
        bool seen = false;
        for (int j = 0; j < i && !seen; j++) seen = explained[j] && r[j].page == r[i].page;
        if (seen) continue;
        for (int p = 0; p < page_count; p++) {
            if (pages[p].page != r[i].page || pages[p].state != confirm_done) continue;
            k.pages_tested++;
            if (pages[p].rounds != 0 && pages[p].reproduced == pages[p].rounds) k.pages_hard++;
        }
    }
}

void insertion_sort(uint64_t* a, int n) {
    for (int i = 1; i < n; i++) {
        uint64_t v = a[i];
        int j = i - 1;
        while (j >= 0 && a[j] > v) {
            a[j + 1] = a[j];
            j--;
        }
        a[j + 1] = v;
    }
}

bool contains(const uint64_t* sorted, int n, uint64_t v) {
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (sorted[mid] < v) lo = mid + 1;
        else hi = mid;
    }
    return lo < n && sorted[lo] == v;
}

void append(char* out, uint32_t size, uint32_t& len, const char* format, ...) {
    if (len + 1 >= size) return;
    va_list_t args;
    drvk_va_start(args, format);
    uint32_t n = vformat_to_buffer(out + len, size - len, format, args);
    drvk_va_end(args);
    len += n < size - len ? n : size - len - 1;
}

}  // namespace

void fault_records_clear() {
    fault_record_count = 0;
    fault_records_dropped = 0;
    confirm_page_count = 0;
    confirm_pages_overflow = false;
    diagnosis = {};
    records_changed = true;
}

void fault_record_add(bool address_kind, uint32_t page, uint32_t offset, uint32_t expected, uint32_t actual,
                      int test, uint32_t pass, int cpu) {
    records_changed = true;
    uint32_t x = expected ^ actual;
    fault_record r = {page, offset, expected, actual, 1, pass, int8_t(test), int8_t(cpu), uint8_t(address_kind), 0};
    // Every report counts for its page, also one past the list's end: that
    // one is not classified, but its page is still followed for the re-test.
    note_page(r);
    for (int i = 0; i < fault_record_count; i++) {
        fault_record& m = fault_records[i];
        if (m.page == page && m.offset == offset && (m.expected ^ m.actual) == x && m.test == test &&
            m.address_kind == uint8_t(address_kind)) {
            if (m.count != 0xFFFFFFFFu) m.count++;
            return;
        }
    }
    if (fault_record_count >= fault_record_max) {
        fault_records_dropped++;
        return;
    }
    fault_records[fault_record_count++] = r;
}

int confirm_pending_count() {
    int n = 0;
    for (int i = 0; i < confirm_page_count; i++) n += confirm_pages[i].state == confirm_pending;
    return n;
}

namespace {

// Whether the page failed in one bit only, again and again (three reports or
// more, of one word or of several, in one test's rounds or in several
// tests): a weak cell, or cells losing charge, whatever a short re-test
// later sees. One word that did so counts even beside other failures.
bool recurring_weak_cell(uint32_t page) {
    uint64_t page_bits = 0, page_reports = 0;
    for (int i = 0; i < fault_record_count; i++) {
        const fault_record& a = fault_records[i];
        if (a.page != page || test_has_role(a.test, test_role_hammer)) continue;
        page_bits |= xor64(a);
        page_reports += a.count;
        uint64_t bits = 0, reports = 0;
        for (int j = 0; j < fault_record_count; j++) {
            const fault_record& b = fault_records[j];
            if (test_has_role(b.test, test_role_hammer) || word_of(b) != word_of(a)) continue;
            bits |= xor64(b);
            reports += b.count;
        }
        if (single_bit(bits) >= 0 && reports >= 3) return true;
    }
    return single_bit(page_bits) >= 0 && page_reports >= 3;
}

}  // namespace

confirm_summary confirm_summarise() {
    confirm_summary s = {};
    for (int i = 0; i < confirm_page_count; i++) {
        const confirm_page_record& p = confirm_pages[i];
        if (p.state != confirm_done) {
            s.untested++;
            if (p.state == confirm_skipped && p.skip_reason == confirm_skip_under_program) s.under_program++;
            continue;
        }
        s.tested++;
        if (p.reproduced == 0) {
            // The page's own count: its records may not all fit the list.
            if (p.failures <= 1) s.once++;
            else if (recurring_weak_cell(p.page)) s.weak++;
            else {
                s.alone_ok++;
                if (p.rounds > s.alone_rounds) s.alone_rounds = p.rounds;
            }
        } else if (p.reproduced >= p.rounds) s.every_time++;
        else s.sometimes++;
    }
    if (confirm_pages_overflow) s.untested++;
    if (s.tested == 0) s.verdict = verdict_unconfirmed;
    else if (s.every_time != 0) s.verdict = verdict_hard;
    else if (s.sometimes != 0 || s.weak != 0) s.verdict = verdict_recurring;
    // Nothing failed again: a claim about every failing page, so only when
    // every one of them was re-tested.
    else if (s.untested != 0) s.verdict = verdict_unconfirmed;
    else s.verdict = s.alone_ok != 0 ? verdict_not_alone : verdict_intermittent;
    return s;
}

const char* confirm_skip_name(uint8_t reason) {
    switch (reason) {
    case confirm_skip_under_program: return "under_program";
    case confirm_skip_unmapped: return "not_mappable";
    default: return "none";
    }
}

const char* confirm_verdict_name(confirm_verdict v) {
    switch (v) {
    case verdict_hard: return "hard";
    case verdict_recurring: return "recurring";
    case verdict_intermittent: return "intermittent";
    case verdict_not_alone: return "not_alone";
    default: return "unconfirmed";
    }
}

const char* fault_kind_name(int kind) { return kind >= 0 && kind < fault_kind_count ? kind_names[kind] : ""; }
const char* fault_kind_text(int kind) { return kind >= 0 && kind < fault_kind_count ? kind_texts[kind] : ""; }

diagnosis_record diagnose(const fault_record* r, int n, const confirm_page_record* pages, int page_count) {
    diagnosis_record d = {};
    for (auto& k : d.kinds) k.bit = k.k = -1;
    if (n > fault_record_max) n = fault_record_max;

    // Rowhammer apart; everything else is classified.
    bool* classified = scratch.classified;
    for (int i = 0; i < n; i++) {
        classified[i] = !test_has_role(r[i].test, test_role_hammer);
        if (classified[i]) d.classified += r[i].count;
        else d.rowhammer += r[i].count;
    }
    if (d.classified == 0) return d;

    // Each rule judges the records no rule before it took (`open`), and
    // takes those it explains.
    bool* taken = scratch.taken;
    bool* ex = scratch.ex;
    for (int i = 0; i < n; i++) taken[i] = ex[i] = false;
    auto open = [&](int i) { return classified[i] && !taken[i]; };
    auto finish = [&](int kind, bool holds) {
        diagnosis_kind& k = d.kinds[kind];
        k.holds = holds;
        if (!holds) {
            k.bit = k.k = -1;
            return;
        }
        for (int i = 0; i < n; i++)
            if (ex[i]) {
                k.explained += r[i].count;
                taken[i] = true;
            }
        k.share = k.explained == d.classified ? 100 : int(k.explained * 100 / d.classified);
        describe_kind(k, r, n, ex, pages, page_count);
    };

    // Whether a word failed outside bit fade and outside the transition
    // tests, in any record.
    bool* word_other_than_fade = scratch.word_other_than_fade;
    bool* word_other_than_transition = scratch.word_other_than_transition;
    for (int i = 0; i < n; i++) {
        word_other_than_fade[i] = word_other_than_transition[i] = false;
        if (!classified[i]) continue;
        for (int j = 0; j < n; j++) {
            if (!classified[j] || word_of(r[j]) != word_of(r[i])) continue;
            if (!test_has_role(r[j].test, test_role_fade)) word_other_than_fade[i] = true;
            if (!is_transition_test(r[j].test)) word_other_than_transition[i] = true;
        }
    }

    // The data bit the data tests name: one bit of the 64-bit word, failing
    // alone at three or more 8-byte words. A word failing in many bits is
    // no evidence of one data line.
    int data_bit = -1;
    {
        uint64_t* qwords = scratch.qwords;
        uint64_t* qbits = scratch.qbits;
        int q = 0;
        for (int i = 0; i < n; i++) {
            // Words that failed only in bit fade lost charge: a data line
            // fails in the other data tests too.
            if (!classified[i] || r[i].address_kind || is_address_test(r[i].test) || !word_other_than_fade[i])
                continue;
            int at = 0;
            while (at < q && qwords[at] != qword_of(r[i])) at++;
            if (at == q) {
                qwords[q] = qword_of(r[i]);
                qbits[q++] = 0;
            }
            qbits[at] |= xor64(r[i]);
        }
        int best_words = 0;
        for (int b = 0; b < 64; b++) {
            int words = 0;
            for (int i = 0; i < q; i++) words += qbits[i] == uint64_t(1) << b;
            if (words > best_words) {
                best_words = words;
                data_bit = b;
            }
        }
        if (best_words < 3) data_bit = -1;
    }

    // Address line.
    {
        // The failing words, less those of the data bit: a data bit at
        // every 2^k-th word pairs up as well as any line would.
        uint64_t* words = scratch.words;
        int w = 0;
        for (int i = 0; i < n; i++) {
            if (!classified[i] || (data_bit >= 0 && xor64(r[i]) == uint64_t(1) << data_bit)) continue;
            bool seen = false;
            for (int j = 0; j < w && !seen; j++) seen = words[j] == word_of(r[i]);
            if (!seen) words[w++] = word_of(r[i]);
        }
        insertion_sort(words, w);

        // The own-address tests name the line themselves: a word that reads
        // the address of A xor 2^k holds what was written there. Votes are
        // words (one record per word and bit), so one bad cell is no line.
        uint64_t* votes = scratch.line_votes;
        for (int k = 0; k < 64; k++) votes[k] = 0;
        for (int i = 0; i < n; i++) {
            if (!classified[i] || !is_own_address_test(r[i].test)) continue;
            int k = single_bit(r[i].expected ^ r[i].actual);
            if (k < 2) continue;
            bool first = true;
            for (int j = 0; j < i && first; j++)
                first = !(classified[j] && is_own_address_test(r[j].test) && word_of(r[j]) == word_of(r[i]) &&
                          (r[j].expected ^ r[j].actual) == (r[i].expected ^ r[i].actual));
            votes[k] += first;
        }
        int line = -1;
        for (int k = 2; k < 32; k++)
            if (votes[k] >= 2 && (line < 0 || votes[k] > votes[line])) line = k;
        // The same bit failing alone in the data tests: a data line, which
        // the own-address tests see just the same.
        if (line >= 0 && data_bit >= 0 && data_bit % 32 == line) line = -1;

        // Otherwise four or more failing words on one power-of-two stride,
        // failing in more than one bit: a stride explains the addresses,
        // and one bit on it is a data bit.
        bool stride = false;
        if (line < 0 && w >= 4) {
            uint64_t bits = 0;
            for (int i = 0; i < n; i++)
                if (classified[i]) bits |= xor64(r[i]);
            uint64_t gap = words[1] - words[0];
            stride = single_bit(bits) < 0 && gap >= 64 && (gap & (gap - 1)) == 0;
            for (int i = 2; i < w && stride; i++) stride = words[i] - words[i - 1] == gap;
            if (stride) line = single_bit(gap);
        }

        // Otherwise pairs A, A xor 2^k with the word half way between them
        // healthy: a run of adjacent failing words pairs up at every k
        // below its length, and names no line.
        if (line < 0) {
            int best_k = -1, best_pairs = 0, next_pairs = 0;
            for (int k = 3; k < 40; k++) {
                uint64_t bit = uint64_t(1) << k;
                int pairs = 0;
                for (int i = 0; i < w; i++)
                    if ((words[i] & bit) == 0 && contains(words, w, words[i] | bit) &&
                        !contains(words, w, words[i] + (bit >> 1)))
                        pairs++;
                if (pairs > best_pairs) {
                    next_pairs = best_pairs;
                    best_pairs = pairs;
                    best_k = k;
                } else if (pairs > next_pairs) {
                    next_pairs = pairs;
                }
            }
            // Pairs that fail in one bit only are a bit failing on a
            // stride: a data bit (or lost charge), not two addresses.
            uint64_t bits = 0;
            if (best_k >= 0)
                for (int i = 0; i < n; i++)
                    if (classified[i] && contains(words, w, word_of(r[i]) ^ (uint64_t(1) << best_k))) bits |= xor64(r[i]);
            if (best_pairs >= 2 && best_pairs > 2 * next_pairs && single_bit(bits) < 0) line = best_k;
        }
        if (line >= 0) {
            uint64_t bit = uint64_t(1) << line;
            // Its records: on a stride every word's; otherwise the
            // own-address reads of the other address, every record at those
            // words, and every word whose partner failed.
            for (int i = 0; i < n; i++)
                ex[i] = classified[i] &&
                        (stride || (is_own_address_test(r[i].test) && (r[i].expected ^ r[i].actual) == bit));
            for (int i = 0; i < n; i++) {
                if (!classified[i] || ex[i]) continue;
                bool hit = contains(words, w, word_of(r[i]) ^ bit);
                for (int j = 0; j < n && !hit; j++)
                    hit = ex[j] && word_of(r[j]) == word_of(r[i]) && is_own_address_test(r[j].test);
                ex[i] = hit;
            }
            d.kinds[fault_address_line].k = line;
        }
        finish(fault_address_line, line >= 0);
    }

    // Data bit: the records that failed in that bit alone (bit fade's own
    // words apart).
    for (int i = 0; i < n; i++)
        ex[i] = data_bit >= 0 && open(i) && word_other_than_fade[i] && xor64(r[i]) == uint64_t(1) << data_bit;
    finish(fault_data_bit, data_bit >= 0);

    // Cell: one to four words, each failing again and again.
    {
        int words = 0;
        for (int i = 0; i < n; i++) {
            ex[i] = false;
            if (!open(i)) continue;
            uint64_t reports = 0;
            for (int j = 0; j < n; j++)
                if (open(j) && word_of(r[j]) == word_of(r[i])) reports += r[j].count;
            ex[i] = reports >= 2;
            bool first = ex[i];
            for (int j = 0; j < i && first; j++) first = !(ex[j] && word_of(r[j]) == word_of(r[i]));
            words += first;
        }
        finish(fault_cell, words >= 1 && words <= 4);
    }

    // Retention: bit fade only, one direction.
    {
        int down = 0, up = 0, mixed = 0;
        for (int i = 0; i < n; i++) {
            ex[i] = open(i) && test_has_role(r[i].test, test_role_fade) && !word_other_than_fade[i];
            if (!ex[i]) continue;
            int dir = flip_direction(r[i].expected, r[i].actual);
            if (dir < 0) down++;
            else if (dir > 0) up++;
            else mixed++;
        }
        finish(fault_retention, mixed == 0 && (down == 0) != (up == 0));
    }

    // Pattern or timing: only the transition tests, many words and bits.
    {
        uint64_t bits = 0;
        int words = 0;
        for (int i = 0; i < n; i++) {
            ex[i] = open(i) && is_transition_test(r[i].test) && !word_other_than_transition[i];
            if (!ex[i]) continue;
            bits |= xor64(r[i]);
            bool first = true;
            for (int j = 0; j < i && first; j++) first = !(ex[j] && word_of(r[j]) == word_of(r[i]));
            words += first;
        }
        // Two 32-bit halves: the image has no 64-bit bit-count routine.
        int bit_count = std::popcount(uint32_t(bits)) + std::popcount(uint32_t(bits >> 32));
        finish(fault_timing, words >= 8 && bit_count >= 4);
    }

    // Scattered: the rest.
    {
        bool rest = false;
        for (int i = 0; i < n; i++) {
            ex[i] = open(i);
            rest |= ex[i];
        }
        finish(fault_scattered, rest);
    }
    return d;
}

void diagnosis_update() {
    diagnosis = diagnose(fault_records, fault_record_count, confirm_pages, confirm_page_count);
}

int diagnosis_main_kind(const diagnosis_record& d) {
    int best = -1;
    for (int k = 0; k < fault_kind_count; k++)
        if (d.kinds[k].holds && (best < 0 || d.kinds[k].explained > d.kinds[best].explained)) best = k;
    return best;
}

bool diagnosis_module_text(uint64_t address, char* out, uint32_t size) {
    dmi_module_name name;
    dmi_module_answer a = dmi_module_for_address(address, &name);
    if (a == dmi_module_found) {
        if (name.bank != nullptr) format_to_buffer(out, size, "%s (%s)", name.locator, name.bank);
        else format_to_buffer(out, size, "%s", name.locator);
        return true;
    }
    const char* why = "not identifiable (interleaved)";
    if (a == dmi_module_no_map) why = "no memory map from the firmware";
    else if (a == dmi_module_unmapped) why = "not identifiable (not mapped)";
    else if (a == dmi_module_interleave_unknown) why = "not identifiable (interleave unknown)";
    format_to_buffer(out, size, "%s", why);
    return false;
}

void confirm_summary_text(char* out, uint32_t size) {
    out[0] = 0;
    confirm_summary s = confirm_summarise();
    if (s.tested == 0 && s.under_program == 0) return;
    uint32_t len = 0;
    const char* sep = "";
    auto part = [&](int count, const char* one, const char* many) {
        if (count == 0) return;
        append(out, size, len, "%s%i page%s %s", sep, count, count == 1 ? "" : "s", count == 1 ? one : many);
        sep = "; ";
    };
    if (s.tested != 0) {
        append(out, size, len, "confirmed:");
        sep = " ";
    }
    part(s.every_time, "fails every time", "fail every time");
    part(s.sometimes, "fails sometimes", "fail sometimes");
    part(s.weak, "failed again and again in one bit", "failed again and again in one bit");
    part(s.once, "failed once", "failed once");
    if (s.alone_ok != 0) {
        // What a clean re-test tells: no more than that N rounds passed.
        append(out, size, len, "%s%i page%s passed %i rounds alone", sep, s.alone_ok, s.alone_ok == 1 ? "" : "s",
               s.alone_rounds);
        sep = "; ";
    }
    part(s.under_program, "not re-tested (under the program)", "not re-tested (under the program)");
}

void diagnosis_banner_text(char* out, uint32_t size) {
    out[0] = 0;
    uint32_t len = 0;
    int main = diagnosis_main_kind(diagnosis);
    if (main >= 0) {
        const diagnosis_kind& k = diagnosis.kinds[main];
        append(out, size, len, "%s", fault_kind_text(main));
        if (main == fault_address_line && k.k >= 0) append(out, size, len, " k=%i", k.k);
        else if (k.bit >= 0) append(out, size, len, ", bit %i lane %i", k.bit, byte_lane(k.bit));
    } else if (diagnosis.rowhammer != 0) {
        append(out, size, len, "rowhammer only");
    }
    confirm_summary s = confirm_summarise();
    if (s.verdict != verdict_unconfirmed) append(out, size, len, ": %s", confirm_verdict_name(s.verdict));
}

void log_diagnosis() {
    if (!log_enabled) return;
    confirm_verdict verdict = confirm_summarise().verdict;
    for (int kind = 0; kind < fault_kind_count; kind++) {
        const diagnosis_kind& k = diagnosis.kinds[kind];
        if (!k.holds) continue;
        char where[64];
        where[0] = 0;
        if (kind == fault_address_line && k.k >= 0) format_to_buffer(where, sizeof where, " k=%i", k.k);
        char module[48];
        bool certain = diagnosis_module_text(uint64_t(k.page) << 12 | k.offset, module, sizeof module);
        char bits[32];
        bits[0] = 0;
        if (k.bit >= 0) format_to_buffer(bits, sizeof bits, " bit=%i lane=%i", k.bit, byte_lane(k.bit));
        char fields[log_line_size];
        log_formatf(fields, log_line_text_max, " kind=%s share=%i%s confirmed=%i/%i%s addr=0x%x%03x",
                    fault_kind_name(kind), k.share, bits, k.pages_hard, k.pages_tested, where, k.page, k.offset);
        uint32_t used = uint32_t(str_len(fields));
        if (certain) log_formatf(fields + used, log_line_text_max - used, " module=\"%s\"", module);
        else log_formatf(fields + used, log_line_text_max - used, " module=unknown");
        used = uint32_t(str_len(fields));
        log_formatf(fields + used, log_line_text_max - used, " verdict=%s", confirm_verdict_name(verdict));
        // Reports of words past the list's end were not classified.
        used = uint32_t(str_len(fields));
        if (fault_records_dropped != 0)
            log_formatf(fields + used, log_line_text_max - used, " dropped=%u",
                        static_cast<uint32_t>(fault_records_dropped > 0xFFFFFFFFu ? 0xFFFFFFFFu : fault_records_dropped));
        log_event("diagnosis", "%s", fields);
    }
    if (diagnosis.rowhammer != 0)
        log_event("diagnosis", " kind=rowhammer errors=%u", static_cast<uint32_t>(diagnosis.rowhammer));
}

void log_confirmations() {
    for (int i = 0; i < confirm_page_count; i++) {
        confirm_page_record& p = confirm_pages[i];
        if (p.logged) continue;
        if (p.state == confirm_skipped) {
            p.logged = 1;
            if (log_enabled) log_event("confirm", " page=0x%x000 skipped=%s cpu=%i", p.page, confirm_skip_name(p.skip_reason), p.cpu);
            continue;
        }
        if (p.state != confirm_done) continue;
        p.logged = 1;
        if (!log_enabled) continue;
        log_event("confirm", " page=0x%x000 reproduced=%i/%i same_bit=%i cpu=%i", p.page, p.reproduced, p.rounds,
                  p.same_bit, p.cpu);
    }
}

void diagnosis_mark_stale() { records_changed = true; }

void diagnosis_draw_block(bool force) {
    if (!force && !records_changed) return;
    records_changed = false;
    diagnosis_update();
    clear_region(16, 0, 22, 62);
    print_string(16, 1, "Diagnosis:");
    int row = 17;
    for (int kind = 0; kind < fault_kind_count && row <= 20; kind++) {
        const diagnosis_kind& k = diagnosis.kinds[kind];
        if (!k.holds) continue;
        int col = printf_at(row, 2, "%-14s %3i%%", fault_kind_text(kind), k.share);
        if (kind == fault_address_line && k.k >= 0) col = printf_at(row, col + 2, "k=%i", k.k);
        else if (k.bit >= 0) col = printf_at(row, col + 2, "bit %i lane %i", k.bit, byte_lane(k.bit));
        if (k.pages_tested != 0) printf_at(row, 44, "confirmed %i/%i", k.pages_hard, k.pages_tested);
        row++;
    }
    if (diagnosis.rowhammer != 0 && row <= 20)
        printf_at(row++, 2, "rowhammer: %u errors (apart)", static_cast<uint32_t>(diagnosis.rowhammer));
    char text[64];
    confirm_summary_text(text, sizeof text);
    if (text[0] != 0) print_string(21, 2, text);
    int main = diagnosis_main_kind(diagnosis);
    if (main >= 0) {
        const diagnosis_kind& k = diagnosis.kinds[main];
        char module[48];
        diagnosis_module_text(uint64_t(k.page) << 12 | k.offset, module, sizeof module);
        printf_at(22, 2, "module: %s", module);
    }
}
