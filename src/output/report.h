// The results report: a plain-text summary of the machine and of the run so
// far, saved as DRVKX_nn.TXT on the FAT volume of a USB drive (menu, F6).
#pragma once
#include <cstdint>

// Report buffer: at most 8191 characters, then a NUL.
constexpr uint32_t report_buffer_size = 8192;
constexpr uint32_t report_text_max = report_buffer_size - 1;

// Rows of the error map in the report (and in the HTML page's picture).
constexpr int report_map_rows = 16;

struct error_map;
// The error map of the report composed last, or null when it had none.
const error_map* report_map();

// Composes the report into `buffer` (report_buffer_size bytes); returns the
// number of characters stored (a longer report is cut at report_text_max).
uint32_t report_compose(char* buffer);

// What a save came to.
struct save_result {
    bool saved;
    char file[13];          // DRVKX_nn.TXT when saved
    const char* reason;     // one word for the event log when not saved
                            // (output/save_reasons.h lists them)
    const char* message;    // the line the user was shown
    uint8_t partition;      // partition written to when the stick has several, else 0
    // The HTML page beside the text report (DRVKX_nn.HTM), tried once the
    // text report is written: page_reason is null when it was written, else
    // the log's word for why not (a reason above). page_file names it.
    char page_file[13];
    const char* page_reason;
};

// The whole save, the one entry for every caller (the menu's F6, a save
// without a key press): scans the USB controllers first when start-up did
// not (taking them over from the firmware; their keyboards are then read
// by this program), finds the drive, mounts its FAT volume, writes the
// report and tells the user on row 17 of the menu area (row 18 names the
// partition when the stick has several). Runs on lead_cpu inside the tick
// while every other processor waits at the tick's barrier; every page it
// takes for the save goes back to the low heap before it returns. The
// drive's part is bounded by save_time_limit_s.
save_result save_report();

// Row and columns of the save messages.
constexpr int save_message_row = 17;
constexpr int save_message_col = 26;
constexpr int save_partition_row = 18;
// Every message is padded to this width, so each covers the one before.
constexpr int save_message_width = 33;
constexpr uint32_t save_time_limit_s = 30;
