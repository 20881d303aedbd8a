// The error map: built from the merged failures, drawn on the screen.
#include "errors/error_map.h"

#include "errors/errors.h"
#include "startup/memmap.h"
#include "state/run_state.h"
#include "support/format.h"
#include "support/string.h"
#include "text/screen.h"
#include "text/status_layout.h"

// Builds a grid of failing data bits against address slices from the fault records, and draws it
// in the screen's lower area. error_map_build picks the slice size, then counts each failing bit
// once per word. error_map_line turns one row into text, with its label from error_map_unit and
// error_map_label_value. The screen view keeps one static map and the record counts it last drew
// and diagnosed, so error_map_update and error_map_tick redraw only when fault_record_count or the
// dropped state has changed. error_map_draw clears the whole area, then draws the header, the rows
// and the diagnosis.
void error_map_build(error_map* map, const fault_record* records, int n, uint64_t first_page, uint64_t end_page,
                     int max_rows) {
    // Zeroing resets rows, words and every cell, so the counts below start from 0.
    mem_set(map, 0, sizeof *map);
    if (max_rows < 1) max_rows = 1;
    if (max_rows > error_map_max_rows) max_rows = error_map_max_rows;
    uint64_t lo = first_page, hi = end_page;
    // Widens the range to every record's page; hi stays exclusive, hence p + 1.
    for (int i = 0; i < n; i++) {
        uint64_t p = records[i].page;
        if (p < lo) lo = p;
        if (p + 1 > hi) hi = p + 1;
    }
    // With no records and an empty range the map still gets one page, so rows is at least 1.
    if (hi <= lo) hi = lo + 1;

    // The smallest power of two whose aligned slices cover [lo, hi) in
    // max_rows rows; below 1 MB only while the labels fit in KB.
    uint64_t slice = 1;
    uint64_t start = lo;
    for (;;) {
        // Example: lo 0x100, hi 0x4100, max_rows 32. Slice 512 gives start 0 and 33 rows, which is
        // too many. Slice 1024 gives start 0 and 17 rows, so the loop stops there.
        start = lo & ~(slice - 1);
        uint64_t rows = (hi - start + slice - 1) / slice;
        // Below 256 pages a label is the page times 4 in KB, and the last row's start must fit the
        // six-digit field.
        bool label_fits = slice >= 256 || (start + (rows - 1) * slice) * 4 <= 999999;
        if (rows <= uint64_t(max_rows) && label_fits) {
            map->rows = int(rows);
            break;
        }
        slice <<= 1;
    }
    map->first_page = start;
    map->slice_pages = slice;

    for (int i = 0; i < n; i++) {
        const fault_record& r = records[i];
        // A word already drawn from an earlier record adds only bits that
        // record did not have.
        uint32_t bits = r.expected ^ r.actual;
        // A bit already counted for the same page and 4-byte-aligned word by an earlier record is
        // cleared, so a repeated failure adds nothing.
        for (int j = 0; j < i && bits != 0; j++)
            if (records[j].page == r.page && (records[j].offset & ~3u) == (r.offset & ~3u))
                bits &= ~(records[j].expected ^ records[j].actual);
        bool earlier = false;
        // words counts distinct (page, aligned word) pairs, whatever their bits.
        for (int j = 0; j < i && !earlier; j++)
            earlier = records[j].page == r.page && (records[j].offset & ~3u) == (r.offset & ~3u);
        if (!earlier) map->words++;
        // Every record's page lies in the widened range, so row is below map->rows.
        int row = int((r.page - start) / slice);
        for (int b = 0; b < 32; b++) {
            if ((bits >> b & 1) == 0) continue;
            uint16_t& c = map->cells[row][data_bit64(r.offset, b)];
            // Saturates instead of wrapping to 0, which would show as '.'.
            if (c != 0xFFFF) c++;
        }
    }
}

void error_map_build_run(error_map* map, int max_rows) {
    // The run's range ends at upper_limit, cut back to the end of the last physical segment when
    // that comes first.
    uint64_t end = upper_limit;
    if (phys_segment_count > 0 && phys_segment_list[phys_segment_count - 1].end_page < end)
        end = phys_segment_list[phys_segment_count - 1].end_page;
    error_map_build(map, fault_records, fault_record_count, lower_limit, end, max_rows);
}

// With error_map_many at 4: 0 gives '.', 1 to 3 give 'o', 4 or more give '#'.
char error_map_mark(uint32_t words) { return words == 0 ? '.' : words < error_map_many ? 'o' : '#'; }

