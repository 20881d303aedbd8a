// The physical memory map and page heaps.
#include "startup/memmap.h"

#include "startup/cpu_number.h"
#include "state/run_state.h"
#include "startup/image.h"
#include "platform/platform.h"
#include "support/bytes.h"
#include "text/message.h"

// Turns the firmware's range table into a sorted list of usable 4 KB page segments, then hands out
// pages from it. build_memory_map_from sorts the table's start and end points, keeps the highest
// type wherever entries overlap, and appends usable and ACPI-reclaim ranges as segments.
// choose_heaps_for stores segment indices into that list, so it runs after the list is built.
// Outside the reserve, heaps allocate by lowering a chosen segment's end page, so taken pages
// leave the list; after reserve_low_heap, low-heap requests go through a per-page bitmap that
// records owners and take counts.
phys_segment phys_segment_list[max_phys_segments];
uint32_t phys_segment_count;
uint32_t total_pages;
// A segment of -1 marks a heap with no segment; every take from it fails until choose_heaps_for
// picks one.
page_heap page_heaps[2] = {{-1, 0, 0}, {-1, 0, 0}};
bool low_heap_reserved;
constinit bool high_heap_from_low_reserve = false;
// Set by reserve_low_heap: the reserve covers pages [low_reserve_bottom, low_reserve_top), cut
// from the top of the low heap's segment.
uint32_t low_reserve_top;
uint32_t low_reserve_current;
uint32_t low_reserve_bottom;

namespace {

// The reserve's pages from its bottom up: taken or not, by whom, and the
// take count when taken (marks are counts from reserve_take_base on, far
// above any page number, so a page-number mark is told apart).
constexpr uint32_t reserve_take_base = 0x80000000u;
// One bit per reserve page, indexed from low_reserve_bottom.
constinit uint64_t reserve_used[low_reserve_max_pages / 64] = {};
constinit uint8_t reserve_owner[low_reserve_max_pages] = {};
// The count of the take that claimed each page; heap_rewind frees an owner's pages whose count is
// at or above its mark.
constinit uint32_t reserve_taken_at[low_reserve_max_pages] = {};
// Goes up once per successful take, not per page, so all pages of one take share a count.
constinit uint32_t reserve_takes = reserve_take_base;

bool reserve_page_used(uint32_t i) { return (reserve_used[i / 64] >> (i % 64)) & 1; }
void reserve_page_set(uint32_t i, bool used) {
    if (used) reserve_used[i / 64] |= uint64_t(1) << (i % 64);
    else reserve_used[i / 64] &= ~(uint64_t(1) << (i % 64));
}

// The lowest page in use, or the top when none is.
void reserve_update_current() {
    low_reserve_current = low_reserve_top;
    for (uint32_t i = 0; i < low_reserve_top - low_reserve_bottom; i++)
        if (reserve_page_used(i)) {
            low_reserve_current = low_reserve_bottom + i;
            break;
        }
}

// The highest free run of `pages` pages whose first page is a multiple of
// `align_pages`; its first page, or 0 when there is none.
uint32_t reserve_take(uint64_t pages, uint64_t align_pages, uint8_t owner) {
    uint32_t span = low_reserve_top - low_reserve_bottom;
    if (pages == 0 || pages > span) return 0;
    // Tries first pages from low_reserve_top - pages down to low_reserve_bottom, so the highest
    // fitting run wins. With top 160, bottom 140 and 2 pages, it tries 158 (pages 158 and 159)
    // first, then 157, and so on.
    for (uint32_t first = uint32_t(low_reserve_top - pages) + 1; first-- > low_reserve_bottom;) {
        // An align_pages of 0 or 1 means no alignment; otherwise the page number itself must be a
        // multiple, not its offset inside the reserve.
        if (align_pages > 1 && first % align_pages != 0) continue;
        // Page 0 is never handed out, since 0 means failure; the scan only goes lower, so no run
        // is left to try.
        if (first == 0) return 0;
        uint32_t i = first - low_reserve_bottom;
        bool free = true;
        // Stops at the first used page; a run holding any used page is skipped and the scan moves
        // one page lower.
        for (uint32_t k = 0; k < pages && free; k++) free = !reserve_page_used(i + k);
        if (!free) continue;
        for (uint32_t k = 0; k < pages; k++) {
            reserve_page_set(i + k, true);
            reserve_owner[i + k] = owner;
            reserve_taken_at[i + k] = reserve_takes;
        }
        reserve_takes++;
        reserve_update_current();
        return first;
    }
    return 0;
}

constexpr uint64_t legacy_hole_start = 0xA0000;
constexpr uint64_t legacy_hole_end = 0x100000;
constexpr uint32_t page_limit_4g = 0x100000;
constexpr uint32_t page_limit_1m = 0x100;

struct fw_entry {
    uint64_t base;
    uint64_t end;   // exclusive
    uint32_t type;
};

struct change_point {
    uint64_t address;
    uint16_t entry;
    bool is_end;
};

struct fw_range {
    uint64_t start;
    uint64_t end;
    uint32_t type;
};

// Working storage of build_memory_map; start-up runs it once on one CPU.
fw_entry entries[firmware_map_max];
change_point points[2 * firmware_map_max];
fw_range ranges[max_phys_segments];
bool overlapping[firmware_map_max];


// Because starts sort before ends at one address, two touching entries of one type never let the
// type fall to 0 between them, so they come out as one range.
bool point_before(const change_point& a, const change_point& b) {
    if (a.address != b.address) return a.address < b.address;
    return !a.is_end && b.is_end;   // at one address a start goes first
}

// Resolves overlaps: wherever entries overlap the highest type wins.
uint32_t resolve_overlaps(uint32_t n) {
    uint32_t np = 0;
    for (uint32_t i = 0; i < n; ++i) {
        points[np++] = {entries[i].base, uint16_t(i), false};
        points[np++] = {entries[i].end, uint16_t(i), true};
        overlapping[i] = false;
    }
    // Exchange sort: stable, and the lists are short (at most 256 points).
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (uint32_t i = 0; i + 1 < np; ++i) {
            if (point_before(points[i + 1], points[i])) {
                change_point t = points[i];
                points[i] = points[i + 1];
                points[i + 1] = t;
                swapped = true;
            }
        }
    }
    uint32_t nr = 0;
    uint32_t prev_type = 0;
    uint64_t open_start = 0;
    // Recomputes the highest open type after each point and closes a range whenever it changes.
    // Type 1 over [0x100000, 0x800000) with type 2 over [0x400000, 0x500000) gives [0x100000,
    // 0x400000) type 1, [0x400000, 0x500000) type 2 and [0x500000, 0x800000) type 1.
    for (uint32_t p = 0; p < np; ++p) {
        overlapping[points[p].entry] = !points[p].is_end;
        uint32_t type = 0;
        for (uint32_t i = 0; i < n; ++i)
            if (overlapping[i] && entries[i].type > type) type = entries[i].type;
        if (type == prev_type) continue;
        uint64_t here = points[p].address;
        // Type 0 means no entry covers the span, so nothing is emitted for it; empty spans and
        // ranges beyond max_phys_segments are dropped.
        if (prev_type != 0 && here != open_start && nr < max_phys_segments)
            ranges[nr++] = {open_start, here, prev_type};
        if (type != 0) open_start = here;
        prev_type = type;
    }
    return nr;
}

