// Why a save failed: the one list of reasons. Each row is the reason's name
// in the code, the word the event log writes ("ev=save_failed reason=...")
// and the line the save shows on the screen. A word may have more than one
// line (a different cause, the same answer for a harness). README.md lists
// the same rows, and a host test fails when the two differ: a new reason is
// one row here and one row there.
#pragma once
#include <cstdint>

#define DRVK_SAVE_REASONS(X)                                                   \
    X(no_usb, "no_usb", "Boot with keyboard=both to save")                     \
    X(no_controller, "no_usb", "No USB controller for a stick")                \
    X(no_drive, "no_drive", "No USB drive found.")                             \
    X(init_failed, "init_failed", "USB drive init failed.")                    \
    X(timeout, "timeout", "Stick too slow: stopped at 30 s")                   \
    X(no_memory, "no_memory", "Memory allocation failed.")                     \
    X(not_fat, "not_fat", "No FAT32 filesystem found.")                        \
    X(other_fs, "not_fat", "exFAT/NTFS stick: format it FAT32")                \
    X(bad_layout, "bad_layout", "Stick's partitions are damaged")              \
    X(dirty, "dirty", "Stick needs a check (fsck) first")                      \
    X(bad_root, "bad_root", "Stick needs a check (fsck) first")                \
    X(full, "full", "Stick is full")                                           \
    X(root_full, "root_full", "Root directory is full")                        \
    X(names_full, "names_full", "All filename slots full.")                    \
    X(read_error, "read_error", "USB drive read failed.")                      \
    X(no_answer, "no_answer", "Stick did not answer")                          \
    X(write_error, "write_error", "Write failed!")                             \
    X(layout_unclear, "layout_unclear", "Stick's layout is unclear")           \
    X(write_protected, "write_protected", "Stick is write-protected")          \
    X(verify_failed, "verify_failed", "Read back wrong: not saved")            \
    X(not_boot_stick, "not_boot_stick", "Not the stick it started from")

enum save_reason_id : uint8_t {
#define DRVK_SAVE_REASON_ID(name, word, message) save_reason_##name,
    DRVK_SAVE_REASONS(DRVK_SAVE_REASON_ID)
#undef DRVK_SAVE_REASON_ID
    save_reason_count,
};

struct save_reason {
    const char* word;      // the event log's reason
    const char* message;   // the save's line on the screen
};

inline constexpr save_reason save_reasons[save_reason_count] = {
#define DRVK_SAVE_REASON_ROW(name, word, message) {word, message},
    DRVK_SAVE_REASONS(DRVK_SAVE_REASON_ROW)
#undef DRVK_SAVE_REASON_ROW
};
