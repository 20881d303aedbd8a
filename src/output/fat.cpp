// FAT16/FAT32 volume access for the results report.
#include "output/fat.h"

#include "hw/rtc.h"
#include "support/bytes.h"
#include "support/string.h"

namespace {


// GPT Basic Data partition type EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, on-disk order.
constexpr uint8_t basic_data_guid[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                         0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

constexpr uint32_t fsinfo_lead_sig = 0x41615252;
constexpr uint32_t fsinfo_struct_sig = 0x61417272;
constexpr uint32_t fsinfo_trail_sig = 0xAA550000;
constexpr uint32_t fsinfo_unknown = 0xFFFFFFFF;

fat_error io_error(const fat_volume* v, fat_error plain) { return v->dev->stopped ? fat_no_answer : plain; }

// A block the device has (when its size is known) and that still answers.
bool block_usable(const fat_volume* v, uint64_t block) {
    if (v->dev->stopped) return false;
    return v->dev->block_count == 0 || block < v->dev->block_count;
}

bool read_block(fat_volume* v, uint64_t block) {
    v->cache_valid = 0;
    if (block_usable(v, block) && v->dev->read_block(v->dev->context, block, v->buffer)) return true;
    v->error = io_error(v, fat_read_error);
    return false;
}

bool has_boot_signature(const uint8_t* s, uint32_t size) { return size >= 512 && s[510] == 0x55 && s[511] == 0xAA; }

uint32_t end_of_chain(const fat_volume* v) { return v->fat_type == 32 ? 0x0FFFFFFF : 0xFFFF; }
// Values from here up end a chain.
uint32_t end_of_chain_min(const fat_volume* v) { return v->fat_type == 32 ? 0x0FFFFFF8 : 0xFFF8; }

uint32_t cluster_sector(const fat_volume* v, uint32_t cluster) {
    return v->data_start + (cluster - 2) * v->sectors_per_cluster;
}

bool valid_cluster(const fat_volume* v, uint32_t c) { return c >= 2 && c < v->cluster_limit; }

// FAT entry read that tells a read failure apart from a value. The FAT
// read is the active one: with FAT32 mirroring off the others may be stale.
bool get_entry(fat_volume* v, uint32_t cluster, uint32_t* value) {
    uint32_t width = v->fat_type == 32 ? 4 : 2;
    uint32_t byte = cluster * width;
    uint32_t first = v->fat_start + v->active_fat * v->fat_sectors;
    if (!fat_read_sector(v, first + byte / v->bytes_per_sector)) return false;
    const uint8_t* p = v->buffer + byte % v->bytes_per_sector;
    *value = width == 4 ? le32(p) & 0x0FFFFFFF : le16(p);
    return true;
}

// Clusters a FAT32 root directory of fat_root_max_entries entries fills.
uint32_t root_max_clusters(const fat_volume* v) {
    uint32_t cluster_bytes = v->sectors_per_cluster * v->bytes_per_sector;
    return (fat_root_max_entries * 32 + cluster_bytes - 1) / cluster_bytes;
}

// Walks the root directory sector by sector. visit(sector) returns true to
// stop. Result: 1 stopped by visit, 0 walked to the end, -1 read failure.
template <typename F>
int walk_root(fat_volume* v, F visit) {
    if (v->fat_type == 16) {
        for (uint32_t s = 0; s < v->root_dir_sectors; s++) {
            if (!fat_read_sector(v, v->root_dir_sector + s)) return -1;
            if (visit(v->root_dir_sector + s)) return 1;
        }
        return 0;
    }
    uint32_t cluster = v->root_cluster;
    uint32_t most = root_max_clusters(v);
    for (uint32_t n = 0; n < most && valid_cluster(v, cluster); n++) {
        for (uint32_t s = 0; s < v->sectors_per_cluster; s++) {
            uint32_t sector = cluster_sector(v, cluster) + s;
            if (!fat_read_sector(v, sector)) return -1;
            if (visit(sector)) return 1;
        }
        if (!get_entry(v, cluster, &cluster)) return -1;
    }
    return 0;
}

// FSInfo sector contents worth keeping; read on demand.
struct fsinfo_state {
    bool usable;
    uint32_t free_count;
    uint32_t next_free;
};

bool fsinfo_read(fat_volume* v, fsinfo_state* info) {
    info->usable = false;
    if (v->fsinfo_sector == 0 || v->bytes_per_sector < 512) return true;
    if (!fat_read_sector(v, v->fsinfo_sector)) return false;
    const uint8_t* b = v->buffer;
    if (le32(b) != fsinfo_lead_sig || le32(b + 484) != fsinfo_struct_sig || le32(b + 508) != fsinfo_trail_sig)
        return true;
    info->usable = true;
    info->free_count = le32(b + 488);
    info->next_free = le32(b + 492);
    return true;
}

bool fsinfo_write(fat_volume* v, uint32_t free_count, uint32_t next_free) {
    if (!fat_read_sector(v, v->fsinfo_sector)) return false;
    put_le32(v->buffer + 488, free_count);
    put_le32(v->buffer + 492, next_free);
    return fat_write_sector(v, v->fsinfo_sector);
}

// FAT copies a change goes to: every one when mirrored, else the active one.
uint32_t first_written_copy(const fat_volume* v) { return v->mirrored ? 0 : v->active_fat; }
uint32_t end_written_copy(const fat_volume* v) { return v->mirrored ? v->fat_count : v->active_fat + 1u; }

// Entry stored in FAT copy `copy`.
bool set_entry_copy(fat_volume* v, uint32_t cluster, uint32_t value, uint32_t copy) {
    uint32_t width = v->fat_type == 32 ? 4 : 2;
    uint32_t byte = cluster * width;
    uint32_t sector = v->fat_start + byte / v->bytes_per_sector + copy * v->fat_sectors;
    if (!fat_read_sector(v, sector)) return false;
    uint8_t* p = v->buffer + byte % v->bytes_per_sector;
    if (width == 4) put_le32(p, (le32(p) & 0xF0000000) | (value & 0x0FFFFFFF));
    else put_le16(p, value);
    return fat_write_sector(v, sector);
}

uint16_t fat_time(const rtc_time& t) { return static_cast<uint16_t>(t.hour * 2048 + t.minute * 32 + t.second / 2); }
uint16_t fat_date(const rtc_time& t) { return static_cast<uint16_t>((t.year - 1980) * 512 + t.month * 32 + t.day); }

}  // namespace

bool fat_read_sector(fat_volume* v, uint32_t sector) {
    if (v->cache_valid && v->cached_sector == sector) return true;
    if (!read_block(v, uint64_t(v->part_lba) + sector)) return false;
    v->cached_sector = sector;
    v->cache_valid = 1;
    return true;
}

bool fat_write_sector(fat_volume* v, uint32_t sector) {
    v->cache_valid = 0;
    uint64_t block = uint64_t(v->part_lba) + sector;
    // Never past the volume, never past the device.
    bool inside = v->total_sectors == 0 || sector < v->total_sectors;
    if (!inside || !block_usable(v, block) || !v->dev->write_block(v->dev->context, block, v->buffer)) {
        v->error = io_error(v, fat_write_error);
        return false;
    }
    v->cached_sector = sector;
    v->cache_valid = 1;
    return true;
}

uint32_t fat_get_entry(fat_volume* v, uint32_t cluster) {
    uint32_t value;
    return get_entry(v, cluster, &value) ? value : end_of_chain(v);
}

bool fat_set_entry(fat_volume* v, uint32_t cluster, uint32_t value) {
    for (uint32_t k = first_written_copy(v); k < end_written_copy(v); k++)
        if (!set_entry_copy(v, cluster, value, k)) return false;
    return true;
}

bool fat_parse_boot_sector(fat_volume* v, const uint8_t* s) {
    v->error = fat_no_fat;
    uint32_t block_size = v->dev->block_size;
    if (!has_boot_signature(s, block_size)) return false;
    if (mem_compare(s + 3, "EXFAT   ", 8) == 0 || mem_compare(s + 3, "NTFS    ", 8) == 0) {
        v->error = fat_other_fs;
        return false;
    }
    uint32_t bps = le16(s + 0x0B);
    if (bps == 0 || bps != block_size) return false;
    uint8_t spc = s[0x0D];
    if (spc == 0) return false;
    uint32_t reserved = le16(s + 0x0E);
    uint32_t fat_count = s[0x10];
    uint32_t root_entries = le16(s + 0x11);
    uint32_t fat_size = le16(s + 0x16);
    if (fat_size == 0) fat_size = le32(s + 0x24);
    if (fat_size == 0) return false;
    // A volume without a FAT, or whose FAT starts on the boot sector, would
    // have every FAT write land on something else.
    if (fat_count == 0 || reserved == 0) return false;

    uint32_t root_dir_sectors = (root_entries * 32 + bps - 1) / bps;
    // 64-bit: forged sizes must not wrap into a small, plausible layout.
    uint64_t root_dir_sector = reserved + uint64_t(fat_count) * fat_size;
    uint64_t data_start = root_dir_sector + root_dir_sectors;
    uint32_t total = le16(s + 0x13);
    if (total == 0) total = le32(s + 0x20);
    if (total == 0 || data_start >= total) return false;

    uint32_t clusters = static_cast<uint32_t>((total - data_start) / spc);
    if (clusters <= 4084) return false;
    uint8_t type = clusters > 65524 ? 32 : 16;
    uint32_t limit = clusters + 2;
    // Never let a cluster number address an entry beyond the end of one FAT:
    // that entry would be in the next copy or in the data.
    uint64_t fat_entries = uint64_t(fat_size) * bps / (type == 32 ? 4 : 2);
    if (fat_entries < limit) limit = static_cast<uint32_t>(fat_entries);
    if (limit <= 2) return false;

    uint32_t root_cluster = 0;
    uint16_t fsinfo = 0;
    uint8_t active = 0, mirrored = 1;
    if (type == 32) {
        if (root_entries != 0) return false;
        root_cluster = le32(s + 0x2C);
        uint32_t fs = le16(s + 0x30);
        if (fs != 0 && fs != 0xFFFF && fs < reserved) fsinfo = static_cast<uint16_t>(fs);
        // Extended flags: bit 7 set turns mirroring off, bits 0-3 name the
        // one FAT in use; the others may hold anything.
        uint16_t flags = le16(s + 0x28);
        if (flags & 0x80) {
            mirrored = 0;
            active = static_cast<uint8_t>(flags & 0x0F);
            if (active >= fat_count) {
                v->error = fat_bad_layout;
                return false;
            }
        }
    } else if (root_entries == 0) {
        return false;
    }

    v->bytes_per_sector = bps;
    v->sectors_per_cluster = spc;
    v->reserved_sectors = static_cast<uint16_t>(reserved);
    v->fat_count = static_cast<uint8_t>(fat_count);
    v->fat_type = type;
    v->fat_sectors = fat_size;
    v->root_cluster = root_cluster;
    v->root_dir_sector = static_cast<uint32_t>(root_dir_sector);
    v->root_dir_sectors = static_cast<uint16_t>(root_dir_sectors);
    v->cluster_limit = limit;
    v->fat_start = reserved;
    v->data_start = static_cast<uint32_t>(data_start);
    v->fsinfo_sector = fsinfo;
    v->total_sectors = total;
    v->active_fat = active;
    v->mirrored = mirrored;
    v->error = fat_ok;
    return true;
}

namespace {

// The dirty marks: the boot sector's flag byte (0x25 on FAT16, 0x41 on
// FAT32, bit 0 set while mounted) and the clean-shutdown and no-error bits
// of FAT entry 1. `flags` is the boot sector's byte.
bool volume_clean(fat_volume* v, uint8_t flags) {
    if (flags & 1) return false;
    uint32_t entry1;
    if (!get_entry(v, 1, &entry1)) return false;
    uint32_t bits = v->fat_type == 32 ? 0x0C000000u : 0xC000u;
    return (entry1 & bits) == bits;
}

// The FAT32 root chain: every link a valid cluster, ending in an
// end-of-chain mark within fat_root_max_entries entries. A free, bad or
// out-of-range link, or a loop, means the FAT no longer describes the root
// (a cluster it holds could read free and be handed out).
bool root_chain_sound(fat_volume* v) {
    if (v->fat_type != 32) return true;
    uint32_t cluster = v->root_cluster;
    uint32_t most = root_max_clusters(v);
    for (uint32_t n = 0; n < most; n++) {
        if (!valid_cluster(v, cluster)) break;
        uint32_t next;
        if (!get_entry(v, cluster, &next)) return false;
        if (next >= end_of_chain_min(v)) return true;
        cluster = next;
    }
    v->error = fat_bad_root;
    return false;
}

// Boot sector at block `lba`, in a partition of `blocks` blocks (0: the
// whole device). False leaves the reason in v->error.
bool try_volume(fat_volume* v, uint32_t lba, uint64_t blocks) {
    v->part_lba = lba;
    v->total_sectors = 0;
    if (!read_block(v, lba)) return false;
    if (!fat_parse_boot_sector(v, v->buffer)) return false;
    uint8_t flags = v->buffer[v->fat_type == 32 ? 0x41 : 0x25];
    // A volume larger than its partition or the device reaches into the
    // next partition or nowhere.
    uint64_t end = uint64_t(lba) + v->total_sectors;
    if ((blocks != 0 && v->total_sectors > blocks) || (v->dev->block_count != 0 && end > v->dev->block_count)) {
        v->error = fat_bad_layout;
        return false;
    }
    if (!volume_clean(v, flags)) {
        if (v->error == fat_ok) v->error = fat_dirty;
        return false;
    }
    if (!root_chain_sound(v)) return false;
    v->error = fat_ok;
    return true;
}

// Keeps the most telling reason across the partitions tried.
void note_refusal(fat_error* kept, fat_error now) {
    if (*kept == fat_no_fat || *kept == fat_ok) *kept = now;
}

bool io_failed(const fat_volume* v) {
    return v->error == fat_read_error || v->error == fat_no_answer;
}

bool mount_gpt(fat_volume* v) {
    uint32_t bs = v->dev->block_size;
    if (!read_block(v, 1)) return false;
    v->error = fat_no_fat;
    if (mem_compare(v->buffer, "EFI PART", 8) != 0) return false;
    uint32_t n = le32(v->buffer + 0x50);
    uint32_t e = le32(v->buffer + 0x54);
    uint32_t array_start = le32(v->buffer + 0x48);
    if (n == 0 || e < 128) return false;
    if (n > fat_gpt_max_entries) n = fat_gpt_max_entries;
    uint32_t shift = 0;
    while ((uint64_t(1) << shift) < bs) shift++;

    // First the count of Basic Data partitions (for naming the one used),
    // then the first that mounts.
    fat_error kept = fat_no_fat;
    for (int pass = 0; pass < 2; pass++) {
        bool have_block = false;
        uint64_t block_in_buffer = 0;
        for (uint32_t i = 0; i < n; i++) {
            uint64_t o = uint64_t(i) * e;
            uint32_t w = static_cast<uint32_t>(o & (bs - 1));
            if (w + 48 > bs) continue;
            uint64_t block = (o >> shift) + array_start;
            if (!have_block || block != block_in_buffer) {
                if (!read_block(v, block)) return false;
                have_block = true;
                block_in_buffer = block;
            }
            if (mem_compare(v->buffer + w, basic_data_guid, 16) != 0) continue;
            uint64_t first = le64(v->buffer + w + 0x20);
            uint64_t last = le64(v->buffer + w + 0x28);
            if (first == 0 || first > 0xFFFFFFFFull) continue;
            uint32_t number = i + 1;   // the entry's place in the array
            if (pass == 0) {
                if (v->partitions < 255) v->partitions++;
                continue;
            }
            // A last block before the first is a broken entry: no room at all.
            uint64_t blocks = last >= first ? last - first + 1 : 0;
            if (blocks == 0) {
                note_refusal(&kept, fat_bad_layout);
                continue;
            }
            if (try_volume(v, static_cast<uint32_t>(first), blocks)) {
                v->partition = static_cast<uint8_t>(number < 255 ? number : 255);
                return true;
            }
            if (io_failed(v)) return false;
            note_refusal(&kept, v->error);
            have_block = false;   // the buffer now holds the boot sector tried
        }
    }
    v->error = kept;
    return false;
}

bool fat_partition_type(uint8_t type) {
    return type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C || type == 0x0E;
}

}  // namespace

bool fat_mount(fat_volume* v, fat_block_device* device, uint8_t* buffer) {
    v->dev = device;
    v->buffer = buffer;
    v->part_lba = 0;
    v->cache_valid = 0;
    v->fsinfo_sector = 0;
    v->total_sectors = 0;
    v->active_fat = 0;
    v->mirrored = 1;
    v->partition = 0;
    v->partitions = 0;
    v->error = fat_no_fat;
    if (device->block_size < 512 || (device->block_size & (device->block_size - 1)) != 0) return false;
    if (!read_block(v, 0)) return false;
    const uint8_t* mbr = v->buffer;
    // A boot sector in block 0 that names another file system, or parses as
    // FAT, is the whole stick.
    if (try_volume(v, 0, 0)) return true;
    if (v->error != fat_no_fat) return false;
    if (!read_block(v, 0)) return false;
    if (!has_boot_signature(mbr, device->block_size)) {
        v->error = fat_no_fat;
        return false;
    }

    for (int k = 0; k < 4; k++)
        if (mbr[0x1C2 + 16 * k] == 0xEE) return mount_gpt(v);

    // Partitions are named by their slot in the table, as other systems
    // number them.
    for (int k = 0; k < 4; k++)
        if (mbr[0x1C2 + 16 * k] != 0) v->partitions++;
    fat_error kept = fat_no_fat;
    for (int k = 0; k < 4; k++) {
        if (!read_block(v, 0)) return false;
        uint8_t type = v->buffer[0x1C2 + 16 * k];
        uint32_t start = le32(v->buffer + 0x1C6 + 16 * k);
        uint32_t blocks = le32(v->buffer + 0x1CA + 16 * k);
        uint8_t number = static_cast<uint8_t>(k + 1);
        // Type 0x07 holds exFAT or NTFS (or a FAT32 someone typed wrongly):
        // its boot sector says which.
        if (!fat_partition_type(type) && type != 0x07) continue;
        if (start == 0) continue;
        if (try_volume(v, start, blocks != 0 ? blocks : 1)) {
            if (type == 0x07) {
                // Not a FAT partition type: leave it alone.
                note_refusal(&kept, fat_no_fat);
                continue;
            }
            v->partition = number;
            return true;
        }
        if (io_failed(v)) return false;
        note_refusal(&kept, v->error);
    }
    v->part_lba = 0;
    v->error = kept;
    return false;
}

bool fat_find_report_name(fat_volume* v, char name_out[12], bool* read_failed) {
    bool used[100] = {};
    uint32_t bps = v->bytes_per_sector;
    int walked = walk_root(v, [&](uint32_t) {
        for (uint32_t off = 0; off + 32 <= bps; off += 32) {
            const uint8_t* e = v->buffer + off;
            if (e[0] == 0x00) return true;
            if (e[0] == 0xE5) continue;
            // A number is taken by its text report or by its HTML page.
            if (mem_compare(e, "DRVKX_", 6) != 0 || (mem_compare(e + 8, "TXT", 3) != 0 && mem_compare(e + 8, "HTM", 3) != 0))
                continue;
            if (e[6] < '0' || e[6] > '9' || e[7] < '0' || e[7] > '9') continue;
            int number = (e[6] - '0') * 10 + (e[7] - '0');
            if (number >= 1) used[number] = true;
        }
        return false;
    });
    if (read_failed) *read_failed = walked < 0;
    // A directory that could not be read whole may hold the name chosen.
    if (walked < 0) return false;
    for (int i = 1; i <= 99; i++) {
        if (used[i]) continue;
        mem_copy(name_out, "DRVKX_", 6);
        name_out[6] = static_cast<char>('0' + i / 10);
        name_out[7] = static_cast<char>('0' + i % 10);
        mem_copy(name_out + 8, "TXT", 3);
        name_out[11] = '\0';
        v->error = fat_ok;
        return true;
    }
    v->error = fat_names_full;
    return false;
}

namespace {

// Frees the chain in every copy written, first cluster first: whatever
// state each copy reached, no link is left pointing at a free cluster.
void free_chain(fat_volume* v, const uint32_t* chain, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        for (uint32_t k = first_written_copy(v); k < end_written_copy(v); k++)
            if (!set_entry_copy(v, chain[i], 0, k) && v->dev->stopped) return;
}

// Puts the 32 bytes of a directory slot back and reads them again. True
// only when the sector on the stick holds them.
bool restore_slot(fat_volume* v, uint32_t sector, uint32_t offset, const uint8_t* original) {
    v->cache_valid = 0;
    if (!fat_read_sector(v, sector)) return false;
    mem_copy(v->buffer + offset, original, 32);
    if (!fat_write_sector(v, sector)) return false;
    v->cache_valid = 0;
    if (!fat_read_sector(v, sector)) return false;
    return mem_compare(v->buffer + offset, original, 32) == 0;
}

}  // namespace

// The order of writes keeps the volume consistent after a failure at any
// one of them:
//  1. find the free clusters and the directory slot (reads only);
//  2. write the data into the free clusters (nothing refers to them yet);
//  3. when the slot taken is the end-of-directory mark, make the slot
//     after it the new mark (what follows the mark is not read by anyone);
//  4. FAT32: mark the FSInfo free count unknown;
//  5. link the chain in the FAT copies written;
//  6. store the directory entry;
//  7. FAT32: store the new free count and a next-free hint.
// A failure in 5 frees the clusters again. A failure in 6 (which may have
// landed all the same) first puts the slot back and reads it again; only
// then are the clusters freed, so no entry is ever left on freed clusters.
// A device that stopped answering gets no further writes at all: what is
// left then are allocated clusters no entry refers to, which loses nothing.
bool fat_create_file(fat_volume* v, const char* name, const uint8_t* data, uint32_t size) {
    v->error = fat_write_error;
    if (size == 0) return false;
    uint32_t cluster_bytes = v->sectors_per_cluster * v->bytes_per_sector;
    uint32_t needed = (size + cluster_bytes - 1) / cluster_bytes;
    if (needed > fat_max_file_clusters) return false;

    // 1. Free clusters, lowest first, and a free root-directory slot.
    uint32_t chain[fat_max_file_clusters];
    uint32_t found = 0;
    for (uint32_t c = 2; c < v->cluster_limit && found < needed; c++) {
        uint32_t value;
        if (!get_entry(v, c, &value)) return false;   // a drive that fails reads is not searched to the end
        if (value == 0) chain[found++] = c;
    }
    if (found < needed) {
        v->error = fat_full;
        return false;
    }

    uint32_t slot_sector = 0, slot_offset = 0, next_sector = 0, next_offset = 0;
    bool have_slot = false, slot_is_end = false, clear_next = false;
    uint8_t original[32];
    uint32_t bps = v->bytes_per_sector;
    int walked = walk_root(v, [&](uint32_t sector) {
        for (uint32_t off = 0; off + 32 <= bps; off += 32) {
            uint8_t first = v->buffer[off];
            if (have_slot) {
                // The entry after an end mark taken: it must read as the end.
                next_sector = sector;
                next_offset = off;
                clear_next = first != 0x00;
                return true;
            }
            if (first == 0x00 || first == 0xE5) {
                have_slot = true;
                slot_sector = sector;
                slot_offset = off;
                slot_is_end = first == 0x00;
                mem_copy(original, v->buffer + off, 32);
                if (!slot_is_end) return true;
            }
        }
        return false;
    });
    if (walked < 0) return false;
    if (!have_slot) {
        v->error = fat_root_full;
        return false;
    }

    // 2. Data.
    uint32_t done = 0;
    for (uint32_t i = 0; i < needed; i++) {
        for (uint32_t s = 0; s < v->sectors_per_cluster && done < size; s++) {
            uint32_t piece = size - done < bps ? size - done : bps;
            v->cache_valid = 0;
            if (piece < bps) mem_set(v->buffer, 0, bps);
            mem_copy(v->buffer, data + done, piece);
            if (!fat_write_sector(v, cluster_sector(v, chain[i]) + s)) return false;
            done += piece;
        }
    }

    // 3. The new end-of-directory mark.
    if (slot_is_end && clear_next) {
        if (!fat_read_sector(v, next_sector)) return false;
        mem_set(v->buffer + next_offset, 0, 32);
        if (!fat_write_sector(v, next_sector)) return false;
    }

    // 4. FSInfo: unknown while the FAT changes.
    fsinfo_state info = {};
    if (v->fat_type == 32 && !fsinfo_read(v, &info)) return false;
    bool info_count_valid = info.usable && info.free_count <= v->cluster_limit - 2;
    bool info_hint_valid = info.usable && (info.next_free == fsinfo_unknown || valid_cluster(v, info.next_free));
    if (info.usable && (info.free_count != fsinfo_unknown || !info_hint_valid)) {
        if (!fsinfo_write(v, fsinfo_unknown, info_hint_valid ? info.next_free : fsinfo_unknown)) return false;
    }

    // 5. The chain. Entries are written last to first so a copy is never
    // left with a link to a cluster still marked free.
    bool ok = true;
    for (uint32_t i = needed; ok && i-- > 0;) {
        uint32_t value = i + 1 < needed ? chain[i + 1] : end_of_chain(v);
        ok = fat_set_entry(v, chain[i], value);
    }
    bool entry_tried = false;

    // 6. The directory entry.
    if (ok) {
        rtc_time now;
        rtc_read(&now);
        ok = fat_read_sector(v, slot_sector);
        if (ok) {
            entry_tried = true;
            uint8_t* e = v->buffer + slot_offset;
            mem_set(e, 0, 32);
            mem_copy(e, name, 11);
            e[11] = 0x20;
            put_le16(e + 14, fat_time(now));
            put_le16(e + 22, fat_time(now));
            put_le16(e + 16, fat_date(now));
            put_le16(e + 18, fat_date(now));
            put_le16(e + 24, fat_date(now));
            put_le16(e + 20, chain[0] >> 16);
            put_le16(e + 26, chain[0] & 0xFFFF);
            put_le32(e + 28, size);
            ok = fat_write_sector(v, slot_sector);
        }
    }

    if (!ok) {
        fat_error cause = v->error;
        // Nothing more goes to a drive that stopped answering.
        if (v->dev->stopped) {
            v->error = fat_no_answer;
            return false;
        }
        // The entry first: a slot that may now point at the chain must be
        // back as it was before the chain is freed.
        if (entry_tried && !restore_slot(v, slot_sector, slot_offset, original)) {
            v->error = v->dev->stopped ? fat_no_answer : cause;
            return false;
        }
        free_chain(v, chain, needed);
        if (info.usable && !v->dev->stopped)
            fsinfo_write(v, info_count_valid ? info.free_count : fsinfo_unknown,
                         info_hint_valid ? info.next_free : fsinfo_unknown);
        v->error = v->dev->stopped ? fat_no_answer : cause;
        return false;
    }

    // 7. The free count is right again; the hint points past the new file.
    if (info.usable) {
        uint32_t count = info_count_valid && info.free_count >= needed ? info.free_count - needed : fsinfo_unknown;
        fsinfo_write(v, count, chain[needed - 1]);
    }
    v->error = fat_ok;
    return true;
}