void add_usable(uint64_t start, uint64_t end) {
    // The legacy VGA/ROM hole; a range reaching across it is left whole.
    if (start > legacy_hole_start && start < legacy_hole_end) {
        if (end < legacy_hole_end) return;
        start = legacy_hole_end;
    } else if (end > legacy_hole_start && end <= legacy_hole_end) {
        end = legacy_hole_start;
    }
    // Rounds the start up and the end down, so partly usable pages are left out: [0x1800, 0x5400)
    // becomes pages 2 to 5, exclusive.
    uint64_t first = (start + 0xFFF) >> 12;
    uint64_t last = end >> 12;
    // Page numbers are 32-bit: memory beyond 16 TB cannot be listed.
    if (first >= 0xFFFFFFFFu) return;
    if (last > 0xFFFFFFFFu) last = 0xFFFFFFFFu;
    if (last <= first) return;
    uint32_t pages = uint32_t(last - first);
    total_pages = (total_pages > 0xFFFFFFFFu - pages) ? 0xFFFFFFFFu : total_pages + pages;
    // Ranges arrive in address order, so a range starting where the last segment ends extends it.
    // Usable memory followed directly by ACPI-reclaim memory becomes one segment.
    if (phys_segment_count > 0 && phys_segment_list[phys_segment_count - 1].end_page == first) {
        phys_segment_list[phys_segment_count - 1].end_page = uint32_t(last);
    } else if (phys_segment_count < max_phys_segments) {
        phys_segment_list[phys_segment_count++] = {uint32_t(first), uint32_t(last)};
    }
}

void sort_segments() {
    for (uint32_t i = 1; i < phys_segment_count; ++i) {
        phys_segment s = phys_segment_list[i];
        uint32_t j = i;
        while (j > 0 && phys_segment_list[j - 1].first_page > s.first_page) {
            phys_segment_list[j] = phys_segment_list[j - 1];
            --j;
        }
        phys_segment_list[j] = s;
    }
}

// The low heap after reserve_low_heap allocates from its own area only.
bool reserved(int heap) { return heap == low_heap && low_heap_reserved; }

bool valid_heap(int heap) { return heap == low_heap || heap == high_heap; }

}  // namespace