char error_map_unit(const error_map& map) {
    // Pages are 4 KB, so 256 pages make 1 MB and 0x40000 pages make 1 GB.
    return map.slice_pages >= 0x40000 ? 'G' : map.slice_pages >= 256 ? 'M' : 'K';
}

uint64_t error_map_label_value(const error_map& map, int row) {
    uint64_t page = map.first_page + uint64_t(row) * map.slice_pages;
    char unit = error_map_unit(map);
    // Example: first_page 0 and slice 1024 (unit 'M'); row 3 starts at page 3072, and 3072 >> 8
    // gives a label of 12.
    return unit == 'G' ? page >> 18 : unit == 'M' ? page >> 8 : page * 4;
}

void error_map_line(const error_map& map, int row, char out[error_map_line_size]) {
    // The label is cut to 32 bits and right-aligned in six columns, followed by the unit and a
    // blank: 8 characters.
    format_to_buffer(out, error_map_line_size, "%6u%c ", static_cast<uint32_t>(error_map_label_value(map, row)),
                     error_map_unit(map));
    uint32_t at = uint32_t(str_len(out));
    // The limit leaves room for the NUL. Eight label characters, 64 marks and 7 group blanks make
    // 79.
    for (int bit = 0; bit < error_map_bits && at + 1 < error_map_line_size; bit++) {
        if (bit != 0 && bit % 8 == 0) out[at++] = ' ';
        if (at + 1 < error_map_line_size) out[at++] = error_map_mark(map.cells[row][bit]);
    }
    out[at] = 0;
}

namespace {

// Rows of the screen view.
constexpr int header_row = status_layout::lower_first_row;
constexpr int first_map_row = header_row + 1;
constexpr int diagnosis_row = status_layout::lower_last_row;
// Map rows lie strictly between the header row and the diagnosis row.
constexpr int screen_map_rows = diagnosis_row - first_map_row;

// The map is rebuilt from the records: large, so not on a stack.
constinit error_map screen_map = {};
// -1 matches no record count, so the first update after start draws.
constinit int32_t drawn_records = -1;
constinit int32_t diagnosed_records = -1;
constinit bool diagnosed_partial = false;

void draw_map_rows() {
    error_map_build_run(&screen_map, screen_map_rows);
    drawn_records = fault_record_count;
    char line[error_map_line_size];
    for (int r = 0; r < screen_map_rows; r++) {
        if (r < screen_map.rows) {
            error_map_line(screen_map, r, line);
            // Clears what is left of the line past the printed text.
            int col = print_string(first_map_row + r, 0, line);
            if (col < 80) clear_region(first_map_row + r, col, first_map_row + r, 79);
        } else {
            // Rows past the map's own rows are blanked, so a map that shrank leaves no stale rows.
            clear_region(first_map_row + r, 0, first_map_row + r, 79);
        }
    }
}

}  // namespace

void error_map_draw() {
    clear_region(header_row, 0, diagnosis_row, 79);
    print_string(header_row, 0, "Address");
    // Lane labels every 9 columns from column 8 line up with the line layout: an 8-character
    // label, then groups of 8 marks and a blank.
    for (int lane = 0; lane < 8; lane++) printf_at(header_row, 8 + lane * 9, "lane %i", lane);
    draw_map_rows();
    error_map_draw_diagnosis();
}

void error_map_update() {
    // Only rows are redrawn here; the diagnosis waits for error_map_tick.
    if (drawn_records != fault_record_count) draw_map_rows();
}

void error_map_tick() {
    error_map_update();
    // A full list drops new words without growing: the legend must still
    // come to say the map is partial.
    if (diagnosed_records != fault_record_count || diagnosed_partial != (fault_records_dropped != 0))
        error_map_draw_diagnosis();
}

void error_map_draw_diagnosis() {
    diagnosis_update();
    // Remembers what the diagnosis was drawn from, so error_map_tick can skip an unchanged state.
    diagnosed_records = fault_record_count;
    diagnosed_partial = fault_records_dropped != 0;
    char text[48];
    diagnosis_banner_text(text, sizeof text);
    clear_region(diagnosis_row, 0, diagnosis_row, 79);
    int col = print_string(diagnosis_row, 0, "Diagnosis: ");
    print_string(diagnosis_row, col, text[0] != 0 ? text : "none yet");
    // What the marks mean; a map that could not keep every word says so.
    print_string(diagnosis_row, 59, fault_records_dropped != 0 ? "o 1-3 # 4+ (partial)" : "o 1-3 words # 4+");
}
