// FAT16/FAT32 volume access for the results report.
#include "output/fat.h"

#include "hw/rtc.h"
#include "support/bytes.h"
#include "support/string.h"

namespace {

// ---- On-disk layouts (Microsoft FAT specification 1.03; UEFI 2.10, chapter 5,
// for the MBR, the EBR chain and GPT) ----
//
// The structs name the fields and pin their offsets; sectors are never read
// through them. A sector buffer holds bytes, not objects, and a forged
// volume may say anything, so every field is read and written with the byte
// readers at its offset.

// The boot sector's BIOS parameter block, the part FAT16 and FAT32 share.
struct [[gnu::packed]] bpb_layout {
    uint8_t jump[3];
    char oem_name[8];             // "EXFAT   " and "NTFS    " name other file systems
    uint16_t bytes_per_sector;
    uint8_t sectors_per_cluster;
    uint16_t reserved_sectors;    // the FATs start after these
    uint8_t fat_count;
    uint16_t root_entries;        // FAT16's fixed root; 0 on FAT32
    uint16_t total_sectors_16;    // 0: the 32-bit count holds it
    uint8_t media;
    uint16_t fat_size_16;         // sectors of one FAT; 0 on FAT32
    uint16_t sectors_per_track;
    uint16_t heads;
    uint32_t hidden_sectors;
    uint32_t total_sectors_32;
};
static_assert(sizeof(bpb_layout) == 0x24);
static_assert(offsetof(bpb_layout, jump) == 0x00);
static_assert(offsetof(bpb_layout, oem_name) == 0x03);
static_assert(offsetof(bpb_layout, bytes_per_sector) == 0x0B);
static_assert(offsetof(bpb_layout, sectors_per_cluster) == 0x0D);
static_assert(offsetof(bpb_layout, reserved_sectors) == 0x0E);
static_assert(offsetof(bpb_layout, fat_count) == 0x10);
static_assert(offsetof(bpb_layout, root_entries) == 0x11);
static_assert(offsetof(bpb_layout, total_sectors_16) == 0x13);
static_assert(offsetof(bpb_layout, media) == 0x15);
static_assert(offsetof(bpb_layout, fat_size_16) == 0x16);
static_assert(offsetof(bpb_layout, sectors_per_track) == 0x18);
static_assert(offsetof(bpb_layout, heads) == 0x1A);
static_assert(offsetof(bpb_layout, hidden_sectors) == 0x1C);
static_assert(offsetof(bpb_layout, total_sectors_32) == 0x20);

// The extended boot record both types carry after their parameter blocks.
struct [[gnu::packed]] extended_boot_record {
    uint8_t drive_number;
    uint8_t flags;                // bit 0: the volume is mounted (dirty)
    uint8_t boot_signature;       // extended_boot_signature: the next fields are there
    uint32_t volume_id;           // the serial number
    char volume_label[11];
    char fs_type[8];
};
static_assert(sizeof(extended_boot_record) == 26);
static_assert(offsetof(extended_boot_record, drive_number) == 0);
static_assert(offsetof(extended_boot_record, flags) == 1);
static_assert(offsetof(extended_boot_record, boot_signature) == 2);
static_assert(offsetof(extended_boot_record, volume_id) == 3);
static_assert(offsetof(extended_boot_record, volume_label) == 7);
static_assert(offsetof(extended_boot_record, fs_type) == 18);
constexpr uint8_t extended_boot_signature = 0x29;

struct [[gnu::packed]] fat16_boot_sector {
    bpb_layout bpb;
    extended_boot_record ext;
};
static_assert(sizeof(fat16_boot_sector) == 0x3E);
static_assert(offsetof(fat16_boot_sector, bpb) == 0x00);
static_assert(offsetof(fat16_boot_sector, ext) == 0x24);

struct [[gnu::packed]] fat32_boot_sector {
    bpb_layout bpb;
    uint32_t fat_size_32;
    uint16_t ext_flags;           // bit 7: mirroring off; bits 0-3: the active FAT
    uint16_t fs_version;
    uint32_t root_cluster;
    uint16_t fsinfo_sector;
    uint16_t backup_boot_sector;
    uint8_t reserved[12];
    extended_boot_record ext;
};
static_assert(sizeof(fat32_boot_sector) == 0x5A);
static_assert(offsetof(fat32_boot_sector, bpb) == 0x00);
static_assert(offsetof(fat32_boot_sector, fat_size_32) == 0x24);
static_assert(offsetof(fat32_boot_sector, ext_flags) == 0x28);
static_assert(offsetof(fat32_boot_sector, fs_version) == 0x2A);
static_assert(offsetof(fat32_boot_sector, root_cluster) == 0x2C);
static_assert(offsetof(fat32_boot_sector, fsinfo_sector) == 0x30);
static_assert(offsetof(fat32_boot_sector, backup_boot_sector) == 0x32);
static_assert(offsetof(fat32_boot_sector, reserved) == 0x34);
static_assert(offsetof(fat32_boot_sector, ext) == 0x40);

// Where a volume's extended boot record starts, by FAT type.
uint32_t extended_record_at(uint8_t fat_type) {
    return fat_type == 32 ? offsetof(fat32_boot_sector, ext) : offsetof(fat16_boot_sector, ext);
}

// FAT32's FSInfo sector.
struct [[gnu::packed]] fsinfo_layout {
    uint32_t lead_signature;
    uint8_t reserved1[480];
    uint32_t struct_signature;
    uint32_t free_count;          // fsinfo_unknown when not known
    uint32_t next_free;           // a hint where to look for a free cluster
    uint8_t reserved2[12];
    uint32_t trail_signature;
};
static_assert(sizeof(fsinfo_layout) == 512);
static_assert(offsetof(fsinfo_layout, lead_signature) == 0);
static_assert(offsetof(fsinfo_layout, reserved1) == 4);
static_assert(offsetof(fsinfo_layout, struct_signature) == 484);
static_assert(offsetof(fsinfo_layout, free_count) == 488);
static_assert(offsetof(fsinfo_layout, next_free) == 492);
static_assert(offsetof(fsinfo_layout, reserved2) == 496);
static_assert(offsetof(fsinfo_layout, trail_signature) == 508);

// A short-name directory entry.
struct [[gnu::packed]] dir_entry {
    char name[8];
    char extension[3];
    uint8_t attributes;
    uint8_t nt_reserved;
    uint8_t create_tenths;
    uint16_t create_time;
    uint16_t create_date;
    uint16_t access_date;
    uint16_t first_cluster_high;  // 0 on FAT16
    uint16_t write_time;
    uint16_t write_date;
    uint16_t first_cluster_low;
    uint32_t size;
};
static_assert(sizeof(dir_entry) == 32);
static_assert(offsetof(dir_entry, name) == 0);
static_assert(offsetof(dir_entry, extension) == 8);
static_assert(offsetof(dir_entry, attributes) == 11);
static_assert(offsetof(dir_entry, nt_reserved) == 12);
static_assert(offsetof(dir_entry, create_tenths) == 13);
static_assert(offsetof(dir_entry, create_time) == 14);
static_assert(offsetof(dir_entry, create_date) == 16);
static_assert(offsetof(dir_entry, access_date) == 18);
static_assert(offsetof(dir_entry, first_cluster_high) == 20);
static_assert(offsetof(dir_entry, write_time) == 22);
static_assert(offsetof(dir_entry, write_date) == 24);
static_assert(offsetof(dir_entry, first_cluster_low) == 26);
static_assert(offsetof(dir_entry, size) == 28);
constexpr uint32_t dir_entry_size = sizeof(dir_entry);
constexpr uint32_t short_name_size = sizeof(dir_entry::name) + sizeof(dir_entry::extension);
static_assert(short_name_size == 11);
// Report files are DRVKX_nn.TXT (and .HTM), nn from 01 to 99.
constexpr char report_prefix[] = "DRVKX_";
constexpr uint32_t report_prefix_length = sizeof report_prefix - 1;
// The first name byte: the end of the directory, or a deleted entry.
constexpr uint8_t dir_end_mark = 0x00;
constexpr uint8_t dir_deleted_mark = 0xE5;
constexpr uint8_t attribute_archive = 0x20;
uint8_t first_name_byte(const uint8_t* entry) { return entry[offsetof(dir_entry, name)]; }

// A boot record (the MBR, a link of an extended partition's chain, a
// volume's boot sector) ends its first 512 bytes with 55 AA. The MBR and
// each link of the chain hold four partition entries before it.
struct [[gnu::packed]] mbr_entry {
    uint8_t boot_flag;            // 0x00 or 0x80
    uint8_t chs_first[3];
    uint8_t type;                 // 0: unused
    uint8_t chs_last[3];
    uint32_t first_lba;
    uint32_t blocks;
};
static_assert(sizeof(mbr_entry) == 16);
static_assert(offsetof(mbr_entry, boot_flag) == 0);
static_assert(offsetof(mbr_entry, chs_first) == 1);
static_assert(offsetof(mbr_entry, type) == 4);
static_assert(offsetof(mbr_entry, chs_last) == 5);
static_assert(offsetof(mbr_entry, first_lba) == 8);
static_assert(offsetof(mbr_entry, blocks) == 12);

constexpr uint32_t mbr_entries = 4;
struct [[gnu::packed]] mbr_layout {
    uint8_t boot_code[446];
    mbr_entry entries[mbr_entries];   // in a chain link: this partition, then the next link
    uint8_t signature[2];             // 55 AA
};
static_assert(sizeof(mbr_layout) == 512);
static_assert(offsetof(mbr_layout, boot_code) == 0);
static_assert(offsetof(mbr_layout, entries) == 0x1BE);
static_assert(offsetof(mbr_layout, signature) == 0x1FE);
constexpr uint32_t mbr_table_size = sizeof(mbr_layout::entries);
constexpr uint16_t boot_record_signature = 0xAA55;   // 55 AA, read little-endian
constexpr uint32_t ebr_this_partition = 0, ebr_next_link = 1;

// The GPT header.
struct [[gnu::packed]] gpt_header_layout {
    char signature[8];            // "EFI PART"
    uint32_t revision;
    uint32_t header_size;
    uint32_t header_crc32;        // over header_size bytes, this field taken as zero
    uint32_t reserved;
    uint64_t my_lba;
    uint64_t alternate_lba;
    uint64_t first_usable_lba;
    uint64_t last_usable_lba;
    uint8_t disk_guid[16];
    uint64_t entries_lba;
    uint32_t entry_count;
    uint32_t entry_size;
    uint32_t entries_crc32;
};
static_assert(sizeof(gpt_header_layout) == 92);
static_assert(offsetof(gpt_header_layout, signature) == 0x00);
static_assert(offsetof(gpt_header_layout, revision) == 0x08);
static_assert(offsetof(gpt_header_layout, header_size) == 0x0C);
static_assert(offsetof(gpt_header_layout, header_crc32) == 0x10);
static_assert(offsetof(gpt_header_layout, reserved) == 0x14);
static_assert(offsetof(gpt_header_layout, my_lba) == 0x18);
static_assert(offsetof(gpt_header_layout, alternate_lba) == 0x20);
static_assert(offsetof(gpt_header_layout, first_usable_lba) == 0x28);
static_assert(offsetof(gpt_header_layout, last_usable_lba) == 0x30);
static_assert(offsetof(gpt_header_layout, disk_guid) == 0x38);
static_assert(offsetof(gpt_header_layout, entries_lba) == 0x48);
static_assert(offsetof(gpt_header_layout, entry_count) == 0x50);
static_assert(offsetof(gpt_header_layout, entry_size) == 0x54);
static_assert(offsetof(gpt_header_layout, entries_crc32) == 0x58);

// A GPT partition entry; an entry may be larger than this, never smaller.
struct [[gnu::packed]] gpt_entry_layout {
    uint8_t type_guid[16];
    uint8_t unique_guid[16];
    uint64_t first_lba;
    uint64_t last_lba;            // inclusive
    uint64_t attributes;
    uint16_t name[36];
};
static_assert(sizeof(gpt_entry_layout) == 128);
static_assert(offsetof(gpt_entry_layout, type_guid) == 0x00);
static_assert(offsetof(gpt_entry_layout, unique_guid) == 0x10);
static_assert(offsetof(gpt_entry_layout, first_lba) == 0x20);
static_assert(offsetof(gpt_entry_layout, last_lba) == 0x28);
static_assert(offsetof(gpt_entry_layout, attributes) == 0x30);
static_assert(offsetof(gpt_entry_layout, name) == 0x38);
// The bytes of an entry read: up to and with the last block.
constexpr uint32_t gpt_entry_read_size = offsetof(gpt_entry_layout, attributes);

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

bool has_boot_signature(const uint8_t* s, uint32_t size) {
    return size >= sizeof(mbr_layout) && le16(s + offsetof(mbr_layout, signature)) == boot_record_signature;
}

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
    return (fat_root_max_entries * dir_entry_size + cluster_bytes - 1) / cluster_bytes;
}