void build_memory_map() { build_memory_map_from(platform::boot_params()); }

void build_memory_map_from(const uint8_t* params) {
    // Clearing first means a rejected table leaves an empty map rather than a partial one.
    total_pages = 0;
    phys_segment_count = 0;
    // The count is one byte, capped at firmware_map_max. Each entry is a 64-bit base, a 64-bit
    // length and a 32-bit type.
    uint32_t count = params[firmware_count_offset];
    if (count > firmware_map_max) count = firmware_map_max;
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = params + firmware_map_offset + i * firmware_entry_size;
        uint64_t base = le64(e);
        uint64_t length = le64(e + 8);
        // A range that wraps past 2^64 makes the whole table suspect.
        if (base + length < base) return;
        // An empty entry covers nothing, but its start and end would still
        // cut the range around it in two, and the page holding the cut
        // would be lost when the pieces are rounded to whole pages.
        if (length == 0) continue;
        entries[n++] = {base, base + length, le32(e + 16)};
    }
    uint32_t nr = resolve_overlaps(n);
    // Every other type is left out, including the parts of usable entries that a higher type
    // overlapped.
    for (uint32_t r = 0; r < nr; ++r)
        if (ranges[r].type == mem_type_usable || ranges[r].type == mem_type_acpi_reclaim)
            add_usable(ranges[r].start, ranges[r].end);
    sort_segments();
}

void choose_heaps() { choose_heaps_for(program_start(), program_end()); }

void choose_heaps_for(uint64_t image_start, uint64_t image_end) {
    uint64_t image_first = image_start >> 12;
    // The image's pages, with the end rounded up: 0x1800 bytes at 0x100000 cover pages 0x100 to
    // 0x102, exclusive.
    uint64_t image_last = image_first + ((image_end - image_start + 0xFFF) >> 12);
    page_heaps[low_heap] = {-1, 0, 0};
    page_heaps[high_heap] = {-1, 0, 0};
    low_heap_reserved = false;
    uint32_t largest = 0;
    for (uint32_t i = 0; i < phys_segment_count; ++i) {
        const phys_segment& s = phys_segment_list[i];
        // Segments are sorted, so the first one ending above page 0x100000 (4 GB) ends the search;
        // a segment crossing 4 GB is never used.
        if (s.end_page > page_limit_4g) break;
        uint32_t start = s.first_page;
        // When the image lies wholly inside the segment, the heap's bottom moves above it, and
        // only the part above the image is counted.
        if (image_first >= s.first_page && image_last <= s.end_page) start = uint32_t(image_last);
        uint32_t size = s.end_page - start;
        // Ties go to the later, higher segment. The low heap moves only when a segment becomes the
        // largest so far and ends at or below page 0x100. With segments [1, 0x9F) and [0x100,
        // 0x7FFE0), both heaps first take the first segment, then only the high heap moves to the
        // second.
        if (size >= largest) {
            largest = size;
            page_heaps[high_heap] = {int32_t(i), start, s.end_page};
            if (s.end_page <= page_limit_1m) page_heaps[low_heap] = {int32_t(i), start, s.end_page};
        }
    }
}


void reserve_low_heap(uint32_t pages) {
    page_heap& h = page_heaps[low_heap];
    if (h.segment < 0 || low_heap_reserved) return;
    phys_segment& s = phys_segment_list[h.segment];
    // The reserve is the smallest of the request, low_reserve_max_pages and the pages between the
    // heap's bottom and its segment's end.
    uint32_t reserve = pages < low_reserve_max_pages ? pages : low_reserve_max_pages;
    uint32_t size = s.end_page > h.bottom_page ? s.end_page - h.bottom_page : 0;
    if (reserve > size) reserve = size;
    for (uint64_t& word : reserve_used) word = 0;
    reserve_takes = reserve_take_base;
    low_reserve_top = s.end_page;
    low_reserve_current = s.end_page;
    // Lowering the segment's end removes the reserve from phys_segment_list: an end of 0x9F with
    // 20 pages gives a reserve of [0x8B, 0x9F).
    s.end_page -= reserve;
    low_reserve_bottom = s.end_page;
    // Set even for a 0-page reserve, after which every low-heap take fails.
    low_heap_reserved = true;
}

uint32_t low_reserve_free_pages() {
    if (!low_heap_reserved) return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < low_reserve_top - low_reserve_bottom; i++) n += reserve_page_used(i) ? 0 : 1;
    return n;
}

uint32_t low_reserve_owned_pages(uint8_t owner) {
    if (!low_heap_reserved) return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < low_reserve_top - low_reserve_bottom; i++)
        n += reserve_page_used(i) && reserve_owner[i] == owner ? 1 : 0;
    return n;
}

