// Where the fields of the status screen lie that more than one part of the
// program writes (80 x 25 cells). The status display (ui/status.cpp) draws
// the frame and the labels; the test loop, the tests and the error lists
// write their values into these fields and the lower area.
#pragma once

struct screen_field {
    int row;
    int col;        // where the value starts
    int last_col;   // the field's last column: clearing col..last_col empties it
};

namespace status_layout {

// "Testing:" the address range of the window, or what a long test is doing
// (columns 75-79 of that row show the paging mode).
constexpr screen_field test_detail{4, 39, 73};
// "Pattern:" the pattern the test writes.
constexpr screen_field pattern{5, 39, 79};
// "Status:" Init., Testing, Pass, Partial (the spinner is column 77).
constexpr screen_field run_status{7, 68, 74};
// "Using:" the CPUs running the test ("All Cores", "Core #" and a number).
constexpr screen_field cpus_used{8, 7, 41};
constexpr int cpus_used_number_col = 13;
// "Pass:" the number of passes completed.
constexpr screen_field pass_count{8, 51, 53};

// Under the header: the error area, the trace, the memory information, the
// message lines and the banners.
constexpr int lower_first_row = 10;
constexpr int lower_last_row = 23;

}  // namespace status_layout
