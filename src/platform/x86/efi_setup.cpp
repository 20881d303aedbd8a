// Set-up under 32-bit UEFI: command line from the load options, screen
// from the graphics output protocol, memory map, ExitBootServices, and the
// EFI map converted to E820 entries. Runs on the firmware's stack with its
// interrupts on; the image has already fixed its own pointers.
#include "startup/boot_params.h"
#include "startup/efi_map.h"
#include "startup/image.h"

// The image's 32-bit entry; its address goes into code32_start, which is adjusted if the program
// is moved below 2 GB.
extern "C" char startup32[];

namespace {

using efi_status = uint32_t;
using efi_handle = void*;
constexpr efi_status efi_success = 0;
constexpr efi_status efi_invalid_parameter = 0x80000002u;
constexpr efi_status efi_buffer_too_small = 0x80000005u;
constexpr uint64_t efi_system_table_signature = 0x5453595320494249ull;   // "IBI SYST"

// Identifier layout as the firmware reads it: 32-, 16- and 16-bit fields, then eight bytes.
struct efi_guid {
    uint32_t a;
    uint16_t b, c;
    uint8_t d[8];
};

constexpr efi_guid loaded_image_guid = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr efi_guid gop_guid = {0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};
constexpr efi_guid conout_guid = {0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Packed, 24 bytes: the 64-bit signature followed by four 32-bit fields.
struct __attribute__((packed)) efi_table_header {
    uint64_t signature;
    uint32_t revision, header_size, crc32, reserved;
};

struct efi_input_key {
    uint16_t scan_code, unicode_char;
};
struct efi_text_in {
    efi_status (*reset)(efi_text_in*, uint8_t);
    efi_status (*read_key_stroke)(efi_text_in*, efi_input_key*);
    void* wait_for_key;
};
struct efi_text_out {
    efi_status (*reset)(efi_text_out*, uint8_t);
    efi_status (*output_string)(efi_text_out*, const uint16_t*);
};

// Unused services stay as void* so that the called function pointers keep their table offsets. On
// this 32-bit build that is 24 header bytes plus 26 pointers of 4 bytes, the 128 the assertion
// below checks for exit_boot_services.
struct efi_boot_services {
    efi_table_header hdr;
    void* raise_tpl;
    void* restore_tpl;
    efi_status (*allocate_pages)(uint32_t type, uint32_t memory_type, uint32_t pages, uint64_t* memory);
    efi_status (*free_pages)(uint64_t memory, uint32_t pages);
    efi_status (*get_memory_map)(uint32_t* size, efi_memory_descriptor* map, uint32_t* key, uint32_t* desc_size,
                                 uint32_t* desc_version);
    efi_status (*allocate_pool)(uint32_t pool_type, uint32_t size, void** buffer);
    efi_status (*free_pool)(void* buffer);
    void* create_event;
    void* set_timer;
    void* wait_for_event;
    void* signal_event;
    void* close_event;
    void* check_event;
    void* install_protocol_interface;
    void* reinstall_protocol_interface;
    void* uninstall_protocol_interface;
    efi_status (*handle_protocol)(efi_handle, const efi_guid*, void**);
    void* reserved;
    void* register_protocol_notify;
    efi_status (*locate_handle)(uint32_t search_type, const efi_guid*, void* key, uint32_t* size, efi_handle* buffer);
    void* locate_device_path;
    void* install_configuration_table;
    void* load_image;
    void* start_image;
    void* exit;
    void* unload_image;
    efi_status (*exit_boot_services)(efi_handle, uint32_t map_key);
};
static_assert(offsetof(efi_boot_services, exit_boot_services) == 128);

// Packed so the offsets follow the firmware table: 24 header bytes, vendor pointer and revision
// (8), then six handle and protocol pointers (24) put runtime_services at 56, which is 0x38.
struct __attribute__((packed)) efi_system_table {
    efi_table_header hdr;
    uint16_t* firmware_vendor;
    uint32_t firmware_revision;
    efi_handle console_in_handle;
    efi_text_in* con_in;
    efi_handle console_out_handle;
    efi_text_out* con_out;
    efi_handle standard_error_handle;
    efi_text_out* std_err;
    void* runtime_services;
    efi_boot_services* boot_services;
};
static_assert(offsetof(efi_system_table, runtime_services) == 0x38);

// Only load_options_size (in bytes) and load_options are read here, to build the command line.
struct __attribute__((packed)) efi_loaded_image {
    uint32_t revision;
    efi_handle parent_handle;
    efi_system_table* system_table;
    efi_handle device_handle;
    void* file_path;
    void* reserved;
    uint32_t load_options_size;
    uint16_t* load_options;
};

struct efi_gop_mode_info {
    uint32_t version, width, height, pixel_format;
    uint32_t red_mask, green_mask, blue_mask, reserved_mask;
    uint32_t pixels_per_scan_line;
};
struct __attribute__((packed)) efi_gop_mode {
    uint32_t max_mode, mode;
    efi_gop_mode_info* info;
    uint32_t size_of_info;
    uint64_t frame_buffer_base;
    uint32_t frame_buffer_size;
};
struct efi_gop {
    efi_status (*query_mode)(efi_gop*, uint32_t mode, uint32_t* size, efi_gop_mode_info** info);
    efi_status (*set_mode)(efi_gop*, uint32_t mode);
    void* blt;
    efi_gop_mode* mode;
};

// With alloc_max_address, allocate_pages treats the address passed in as the highest address the
// pages may reach.
constexpr uint32_t alloc_max_address = 1;
constexpr uint32_t loader_data = 2;
constexpr uint32_t by_protocol = 2;

// Both are read before start-up clears the uninitialised data, and a loader
// entering through the hand-over entry need not zero the memory past the
// file: stale bytes there could switch on the debug output. So they live in
// the initialised data, like everything else this set-up reads.
__attribute__((section(".data"))) efi_system_table* st = nullptr;
// Set by the word "efidebug" on the command line; it turns on the diagnostic prints and the key
// waits in set_screen_info.
__attribute__((section(".data"))) bool debug = false;

// --- firmware console -----------------------------------------------------

void print(const char* s) {
    // Bytes are widened to UTF-16 code units, and each '\n' becomes "\r\n".
    uint16_t buf[128];
    uint32_t n = 0;
    auto flush = [&] {
        buf[n] = 0;
        if (n) st->con_out->output_string(st->con_out, buf);
        n = 0;
    };
    for (; *s; ++s) {
        // Flushing at 124 leaves room for a CR, the character itself and the terminating 0: n is
        // at most 123 before a pair is added, so the 0 lands at index 125 at most.
        if (n >= 124) flush();
        if (*s == '\n') buf[n++] = '\r';
        buf[n++] = uint8_t(*s);
    }
    flush();
}

void print_dec(uint32_t v) {
    // Digits are filled from index 10 downwards; the 10 digits of the largest value start at index
    // 1, and do-while prints 0 as "0".
    char t[12];
    int n = 11;
    t[n] = 0;
    do {
        t[--n] = char('0' + v % 10);
        v /= 10;
    } while (v);
    print(t + n);
}

// Always 16 lower-case digits: 0xB8000 prints as 0x00000000000b8000.
void print_hex(uint64_t v) {
    char t[19] = "0x";
    for (int i = 0; i < 16; ++i) {
        const uint32_t d = uint32_t(v >> (60 - 4 * i)) & 0xF;
        t[2 + i] = char(d < 10 ? '0' + d : 'a' + d - 10);
    }
    t[18] = 0;
    print(t);
}

void wait_for_key() {
    efi_input_key key;
    // Polls until a key stroke is read; the key itself is discarded.
    while (st->con_in->read_key_stroke(st->con_in, &key) != efi_success) {
    }
}

// Never returns: prints the message, the stage when one is given, then halts in a loop.
[[noreturn]] void fail(const char* message, const char* stage) {
    print(message);
    if (stage) print(stage);
    print("efi_setup() failed\n");
    for (;;) asm volatile("hlt");
}

// --- command line -----------------------------------------------------------

struct screen_request {
    int32_t width = -1, height = -1;   // -1 auto, 0 keep the firmware's mode
    bool rotated = false;
};

// Exact match of a length-counted word: "efidebug2" (len 9) against "efidebug" stops at i = 8 with
// the text ended and fails since i != len.
bool word_is(const char* w, uint32_t len, const char* text) {
    uint32_t i = 0;
    for (; i < len && text[i]; ++i)
        if (w[i] != text[i]) return false;
    return i == len && text[i] == 0;
}

// Prefix match; on success *prefix is the text's length, 12 for "screen.mode=".
bool word_starts(const char* w, uint32_t len, const char* text, uint32_t* prefix) {
    uint32_t i = 0;
    for (; text[i]; ++i)
        if (i >= len || w[i] != text[i]) return false;
    *prefix = i;
    return true;
}

// "WxH" in decimal, the whole rest of the word.
bool parse_size(const char* s, uint32_t len, int32_t* w, int32_t* h) {
    uint32_t i = 0;
    uint32_t a = 0, b = 0;
    const uint32_t a0 = i;
    while (i < len && s[i] >= '0' && s[i] <= '9' && a < 100000) a = a * 10 + uint32_t(s[i++] - '0');
    if (i == a0 || i >= len || s[i] != 'x') return false;
    const uint32_t b0 = ++i;
    while (i < len && s[i] >= '0' && s[i] <= '9' && b < 100000) b = b * 10 + uint32_t(s[i++] - '0');
    if (i == b0 || i != len) return false;
    *w = int32_t(a);
    *h = int32_t(b);
    return true;
}

// Splits at spaces up to a NUL or max characters; unknown words are ignored, and a later
// screen.mode word overrides an earlier one, while a size that fails to parse leaves the earlier
// request in place.
screen_request scan_command_line(const char* cmd, uint32_t max) {
    screen_request r;
    uint32_t i = 0;
    while (i < max && cmd[i]) {
        while (i < max && cmd[i] == ' ') ++i;
        const uint32_t start = i;
        while (i < max && cmd[i] && cmd[i] != ' ') ++i;
        const char* w = cmd + start;
        const uint32_t len = i - start;
        uint32_t prefix;
        // Only reached when trailing spaces run to the end of the line.
        if (len == 0) break;
        if (word_is(w, len, "efidebug")) {
            debug = true;
        } else if (word_is(w, len, "screen.rhs-up") || word_is(w, len, "screen.lhs-up")) {
            r.rotated = true;
        } else if (word_is(w, len, "screen.mode=bios")) {
            r.width = r.height = 0;
        } else if (word_starts(w, len, "screen.mode=", &prefix)) {
            int32_t width, height;
            if (parse_size(w + prefix, len - prefix, &width, &height)) {
                r.width = width;
                r.height = height;
            }
        }
    }
    return r;
}

// --- graphics output --------------------------------------------------------

uint32_t lowest_bit(uint32_t mask) {
    uint32_t n = 0;
    if (!mask) return 0;
    while (!(mask & 1)) mask >>= 1, ++n;
    return n;
}
// Length of the run of ones starting at the lowest set bit (0x00FF0000 gives 8); for a mask with
// gaps only that first run is counted.
uint32_t run_of_ones(uint32_t mask) {
    if (!mask) return 0;
    mask >>= lowest_bit(mask);
    uint32_t n = 0;
    while (mask & 1) mask >>= 1, ++n;
    return n;
}

// The first locate_handle call, with no buffer, only asks for the size in bytes, so any answer but
// buffer_too_small means no handles. Among usable handles the first that also offers ConOut wins,
// otherwise the first usable one.
efi_gop* find_gop(efi_boot_services* bs) {
    uint32_t size = 0;
    efi_status s = bs->locate_handle(by_protocol, &gop_guid, nullptr, &size, nullptr);
    if (s != efi_buffer_too_small || size == 0) return nullptr;
    efi_handle* handles = nullptr;
    if (bs->allocate_pool(loader_data, size, reinterpret_cast<void**>(&handles)) != efi_success) return nullptr;
    if (bs->locate_handle(by_protocol, &gop_guid, nullptr, &size, handles) != efi_success) {
        bs->free_pool(handles);
        return nullptr;
    }
    efi_gop* chosen = nullptr;
    for (uint32_t i = 0; i < size / sizeof(efi_handle); ++i) {
        efi_gop* gop = nullptr;
        if (bs->handle_protocol(handles[i], &gop_guid, reinterpret_cast<void**>(&gop)) != efi_success || !gop)
            continue;
        // Skips handles without mode information as well as blit-only ones.
        if (!gop->mode || !gop->mode->info || gop->mode->info->pixel_format == 3) continue;   // blit only
        if (debug) {
            print("Found GOP with ");
            print_dec(gop->mode->max_mode);
            print(" modes\n");
        }
        void* conout = nullptr;
        if (bs->handle_protocol(handles[i], &conout_guid, &conout) == efi_success) {
            if (debug) print("This GOP implements the ConOut protocol\n");
            chosen = gop;
            break;
        }
        if (!chosen) chosen = gop;
    }
    bs->free_pool(handles);
    return chosen;
}

// Keeping the firmware's mode (0x0) only checks that the current mode number is valid. Otherwise
// an exact size match wins at once; failing that, the mode with the smallest width (height when
// rotated) that is at least 640 by 400 (400 by 640 when rotated) wins, the first on ties. Example:
// modes 640x480, 800x600 and 1024x768 with 1280x1024 requested give 640x480.
bool choose_mode(efi_gop* gop, const screen_request& r, uint32_t* mode_out) {
    if (r.width == 0 && r.height == 0) {
        if (gop->mode->mode >= gop->mode->max_mode) return false;
        *mode_out = gop->mode->mode;
        return true;
    }
    bool found = false;
    uint32_t best = 0, best_key = 0xFFFFFFFFu;
    for (uint32_t m = 0; m < gop->mode->max_mode; ++m) {
        uint32_t size;
        efi_gop_mode_info* info;
        if (gop->query_mode(gop, m, &size, &info) != efi_success) continue;
        if (info->pixel_format == 3) continue;
        if (r.width > 0 && r.height > 0 && info->width == uint32_t(r.width) && info->height == uint32_t(r.height)) {
            *mode_out = m;
            return true;
        }
        const bool fits = r.rotated ? info->height >= 640 && info->width >= 400 : info->width >= 640 && info->height >= 400;
        const uint32_t key = r.rotated ? info->height : info->width;
        if (fits && key < best_key) {
            best_key = key;
            best = m;
            found = true;
        }
    }
    if (found) *mode_out = best;
    return found;
}

// Rows 0 to 7 at the top and the same count up from the bottom; rows 2, 3, 6 and 7 of each are
// 0xFF, the others 0. Depths under 8 bits, as in the unsupported-format case, give bpp 0 and paint
// nothing.
void paint_test_bars(boot_params_block* bp) {
    // Four double rows at the top and at the bottom, so a user can see the
    // frame buffer's geometry is right before going on.
    const uint32_t bpp = bp->lfb_depth / 8;
    if (bpp == 0) return;
    auto* fb = reinterpret_cast<uint8_t*>(uintptr_t(bp->lfb_base));
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t part = 0; part < 2; ++part) {
            const uint32_t row = part ? bp->lfb_height - 1 - y : y;
            for (uint32_t x = 0; x < bp->lfb_width; ++x)
                for (uint32_t b = 0; b < bpp; ++b) fb[row * bp->lfb_linelength + x * bpp + b] = (y & 2) ? 0xFF : 0x00;
        }
    }
}

