// The error map: which bits of the 64-bit data word failed where in the
// tested range. Rows are equal slices of the range (a power of two of pages
// each, starting on a multiple of their size), columns the 64 data bits,
// grouped by byte lane. A cell counts the failing words whose bit failed in
// that slice; a word reported many times, or in several tests, counts once.
//
// The same map is the screen view of error_mode_map (rows 10-23), the text
// report's "Error map" section and the picture of the HTML page.
#pragma once
#include <cstdint>

#include "errors/diagnosis.h"

constexpr int error_map_bits = 64;
constexpr int error_map_max_rows = 32;
// From this many words a cell is marked as many.
constexpr uint32_t error_map_many = 4;

struct error_map {
    uint64_t first_page;   // start of row 0
    uint64_t slice_pages;  // pages per row, a power of two
    int rows;              // rows in use, 1 .. error_map_max_rows
    uint32_t words;        // failing words drawn (each word once)
    uint16_t cells[error_map_max_rows][error_map_bits];   // saturating
};

// Builds the map of the n merged failures over the pages [first_page,
// end_page), widened to take in every failure, in at most max_rows rows
// (slices of less than 1 MB only while every start fits six digits in KB).
void error_map_build(error_map* map, const fault_record* records, int n, uint64_t first_page, uint64_t end_page,
                     int max_rows);

// The run's map: the range under test (lower_limit up to upper_limit or the
// end of memory) and the recorded failures.
void error_map_build_run(error_map* map, int max_rows);

// '.' no failure, 'o' one to error_map_many - 1 words, '#' many.
char error_map_mark(uint32_t words);

// The unit of the row labels: 'G', 'M' or 'K', the largest that divides
// the slice; error_map_label_value gives a row's start in it.
char error_map_unit(const error_map& map);
uint64_t error_map_label_value(const error_map& map, int row);

// One text row: the start as "%6u%c", a blank, then eight groups of eight
// marks (bits 0-7 first) with a blank between groups; 79 characters and a
// NUL in `out`.
constexpr int error_map_line_size = 80;
void error_map_line(const error_map& map, int row, char out[error_map_line_size]);

// The screen view: the map in rows 10-22 with lane labels, the diagnosis
// on row 23. error_map_draw draws it all; error_map_update redraws the map
// when words were recorded since it was drawn (at a report);
// error_map_tick also the diagnosis line, which classifies the failures
// (at the tick). All under screen_lock.
void error_map_draw();
void error_map_update();
void error_map_tick();
void error_map_draw_diagnosis();
