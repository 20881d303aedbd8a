// The twelve memory tests: selection, CPU policy, stage and iteration counts,
// error counts and display names. Rows are addressed by test number.
#pragma once
#include <cstdint>

constexpr int num_tests = 12;

// cpu_policy values (how a test uses the CPUs in PAR mode).
constexpr uint8_t cpu_policy_parallel = 0;    // all active CPUs, each on its chunk
constexpr uint8_t cpu_policy_sequential = 1;  // one CPU at a time, each in turn
constexpr uint8_t cpu_policy_single = 2;      // lead_cpu alone

constexpr int32_t test_errors_max = 0x7FFFFFFF;

struct test_entry {
    uint8_t enabled;      // 1 selected, 0 not
    uint8_t cpu_policy;   // cpu_policy_*
    int32_t stages;
    int32_t iterations;   // divided by 3 in the first pass
    int32_t errors;       // saturates at test_errors_max
    char name[40];        // "[...]" padded with blanks to 39, then NUL
};

extern test_entry test_table[num_tests];

// A test's name without the brackets and trailing blanks ("Block move").
struct plain_name {
    const char* text;   // points into test_table[test].name
    int length;
};
// An out-of-range test number gives an empty name.
plain_name test_name_plain(int test);

// Adds one error to the test's count, stopping at test_errors_max.
// Called under report_lock.
void test_count_error(int test);
// True when the count has reached test_errors_max (shown with ">").
bool test_errors_saturated(int test);
// Sets every row's error count to 0.
void test_errors_clear();
// Restores the initial selection, policies, counts and names (host tests).
void test_table_restore_defaults();
// True when at least one test is selected.
bool any_test_enabled();
// Selects exactly the tests that are selected at a fresh start.
void test_table_select_defaults();