bool set_screen_info(efi_boot_services* bs, boot_params_block* bp, const screen_request& r) {
    efi_gop* gop = find_gop(bs);
    // No display is not an error: start-up goes on with video type none.
    if (!gop) {
        print("No graphics display found\n");
        bp->video_type = video_type_none;
        return true;
    }
    if (debug) {
        print("Requested size : ");
        if (r.width < 0) {
            print("auto");
        } else {
            print_dec(uint32_t(r.width));
            print("x");
            print_dec(uint32_t(r.height));
        }
        if (r.rotated) print(" rotated");
        print("\n");
    }
    uint32_t mode;
    if (!choose_mode(gop, r, &mode)) {
        print("No suitable screen resolution found\n");
        return false;
    }
    uint32_t size;
    efi_gop_mode_info* info;
    // Queried again because choose_mode returns only the mode number, not its description.
    if (gop->query_mode(gop, mode, &size, &info) != efi_success) {
        print("No suitable screen resolution found\n");
        return false;
    }
    const bool keep = r.width == 0 && r.height == 0;
    if (!keep && gop->set_mode(gop, mode) != efi_success) {
        print("Set GOP mode failed\n");
        return false;
    }
    bp->lfb_width = uint16_t(info->width);
    bp->lfb_height = uint16_t(info->height);
    bp->video_type = video_type_efi_fb;
    // Read after set_mode, so it is the chosen mode's frame buffer, kept to its low 32 bits.
    bp->lfb_base = uint32_t(gop->mode->frame_buffer_base);
    switch (info->pixel_format) {
    case 0:   // RGB, 8 bits each, reserved at the top
    case 1:   // BGR
        if (debug) print(info->pixel_format == 0 ? "RGB32 mode\n" : "BGR32 mode\n");
        bp->lfb_depth = 32;
        bp->red_size = bp->green_size = bp->blue_size = bp->rsvd_size = 8;
        bp->red_pos = info->pixel_format == 0 ? 0 : 16;
        bp->green_pos = 8;
        bp->blue_pos = info->pixel_format == 0 ? 16 : 0;
        bp->rsvd_pos = 24;
        // The stride comes from pixels per scan line, not the width: 1920 pixels per line give
        // 7680 bytes.
        bp->lfb_linelength = uint16_t(info->pixels_per_scan_line * 4);
        break;
    // Example: red 0xF800, green 0x07E0, blue 0x001F, reserved 0 give positions 11, 5, 0, sizes 5,
    // 6, 5, depth 16 and a stride of two bytes per pixel.
    case 2: {   // bit masks
        if (debug) print("Bit mask mode\n");
        bp->red_pos = uint8_t(lowest_bit(info->red_mask));
        bp->red_size = uint8_t(run_of_ones(info->red_mask));
        bp->green_pos = uint8_t(lowest_bit(info->green_mask));
        bp->green_size = uint8_t(run_of_ones(info->green_mask));
        bp->blue_pos = uint8_t(lowest_bit(info->blue_mask));
        bp->blue_size = uint8_t(run_of_ones(info->blue_mask));
        bp->rsvd_pos = uint8_t(lowest_bit(info->reserved_mask));
        bp->rsvd_size = uint8_t(run_of_ones(info->reserved_mask));
        bp->lfb_depth = uint16_t(bp->red_size + bp->green_size + bp->blue_size + bp->rsvd_size);
        bp->lfb_linelength = uint16_t(info->pixels_per_scan_line * bp->lfb_depth / 8);
        break;
    }
    default:
        if (debug) print("Unsupported mode\n");
        bp->lfb_depth = 4;
        bp->lfb_linelength = uint16_t(info->width / 2);
        break;
    }
    // Example: 768 lines of 4096 bytes give 3,145,728 bytes.
    bp->lfb_size = uint32_t(bp->lfb_height) * bp->lfb_linelength;
    if (debug) {
        print("FB base   : ");
        print_hex(bp->lfb_base);
        print("\nFB size   : ");
        print_dec(bp->lfb_width);
        print(" x ");
        print_dec(bp->lfb_height);
        print("\nFB format :");
        const uint8_t sizes[4] = {bp->red_size, bp->green_size, bp->blue_size, bp->rsvd_size};
        const char* names[4] = {" R", " G", " B", " A"};
        for (int i = 0; i < 4; ++i) {
            print(names[i]);
            print_dec(sizes[i]);
        }
        print("\nFB stride : ");
        print_dec(bp->lfb_linelength);
        print("\nPress any key to continue...\n");
        wait_for_key();
        // The bars are painted only after a mode change, and a second key press is needed to go
        // on.
        if (!keep) {
            paint_test_bars(bp);
            wait_for_key();
        }
    }
    return true;
}

