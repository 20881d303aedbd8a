/*
 * Weak definitions describing an empty memory map, with no segments and no pages.
 */
#include "ui/pending_coord.h"

__attribute__((weak)) phys_segment phys_segment_list[128];
__attribute__((weak)) uint32_t phys_segment_count = 0;
__attribute__((weak)) uint32_t total_pages = 0;
