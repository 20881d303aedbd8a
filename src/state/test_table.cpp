// The test table is initialised data: a fresh start sees the descriptors'
// defaults, and only the command line, the menu and the error recorder
// change them.
#include "state/test_table.h"

#include "text/status_layout.h"

namespace {

constexpr test_entry entry_of(const test_descriptor& d) {
    test_entry e{d.enabled, d.cpu_policy, d.stages, d.iterations, 0, {}};
    for (int i = 0; i < int(sizeof e.name); i++) e.name[i] = d.name[i];
    return e;
}

constexpr test_rows default_rows() {
    test_rows rows{};
    for (int t = 0; t < num_tests; t++) rows[t] = entry_of(test_descriptors[t]);
    return rows;
}

constexpr test_rows default_tests = default_rows();

// Every name is bracketed and exactly 39 characters before its NUL.
constexpr bool names_well_formed() {
    for (const test_descriptor& t : test_descriptors) {
        if (t.name[0] != '[' || t.name[39] != '\0') return false;
        for (int i = 0; i < 39; i++)
            if (t.name[i] == '\0') return false;
    }
    return true;
}
static_assert(names_well_formed());
static_assert(sizeof(test_entry) == 56);

// The error summary lists the tests one a row, in order, under its heading
// row and above the footer: a test more than the area holds fails here.
constexpr bool summary_rows_fit() {
    int previous = status_layout::lower_first_row;
    for (const test_descriptor& t : test_descriptors) {
        if (t.summary_row <= previous || t.summary_row > status_layout::lower_last_row) return false;
        previous = t.summary_row;
    }
    return true;
}
static_assert(summary_rows_fit(), "the error summary has a row for every test");

// Each routine selector names one test's step sequence.
constexpr bool routines_distinct() {
    for (int a = 0; a < num_tests; a++)
        for (int b = a + 1; b < num_tests; b++)
            if (test_descriptors[a].routine == test_descriptors[b].routine) return false;
    return true;
}
static_assert(routines_distinct());

}  // namespace

constinit test_rows test_table = default_tests;

plain_name test_name_plain(int test) {
    if (test < 0 || test >= num_tests) return {"", 0};
    const char* name = test_table[test].name;
    int start = name[0] == '[' ? 1 : 0;
    int end = start;
    while (end < int(sizeof test_table[test].name) && name[end] != '\0' && name[end] != ']') end++;
    while (end > start && name[end - 1] == ' ') end--;
    return {name + start, end - start};
}

void test_count_error(int test) {
    if (test < 0 || test >= num_tests) return;
    if (test_table[test].errors < test_errors_max) test_table[test].errors++;
}

bool test_errors_saturated(int test) {
    return test >= 0 && test < num_tests && test_table[test].errors >= test_errors_max;
}

void test_errors_clear() {
    for (test_entry& t : test_table) t.errors = 0;
}

void test_table_restore_defaults() {
    for (int i = 0; i < num_tests; i++) test_table[i] = default_tests[i];
}

bool any_test_enabled() {
    for (const test_entry& t : test_table)
        if (t.enabled) return true;
    return false;
}

void test_table_select_defaults() {
    for (int i = 0; i < num_tests; i++) test_table[i].enabled = test_descriptors[i].enabled;
}
