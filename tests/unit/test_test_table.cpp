/*
 * Checks the global test table: the values test_table_restore_defaults puts back, how
 * test_name_plain pulls a readable name out of a bracketed, blank-padded entry, and how error
 * counts saturate and clear. Every test works on the same shared table, so each starts by
 * restoring defaults before relying on any entry.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "state/test_table.h"

namespace {

// Fields follow test_entry's enabled, cpu_policy, stages and iterations, plus the plain name
// expected from test_name_plain.
struct expected_row {
    uint8_t enabled, policy;
    int32_t stages, iterations;
    const char* plain;
};

// The defaults a fresh start must see, with the plain names the event log uses.
constexpr expected_row defaults[num_tests] = {
    {1, 2, 1, 6, "Address test, walking ones, no cache"},
    {0, 2, 1, 6, "Address test, own address in window"},
    {1, 2, 2, 6, "Address test, own address + window"},
    {1, 0, 1, 32, "Bus stress, R/W turnaround, random"},
    {1, 0, 1, 6, "Moving inversions, 1s & 0s"},
    {1, 0, 1, 128, "Moving inversions, random sequence"},
    {1, 0, 1, 3, "Moving inversions, 8 bit pattern"},
    {1, 0, 1, 8, "Modulo 20, random pattern"},
    {1, 0, 1, 81, "Block move"},
    {1, 0, 1, 1, "Moving inversions, 32 bit pattern"},
    {1, 0, 12, 120, "Bit fade test, 0s, 1s, random"},
    {0, 2, 1, 24, "Rowhammer, Blacksmith-style"},
};

// Builds the string from the pointer and the returned length, so the result never depends on a NUL
// after the plain text.
std::string plain(int test) {
    plain_name n = test_name_plain(test);
    return std::string(n.text, size_t(n.length));
}

TEST(TestTable, DefaultsAreTheInitialisedData) {
    test_table_restore_defaults();
    for (int t = 0; t < num_tests; t++) {
        SCOPED_TRACE(t);
        const test_entry& e = test_table[t];
        EXPECT_EQ(e.enabled, defaults[t].enabled);
        EXPECT_EQ(e.cpu_policy, defaults[t].policy);
        EXPECT_EQ(e.stages, defaults[t].stages);
        EXPECT_EQ(e.iterations, defaults[t].iterations);
        EXPECT_EQ(e.errors, 0);
        // Names are blank-padded to 39 characters: entry 8 is "[Block move]" (12 characters)
        // followed by 27 blanks.
        EXPECT_EQ(std::strlen(e.name), 39u);
        EXPECT_EQ(e.name[0], '[');
        EXPECT_EQ(plain(t), defaults[t].plain);
    }
    EXPECT_EQ(std::string(test_table[8].name), "[Block move]                           ");
}

TEST(TestTable, PlainNameCutsBracketsBlanksAndStopsAtNul) {
    test_table_restore_defaults();
    struct {
        const char* name;
        const char* plain;
    } cases[] = {
        {"[Block move]", "Block move"},
        {"No bracket at all   ", "No bracket at all"},
        {"[Unclosed name      ", "Unclosed name"},
        {"[]", ""},
        {"[   ]", ""},
        {"[Inner] rest after bracket", "Inner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroing the whole buffer first keeps the tail of a longer earlier case from showing
        // after a shorter name.
        std::memset(test_table[3].name, 0, sizeof test_table[3].name);
        std::strncpy(test_table[3].name, c.name, 39);
        EXPECT_EQ(plain(3), c.plain);
    }
    // A full 39-character name without a closing bracket still stops at the NUL.
    std::memset(test_table[3].name, 'x', 39);
    test_table[3].name[0] = '[';
    // With '[' at index 0 and the NUL at index 39, the plain name is the 38 'x' characters between
    // them.
    test_table[3].name[39] = '\0';
    EXPECT_EQ(plain(3), std::string(38, 'x'));
    EXPECT_EQ(test_name_plain(-1).length, 0);
    // Index 12 equals num_tests, the first index past the table.
    EXPECT_EQ(test_name_plain(12).length, 0);
    test_table_restore_defaults();
}

TEST(TestTable, ErrorCountsSaturateAndClear) {
    test_table_restore_defaults();
    test_count_error(4);
    test_count_error(4);
    EXPECT_EQ(test_table[4].errors, 2);
    EXPECT_FALSE(test_errors_saturated(4));

    // Starting one below the ceiling lets a single count reach test_errors_max.
    test_table[7].errors = test_errors_max - 1;
    test_count_error(7);
    EXPECT_EQ(test_table[7].errors, test_errors_max);
    EXPECT_TRUE(test_errors_saturated(7));
    test_count_error(7);
    EXPECT_EQ(test_table[7].errors, test_errors_max);   // never wraps negative

    test_count_error(12);   // out of range: nothing happens
    test_count_error(-1);

    test_errors_clear();
    for (const test_entry& e : test_table) EXPECT_EQ(e.errors, 0);
    // Clearing keeps the selection.
    EXPECT_EQ(test_table[1].enabled, 0);
    // Entry 0 is enabled and entry 1 is not in the defaults, so equal values here show that
    // clearing left the flags alone.
    EXPECT_EQ(test_table[0].enabled, 1);
}

}  // namespace
