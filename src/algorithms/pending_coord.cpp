// Weak placeholders for the window and coordination interface.
#include "algorithms/pending_coord.h"

#include "platform/platform.h"

__attribute__((weak)) window_segment window_segments[128];
__attribute__((weak)) uint32_t window_segment_count;

__attribute__((weak)) void window_chunk(int, uint32_t segment, uint32_t, uintptr_t* first,
                                        uintptr_t* last) {
    *first = window_segments[segment].first;
    *last = window_segments[segment].last;
}

__attribute__((weak)) void flush_rendezvous_master(int cpu) {
    if (cpu >= 0) platform::wbinvd();
}

__attribute__((weak)) void flush_rendezvous_all(int cpu) {
    if (cpu >= 0) platform::wbinvd();
}
