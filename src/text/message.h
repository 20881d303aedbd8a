// The message area (rows 10 to 23 of the status screen) for every layer that
// prints a line there: trace lines, start-up messages, error lines.
//
// Provided by the status display (ui/status.cpp): it scrolls the area and,
// under scroll lock, waits for Enter before it does. Declared here, below
// everything that prints, so that printing a message never means including
// the interactive display.
#pragma once
#include <cstdint>

extern int msg_row;   // last row written in the message area (10-23)
// The rows messages scroll in: 12 to 23, or below the memory information
// while it is shown.
extern int msg_top_row, msg_bottom_row;

// The next row to write: msg_row + 1 until row 23, then the area scrolls
// (after the single-step wait under scroll lock) and it stays 23.
int next_message_row();

// "%2i" CPU number in columns 0-1, the text from column 4, on the next row;
// takes report_lock and screen_lock.
void display_message(int cpu, const char* format, ...);

// Handles one key outside the tick. F1 is only remembered there: the menu
// opens at the next tick, where the other processors wait at the barrier.
void poll_keys();
