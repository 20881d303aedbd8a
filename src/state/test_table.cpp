// The test table is initialised data: a fresh start sees these defaults, and
// only the command line, the menu and the error recorder change them.
#include "state/test_table.h"

namespace {

constexpr test_entry default_tests[num_tests] = {
    {1, cpu_policy_single, 1, 6, 0, "[Address test, walking ones, no cache] "},
    {0, cpu_policy_single, 1, 6, 0, "[Address test, own address in window]  "},
    {1, cpu_policy_single, 2, 6, 0, "[Address test, own address + window]   "},
    {1, cpu_policy_parallel, 1, 32, 0, "[Bus stress, R/W turnaround, random]   "},
    {1, cpu_policy_parallel, 1, 6, 0, "[Moving inversions, 1s & 0s]           "},
    {1, cpu_policy_parallel, 1, 128, 0, "[Moving inversions, random sequence]   "},
    {1, cpu_policy_parallel, 1, 3, 0, "[Moving inversions, 8 bit pattern]     "},
    {1, cpu_policy_parallel, 1, 8, 0, "[Modulo 20, random pattern]            "},
    {1, cpu_policy_parallel, 1, 81, 0, "[Block move]                           "},
    {1, cpu_policy_parallel, 1, 1, 0, "[Moving inversions, 32 bit pattern]    "},
    {1, cpu_policy_parallel, 12, 120, 0, "[Bit fade test, 0s, 1s, random]        "},
    {0, cpu_policy_single, 1, 24, 0, "[Rowhammer, Blacksmith-style]          "},
};

// Every name is bracketed and exactly 39 characters before its NUL.
constexpr bool names_well_formed() {
    for (const test_entry& t : default_tests) {
        if (t.name[0] != '[' || t.name[39] != '\0') return false;
        for (int i = 0; i < 39; i++)
            if (t.name[i] == '\0') return false;
    }
    return true;
}
static_assert(names_well_formed());
static_assert(sizeof(test_entry) == 56);

}  // namespace

constinit test_entry test_table[num_tests] = {
    default_tests[0], default_tests[1], default_tests[2],  default_tests[3],
    default_tests[4], default_tests[5], default_tests[6],  default_tests[7],
    default_tests[8], default_tests[9], default_tests[10], default_tests[11],
};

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
    for (int i = 0; i < num_tests; i++) test_table[i].enabled = default_tests[i].enabled;
}
