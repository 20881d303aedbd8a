// A disk for the FAT code: a file system made by mkfs.fat in a temporary
// file (mapped, so a 300 MB FAT32 volume costs only what is touched), behind
// an optional partition table held in memory. fsck.fat and mtools run on the
// file system file directly. Writes can be made to fail.
#pragma once
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "output/fat.h"

namespace disk {

enum class layout { bare, mbr, gpt };

// Runs a shell command; its standard output and exit status.
struct run_result {
    int status;
    std::string out;
};
inline run_result run(const std::string& command) {
    run_result r{-1, {}};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

struct image {
    std::string path;
    uint32_t block_size = 512;
    uint32_t part_lba = 0;          // in blocks
    std::vector<uint8_t> header;    // blocks before the file system
    std::vector<uint8_t> trailer;   // blocks after it (a GPT's backup)
    uint8_t* fs = nullptr;
    size_t fs_bytes = 0;
    int fd = -1;

    // Write failure injection: the write numbered fail_at (1-based) fails;
    // with vanish, that one and everything after it (reads too) fail.
    int writes = 0;
    int fail_at = 0;
    bool vanish = false;
    bool gone = false;
    int reads = 0;
    // The first write to this block lands but reports failure (UINT64_MAX: none).
    uint64_t land_and_fail_block = UINT64_MAX;
    // Writes to this block report success and are lost (UINT64_MAX: none).
    uint64_t lose_block = UINT64_MAX;
    // Every write is refused as to a write-protected medium.
    bool read_only = false;
    // Blocks as they were before their first write, for undo().
    std::map<uint64_t, std::vector<uint8_t>> journal;
    fat_block_device device{};

    ~image() {
        if (fs) munmap(fs, fs_bytes);
        if (fd >= 0) close(fd);
        if (!path.empty()) unlink(path.c_str());
    }

    uint64_t blocks() const { return part_lba + (fs_bytes + trailer.size()) / block_size; }

    uint8_t* block_ptr(uint64_t b) {
        if (b < part_lba) return header.data() + b * block_size;
        uint64_t off = (b - part_lba) * block_size;
        if (off + block_size <= fs_bytes) return fs + off;
        off -= fs_bytes;
        return off + block_size <= trailer.size() ? trailer.data() + off : nullptr;
    }

    static bool read_cb(void* ctx, uint64_t block, void* buffer) {
        auto* d = static_cast<image*>(ctx);
        d->reads++;
        uint8_t* p = d->gone ? nullptr : d->block_ptr(block);
        if (!p) return false;
        memcpy(buffer, p, d->block_size);
        return true;
    }
    static bool write_cb(void* ctx, uint64_t block, const void* buffer) {
        auto* d = static_cast<image*>(ctx);
        int n = ++d->writes;
        if (d->gone) return false;
        if (d->read_only) {
            d->device.write_protected = true;
            return false;
        }
        if (n == d->fail_at) {
            if (d->vanish) d->gone = true;
            return false;
        }
        uint8_t* p = d->block_ptr(block);
        if (!p) return false;
        if (block == d->lose_block) return true;
        if (!d->journal.count(block)) d->journal[block] = std::vector<uint8_t>(p, p + d->block_size);
        memcpy(p, buffer, d->block_size);
        if (block == d->land_and_fail_block) {
            d->land_and_fail_block = UINT64_MAX;
            return false;
        }
        return true;
    }

    // Puts every written block back and clears the failure settings.
    void undo() {
        for (auto& [b, bytes] : journal) memcpy(block_ptr(b), bytes.data(), block_size);
        journal.clear();
        writes = fail_at = reads = 0;
        vanish = gone = false;
        land_and_fail_block = lose_block = UINT64_MAX;
    }
    // Keeps the writes so far as the new starting point.
    void commit() {
        journal.clear();
        writes = fail_at = 0;
    }

    std::string mtools(const std::string& args) const {
        return "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 " + args;
    }
    // fsck.fat -n: true when it found nothing to repair. A FAT32 free count
    // marked unknown is a valid state and only noted.
    bool fsck_clean(std::string* report = nullptr) {
        msync(fs, fs_bytes, MS_SYNC);
        run_result r = run("fsck.fat -n " + path);
        if (report) *report = r.out;
        if (r.status != 0) return false;
        // A FAT32 volume below 65525 clusters is valid and only warned about.
        std::string out = std::regex_replace(
            r.out, std::regex("Warning: Filesystem is FAT32 according to fat_length and fat32_length fields,\n"
                              "  but has only [0-9]+ clusters, less than the required minimum of 65525.\n"
                              "  This may lead to problems on some systems.\n"),
            "");
        size_t lines = 0;
        for (size_t pos = 0; (pos = out.find('\n', pos)) != std::string::npos; pos++) lines++;
        size_t noted = out.find("Free cluster summary uninitialized") != std::string::npos ? 1 : 0;
        return lines == 2 + noted;   // version line and summary line
    }
    // A file read back with mcopy ("" and false when missing).
    bool read_file(const std::string& name, std::string* out) {
        msync(fs, fs_bytes, MS_SYNC);
        std::string tmp = path + ".out";
        run_result r = run(mtools("mcopy -n -o -i " + path + " ::" + name + " " + tmp));
        out->clear();
        if (r.status != 0) return false;
        FILE* f = fopen(tmp.c_str(), "rb");
        if (!f) return false;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
        fclose(f);
        unlink(tmp.c_str());
        return true;
    }
    bool put_file(const std::string& name, const std::string& content) {
        msync(fs, fs_bytes, MS_SYNC);
        std::string tmp = path + ".in";
        FILE* f = fopen(tmp.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        run_result r = run(mtools("mcopy -o -i " + path + " " + tmp + " ::" + name));
        unlink(tmp.c_str());
        return r.status == 0;
    }
    bool delete_file(const std::string& name) {
        msync(fs, fs_bytes, MS_SYNC);
        return run(mtools("mdel -i " + path + " ::" + name)).status == 0;
    }
    std::string listing() {
        msync(fs, fs_bytes, MS_SYNC);
        return run(mtools("mdir -i " + path + " ::")).out;
    }
};

inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
    put32(p, uint32_t(v));
    put32(p + 4, uint32_t(v >> 32));
}
inline uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}
// Sets a GPT header's CRC (after an edit, or when made).
inline void gpt_seal(uint8_t* header) {
    put32(header + 0x10, 0);
    put32(header + 0x10, crc32(header, 92));
}

// Maps the file system file at d.path.
inline bool map_file(image& d) {
    d.fd = open(d.path.c_str(), O_RDWR);
    if (d.fd < 0) return false;
    struct stat st;
    fstat(d.fd, &st);
    d.fs_bytes = size_t(st.st_size);
    d.fs = static_cast<uint8_t*>(mmap(nullptr, d.fs_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd, 0));
    if (d.fs == MAP_FAILED) {
        d.fs = nullptr;
        return false;
    }
    return true;
}

// A disk from an image of a whole device made by other tools (sfdisk,
// mkfs.fat --offset): the blocks before `part_lba` are held in memory as the
// header, the rest becomes the file system file fsck.fat and mtools work on.
// The whole image's file is removed.
inline bool adopt(image& d, const std::string& whole, uint32_t part_lba, uint32_t sector) {
    FILE* in = fopen(whole.c_str(), "rb");
    if (!in) return false;
    std::vector<uint8_t> bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(in);
    unlink(whole.c_str());
    size_t head = size_t(part_lba) * sector;
    if (bytes.size() <= head) return false;
    char tmpl[] = "/tmp/drvk_fat_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return false;
    bool ok = write(fd, bytes.data() + head, bytes.size() - head) == ssize_t(bytes.size() - head);
    close(fd);
    d.path = tmpl;
    if (!ok) return false;
    d.block_size = sector;
    d.part_lba = part_lba;
    d.header.assign(bytes.begin(), bytes.begin() + head);
    if (!map_file(d)) return false;
    d.device = {&d, sector, image::read_cb, image::write_cb, d.blocks(), false};
    return true;
}

// A new disk: mkfs.fat with `fat_bits`, logical sector size `sector`,
// `cluster` sectors per cluster, `kib` KiB of file system, behind `lay`.
// Extra mkfs options (such as "-r 32" for a small FAT16 root) go in `extra`.
inline bool make(image& d, int fat_bits, uint32_t sector, uint32_t cluster, uint32_t kib, layout lay,
                 uint8_t mbr_type = 0x0C, const std::string& extra = "") {
    char tmpl[] = "/tmp/drvk_fat_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return false;
    close(fd);
    unlink(tmpl);
    d.path = tmpl;
    d.block_size = sector;
    d.part_lba = lay == layout::bare ? 0 : 64;
    std::string cmd = "mkfs.fat -C -F " + std::to_string(fat_bits) + " -S " + std::to_string(sector) + " -s " +
                      std::to_string(cluster) + " -h " + std::to_string(d.part_lba) + " " + extra + " " + d.path +
                      " " + std::to_string(kib);
    run_result r = run(cmd);
    if (r.status != 0) {
        fprintf(stderr, "%s\n%s\n", cmd.c_str(), r.out.c_str());
        return false;
    }
    if (!map_file(d)) return false;

    d.header.assign(size_t(d.part_lba) * sector, 0);
    uint8_t* h = d.header.data();
    uint64_t fs_blocks = d.fs_bytes / sector;
    if (lay == layout::mbr) {
        uint8_t* e = h + 0x1BE;
        e[4] = mbr_type;
        put32(e + 8, d.part_lba);
        put32(e + 12, uint32_t(fs_blocks));
        h[510] = 0x55;
        h[511] = 0xAA;
    } else if (lay == layout::gpt) {
        uint8_t* e = h + 0x1BE;   // protective MBR
        e[4] = 0xEE;
        put32(e + 8, 1);
        put32(e + 12, 0xFFFFFFFF);
        h[510] = 0x55;
        h[511] = 0xAA;
        uint8_t* g = h + sector;
        memcpy(g, "EFI PART", 8);
        put32(g + 0x08, 0x00010000);
        put32(g + 0x0C, 92);
        put64(g + 0x18, 1);     // this header's block
        put64(g + 0x48, 2);     // entry array at block 2
        put32(g + 0x50, 128);   // entries
        put32(g + 0x54, 128);   // entry size
        // Entry 0: an EFI system partition (skipped), entry 1: Basic Data.
        static const uint8_t esp[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                        0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
        static const uint8_t basic[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                          0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
        uint8_t* a = h + 2 * sector;
        memcpy(a, esp, 16);
        put64(a + 0x20, 40);
        memcpy(a + 128, basic, 16);
        put64(a + 128 + 0x20, d.part_lba);
        put64(a + 128 + 0x28, d.part_lba + fs_blocks - 1);
        put32(g + 0x58, crc32(a, 128 * 128));
        // The backup: the entry array, then its header in the last block.
        uint32_t array_blocks = 128 * 128 / sector;
        if (array_blocks == 0) array_blocks = 1;
        d.trailer.assign(size_t(array_blocks + 1) * sector, 0);
        memcpy(d.trailer.data(), a, 128 * 128 < array_blocks * sector ? 128 * 128 : array_blocks * sector);
        uint64_t last = d.part_lba + fs_blocks + array_blocks;
        put64(g + 0x20, last);  // the backup header's block
        uint8_t* b = d.trailer.data() + size_t(array_blocks) * sector;
        memcpy(b, g, 92);
        put64(b + 0x18, last);
        put64(b + 0x20, 1);
        put64(b + 0x48, d.part_lba + fs_blocks);
        gpt_seal(g);
        gpt_seal(b);
    }
    d.device = {&d, sector, image::read_cb, image::write_cb, d.blocks(), false};
    return true;
}

}  // namespace disk
