// Hardware identity read by the event log beyond what the status display
// already stands in for (ui/pending_hw.h): SMBIOS strings (handed out by the
// results report's accessors). The SPD records are in hw/spd.h. Nothing here reads
// hardware yet; the weak stand-ins in pending_hw.cpp report "not known" and
// give way to the real records when hardware discovery is built (delete
// both files then).
#pragma once
#include <cstdint>

#include "ui/pending_hw.h"

// Each output is set to its string, or to null when absent.
void dmi_board_names(const char** vendor, const char** product);
void dmi_serials(const char** system_serial, const char** board_serial);

#include "hw/spd.h"
