// The memory tests: one constant descriptor per test, which everything that
// knows about the tests derives from (the count, the selection defaults, the
// CPU policy, stages and iterations, the routine the dispatch calls, the
// roles the diagnosis reads, the row of the error summary), and the table of
// the run's own state of each test (selection, error count), addressed by
// test number.
//
// Adding a test is a row here, a value of test_routine with its case in the
// dispatch (control/execute.cpp; the compiler refuses a value without one)
// and the routine itself.
#pragma once
#include <cstdint>

// cpu_policy values (how a test uses the CPUs in PAR mode).
constexpr uint8_t cpu_policy_parallel = 0;    // all active CPUs, each on its chunk
constexpr uint8_t cpu_policy_sequential = 1;  // one CPU at a time, each in turn
constexpr uint8_t cpu_policy_single = 2;      // lead_cpu alone

// The step sequence a test runs. A selector rather than a function pointer:
// the program moves itself between two load addresses, and a stored pointer
// would point into the copy it left.
enum class test_routine : uint8_t {
    address_walking_ones,
    own_address_in_window,
    own_address_plus_window,
    bus_stress,
    moving_inversions_ones_zeros,
    moving_inversions_random,
    moving_inversions_8bit,
    modulo_20,
    block_move,
    moving_inversions_32bit,
    bit_fade,
    rowhammer,
#ifdef DRVK_EXTRA_TEST_FOR_TESTS
    extra_for_tests,   // a test build's added test (tests/unit/extra_test/)
#endif
};

// What the diagnosis may conclude from a test's failures (bits of roles).
constexpr uint8_t test_role_address = 1;      // walks addresses: decoder faults, not cells
constexpr uint8_t test_role_transition = 2;   // rewrites a word many times in a row
constexpr uint8_t test_role_fade = 4;         // writes, waits, then reads: retention
constexpr uint8_t test_role_hammer = 8;       // disturbs rows: not the failing page's own fault
constexpr uint8_t test_role_own_address = 16; // each word holds its own address: a wrong one names the line

struct test_descriptor {
    char name[40];        // "[...]" padded with blanks to 39, then NUL
    uint8_t enabled;      // selected at a fresh start
    uint8_t cpu_policy;   // cpu_policy_*
    int32_t stages;
    int32_t iterations;   // divided by 3 in the first pass
    test_routine routine;
    uint8_t roles;        // test_role_* bits
    uint8_t summary_row;  // screen row of the test's count in the error summary
};

inline constexpr test_descriptor test_descriptors[] = {
    {"[Address test, walking ones, no cache] ", 1, cpu_policy_single, 1, 6,
     test_routine::address_walking_ones, test_role_address, 11},
    {"[Address test, own address in window]  ", 0, cpu_policy_single, 1, 6,
     test_routine::own_address_in_window, test_role_address | test_role_own_address, 12},
    {"[Address test, own address + window]   ", 1, cpu_policy_single, 2, 6,
     test_routine::own_address_plus_window, test_role_address | test_role_own_address, 13},
    {"[Bus stress, R/W turnaround, random]   ", 1, cpu_policy_parallel, 1, 32,
     test_routine::bus_stress, test_role_transition, 14},
    {"[Moving inversions, 1s & 0s]           ", 1, cpu_policy_parallel, 1, 6,
     test_routine::moving_inversions_ones_zeros, 0, 15},
    {"[Moving inversions, random sequence]   ", 1, cpu_policy_parallel, 1, 128,
     test_routine::moving_inversions_random, test_role_transition, 16},
    {"[Moving inversions, 8 bit pattern]     ", 1, cpu_policy_parallel, 1, 3,
     test_routine::moving_inversions_8bit, 0, 17},
    {"[Modulo 20, random pattern]            ", 1, cpu_policy_parallel, 1, 8,
     test_routine::modulo_20, 0, 18},
    {"[Block move]                           ", 1, cpu_policy_parallel, 1, 81,
     test_routine::block_move, test_role_transition, 19},
    {"[Moving inversions, 32 bit pattern]    ", 1, cpu_policy_parallel, 1, 1,
     test_routine::moving_inversions_32bit, 0, 20},
    {"[Bit fade test, 0s, 1s, random]        ", 1, cpu_policy_parallel, 12, 120,
     test_routine::bit_fade, test_role_fade, 21},
    {"[Rowhammer, Blacksmith-style]          ", 0, cpu_policy_single, 1, 24,
     test_routine::rowhammer, test_role_hammer, 22},
#ifdef DRVK_EXTRA_TEST_FOR_TESTS
    {"[Extra test of a test build]           ", 1, cpu_policy_parallel, 2, 6,
     test_routine::extra_for_tests, 0, 23},
#endif
};

constexpr int num_tests = int(sizeof test_descriptors / sizeof test_descriptors[0]);

// Whether test number `test` has the role (never for a number out of range).
constexpr bool test_has_role(int test, uint8_t role) {
    return test >= 0 && test < num_tests && (test_descriptors[test].roles & role) != 0;
}

constexpr int32_t test_errors_max = 0x7FFFFFFF;

struct test_entry {
    uint8_t enabled;      // 1 selected, 0 not
    uint8_t cpu_policy;   // cpu_policy_*
    int32_t stages;
    int32_t iterations;   // divided by 3 in the first pass
    int32_t errors;       // saturates at test_errors_max
    char name[40];        // "[...]" padded with blanks to 39, then NUL
};

// The rows of the table, indexed by test number like an array.
struct test_rows {
    test_entry row[num_tests];
    constexpr test_entry& operator[](int test) { return row[test]; }
    constexpr const test_entry& operator[](int test) const { return row[test]; }
    constexpr test_entry* begin() { return row; }
    constexpr test_entry* end() { return row + num_tests; }
    constexpr const test_entry* begin() const { return row; }
    constexpr const test_entry* end() const { return row + num_tests; }
};

extern test_rows test_table;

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
