// Placeholders for the event log's settings until its owner lands them.
#pragma once

// Event log enabled ("log" option): the serial line carries the log.
extern bool log_enabled;