// Walks the root directory sector by sector. visit(sector, bytes) returns
// true to stop; `bytes` is how much of the sector holds entries (a FAT16
// root of an entry count that is not a whole number of sectors ends inside
// its last one). Result: 1 stopped by visit, 0 walked to the end, -1 read
// failure.
template <typename F>
int walk_root(fat_volume* v, F visit) {
    if (v->fat_type == 16) {
        uint32_t left = uint32_t(v->root_entries) * dir_entry_size;
        for (uint32_t s = 0; s < v->root_dir_sectors && left != 0; s++) {
            if (!fat_read_sector(v, v->root_dir_sector + s)) return -1;
            uint32_t bytes = left < v->bytes_per_sector ? left : v->bytes_per_sector;
            left -= bytes;
            if (visit(v->root_dir_sector + s, bytes)) return 1;
        }
        return 0;
    }
    uint32_t cluster = v->root_cluster;
    uint32_t most = root_max_clusters(v);
    for (uint32_t n = 0; n < most && valid_cluster(v, cluster); n++) {
        for (uint32_t s = 0; s < v->sectors_per_cluster; s++) {
            uint32_t sector = cluster_sector(v, cluster) + s;
            if (!fat_read_sector(v, sector)) return -1;
            if (visit(sector, v->bytes_per_sector)) return 1;
        }
        if (!get_entry(v, cluster, &cluster)) return -1;
    }
    return 0;
}