uint64_t heap_take(int heap, uint64_t size, uint64_t alignment, uint8_t owner) {
    if (heap == high_heap && high_heap_from_low_reserve && low_heap_reserved) heap = low_heap;
    if (!valid_heap(heap)) return 0;
    // Sizes round up to whole pages: 0x1001 bytes take 2.
    uint64_t pages = (size + 0xFFF) >> 12;
    if (reserved(heap)) {
        // Alignments below 4 KB give 0, which reserve_take treats as no alignment.
        uint64_t align_pages = alignment >> 12;
        if (align_pages > 0xFFFFFFFFu) return 0;
        return uint64_t(reserve_take(pages, align_pages, owner)) << 12;
    }
    const page_heap& h = page_heaps[heap];
    if (h.segment < 0) return 0;
    uint32_t* top_ref = &phys_segment_list[h.segment].end_page;
    uint32_t bottom = h.bottom_page;
    uint32_t top = *top_ref;
    if (top < bottom || top - bottom < pages) return 0;
    uint32_t new_top = top - uint32_t(pages);
    uint64_t align_pages = alignment >> 12;
    if (align_pages > 1) {
        if (align_pages > 0xFFFFFFFFu) return 0;
        // Aligns the start down. Top 0x9F, 2 pages and 16 KB alignment give 0x9D, rounded to 0x9C,
        // so the call returns 0x9C000 and page 0x9E stays out of the heap until a rewind.
        new_top -= new_top % uint32_t(align_pages);
    }
    // Page 0 would read as failure to the caller (and holds the real-mode
    // interrupt table): never hand it out.
    if (new_top < bottom || new_top == 0) return 0;
    *top_ref = new_top;
    return uint64_t(new_top) << 12;
}

uint32_t heap_save_point(int heap) {
    if (!valid_heap(heap)) return 0;
    // In the reserve the mark is the next take's count, at least reserve_take_base; outside it,
    // the segment's current end page.
    if (reserved(heap)) return reserve_takes;
    const page_heap& h = page_heaps[heap];
    return h.segment < 0 ? 0 : phys_segment_list[h.segment].end_page;
}

void heap_rewind(int heap, uint32_t mark, uint8_t owner) {
    if (!valid_heap(heap)) return;
    if (reserved(heap)) {
        // A mark below reserve_take_base is a page number saved before the reserve existed, so it
        // frees nothing.
        if (mark < reserve_take_base) return;
        for (uint32_t i = 0; i < low_reserve_top - low_reserve_bottom; i++)
            if (reserve_page_used(i) && reserve_owner[i] == owner && reserve_taken_at[i] >= mark) reserve_page_set(i, false);
        reserve_update_current();
        return;
    }
    const page_heap& h = page_heaps[heap];
    if (h.segment < 0) return;
    phys_segment& s = phys_segment_list[h.segment];
    // Only raises the end, and never past its end when the heap was chosen, so a mark of 0 or one
    // at or below the current end does nothing.
    if (s.end_page < mark && mark <= h.chosen_end_page) s.end_page = mark;
}

bool range_is_usable(uint64_t address, uint64_t length) {
    uint64_t end = address + length;
    if (end < address) return false;
    for (uint32_t i = 0; i < phys_segment_count; ++i) {
        const phys_segment& s = phys_segment_list[i];
        // The whole range must fit inside one segment.
        if (uint64_t(s.first_page) << 12 <= address && uint64_t(s.end_page) << 12 >= end) return true;
    }
    return false;
}

bool find_load_area(uint32_t* result, uint32_t size, uint32_t low, uint32_t high) {
    uint64_t start = program_start();
    // The current address is kept when the image fits inside [low, high) and inside one segment.
    if (start >= low && start + size <= high && range_is_usable(start, size)) {
        *result = uint32_t(start);
        return true;
    }
    for (uint32_t i = 0; i < phys_segment_count; ++i) {
        const phys_segment& s = phys_segment_list[i];
        // Otherwise each segment's start, raised to low, is tried in address order. With low
        // 0x100000 and size 0x200000, a segment [0x1000, 0x9F000) is skipped because 0x100000 lies
        // past its end, and a long enough segment starting at 0x100000 gives 0x100000.
        uint64_t candidate = uint64_t(s.first_page) << 12;
        if (candidate < low) candidate = low;
        // Segments are sorted, so once a candidate reaches high, no later one lies below it.
        if (candidate >= high) break;
        if (high - candidate < size || (uint64_t(s.end_page) << 12) < candidate + size) continue;
        *result = uint32_t(candidate);
        return true;
    }
    trace_enabled = true;
    // On failure, tracing is switched on, and the range is shown with an inclusive upper bound,
    // high - 1.
    display_message(my_cpu_number(), "Insufficient free space in range 0x%x to 0x%x", low, high - 1);
    return false;
}
