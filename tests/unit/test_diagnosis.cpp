// Diagnosis: the rule table over synthetic failure sets, the confirmation
// rounds on a simulated page with a stuck bit, a bit that fails once and no
// fault, and the texts built from the results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/confirm.h"
#include "errors/diagnosis.h"
#include "hw/smbios.h"

namespace {

// A failure set: word address, expected, actual, test, reports.
struct failure {
    uint64_t address;
    uint32_t expected;
    uint32_t actual;
    int test;
    uint32_t count = 1;
};

std::vector<fault_record> records_of(const std::vector<failure>& fs) {
    std::vector<fault_record> out;
    for (const failure& f : fs)
        out.push_back({uint32_t(f.address >> 12), uint32_t(f.address & 0xFFF), f.expected, f.actual, f.count, 0,
                       int8_t(f.test), 0, 0, 0});
    return out;
}

// Expected: kind, share, and the bit (or k for an address line), -1 when
// the row does not name one.
struct expect_kind {
    int kind;
    int share;
    int bit_or_k;
};

// Words that fail once each in a few bits, in the given tests.
std::vector<failure> spread(uint64_t base, int words, std::vector<int> tests) {
    std::vector<failure> out;
    for (int i = 0; i < words; i++) {
        uint32_t bits = (0x11u << (i % 20)) | (1u << ((i * 7 + 3) % 32));
        out.push_back({base + uint64_t(i) * 0x2468 + 0x40 * uint64_t(i % 3), 0x5A5A5A5A, 0x5A5A5A5A ^ bits,
                       tests[size_t(i) % tests.size()]});
    }
    return out;
}

// An aliased block as the own-address test (`test` 2) sees it: the words of
// the lower side read the address of the upper one, written later; in a
// random-pattern test (7) every word fails in many bits.
std::vector<failure> aliased_block(uint64_t base, int k, int words, int test) {
    std::vector<failure> out;
    for (int i = 0; i < words; i++) {
        uint32_t a = uint32_t(base) + uint32_t(i) * 4;
        if (test == 2) out.push_back({a, a, a ^ (1u << k), 2});
        else out.push_back({a, 0x9E3779B9u * uint32_t(i + 1), 0x7F4A7C15u * uint32_t(i + 3), test});
    }
    return out;
}

// A data bit (of the 32-bit word at offsets ending in 0 or 8) failing at
// `words` words, once in each of `tests`.
std::vector<failure> data_bit_words(uint64_t base, int bit, int words, std::vector<int> tests) {
    std::vector<failure> out;
    for (int i = 0; i < words; i++)
        for (int t : tests) out.push_back({base + uint64_t(i) * 0x1010, 0xFFFFFFFF, ~(1u << bit), t});
    return out;
}

std::vector<failure> operator+(std::vector<failure> a, const std::vector<failure>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Diagnosis, RuleTable) {
    const uint64_t cell = 0x6000000 + 0x5A4;   // upper half of its 8-byte word
    struct {
        const char* what;
        std::vector<failure> failures;
        std::vector<expect_kind> kinds;
        uint64_t rowhammer;
    } cases[] = {
        {"one cell, stuck at 0 in bit 13 of the upper half: bit 45 lane 5",
         {{cell, 0xFFFFFFFF, 0xFFFFDFFF, 4, 6}, {cell, 0xFFFFFFFF, 0xFFFFDFFF, 6, 2}, {cell, 0xFFFFFFFF, 0xFFFFDFFF, 10, 1}},
         {{fault_cell, 100, 45}}, 0},
        {"two cells in the lower halves, in two bits: no one bit",
         {{0x100000, 0, 1, 4, 3}, {0x7F0010, 0, 0x80, 5}, {0x7F0010, 0, 0x80, 9}},
         {{fault_cell, 100, -1}}, 0},
        {"one data bit at five words, bit 3 of the upper half: bit 35 lane 4",
         {{0x100004, 0, 8, 4}, {0x2200C4, 0, 8, 6}, {0x3A0014, 0xFF, 0xF7, 7}, {0x410FFC, 0, 8, 9}, {0x5000AC, 0, 8, 4}},
         {{fault_data_bit, 100, 35}}, 0},
        {"data bit 7 alone at three words, one word failing in many bits beside it",
         {{0x100000, 0, 0x80, 4}, {0x200010, 0, 0x80, 6}, {0x300020, 0, 0x80, 9}, {0x400030, 0, 0xFFFF, 4}},
         {{fault_data_bit, 75, 7}, {fault_scattered, 25, -1}}, 0},
        {"address line 20: two pairs A, A xor 1 MB",
         {{0x200040, 0x200040, 0x300040, 1}, {0x300040, 0x300040, 0x200040, 1},
          {0x2A0100, 0x2A0100, 0x3A0100, 2}, {0x3A0100, 0x3A0100, 0x2A0100, 2}},
         {{fault_address_line, 100, 20}}, 0},
        {"a 64 KB block aliased at A xor 64 KB, as the run sees it: the own-address test reads the other "
         "address, the random-pattern test fails both sides in many bits",
         aliased_block(0x2800000, 16, 160, 2) + aliased_block(0x2800000, 16, 48, 7) +
             aliased_block(0x2810000, 16, 48, 7),
         {{fault_address_line, 100, 16}}, 0},
        {"256 bytes aliased: 64 words read the other address",
         aliased_block(0x2800000, 16, 64, 2),
         {{fault_address_line, 100, 16}}, 0},
        {"a stuck cell beside a data bit elsewhere: two faults, each with its own bit",
         data_bit_words(0x1000000, 3, 20, {4, 6}) +
             std::vector<failure>{{cell, 0xFFFFFFFF, 0xFFFFDFFF, 4, 4}, {cell, 0xFFFFFFFF, 0xFFFFDFFF, 6, 4}},
         {{fault_data_bit, 83, 3}, {fault_cell, 16, 45}}, 0},
        {"a weak cell: one word, one bit, both ways, in three tests",
         {{cell, 0xFFFFFFFF, 0xFFFFDFFF, 4, 6}, {cell, 0, 0x2000, 5, 5}, {cell, 0x5555F555, 0x5555D555, 7, 4}},
         {{fault_cell, 100, 45}}, 0},
        {"one data bit at every 512th byte: a stride of one bit is a data bit, not an address line",
         [] {
             std::vector<failure> f;
             for (uint64_t a = 0x1400000; a < 0x1400000 + 16 * 512; a += 512) f.push_back({a, 0xFF, 0x7F, 4});
             return f;
         }(),
         {{fault_data_bit, 100, 7}}, 0},
        {"a single bit at own-address words, the same bit failing alone in the data tests: a data bit",
         [] {
             // Only the words whose data bit 4 is that line: offsets 0 and 8.
             std::vector<failure> f;
             for (uint32_t a = 0x2800000; a < 0x2800000 + 64; a += 8) f.push_back({a, a, a ^ 0x10, 2});
             return f;
         }() + data_bit_words(0x1000000, 4, 6, {4}),
         {{fault_data_bit, 100, 4}}, 0},
        {"a cell seen by the own-address test reads one wrong bit at one word: no address line",
         {{cell, cell, cell ^ 0x10000, 2, 3}},
         {{fault_cell, 100, 48}}, 0},
        {"address line 16: failures on one 64 KB stride",
         {{0x410000, 0x12345678, 0x1234FFFF, 7}, {0x420000, 0x12345678, 0x1234FFFF, 7},
          {0x430000, 0x12345678, 0x1234FFFF, 7}, {0x440000, 0x12345678, 0x1234FFFF, 7},
          {0x450000, 0x12345678, 0x1234FFFF, 7}},
         {{fault_address_line, 100, 16}}, 0},
        {"a whole page of adjacent words names no address line",
         [] {
             std::vector<failure> f;
             for (uint64_t a = 0x300000; a < 0x300000 + 256; a += 4) f.push_back({a, 0, 0xFFFFFFFF, 4});
             return f;
         }(),
         {{fault_scattered, 100, -1}}, 0},
        {"retention: bit fade only, ones lost",
         {{0x180000, 0xFFFFFFFF, 0xFFFFFFFE, 10}, {0x290008, 0xFFFFFFFF, 0xFFFEFFFF, 10},
          {0x3A0114, 0xFFFFFFFF, 0xDFFFFFFF, 10}},
         {{fault_retention, 100, -1}}, 0},
        {"retention losing whole words: no one bit",
         {{0x180000, 0xFFFFFFFF, 0, 10}, {0x290008, 0xFFFFFFFF, 0, 10}, {0x3A0114, 0xFFFFFFFF, 0xFFFF0000, 10}},
         {{fault_retention, 100, -1}}, 0},
        {"retention losing one bit in many words, in bit fade only: retention with its bit, no data line",
         [] {
             std::vector<failure> f;
             for (uint64_t a = 0x2400000; a < 0x2400000 + 16 * 256; a += 256) f.push_back({a, 0xFFFFFFFF, 0xFFFFFFEF, 10, 2});
             return f;
         }(),
         {{fault_retention, 100, 4}}, 0},
        {"bit fade flips in both directions are no retention fault",
         {{0x180000, 0xFFFFFFFF, 0xFFFFFFFE, 10}, {0x290008, 0, 0x100, 10}},
         {{fault_scattered, 100, -1}}, 0},
        {"pattern or timing: transition tests only, many words and bits",
         spread(0x1000000, 12, {3, 5, 8}),
         {{fault_timing, 100, -1}}, 0},
        {"scattered: a few words in the plain tests",
         spread(0x1000000, 3, {4, 7}),
         {{fault_scattered, 100, -1}}, 0},
        {"transient flips in bits 56, 0 and 33: scattered, no bit",
         {{0x1200004, 0, 0x01000000, 4}, {0x1830000, 0, 1, 6}, {0x2460004, 0, 2, 7}},
         {{fault_scattered, 100, -1}}, 0},
        {"rowhammer apart",
         {{0x900000, 0xFFFFFFFF, 0xFFFFFFF7, 11, 5}, {0x910000, 0, 0x10, 11, 2}},
         {}, 7},
        {"mixed: a cell, unstable transitions and rowhammer",
         std::vector<failure>{{cell, 0xFFFFFFFF, 0xFFFFDFFF, 4, 4}, {0x900000, 0, 4, 11, 3}} +
             spread(0x1000000, 12, {3, 5, 8}),
         {{fault_cell, 25, 45}, {fault_timing, 75, -1}}, 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<fault_record> r = records_of(c.failures);
        diagnosis_record d = diagnose(r.data(), int(r.size()), nullptr, 0);
        EXPECT_EQ(d.rowhammer, c.rowhammer);
        std::vector<bool> named(fault_kind_count, false);
        for (const expect_kind& e : c.kinds) {
            SCOPED_TRACE(fault_kind_name(e.kind));
            named[size_t(e.kind)] = true;
            const diagnosis_kind& k = d.kinds[e.kind];
            EXPECT_TRUE(k.holds);
            EXPECT_EQ(k.share, e.share);
            // A bit only when one bit explains the kind; an address line
            // names k and never a bit.
            EXPECT_EQ(e.kind == fault_address_line ? k.k : k.bit, e.bit_or_k);
            if (e.kind == fault_address_line) { EXPECT_EQ(k.bit, -1); }
        }
        for (int kind = 0; kind < fault_kind_count; kind++)
            if (!named[size_t(kind)]) { EXPECT_FALSE(d.kinds[kind].holds) << fault_kind_name(kind); }
    }
}

// One page of words; a stuck bit holds its value whatever is written, a
// weak bit reads wrong `weak_times` times and then holds.
struct sim_page {
    uint32_t w[confirm_page_words] = {};
    int stuck_word = -1;
    uint32_t stuck_mask = 0, stuck_value = 0;
    int weak_word = -1;
    uint32_t weak_mask = 0;
    int weak_times = 0;
    int settles = 0;

    void store(uint32_t i, uint32_t v) {
        w[i] = v;
        if (int(i) == stuck_word) w[i] = (w[i] & ~stuck_mask) | stuck_value;
    }
    uint32_t load(uint32_t i) {
        if (int(i) == weak_word && weak_times > 0) {
            weak_times--;
            return w[i] ^ weak_mask;
        }
        return w[i];
    }
    void settle() { settles++; }
};

TEST(Diagnosis, ConfirmationRounds) {
    // The failure each page had in the run: bit 13 of word 0x5A4 / 4.
    auto page_record = [](uint32_t page) {
        confirm_page_record p{};
        p.page = page;
        p.offset = 0x5A4;
        p.pattern = 0xFFFFFFFF;
        p.xor_bits = 1u << 13;
        return p;
    };
    confirm_page_record stuck = page_record(0x6000), weak = page_record(0x6001), healthy = page_record(0x6002);

    sim_page s;
    s.stuck_word = 0x5A4 / 4;
    s.stuck_mask = 1u << 13;   // stuck at 0
    confirm_page_rounds(s, stuck);
    EXPECT_EQ(stuck.rounds, confirm_rounds);
    EXPECT_EQ(stuck.reproduced, confirm_rounds);
    EXPECT_TRUE(stuck.same_bit);
    EXPECT_EQ(s.settles, confirm_rounds * 5);   // every pattern settles before its check
    confirm_retention_write(s, stuck.pattern);
    bool same = false;
    EXPECT_TRUE(confirm_retention_check(s, stuck.pattern, 0x5A4 / 4, 1u << 13, &same));
    EXPECT_TRUE(same);

    sim_page w;
    w.weak_word = 0x5A4 / 4;
    w.weak_mask = 1u << 13;
    w.weak_times = 1;
    confirm_page_rounds(w, weak);
    EXPECT_EQ(weak.reproduced, 1);
    EXPECT_TRUE(weak.same_bit);

    sim_page h;
    confirm_page_rounds(h, healthy);
    EXPECT_EQ(healthy.reproduced, 0);
    EXPECT_FALSE(healthy.same_bit);
    confirm_retention_write(h, 0);
    same = false;
    EXPECT_FALSE(confirm_retention_check(h, 0, 0x5A4 / 4, 1u << 13, &same));

    // The run's view: the three pages as the list holds them, each having
    // failed once in the run, plus the texts and the verdicts.
    fault_records_clear();
    for (uint32_t page : {0x6000u, 0x6001u, 0x6002u})
        fault_record_add(false, page, 0x5A4, 0xFFFFFFFF, 0xFFFFDFFF, 4, 0, 0);
    ASSERT_EQ(confirm_page_count, 3);
    EXPECT_EQ(confirm_pending_count(), 3);
    confirm_summary pending = confirm_summarise();
    EXPECT_EQ(pending.verdict, verdict_unconfirmed);
    for (confirm_page_record* p : {&stuck, &weak, &healthy}) p->state = confirm_done;
    confirm_pages[0] = stuck;
    confirm_pages[1] = weak;
    confirm_pages[2] = healthy;
    for (int i = 0; i < 3; i++) confirm_pages[i].failures = 1;   // as the run counted them
    char text[96];
    confirm_summary_text(text, sizeof text);
    EXPECT_STREQ(text, "confirmed: 1 page fails every time; 1 page fails sometimes; 1 page failed once");
    EXPECT_EQ(confirm_summarise().verdict, verdict_hard);

    // Only the healthy page: the run failed once and never again.
    confirm_pages[0] = healthy;
    confirm_pages[0].page = 0x6000;
    confirm_pages[0].failures = 1;
    confirm_page_count = 1;
    EXPECT_EQ(confirm_summarise().verdict, verdict_intermittent);
    // The same page after repeated failures in the run passes alone: the
    // fault needs other addresses, and is not called intermittent.
    fault_record_add(false, 0x6000, 0x5A4, 0xFFFFFFFF, 0xFFFFDFFF, 4, 0, 0);
    EXPECT_EQ(confirm_summarise().verdict, verdict_not_alone);
    confirm_summary_text(text, sizeof text);
    // Only that eight rounds passed: the text says no more.
    EXPECT_STREQ(text, "confirmed: 1 page passed 8 rounds alone");

    // One bit of one word failing again and again, in several tests: a
    // weak cell, whatever the short re-test saw.
    fault_record_add(false, 0x6000, 0x5A4, 0, 0x2000, 5, 0, 0);
    fault_record_add(false, 0x6000, 0x5A4, 0xFFFFFFFF, 0xFFFFDFFF, 7, 0, 0);
    EXPECT_EQ(confirm_summarise().verdict, verdict_recurring);
    confirm_summary_text(text, sizeof text);
    EXPECT_STREQ(text, "confirmed: 1 page failed again and again in one bit");
    // The same word failing in many bits is no weak cell.
    fault_record_add(false, 0x6000, 0x5A4, 0, 0xF0F0, 8, 0, 0);
    EXPECT_EQ(confirm_summarise().verdict, verdict_not_alone);
    // Cells of the page losing the same bit in bit fade, one report each:
    // the page loses charge again and again, though no word did twice.
    fault_records_clear();
    for (uint32_t offset : {0x000u, 0x100u, 0x200u}) fault_record_add(false, 0x6000, offset, 0xFF, 0xEF, 10, 0, 0);
    confirm_pages[0] = healthy;
    confirm_pages[0].page = 0x6000;
    confirm_pages[0].failures = 3;
    EXPECT_EQ(confirm_summarise().verdict, verdict_recurring);

    // A page under the program is not re-tested, and says why.
    confirm_pages[0].state = confirm_skipped;
    confirm_pages[0].skip_reason = confirm_skip_under_program;
    confirm_summary skipped = confirm_summarise();
    EXPECT_EQ(skipped.verdict, verdict_unconfirmed);
    EXPECT_EQ(skipped.under_program, 1);
    confirm_summary_text(text, sizeof text);
    EXPECT_STREQ(text, "1 page not re-tested (under the program)");
    fault_records_clear();
}

// An address-line fault over eight pages: 8192 failing words, far more than
// the list holds. Every page's failures count, listed or not, so no page is
// "failed once"; the list says how many reports it dropped; and the line is
// still named from the records that fit.
TEST(Diagnosis, MoreFailingWordsThanTheListHolds) {
    fault_records_clear();
    const uint32_t base = 0x2800000;
    for (uint32_t i = 0; i < 8 * 1024; i++) {
        uint32_t a = base + i * 4;
        fault_record_add(false, a >> 12, a & 0xFFF, a, a ^ 0x10000, 2, 0, 0);
    }
    EXPECT_EQ(fault_record_count, fault_record_max);
    EXPECT_EQ(fault_records_dropped, uint64_t(8 * 1024 - fault_record_max));
    ASSERT_EQ(confirm_page_count, 8);
    for (int i = 0; i < confirm_page_count; i++) {
        EXPECT_EQ(confirm_pages[i].failures, 1024u);
        confirm_pages[i].state = confirm_done;
        confirm_pages[i].rounds = 8;
    }
    confirm_summary s = confirm_summarise();
    EXPECT_EQ(s.once, 0);
    EXPECT_EQ(s.alone_ok, 8);
    EXPECT_EQ(s.verdict, verdict_not_alone);
    diagnosis_update();
    EXPECT_TRUE(diagnosis.kinds[fault_address_line].holds);
    EXPECT_EQ(diagnosis.kinds[fault_address_line].k, 16);
    EXPECT_EQ(diagnosis.kinds[fault_address_line].bit, -1);
    EXPECT_EQ(diagnosis.kinds[fault_address_line].share, 100);
    fault_records_clear();
}

TEST(Diagnosis, RecordsMergeAndBoundTheList) {
    fault_records_clear();
    for (int i = 0; i < 5; i++) fault_record_add(false, 0x100, 0x10, 0, 4, 4, 0, 1);
    fault_record_add(false, 0x100, 0x10, 0, 4, 6, 0, 1);   // another test: its own record
    fault_record_add(false, 0x100, 0x20, 0, 4, 11, 0, 1);  // rowhammer: no page to confirm from it
    ASSERT_EQ(fault_record_count, 3);
    EXPECT_EQ(fault_records[0].count, 5u);
    EXPECT_EQ(confirm_page_count, 1);
    EXPECT_EQ(confirm_pages[0].cpu, 1);
    for (uint32_t page = 0; page < uint32_t(fault_record_max) + 10; page++)
        fault_record_add(false, 0x1000 + page, 0, 0, 1, 4, 0, 0);
    EXPECT_EQ(fault_record_count, fault_record_max);
    EXPECT_EQ(fault_records_dropped, 13u);
    EXPECT_EQ(confirm_page_count, confirm_page_max);
    EXPECT_TRUE(confirm_pages_overflow);
    // Pages that found no room are never re-tested: the verdict cannot be
    // "intermittent" however the listed pages come out.
    for (int i = 0; i < confirm_page_count; i++) confirm_pages[i].state = confirm_done;
    // (The first page's word failed six times at one bit in two tests: a
    // weak cell, which the run itself shows.)
    EXPECT_EQ(confirm_summarise().verdict, verdict_recurring);
    confirm_pages[0] = confirm_pages[1];
    EXPECT_EQ(confirm_summarise().verdict, verdict_unconfirmed);
    fault_records_clear();
}

}  // namespace