// The FAT32 root's last cluster and its length in clusters; false on a read
// failure or a chain that does not end (the mount refuses those).
bool root_last_cluster(fat_volume* v, uint32_t* last, uint32_t* length) {
    uint32_t cluster = v->root_cluster;
    uint32_t most = root_max_clusters(v);
    for (uint32_t n = 1; n <= most && valid_cluster(v, cluster); n++) {
        uint32_t next;
        if (!get_entry(v, cluster, &next)) return false;
        if (next >= end_of_chain_min(v)) {
            *last = cluster;
            *length = n;
            return true;
        }
        cluster = next;
    }
    v->error = fat_bad_root;
    return false;
}

// FSInfo sector contents worth keeping; read on demand.
struct fsinfo_state {
    bool usable;
    uint32_t free_count;
    uint32_t next_free;
};

bool fsinfo_read(fat_volume* v, fsinfo_state* info) {
    info->usable = false;
    if (v->fsinfo_sector == 0 || v->bytes_per_sector < sizeof(fsinfo_layout)) return true;
    if (!fat_read_sector(v, v->fsinfo_sector)) return false;
    const uint8_t* b = v->buffer;
    if (le32(b + offsetof(fsinfo_layout, lead_signature)) != fsinfo_lead_sig ||
        le32(b + offsetof(fsinfo_layout, struct_signature)) != fsinfo_struct_sig ||
        le32(b + offsetof(fsinfo_layout, trail_signature)) != fsinfo_trail_sig)
        return true;
    info->usable = true;
    info->free_count = le32(b + offsetof(fsinfo_layout, free_count));
    info->next_free = le32(b + offsetof(fsinfo_layout, next_free));
    return true;
}

