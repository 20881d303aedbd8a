// The results report: a plain-text summary of the machine and of the run so
// far, saved as DRVKX_nn.TXT on the FAT volume of a USB drive (menu, F6).
#pragma once
#include <cstdint>

// Report buffer: at most 8191 characters, then a NUL.
constexpr uint32_t report_buffer_size = 8192;
constexpr uint32_t report_text_max = report_buffer_size - 1;

// Composes the report into `buffer` (report_buffer_size bytes); returns the
// number of characters stored (a longer report is cut at report_text_max).
uint32_t report_compose(char* buffer);

// What a save came to: the file written, or a short word saying why not
// ("no_drive", "no_answer", "no_memory", "not_fat", "read_error",
// "names_used", "write_error").
struct save_outcome {
    bool saved;
    char file[13];        // DRVKX_nn.TXT when saved
    const char* reason;   // when not saved
};

// The whole save: finds the drive, mounts its FAT volume, writes the report
// and tells the user on row 17 of the menu area. Runs on lead_cpu inside the
// tick while every other processor waits at the tick's barrier; every page
// it takes goes back to the low heap before it returns.
save_outcome save_report();

// Row and columns of the save messages.
constexpr int save_message_row = 17;
constexpr int save_message_col = 26;
