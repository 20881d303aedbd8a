// FAT16 and FAT32 on a block device: finds the volume (bare, in an MBR
// partition, a logical partition of an extended one, or a GPT Basic Data
// partition), picks the next free report name DRVKX_01.TXT to DRVKX_99.TXT
// in the root directory and writes one new file, then reads it back through
// a fresh mount. It never reads, deletes or renames the owner's files; the
// only directory it grows is a full FAT32 root, by one cluster.
//
// Sector 0 with a plausible partition table is a partition table, even when
// the bytes of an older whole-stick boot sector are still beside it (the
// partitioning tools keep bytes 0-439). A whole-stick volume is trusted only
// when no table is there; when neither the table's partitions nor sector 0
// can be told to be the current layout, the stick is refused.
//
// A stick is its owner's property: nothing on it but the new file may
// change. A volume that is not exactly as the FAT definition says (a size
// past its partition or the device, a root chain that loops, ends in a free
// entry or is longer than any real directory, a dirty flag, an active FAT
// out of range) is refused before anything is written. Every write sequence
// is ordered so that a failed write leaves the volume as it was (data goes
// to free clusters first, the directory is checked for room before anything
// is allocated, a failed directory write is undone before the clusters are
// freed, and the FAT32 FSInfo free count is marked unknown while the FAT
// changes and set right afterwards). With FAT32 mirroring off only the
// active FAT is read and written.
#pragma once
#include <cstdint>

// The block device: one block per call, at a 64-bit block address. The USB
// mass-storage transport provides one; host tests provide an in-memory disk.
// A device that stopped answering (or ran past the save's time bound) sets
// `stopped`: the FAT code then issues nothing more, not even a roll-back.
struct fat_block_device {
    void* context;
    uint32_t block_size;   // bytes; the volume's sector size must match
    bool (*read_block)(void* context, uint64_t block, void* buffer);
    bool (*write_block)(void* context, uint64_t block, const void* buffer);
    uint64_t block_count;  // blocks on the device; 0 when unknown
    bool stopped;
    // Set by the device when it refused a write because the medium is
    // write-protected (SCSI sense key DATA PROTECT).
    bool write_protected;
};

// Why the last operation on a volume failed.
enum fat_error : uint8_t {
    fat_ok = 0,
    fat_no_fat,          // no FAT16/FAT32 volume (FAT12, unknown, no partition)
    fat_other_fs,        // exFAT or NTFS
    fat_bad_layout,      // volume past its partition or the device; bad active FAT
    fat_dirty,           // marked as not cleanly unmounted or with errors
    fat_bad_root,        // root chain loops, is too long or ends in a free entry
    fat_full,            // not enough free clusters
    fat_root_full,       // no free root-directory slot
    fat_names_full,      // DRVKX_01 .. DRVKX_99 all taken
    fat_read_error,
    fat_write_error,
    fat_no_answer,       // the device stopped answering
    fat_ambiguous,       // a partition table and a whole-stick volume, neither usable as the current one
    fat_write_protected, // the device refused a write: write-protected
    fat_verify_failed,   // the file read back through a fresh mount differs from what was written
};

struct fat_volume {
    fat_block_device* dev;
    uint32_t part_lba;             // first block of the volume
    uint32_t bytes_per_sector;
    uint8_t sectors_per_cluster;
    uint16_t reserved_sectors;
    uint8_t fat_count;
    uint8_t fat_type;              // 16 or 32
    uint32_t fat_sectors;          // one FAT
    uint32_t root_cluster;         // FAT32; 0 on FAT16
    uint32_t root_dir_sector;      // FAT16 fixed root directory
    uint16_t root_dir_sectors;     // 0 on FAT32
    uint32_t cluster_limit;        // valid clusters are 2 .. cluster_limit - 1
    uint32_t fat_start;
    uint32_t data_start;
    uint8_t* buffer;               // one sector, owned by the caller
    uint32_t cached_sector;
    uint8_t cache_valid;
    uint16_t fsinfo_sector;        // FAT32 FSInfo sector, 0 when absent or unusable
    uint32_t total_sectors;        // the volume's size from its boot sector
    uint8_t active_fat;            // the FAT copy read (FAT32 with mirroring off: the active one)
    uint8_t mirrored;              // writes go to every copy (else to the active one only)
    uint8_t partition;             // the partition used: its 1-based slot in the table, 0 when bare
    uint8_t partitions;            // partitions in the table (MBR: used slots and logical ones; GPT: Basic Data entries)
    fat_error error;               // why the last call failed
    uint16_t root_entries;         // FAT16: entries of the fixed root (may end inside a sector)
    uint8_t skipped_partition;     // first partition skipped for lying past the device's end, 0 none
    uint32_t serial;               // the volume serial number from the boot sector (0 when none)
};

// A root directory larger than this many entries is taken as damage (a
// chain that loops or runs into other data) and the volume is refused.
constexpr uint32_t fat_root_max_entries = 65536;

// Logical partitions followed along an extended partition's chain.
constexpr uint32_t fat_max_logical = 32;

// GPT entry arrays longer than this are not walked further (a real disk has
// 128 entries; a forged count must not keep the save busy for hours).
constexpr uint32_t fat_gpt_max_entries = 4096;
// Largest file fat_create_file writes, in clusters (the report is at most
// 8 KiB, 16 clusters of 512 bytes).
constexpr uint32_t fat_max_file_clusters = 64;

// True when a FAT16 or FAT32 volume was found, fits its partition and the
// device, is clean and has a sound root directory; `volume` filled. False
// leaves the reason in volume->error. `buffer` holds one device block.
bool fat_mount(fat_volume* volume, fat_block_device* device, uint8_t* buffer);
// 11-character short name plus NUL of the lowest free report number, or
// false when 1 to 99 are all taken. Sets *read_failed (when given) when the
// directory could not be read, so the caller can tell that from a full set.
bool fat_find_report_name(fat_volume* volume, char name_out[12], bool* read_failed = nullptr);
// Writes a new file of `size` bytes; false leaves the volume as it was
// (unless the device itself stopped taking writes half-way).
bool fat_create_file(fat_volume* volume, const char* name, const uint8_t* data, uint32_t size);
// Reads the file fat_create_file just wrote back through a fresh mount of
// the device: its directory entry, its chain and every byte. True when all
// of it is as written.
bool fat_verify_file(fat_volume* volume, const char* name, const uint8_t* data, uint32_t size);
// Takes back the file fat_create_file just wrote (its entry, its clusters,
// a root cluster added for it); best effort.
void fat_undo_file(fat_volume* volume);
// One named file, written and then checked: fat_create_file, then
// fat_verify_file; a file that does not read back as written is taken back
// (fat_undo_file) and the result is false with fat_verify_failed. The name
// is an 11-character short name; use it once per file in a save.
bool fat_write_file(fat_volume* volume, const char* name, const uint8_t* data, uint32_t size);

// Parts, exposed for tests and the fuzzer.
// Checks the boot sector in `sector` (one block) and fills the geometry.
bool fat_parse_boot_sector(fat_volume* volume, const uint8_t* sector);
bool fat_read_sector(fat_volume* volume, uint32_t sector);
bool fat_write_sector(fat_volume* volume, uint32_t sector);
// Entry of `cluster` in the FAT read; a read failure gives end-of-chain.
uint32_t fat_get_entry(fat_volume* volume, uint32_t cluster);
// Stores `value` in every FAT copy written (all when mirrored, else the
// active one); false at the first failure.
bool fat_set_entry(fat_volume* volume, uint32_t cluster, uint32_t value);