bool fsinfo_write(fat_volume* v, uint32_t free_count, uint32_t next_free) {
    if (!fat_read_sector(v, v->fsinfo_sector)) return false;
    put_le32(v->buffer + offsetof(fsinfo_layout, free_count), free_count);
    put_le32(v->buffer + offsetof(fsinfo_layout, next_free), next_free);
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
        v->error = io_error(v, v->dev->write_protected ? fat_write_protected : fat_write_error);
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
    const uint8_t* oem_name = s + offsetof(bpb_layout, oem_name);
    if (mem_compare(oem_name, "EXFAT   ", 8) == 0 || mem_compare(oem_name, "NTFS    ", 8) == 0) {
        v->error = fat_other_fs;
        return false;
    }
    uint32_t bps = le16(s + offsetof(bpb_layout, bytes_per_sector));
    if (bps == 0 || bps != block_size) return false;
    uint8_t spc = s[offsetof(bpb_layout, sectors_per_cluster)];
    if (spc == 0) return false;
    uint32_t reserved = le16(s + offsetof(bpb_layout, reserved_sectors));
    uint32_t fat_count = s[offsetof(bpb_layout, fat_count)];
    uint32_t root_entries = le16(s + offsetof(bpb_layout, root_entries));
    uint32_t fat_size_16 = le16(s + offsetof(bpb_layout, fat_size_16));
    uint32_t fat_size = fat_size_16;
    if (fat_size == 0) fat_size = le32(s + offsetof(fat32_boot_sector, fat_size_32));
    if (fat_size == 0) return false;
    // A volume without a FAT, or whose FAT starts on the boot sector, would
    // have every FAT write land on something else.
    if (fat_count == 0 || reserved == 0) return false;

    uint32_t root_dir_sectors = (root_entries * dir_entry_size + bps - 1) / bps;
    // 64-bit: forged sizes must not wrap into a small, plausible layout.
    uint64_t root_dir_sector = reserved + uint64_t(fat_count) * fat_size;
    uint64_t data_start = root_dir_sector + root_dir_sectors;
    uint32_t total = le16(s + offsetof(bpb_layout, total_sectors_16));
    if (total == 0) total = le32(s + offsetof(bpb_layout, total_sectors_32));
    if (total == 0 || data_start >= total) return false;

    uint32_t clusters = static_cast<uint32_t>((total - data_start) / spc);
    // A FAT32 boot sector has no 16-bit FAT size and no fixed root; it is
    // FAT32 whatever its cluster count (mkfs.fat -F 32 makes FAT32 volumes
    // below 65525 clusters on small sticks, and other systems read them as
    // FAT32). Otherwise the count decides: FAT12 is not written.
    bool fat32_layout = fat_size_16 == 0 && root_entries == 0;
    uint8_t type;
    if (fat32_layout) {
        if (clusters == 0) return false;
        type = 32;
    } else {
        if (clusters <= 4084 || clusters > 65524) return false;
        type = 16;
    }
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
        root_cluster = le32(s + offsetof(fat32_boot_sector, root_cluster));
        uint32_t fs = le16(s + offsetof(fat32_boot_sector, fsinfo_sector));
        if (fs != 0 && fs != 0xFFFF && fs < reserved) fsinfo = static_cast<uint16_t>(fs);
        // Extended flags: bit 7 set turns mirroring off, bits 0-3 name the
        // one FAT in use; the others may hold anything.
        uint16_t flags = le16(s + offsetof(fat32_boot_sector, ext_flags));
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

    // The serial number, where the extended boot signature says it is there.
    const uint8_t* ext = s + extended_record_at(type);
    v->serial = ext[offsetof(extended_boot_record, boot_signature)] == extended_boot_signature
                    ? le32(ext + offsetof(extended_boot_record, volume_id))
                    : 0;
    v->root_entries = static_cast<uint16_t>(root_entries);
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

// The dirty marks: the flag byte of the boot sector's extended boot record
// (bit 0 set while mounted) and the clean-shutdown and no-error bits of FAT
// entry 1. `flags` is the boot sector's byte.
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
    uint8_t flags = v->buffer[extended_record_at(v->fat_type) + offsetof(extended_boot_record, flags)];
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

// CRC-32 as GPT uses it (IEEE 802.3, reflected), over `n` bytes with the
// four bytes at `zero_at` taken as zero (the header's own CRC field).
uint32_t gpt_crc32(const uint8_t* p, uint32_t n, uint32_t zero_at) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint32_t i = 0; i < n; i++) {
        crc ^= i >= zero_at && i < zero_at + 4 ? 0 : p[i];
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return crc ^ 0xFFFFFFFF;
}

bool gpt_signature_present(const uint8_t* h) {
    constexpr uint32_t size = sizeof(gpt_header_layout::signature);
    return mem_compare(h + offsetof(gpt_header_layout, signature), "EFI PART", size) == 0;
}

// The GPT header now in the buffer, read from `block`: its signature, a size
// the block holds, its CRC and its own address.
bool gpt_header_sound(const fat_volume* v, uint64_t block) {
    const uint8_t* h = v->buffer;
    if (!gpt_signature_present(h)) return false;
    uint32_t size = le32(h + offsetof(gpt_header_layout, header_size));
    if (size < sizeof(gpt_header_layout) || size > v->dev->block_size) return false;
    constexpr uint32_t crc_at = offsetof(gpt_header_layout, header_crc32);
    return gpt_crc32(h, size, crc_at) == le32(h + crc_at) && le64(h + offsetof(gpt_header_layout, my_lba)) == block;
}

// A partition of `blocks` blocks at `first` that reaches past the device's
// end (a small stick written from a larger disk's image).
bool past_device_end(const fat_volume* v, uint64_t first, uint64_t blocks) {
    uint64_t count = v->dev->block_count;
    return count != 0 && (first >= count || blocks > count - first);
}

void note_skipped(fat_volume* v, uint32_t number) {
    if (v->skipped_partition == 0) v->skipped_partition = static_cast<uint8_t>(number < 255 ? number : 255);
}