// --- memory map and exit ----------------------------------------------------

bool exit_boot_services(efi_handle image, efi_boot_services* bs, boot_params_block* bp) {
    // Up to nine attempts; each one allocates a fresh buffer, and growing it to map_size plus the
    // spare descriptors allows for the map growing through this very allocation. On success the
    // buffer stays allocated as loader data and is handed on in the boot parameters.
    uint32_t buffer_size = 1280;
    efi_memory_descriptor* map = nullptr;
    uint32_t map_size, key, desc_size, desc_version;
    for (int attempt = 0;; ++attempt) {
        if (attempt > 8) return false;
        if (bs->allocate_pool(loader_data, buffer_size, reinterpret_cast<void**>(&map)) != efi_success) return false;
        map_size = buffer_size;
        const efi_status s = bs->get_memory_map(&map_size, map, &key, &desc_size, &desc_version);
        // Too small, or too close to full: freeing and allocating the
        // buffer itself changes the map, so keep 16 descriptors of room.
        if (s == efi_buffer_too_small ||
            (s == efi_success && efi_map_needs_retry(false, buffer_size, map_size, desc_size))) {
            bs->free_pool(map);
            buffer_size = desc_size * efi_map_spare_descriptors + map_size;
            continue;
        }
        if (s != efi_success) return false;
        efi_status e = bs->exit_boot_services(image, key);
        if (e == efi_invalid_parameter) {
            // The map changed since it was read: read it again (no
            // allocation is allowed any more) and try once more.
            map_size = buffer_size;
            if (bs->get_memory_map(&map_size, map, &key, &desc_size, &desc_version) != efi_success) return false;
            e = bs->exit_boot_services(image, key);
        }
        if (e != efi_success) return false;
        break;
    }
    // Boot services are gone: from here on, only our own memory.
    bp->efi_loader_signature = efi_loader_signature_32;
    bp->efi_systab = uint32_t(reinterpret_cast<uintptr_t>(st));
    bp->efi_memdesc_size = desc_size;
    bp->efi_memdesc_version = desc_version;
    bp->efi_memmap = uint32_t(reinterpret_cast<uintptr_t>(map));
    bp->efi_memmap_size = map_size;

    // At most e820_max_entries entries are written; the count is stored in 8 bits.
    const uint32_t n = efi_map_to_e820(reinterpret_cast<const uint8_t*>(map), map_size, desc_size, bp->e820_map,
                                       e820_max_entries);
    bp->e820_count = uint8_t(n);
    return true;
}

}  // namespace

// Runs in order: system table check, boot parameters built from the load options when the loader
// passed none, the command line scan, reserving room below 2 GB if needed, the screen, exiting
// boot services, and last the program copy. Returns the block start-up continues with.
extern "C" boot_params_block* efi_setup(efi_handle image, efi_system_table* systab, boot_params_block* bp) {
    st = systab;
    if (!st) {
        for (;;) asm volatile("hlt");   // no console to say so on
    }
    if (st->hdr.signature != efi_system_table_signature) fail("bad system table signature\n", nullptr);
    efi_boot_services* bs = st->boot_services;

    if (!bp) {
        efi_loaded_image* li = nullptr;
        // Only needed when this code builds the boot parameters itself; a loader that passes bp
        // has already placed the command line in it.
        if (bs->handle_protocol(image, &loaded_image_guid, reinterpret_cast<void**>(&li)) != efi_success || !li)
            fail("failed to get handle for loaded image protocol\n", nullptr);
        // Load options: UTF-16, a byte-order mark skipped, characters
        // 1..127 narrowed to bytes; the first other character ends the line.
        char cmd[boot_cmdline_max + 1];
        uint32_t len = 0;
        const uint16_t* opt = li->load_options;
        uint32_t chars = opt ? li->load_options_size / 2 : 0;
        uint32_t i = 0;
        // A leading 0xFEFF is skipped; any other first character outside 1..127, including a
        // terminating 0, ends the line.
        if (chars && opt[0] == 0xFEFF) i = 1;
        for (; i < chars && len < boot_cmdline_max; ++i) {
            if (opt[i] < 1 || opt[i] > 127) break;
            cmd[len++] = char(opt[i]);
        }
        cmd[len] = 0;
        // Zeroed block plus the line and its terminator, rounded up to whole 4 KB pages: 4097
        // bytes take 2.
        const uint32_t bytes = boot_params_used_size + len + 1;
        // The pages must end at or below this address, so the block lies below 3 GB.
        uint64_t addr = 0xBFFFFFFF;
        if (bs->allocate_pages(alloc_max_address, loader_data, (bytes + 4095) / 4096, &addr) != efi_success)
            fail("failed to allocate low memory for boot params\n", nullptr);
        bp = reinterpret_cast<boot_params_block*>(uintptr_t(addr));
        auto* raw = reinterpret_cast<uint8_t*>(bp);
        // Only the used part of the block is cleared; the line follows it immediately, its
        // terminator copied too (k <= len).
        for (uint32_t k = 0; k < boot_params_used_size; ++k) raw[k] = 0;
        char* line = reinterpret_cast<char*>(raw + boot_params_used_size);
        for (uint32_t k = 0; k <= len; ++k) line[k] = cmd[k];
        bp->cmd_line_ptr = uint32_t(reinterpret_cast<uintptr_t>(line));
        bp->cmdline_size = len + 1;
    }

    bp->code32_start = uint32_t(reinterpret_cast<uintptr_t>(startup32));
    const char* cmd = reinterpret_cast<const char*>(uintptr_t(bp->cmd_line_ptr));
    // A null command-line pointer leaves every setting at auto; the scan never reads past
    // boot_cmdline_max characters.
    const screen_request r = cmd ? scan_command_line(cmd, boot_cmdline_max) : screen_request{};

    // An image placed at or across 2 GB gets a place below it now, while
    // memory can still be allocated; it is copied there last, once nothing
    // here writes to its data any more.
    const uintptr_t start = program_start();
    const uint32_t span = uint32_t(program_end() - start);
    uint64_t below = 0;
    if (efi_image_must_move(start, uint64_t(start) + span)) {
        // Allocated now because allocation stops working once boot services have been exited.
        below = efi_image_limit - 1;
        if (bs->allocate_pages(alloc_max_address, loader_data, (span + 4095) / 4096, &below) != efi_success)
            fail("failed to allocate memory below 2 GB for the program\n", nullptr);
        if (debug) print("Moving the program below 2 GB\n");
    }

    if (!set_screen_info(bs, bp, r)) fail("set_screen_info() failed\n", nullptr);
    if (!exit_boot_services(image, bs, bp)) fail("set_efi_info_and_exit_boot_services() failed\n", nullptr);

    if (below != 0) {
        // The copy starts through its own startup32 (the hand-over entry
        // jumps to code32_start), which fixes the copy's pointers for its
        // new place.
        auto* dst = reinterpret_cast<volatile uint8_t*>(uintptr_t(below));
        const auto* src = reinterpret_cast<const uint8_t*>(start);
        for (uint32_t i = 0; i < span; ++i) dst[i] = src[i];
        // The entry keeps its offset in the copy: start 0x80000000 with startup32 at 0x80001000
        // and below 0x7F000000 gives 0x7F001000.
        bp->code32_start = uint32_t(below) + uint32_t(reinterpret_cast<uintptr_t>(startup32) - start);
    }
    return bp;
}