bool mount_gpt(fat_volume* v) {
    uint32_t bs = v->dev->block_size;
    if (!read_block(v, 1)) return false;
    bool primary_present = gpt_signature_present(v->buffer);
    if (!gpt_header_sound(v, 1)) {
        // The backup header in the last block, when the primary is damaged.
        // Only read: the primary is never repaired here.
        uint64_t count = v->dev->block_count;
        bool backup = count > 2 && read_block(v, count - 1) && gpt_header_sound(v, count - 1);
        if (!backup) {
            if (io_failed(v)) return false;
            v->error = primary_present ? fat_bad_layout : fat_no_fat;
            return false;
        }
    }
    v->error = fat_no_fat;
    uint32_t n = le32(v->buffer + offsetof(gpt_header_layout, entry_count));
    uint32_t e = le32(v->buffer + offsetof(gpt_header_layout, entry_size));
    uint64_t array_start = le64(v->buffer + offsetof(gpt_header_layout, entries_lba));
    if (n == 0 || e < sizeof(gpt_entry_layout)) return false;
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
            if (w + gpt_entry_read_size > bs) continue;
            uint64_t block = (o >> shift) + array_start;
            if (!have_block || block != block_in_buffer) {
                if (!read_block(v, block)) return false;
                have_block = true;
                block_in_buffer = block;
            }
            const uint8_t* entry = v->buffer + w;
            const uint8_t* type_guid = entry + offsetof(gpt_entry_layout, type_guid);
            if (mem_compare(type_guid, basic_data_guid, sizeof basic_data_guid) != 0) continue;
            uint64_t first = le64(entry + offsetof(gpt_entry_layout, first_lba));
            uint64_t last = le64(entry + offsetof(gpt_entry_layout, last_lba));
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
            if (past_device_end(v, first, blocks)) {
                note_skipped(v, number);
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

bool extended_type(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Sector 0's 64-byte table is a partition table when every entry's boot
// flag is 0 or 0x80 and one entry at least is in use. The boot code of a
// whole-stick FAT boot sector fills these bytes with zeros or text.
bool mbr_table_plausible(const uint8_t* table) {
    bool used = false;
    for (uint32_t k = 0; k < mbr_entries; k++) {
        const uint8_t* e = table + k * sizeof(mbr_entry);
        uint8_t boot_flag = e[offsetof(mbr_entry, boot_flag)];
        if (boot_flag != 0x00 && boot_flag != 0x80) return false;
        if (e[offsetof(mbr_entry, type)] != 0 && le32(e + offsetof(mbr_entry, first_lba)) != 0 &&
            le32(e + offsetof(mbr_entry, blocks)) != 0)
            used = true;
    }
    return used;
}

// A partition of an MBR, numbered as other systems number them: 1-4 for
// the primary slots, 5 on for the logical partitions in order.
struct mbr_partition {
    uint8_t number;
    uint8_t type;
    uint32_t start;
    uint32_t blocks;
};

// The primary partitions and, along an extended partition's chain of boot
// records (at most fat_max_logical links), the logical ones. False on a
// read failure.
bool mbr_partitions(fat_volume* v, const uint8_t* table, mbr_partition* out, uint32_t* count) {
    *count = 0;
    uint8_t logical = 5;
    for (uint32_t k = 0; k < mbr_entries; k++) {
        const uint8_t* e = table + k * sizeof(mbr_entry);
        uint8_t type = e[offsetof(mbr_entry, type)];
        uint32_t start = le32(e + offsetof(mbr_entry, first_lba)), blocks = le32(e + offsetof(mbr_entry, blocks));
        if (type == 0) continue;
        if (!extended_type(type)) {
            out[(*count)++] = {static_cast<uint8_t>(k + 1), type, start, blocks};
            continue;
        }
        if (start == 0) continue;
        uint64_t record = start;
        for (uint32_t link = 0; link < fat_max_logical; link++) {
            if (past_device_end(v, record, 1)) break;
            if (!read_block(v, record)) return false;
            const uint8_t* b = v->buffer;
            if (!has_boot_signature(b, v->dev->block_size)) break;
            const uint8_t* here = b + offsetof(mbr_layout, entries) + ebr_this_partition * sizeof(mbr_entry);
            const uint8_t* next = b + offsetof(mbr_layout, entries) + ebr_next_link * sizeof(mbr_entry);
            uint8_t here_type = here[offsetof(mbr_entry, type)];
            uint32_t here_offset = le32(here + offsetof(mbr_entry, first_lba));
            uint64_t first = record + here_offset;
            if (here_type != 0 && here_offset != 0 && first <= 0xFFFFFFFFull)
                out[(*count)++] = {logical++, here_type, static_cast<uint32_t>(first),
                                   le32(here + offsetof(mbr_entry, blocks))};
            // The next boot record, relative to the extended partition's start.
            uint32_t next_offset = le32(next + offsetof(mbr_entry, first_lba));
            if (!extended_type(next[offsetof(mbr_entry, type)]) || next_offset == 0) break;
            record = uint64_t(start) + next_offset;
        }
    }
    return true;
}

bool mount_mbr(fat_volume* v, const uint8_t* table) {
    mbr_partition parts[mbr_entries + fat_max_logical];
    uint32_t count;
    if (!mbr_partitions(v, table, parts, &count)) return false;
    v->partitions = static_cast<uint8_t>(count);
    fat_error kept = fat_no_fat;
    for (uint32_t i = 0; i < count; i++) {
        const mbr_partition& p = parts[i];
        // Type 0x07 holds exFAT or NTFS (or a FAT32 someone typed wrongly):
        // its boot sector says which.
        if (!fat_partition_type(p.type) && p.type != 0x07) continue;
        if (p.start == 0) continue;
        uint32_t blocks = p.blocks != 0 ? p.blocks : 1;
        if (past_device_end(v, p.start, blocks)) {
            note_skipped(v, p.number);
            continue;
        }
        if (try_volume(v, p.start, blocks)) {
            if (p.type == 0x07) {
                // Not a FAT partition type: leave it alone.
                note_refusal(&kept, fat_no_fat);
                continue;
            }
            v->partition = p.number;
            return true;
        }
        if (io_failed(v)) return false;
        note_refusal(&kept, v->error);
    }
    v->error = kept;
    return false;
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
    v->root_entries = 0;
    v->skipped_partition = 0;
    v->serial = 0;
    v->error = fat_no_fat;
    if (device->block_size < 512 || (device->block_size & (device->block_size - 1)) != 0) return false;
    if (!read_block(v, 0)) return false;
    uint8_t table[mbr_table_size];
    mem_copy(table, v->buffer + offsetof(mbr_layout, entries), sizeof table);
    if (!has_boot_signature(v->buffer, device->block_size) || !mbr_table_plausible(table)) {
        // No partition table: sector 0 is the whole stick's boot sector
        // (FAT, or another file system it names) or nothing usable.
        return try_volume(v, 0, 0);
    }

    // A partition table: its partitions are the stick's volumes.
    bool gpt = false;
    for (uint32_t k = 0; k < mbr_entries; k++)
        gpt = gpt || table[k * sizeof(mbr_entry) + offsetof(mbr_entry, type)] == 0xEE;
    if (gpt ? mount_gpt(v) : mount_mbr(v, table)) return true;
    if (io_failed(v)) return false;
    // No partition is usable. One that holds a file system (refused for
    // its own reason) shows the table is current. Otherwise a FAT volume in
    // sector 0 as well leaves it open which of the two layouts is the
    // stick's current one: the stale whole-stick numbers would write over
    // a partition's contents.
    fat_error kept = v->error;
    v->part_lba = 0;
    if (kept != fat_no_fat) return false;
    if (try_volume(v, 0, 0)) {
        v->error = fat_ambiguous;
    } else if (!io_failed(v)) {
        fat_error whole = v->error;
        v->error = whole == fat_other_fs ? whole : kept;
    }
    v->part_lba = 0;
    return false;
}

bool fat_find_report_name(fat_volume* v, char name_out[12], bool* read_failed) {
    bool used[100] = {};
    int walked = walk_root(v, [&](uint32_t, uint32_t bytes) {
        for (uint32_t off = 0; off + dir_entry_size <= bytes; off += dir_entry_size) {
            const uint8_t* e = v->buffer + off;
            if (first_name_byte(e) == dir_end_mark) return true;
            if (first_name_byte(e) == dir_deleted_mark) continue;
            // A number is taken by its text report or by its HTML page.
            const uint8_t* extension = e + offsetof(dir_entry, extension);
            if (mem_compare(e + offsetof(dir_entry, name), report_prefix, report_prefix_length) != 0 ||
                (mem_compare(extension, "TXT", 3) != 0 && mem_compare(extension, "HTM", 3) != 0))
                continue;
            uint8_t tens = e[offsetof(dir_entry, name) + report_prefix_length];
            uint8_t ones = e[offsetof(dir_entry, name) + report_prefix_length + 1];
            if (tens < '0' || tens > '9' || ones < '0' || ones > '9') continue;
            int number = (tens - '0') * 10 + (ones - '0');
            if (number >= 1) used[number] = true;
        }
        return false;
    });
    if (read_failed) *read_failed = walked < 0;
    // A directory that could not be read whole may hold the name chosen.
    if (walked < 0) return false;
    for (int i = 1; i <= 99; i++) {
        if (used[i]) continue;
        mem_copy(name_out, report_prefix, report_prefix_length);
        name_out[report_prefix_length] = static_cast<char>('0' + i / 10);
        name_out[report_prefix_length + 1] = static_cast<char>('0' + i % 10);
        mem_copy(name_out + offsetof(dir_entry, extension), "TXT", 3);
        name_out[short_name_size] = '\0';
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

// Puts the bytes of a directory slot back and reads them again. True
// only when the sector on the stick holds them.
bool restore_slot(fat_volume* v, uint32_t sector, uint32_t offset, const uint8_t* original) {
    v->cache_valid = 0;
    if (!fat_read_sector(v, sector)) return false;
    mem_copy(v->buffer + offset, original, dir_entry_size);
    if (!fat_write_sector(v, sector)) return false;
    v->cache_valid = 0;
    if (!fat_read_sector(v, sector)) return false;
    return mem_compare(v->buffer + offset, original, dir_entry_size) == 0;
}

}  // namespace

namespace {

// What the last fat_create_file wrote, for its check and its roll-back.
struct written_file {
    bool present;
    uint32_t chain[fat_max_file_clusters];
    uint32_t clusters;
    uint32_t root_added;       // FAT32 root cluster added for the entry, 0 none
    uint32_t root_last;        // the root's last cluster before that
    uint32_t slot_sector, slot_offset;
    uint8_t original[dir_entry_size];   // the slot before (when no cluster was added)
    uint8_t entry[dir_entry_size];      // the entry written
    bool info_usable, info_count_valid, info_hint_valid;
    uint32_t info_free, info_next;
};
constinit written_file last_file = {};

// Takes back what `f` describes, as far as it got: the entry (or the link
// to a root cluster added for it) first, so no entry is ever left on freed
// clusters; then the clusters; then the FSInfo numbers. False when the
// entry could not be taken back (the clusters then stay allocated).
bool take_back(fat_volume* v, const written_file& f, bool entry_tried) {
    if (v->dev->stopped) return false;
    if (entry_tried) {
        if (f.root_added != 0) {
            if (!fat_set_entry(v, f.root_last, end_of_chain(v))) return false;
        } else if (!restore_slot(v, f.slot_sector, f.slot_offset, f.original)) {
            return false;
        }
    }
    free_chain(v, f.chain, f.clusters);
    if (f.root_added != 0 && !v->dev->stopped) free_chain(v, &f.root_added, 1);
    if (f.info_usable && !v->dev->stopped)
        fsinfo_write(v, f.info_count_valid ? f.info_free : fsinfo_unknown,
                     f.info_hint_valid ? f.info_next : fsinfo_unknown);
    return true;
}

}  // namespace

// The order of writes keeps the volume consistent after a failure at any
// one of them:
//  1. find the directory slot and the free clusters (reads only); a full
//     FAT32 root takes one more free cluster for itself;
//  2. write the data into the free clusters (nothing refers to them yet),
//     and a root cluster added: the new entry, then zeros (end marks);
//  3. when the slot taken is the end-of-directory mark, make the slot
//     after it the new mark (what follows the mark is not read by anyone);
//  4. FAT32: mark the FSInfo free count unknown;
//  5. link the chain in the FAT copies written (and end a root cluster
//     added);
//  6. store the directory entry, or link the root's last cluster to the
//     cluster added;
//  7. FAT32: store the new free count and a next-free hint.
// A failure in 5 frees the clusters again. A failure in 6 (which may have
// landed all the same) first puts the slot or the root's end back and reads
// it again; only then are the clusters freed, so no entry is ever left on
// freed clusters. A device that stopped answering gets no further writes at
// all: what is left then are allocated clusters no entry refers to, which
// loses nothing.
bool fat_create_file(fat_volume* v, const char* name, const uint8_t* data, uint32_t size) {
    v->error = fat_write_error;
    last_file.present = false;
    if (size == 0) return false;
    uint32_t cluster_bytes = v->sectors_per_cluster * v->bytes_per_sector;
    uint32_t needed = (size + cluster_bytes - 1) / cluster_bytes;
    if (needed > fat_max_file_clusters) return false;
    written_file& f = last_file;
    f.clusters = needed;
    f.root_added = 0;
    f.root_last = 0;

    // 1. A free root-directory slot.
    uint32_t next_sector = 0, next_offset = 0;
    bool have_slot = false, slot_is_end = false, clear_next = false;
    uint32_t bps = v->bytes_per_sector;
    int walked = walk_root(v, [&](uint32_t sector, uint32_t bytes) {
        for (uint32_t off = 0; off + dir_entry_size <= bytes; off += dir_entry_size) {
            uint8_t first = first_name_byte(v->buffer + off);
            if (have_slot) {
                // The entry after an end mark taken: it must read as the end.
                next_sector = sector;
                next_offset = off;
                clear_next = first != dir_end_mark;
                return true;
            }
            if (first == dir_end_mark || first == dir_deleted_mark) {
                have_slot = true;
                f.slot_sector = sector;
                f.slot_offset = off;
                slot_is_end = first == dir_end_mark;
                mem_copy(f.original, v->buffer + off, dir_entry_size);
                if (!slot_is_end) return true;
            }
        }
        return false;
    });
    if (walked < 0) return false;
    bool grow = false;
    if (!have_slot) {
        // A FAT32 root grows by a cluster, up to the largest root taken as
        // sound; a FAT16 root is fixed.
        uint32_t length = 0;
        if (v->fat_type != 32 || !root_last_cluster(v, &f.root_last, &length) || length >= root_max_clusters(v)) {
            if (v->error != fat_read_error && v->error != fat_no_answer) v->error = fat_root_full;
            return false;
        }
        grow = true;
    }

    // Free clusters, lowest first.
    uint32_t want = needed + (grow ? 1 : 0);
    uint32_t found = 0;
    for (uint32_t c = 2; c < v->cluster_limit && found < want; c++) {
        uint32_t value;
        if (!get_entry(v, c, &value)) return false;   // a drive that fails reads is not searched to the end
        if (value != 0) continue;
        if (found < needed) f.chain[found] = c;
        else f.root_added = c;
        found++;
    }
    if (found < want) {
        v->error = fat_full;
        return false;
    }

    rtc_time now;
    rtc_read(&now);
    uint8_t* e = f.entry;
    mem_set(e, 0, dir_entry_size);
    mem_copy(e + offsetof(dir_entry, name), name, short_name_size);
    e[offsetof(dir_entry, attributes)] = attribute_archive;
    put_le16(e + offsetof(dir_entry, create_time), fat_time(now));
    put_le16(e + offsetof(dir_entry, write_time), fat_time(now));
    put_le16(e + offsetof(dir_entry, create_date), fat_date(now));
    put_le16(e + offsetof(dir_entry, access_date), fat_date(now));
    put_le16(e + offsetof(dir_entry, write_date), fat_date(now));
    put_le16(e + offsetof(dir_entry, first_cluster_high), f.chain[0] >> 16);
    put_le16(e + offsetof(dir_entry, first_cluster_low), f.chain[0] & 0xFFFF);
    put_le32(e + offsetof(dir_entry, size), size);

    // 2. Data.
    uint32_t done = 0;
    for (uint32_t i = 0; i < needed; i++) {
        for (uint32_t s = 0; s < v->sectors_per_cluster && done < size; s++) {
            uint32_t piece = size - done < bps ? size - done : bps;
            v->cache_valid = 0;
            if (piece < bps) mem_set(v->buffer, 0, bps);
            mem_copy(v->buffer, data + done, piece);
            if (!fat_write_sector(v, cluster_sector(v, f.chain[i]) + s)) return false;
            done += piece;
        }
    }
    // The root cluster added: the entry in its first slot, zeros after it.
    if (grow) {
        f.slot_sector = cluster_sector(v, f.root_added);
        f.slot_offset = 0;
        for (uint32_t s = 0; s < v->sectors_per_cluster; s++) {
            v->cache_valid = 0;
            mem_set(v->buffer, 0, bps);
            if (s == 0) mem_copy(v->buffer, f.entry, dir_entry_size);
            if (!fat_write_sector(v, cluster_sector(v, f.root_added) + s)) return false;
        }
    }

    // 3. The new end-of-directory mark.
    if (have_slot && slot_is_end && clear_next) {
        if (!fat_read_sector(v, next_sector)) return false;
        mem_set(v->buffer + next_offset, 0, dir_entry_size);
        if (!fat_write_sector(v, next_sector)) return false;
    }

    // 4. FSInfo: unknown while the FAT changes.
    fsinfo_state info = {};
    if (v->fat_type == 32 && !fsinfo_read(v, &info)) return false;
    f.info_usable = info.usable;
    f.info_free = info.free_count;
    f.info_next = info.next_free;
    f.info_count_valid = info.usable && info.free_count <= v->cluster_limit - 2;
    f.info_hint_valid = info.usable && (info.next_free == fsinfo_unknown || valid_cluster(v, info.next_free));
    if (info.usable && (info.free_count != fsinfo_unknown || !f.info_hint_valid)) {
        if (!fsinfo_write(v, fsinfo_unknown, f.info_hint_valid ? info.next_free : fsinfo_unknown)) return false;
    }

    // 5. The chain. Entries are written last to first so a copy is never
    // left with a link to a cluster still marked free.
    bool ok = true;
    for (uint32_t i = needed; ok && i-- > 0;) {
        uint32_t value = i + 1 < needed ? f.chain[i + 1] : end_of_chain(v);
        ok = fat_set_entry(v, f.chain[i], value);
    }
    if (ok && grow) ok = fat_set_entry(v, f.root_added, end_of_chain(v));
    bool entry_tried = false;

    // 6. The directory entry, or the link that makes the added root
    // cluster, with the entry in it, part of the root.
    if (ok) {
        entry_tried = true;
        if (grow) {
            ok = fat_set_entry(v, f.root_last, f.root_added);
        } else {
            ok = fat_read_sector(v, f.slot_sector);
            if (ok) {
                mem_copy(v->buffer + f.slot_offset, f.entry, dir_entry_size);
                ok = fat_write_sector(v, f.slot_sector);
            } else {
                entry_tried = false;
            }
        }
    }

    if (!ok) {
        fat_error cause = v->error;
        // Nothing more goes to a drive that stopped answering.
        if (v->dev->stopped) {
            v->error = fat_no_answer;
            return false;
        }
        take_back(v, f, entry_tried);
        v->error = v->dev->stopped ? fat_no_answer : cause;
        return false;
    }

    // 7. The free count is right again; the hint points past the new file.
    if (info.usable) {
        uint32_t count = f.info_count_valid && info.free_count >= want ? info.free_count - want : fsinfo_unknown;
        fsinfo_write(v, count, grow ? f.root_added : f.chain[needed - 1]);
    }
    f.present = true;
    v->error = fat_ok;
    return true;
}

bool fat_verify_file(fat_volume* v, const char* name, const uint8_t* data, uint32_t size) {
    const written_file& f = last_file;
    v->cache_valid = 0;
    if (!f.present || mem_compare(f.entry + offsetof(dir_entry, name), name, short_name_size) != 0) {
        v->error = fat_verify_failed;
        return false;
    }
    // A fresh mount: nothing of what this volume record holds is trusted.
    fat_volume fresh;
    bool mounted = fat_mount(&fresh, v->dev, v->buffer);
    v->cache_valid = 0;
    if (!mounted || fresh.part_lba != v->part_lba) {
        v->error = v->dev->stopped ? fat_no_answer : fat_verify_failed;
        return false;
    }
    bool entry_found = false, entry_same = false;
    int walked = walk_root(&fresh, [&](uint32_t, uint32_t bytes) {
        for (uint32_t off = 0; off + dir_entry_size <= bytes; off += dir_entry_size) {
            const uint8_t* e = fresh.buffer + off;
            if (first_name_byte(e) == dir_end_mark) return true;
            if (first_name_byte(e) == dir_deleted_mark) continue;
            if (mem_compare(e + offsetof(dir_entry, name), name, short_name_size) != 0) continue;
            entry_found = true;
            entry_same = mem_compare(e, f.entry, dir_entry_size) == 0;
            return true;
        }
        return false;
    });
    bool same = walked >= 0 && entry_found && entry_same;
    // The chain as allocated, ending where the data ends, and every sector
    // as written (the rest of the last one zero).
    uint32_t bps = fresh.bytes_per_sector;
    uint32_t done = 0;
    for (uint32_t i = 0; same && i < f.clusters; i++) {
        uint32_t next;
        if (!get_entry(&fresh, f.chain[i], &next)) {
            same = false;
            break;
        }
        uint32_t expected = i + 1 < f.clusters ? f.chain[i + 1] : end_of_chain(&fresh);
        if (i + 1 < f.clusters ? next != expected : next < end_of_chain_min(&fresh)) same = false;
        for (uint32_t s = 0; same && s < fresh.sectors_per_cluster && done < size; s++) {
            fresh.cache_valid = 0;
            if (!fat_read_sector(&fresh, cluster_sector(&fresh, f.chain[i]) + s)) {
                same = false;
                break;
            }
            uint32_t piece = size - done < bps ? size - done : bps;
            if (mem_compare(fresh.buffer, data + done, piece) != 0) same = false;
            for (uint32_t k = piece; same && k < bps; k++) same = fresh.buffer[k] == 0;
            done += piece;
        }
    }
    v->cache_valid = 0;
    if (same) {
        v->error = fat_ok;
        return true;
    }
    v->error = v->dev->stopped ? fat_no_answer : fat_verify_failed;
    return false;
}

void fat_undo_file(fat_volume* v) {
    if (!last_file.present) return;
    v->cache_valid = 0;
    take_back(v, last_file, true);
    last_file.present = false;
    v->cache_valid = 0;
}

bool fat_write_file(fat_volume* v, const char* name, const uint8_t* data, uint32_t size) {
    if (!fat_create_file(v, name, data, size)) return false;
    if (fat_verify_file(v, name, data, size)) return true;
    fat_error cause = v->error;
    fat_undo_file(v);
    v->error = cause == fat_ok ? fat_verify_failed : cause;
    return false;
}
