// The FAT writer over disks made by mkfs.fat, checked with fsck.fat and read
// back with mtools: layouts, sector and cluster sizes, the report name
// search, a write failing at every step of a save, and full volumes.
#include <gtest/gtest.h>

#include <string>

#include "disk_image.h"
#include "output/fat.h"
#include "platform/hosted/cmos.h"
#include "platform/hosted/sim.h"

namespace {

class Fat : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::cmos_install();
        sim::cmos_set_time(0x02, 20, 26, 12, 13, 18, 45, 58);
    }
    void TearDown() override { sim::reset(); }
    uint8_t buffer[4096];
};

std::string text_of(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; i++) s += "line " + std::to_string(i) + " of the report\r\n";
    s.resize(n);
    return s;
}

bool save(disk::image& d, uint8_t* buffer, const std::string& text, std::string* name = nullptr) {
    fat_volume v;
    if (!fat_mount(&v, &d.device, buffer)) return false;
    char n[12];
    if (!fat_find_report_name(&v, n)) return false;
    if (name) *name = std::string(n, 8) + ".TXT";
    return fat_write_file(&v, n, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
}

TEST_F(Fat, SavesOnEveryLayoutSectorAndClusterSize) {
    struct fat_case {
        int bits;
        uint32_t sector, cluster, kib;
        disk::layout lay;
        uint8_t mbr_type;
        uint32_t expect_fat_type;
    };
    const fat_case cases[] = {
        {16, 512, 4, 16 * 1024, disk::layout::bare, 0, 16},
        {16, 512, 1, 8 * 1024, disk::layout::mbr, 0x06, 16},
        {16, 512, 8, 64 * 1024, disk::layout::mbr, 0x0E, 16},
        {16, 4096, 1, 40 * 1024, disk::layout::gpt, 0, 16},
        {32, 512, 1, 40 * 1024, disk::layout::gpt, 0, 32},
        {32, 512, 1, 40 * 1024, disk::layout::mbr, 0x0B, 32},
        {32, 512, 8, 300 * 1024, disk::layout::bare, 0, 32},
        {32, 4096, 1, 300 * 1024, disk::layout::mbr, 0x0C, 32},
    };
    for (const fat_case& c : cases) {
        SCOPED_TRACE("FAT" + std::to_string(c.bits) + " sector " + std::to_string(c.sector) + " cluster " +
                     std::to_string(c.cluster) + " layout " + std::to_string(int(c.lay)));
        disk::image d;
        ASSERT_TRUE(disk::make(d, c.bits, c.sector, c.cluster, c.kib, c.lay, c.mbr_type));
        ASSERT_TRUE(d.put_file("KEEP.BIN", text_of(9000)));
        fat_volume v;
        ASSERT_TRUE(fat_mount(&v, &d.device, buffer));
        EXPECT_EQ(v.fat_type, c.expect_fat_type);
        EXPECT_EQ(v.part_lba, d.part_lba);

        // Two saves: 01 then 02; a 5000-byte and an 8191-byte report.
        std::string first = text_of(5000), second = text_of(8191), name;
        ASSERT_TRUE(save(d, buffer, first, &name));
        EXPECT_EQ(name, "DRVKX_01.TXT");
        ASSERT_TRUE(save(d, buffer, second, &name));
        EXPECT_EQ(name, "DRVKX_02.TXT");

        std::string fsck, back;
        EXPECT_TRUE(d.fsck_clean(&fsck)) << fsck;
        // FAT32: the FSInfo free count was kept right, not just marked unknown.
        EXPECT_EQ(fsck.find("uninitialized"), std::string::npos) << fsck;
        ASSERT_TRUE(d.read_file("DRVKX_01.TXT", &back));
        EXPECT_EQ(back, first);
        ASSERT_TRUE(d.read_file("DRVKX_02.TXT", &back));
        EXPECT_EQ(back, second);
        ASSERT_TRUE(d.read_file("KEEP.BIN", &back));
        EXPECT_EQ(back, text_of(9000));
        // The clock's time stamp: 2026-12-13 18:45.
        std::string listing = d.listing();
        size_t at = listing.find("DRVKX_01 TXT");
        ASSERT_NE(at, std::string::npos) << listing;
        EXPECT_NE(listing.find("2026-12-13  18:45", at), std::string::npos) << listing;
    }
}

TEST_F(Fat, FiveThousandBytesOnFourKilobyteClustersTakeTwoClustersAndTenSectors) {
    disk::image d;
    ASSERT_TRUE(disk::make(d, 16, 512, 8, 32 * 1024, disk::layout::bare));
    ASSERT_TRUE(save(d, buffer, text_of(5000)));
    // Data sectors (8 + 2), two FAT entries in each of two copies, the
    // directory entry.
    EXPECT_EQ(d.writes, 10 + 4 + 1);
    fat_volume v;
    ASSERT_TRUE(fat_mount(&v, &d.device, buffer));
    EXPECT_EQ(fat_get_entry(&v, 2), 3u);
    EXPECT_EQ(fat_get_entry(&v, 3), 0xFFFFu);
    // The tenth sector: 392 bytes of text, then zeros.
    ASSERT_TRUE(fat_read_sector(&v, v.data_start + 8 + 1));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v.buffer), 392), text_of(5000).substr(4608));
    for (int i = 392; i < 512; i++) ASSERT_EQ(v.buffer[i], 0) << i;
}

TEST_F(Fat, NameSearchSkipsTakenNumbersAndReusesDeletedEntries) {
    disk::image d;
    ASSERT_TRUE(disk::make(d, 16, 512, 4, 16 * 1024, disk::layout::bare));
    for (const char* n : {"DRVKX_01.TXT", "DRVKX_03.TXT", "DRVKX_00.TXT", "DRVKX_AB.TXT", "OLD.TXT"})
        ASSERT_TRUE(d.put_file(n, n));
    ASSERT_TRUE(d.delete_file("OLD.TXT"));
    fat_volume v;
    ASSERT_TRUE(fat_mount(&v, &d.device, buffer));
    char name[12];
    ASSERT_TRUE(fat_find_report_name(&v, name));
    EXPECT_STREQ(name, "DRVKX_02TXT");
    // OLD.TXT's slot (the fifth entry, after the volume label is none) is
    // taken again rather than a new one at the end.
    ASSERT_TRUE(fat_create_file(&v, name, reinterpret_cast<const uint8_t*>("x"), 1));
    ASSERT_TRUE(fat_read_sector(&v, v.root_dir_sector));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v.buffer) + 4 * 32, 11), "DRVKX_02TXT");
    EXPECT_EQ(v.buffer[5 * 32], 0);
    std::string fsck;
    EXPECT_TRUE(d.fsck_clean(&fsck)) << fsck;

    // 99 report files: no name left.
    disk::image full;
    ASSERT_TRUE(disk::make(full, 16, 512, 1, 8 * 1024, disk::layout::bare));
    fat_volume f;
    ASSERT_TRUE(fat_mount(&f, &full.device, buffer));
    for (int i = 0; i < 99; i++) {
        ASSERT_TRUE(fat_find_report_name(&f, name)) << i;
        ASSERT_TRUE(fat_create_file(&f, name, reinterpret_cast<const uint8_t*>("r"), 1)) << i;
    }
    EXPECT_STREQ(name, "DRVKX_99TXT");
    EXPECT_FALSE(fat_find_report_name(&f, name));
    EXPECT_TRUE(full.fsck_clean(&fsck)) << fsck;
}

// A write that fails at any point of a save leaves the volume as it was: the
// old files, the FATs, the FSInfo count. Each failure point is tried alone
// (the drive takes the next writes again: the clean-up runs) and as a drive
// that vanishes there (nothing more reaches it).
TEST_F(Fat, AWriteFailingAtEachStepLeavesTheVolumeClean) {
    struct fail_case {
        int bits;
        uint32_t cluster, kib;
        disk::layout lay;
    };
    for (const fail_case& c : {fail_case{16, 1, 8 * 1024, disk::layout::mbr},
                               fail_case{32, 1, 40 * 1024, disk::layout::bare}}) {
        SCOPED_TRACE("FAT" + std::to_string(c.bits));
        disk::image d;
        ASSERT_TRUE(disk::make(d, c.bits, 512, c.cluster, c.kib, c.lay));
        ASSERT_TRUE(d.put_file("KEEP.TXT", text_of(3000)));
        ASSERT_TRUE(d.put_file("DRVKX_01.TXT", "first"));
        d.commit();
        std::string report = text_of(2000);   // 4 clusters of 512 bytes
        ASSERT_TRUE(save(d, buffer, report));
        int total = d.writes;
        EXPECT_GE(total, 4 + 4 * 2 + 1);
        d.undo();

        for (int vanish = 0; vanish < 2; vanish++) {
            for (int k = 1; k <= total; k++) {
                SCOPED_TRACE("write " + std::to_string(k) + (vanish ? " vanishing" : " failing once"));
                d.fail_at = k;
                d.vanish = vanish != 0;
                bool saved = save(d, buffer, report);
                std::string fsck, back;
                bool clean = d.fsck_clean(&fsck);
                bool has_file = d.read_file("DRVKX_02.TXT", &back);
                // A drive that vanishes after the first FAT write and before
                // the directory entry is stored cannot be cleaned up by
                // anyone; every other point, and every single failure, is.
                int fsinfo = c.bits == 32 ? 1 : 0;
                int first_fat = 4 + fsinfo + 1, directory = total - fsinfo;
                bool fat_phase_vanish = vanish && k > first_fat && k <= directory;
                // Vanishing after the entry was stored: the file is whole,
                // but it cannot be read back, so it is not called saved.
                bool unchecked = vanish && k > directory;
                if (!fat_phase_vanish) { EXPECT_TRUE(clean) << fsck; }
                if (unchecked) { EXPECT_FALSE(saved); }
                if (saved || unchecked) {
                    EXPECT_TRUE(has_file);
                    EXPECT_EQ(back, report);
                } else if (!fat_phase_vanish) {
                    EXPECT_FALSE(has_file);
                }
                ASSERT_TRUE(d.read_file("KEEP.TXT", &back));
                EXPECT_EQ(back, text_of(3000));
                ASSERT_TRUE(d.read_file("DRVKX_01.TXT", &back));
                EXPECT_EQ(back, "first");
                d.undo();
            }
        }
    }
}

TEST_F(Fat, FullFixedRootAndFullVolumeFailUntouchedAndAFullFat32RootGrows) {
    std::string fsck, back;
    // A FAT16 root of 16 entries, all taken.
    disk::image root;
    ASSERT_TRUE(disk::make(root, 16, 512, 1, 8 * 1024, disk::layout::bare, 0, "-r 16"));
    for (int i = 0; i < 16; i++) ASSERT_TRUE(root.put_file("F" + std::to_string(i) + ".TXT", "x"));
    root.commit();
    EXPECT_FALSE(save(root, buffer, text_of(700)));
    EXPECT_EQ(root.journal.size(), 0u) << "nothing may be written";
    EXPECT_TRUE(root.fsck_clean(&fsck)) << fsck;

    // FAT32 with 512-byte clusters: the root's one cluster holds 16 entries,
    // all taken. A FAT32 root grows: the report goes into a cluster added
    // to it, with every write failing in turn leaving the volume as it was.
    disk::image root32;
    ASSERT_TRUE(disk::make(root32, 32, 512, 1, 40 * 1024, disk::layout::bare));
    for (int i = 0; i < 16; i++) ASSERT_TRUE(root32.put_file("F" + std::to_string(i) + ".TXT", "x"));
    root32.commit();
    const std::string report = text_of(700);
    for (int fail = 1;; fail++) {
        SCOPED_TRACE("write " + std::to_string(fail) + " fails");
        root32.fail_at = fail;
        bool saved = save(root32, buffer, report);
        EXPECT_TRUE(root32.fsck_clean(&fsck)) << fsck;
        EXPECT_EQ(root32.read_file("DRVKX_01.TXT", &back), saved);
        for (int i = 0; i < 16; i++) {
            ASSERT_TRUE(root32.read_file("F" + std::to_string(i) + ".TXT", &back));
            EXPECT_EQ(back, "x");
        }
        if (saved) {
            EXPECT_EQ(back, "x");
            ASSERT_TRUE(root32.read_file("DRVKX_01.TXT", &back));
            EXPECT_EQ(back, report);
            EXPECT_NE(root32.listing().find("DRVKX_01 TXT"), std::string::npos);
            break;
        }
        root32.undo();
        ASSERT_LT(fail, 40) << "the save never got through";
    }

    // A volume with one free cluster left gets no two-cluster file.
    disk::image vol;
    ASSERT_TRUE(disk::make(vol, 16, 512, 1, 8 * 1024, disk::layout::bare));
    fat_volume v;
    ASSERT_TRUE(fat_mount(&v, &vol.device, buffer));
    uint32_t free_clusters = 0;
    for (uint32_t c = 2; c < v.cluster_limit; c++) free_clusters += fat_get_entry(&v, c) == 0;
    ASSERT_TRUE(vol.put_file("BIG.BIN", std::string(size_t(free_clusters - 1) * 512, 'b')));
    vol.commit();
    EXPECT_FALSE(save(vol, buffer, text_of(700)));
    EXPECT_EQ(vol.journal.size(), 0u);
    EXPECT_TRUE(vol.fsck_clean(&fsck)) << fsck;
    EXPECT_TRUE(save(vol, buffer, text_of(300)));
    EXPECT_TRUE(vol.fsck_clean(&fsck)) << fsck;
}

// Layouts that are not mounted, made by editing a good disk.
TEST_F(Fat, MountRefusesWhatItCannotWriteSafely) {
    disk::image d;
    ASSERT_TRUE(disk::make(d, 16, 512, 1, 8 * 1024, disk::layout::mbr, 0x07));
    fat_volume v;
    EXPECT_FALSE(fat_mount(&v, &d.device, buffer)) << "type 0x07 is not FAT";
    d.header[0x1BE + 4] = 0x83;
    EXPECT_FALSE(fat_mount(&v, &d.device, buffer));
    d.header[0x1BE + 4] = 0x06;
    EXPECT_TRUE(fat_mount(&v, &d.device, buffer));

    disk::image g;
    ASSERT_TRUE(disk::make(g, 32, 512, 1, 40 * 1024, disk::layout::gpt));
    uint8_t* entry = g.header.data() + 2 * 512 + 128;
    disk::put64(entry + 0x20, 0x100000040ull);   // beyond 32 bits: skipped
    EXPECT_FALSE(fat_mount(&v, &g.device, buffer));
    disk::put64(entry + 0x20, g.part_lba);
    disk::put32(g.header.data() + 512 + 0x54, 64);   // entry size 64
    disk::gpt_seal(g.header.data() + 512);
    EXPECT_FALSE(fat_mount(&v, &g.device, buffer));
    disk::put32(g.header.data() + 512 + 0x54, 128);
    disk::put32(g.header.data() + 512 + 0x50, 0xFFFFFFFF);   // forged count: walks a bounded number
    disk::gpt_seal(g.header.data() + 512);
    EXPECT_TRUE(fat_mount(&v, &g.device, buffer));

    // FAT12 (fewer than 4085 clusters) is not mounted.
    disk::image small;
    ASSERT_TRUE(disk::make(small, 12, 512, 1, 1024, disk::layout::bare));
    EXPECT_FALSE(fat_mount(&v, &small.device, buffer));

    // A FAT too short for the clusters the sizes claim: clusters beyond the
    // FAT are never used (their entries would lie in the second copy).
    disk::image shortfat;
    ASSERT_TRUE(disk::make(shortfat, 16, 512, 1, 8 * 1024, disk::layout::bare));
    uint8_t* boot = shortfat.fs;
    uint16_t fat_size = uint16_t(boot[0x16] | boot[0x17] << 8);
    boot[0x16] = uint8_t((fat_size - 4) & 0xFF);
    boot[0x17] = uint8_t((fat_size - 4) >> 8);
    ASSERT_TRUE(fat_mount(&v, &shortfat.device, buffer));
    EXPECT_LE(v.cluster_limit, (fat_size - 4u) * 256u);
}

}  // namespace

// ---------------------------------------------------------------------------
// Sticks that are odd or slightly damaged: each row edits a freshly made
// volume. Either the volume is refused before a single block is written, or
// the save leaves it fsck-clean with every file that was there unchanged.

namespace crafted {

uint32_t le(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
    return v;
}
void put(uint8_t* p, int n, uint32_t v) {
    for (int i = 0; i < n; i++) p[i] = uint8_t(v >> (8 * i));
}

// The geometry of the volume in the image's file system bytes.
struct geo {
    disk::image* d;
    uint32_t bps, spc, reserved, fats, fat_size, root_entries, root_cluster;
    bool fat32;

    explicit geo(disk::image& img) : d(&img) {
        const uint8_t* s = img.fs;
        bps = le(s + 0x0B, 2);
        spc = s[0x0D];
        reserved = le(s + 0x0E, 2);
        fats = s[0x10];
        root_entries = le(s + 0x11, 2);
        fat_size = le(s + 0x16, 2);
        fat32 = fat_size == 0;
        if (fat32) fat_size = le(s + 0x24, 4);
        root_cluster = fat32 ? le(s + 0x2C, 4) : 0;
    }
    uint8_t* entry(uint32_t copy, uint32_t cluster) const {
        return d->fs + size_t(reserved + copy * fat_size) * bps + cluster * (fat32 ? 4 : 2);
    }
    uint32_t get(uint32_t copy, uint32_t cluster) const {
        return fat32 ? le(entry(copy, cluster), 4) & 0x0FFFFFFF : le(entry(copy, cluster), 2);
    }
    void set(uint32_t copy, uint32_t cluster, uint32_t v) const { put(entry(copy, cluster), fat32 ? 4 : 2, v); }
    void set_all(uint32_t cluster, uint32_t v) const {
        for (uint32_t k = 0; k < fats; k++) set(k, cluster, v);
    }
    size_t data_start() const { return size_t(reserved + fats * fat_size) * bps + root_entries * 32; }
    uint8_t* cluster_bytes(uint32_t c) const { return d->fs + data_start() + size_t(c - 2) * spc * bps; }
    // The root directory's entries in order (FAT32: along the chain of copy 0).
    std::vector<uint8_t*> root() const {
        std::vector<uint8_t*> out;
        if (!fat32) {
            uint8_t* r = d->fs + size_t(reserved + fats * fat_size) * bps;
            for (uint32_t i = 0; i < root_entries; i++) out.push_back(r + 32 * i);
            return out;
        }
        for (uint32_t c = root_cluster, n = 0; c >= 2 && c < 0x0FFFFFF8 && n < 100; c = get(0, c), n++)
            for (uint32_t i = 0; i < spc * bps / 32; i++) out.push_back(cluster_bytes(c) + 32 * i);
        return out;
    }
    uint8_t* find(const char* name11) const {
        for (uint8_t* e : root())
            if (memcmp(e, name11, 11) == 0) return e;
        return nullptr;
    }
    uint32_t first_cluster(const uint8_t* e) const { return le(e + 26, 2) | (fat32 ? le(e + 20, 2) << 16 : 0); }
};

enum class outcome { refused, saved, failed_clean };
enum class oracles { both, fsck_only, none };

struct row {
    const char* what;
    int bits;
    disk::layout lay;
    std::vector<std::pair<std::string, std::string>> files;
    void (*edit)(geo& g);
    outcome expect;
    fat_error error;   // for refused and failed_clean
    // Checks of the volume afterwards (the partition used, what was skipped).
    void (*check)(const fat_volume& v, disk::image& d) = nullptr;
    bool (*build)(disk::image& d) = nullptr;   // instead of a plain mkfs.fat
    uint32_t kib = 0;                           // file system size, 0: the usual
    const char* mkfs_extra = "";
    // Which outside tools read the layout: mtools takes a FAT32 volume below
    // 65525 clusters for FAT16, and neither tool takes a FAT16 root that
    // ends inside a sector. The row's check then stands in for them.
    oracles tools = oracles::both;
};

// Finds the first free cluster in FAT 0.
uint32_t first_free(const geo& g) {
    uint32_t c = 2;
    while (g.get(0, c) != 0) c++;
    return c;
}

// A stick formatted FAT32 whole, with a file on it, then partitioned with
// sfdisk (one type 0x0C partition at 2048) and that partition formatted
// FAT32: sector 0 keeps the old boot sector's bytes 0-439 beside the table.
bool repartitioned(disk::image& d) {
    char tmpl[] = "/tmp/drvk_whole_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return false;
    close(fd);
    unlink(tmpl);
    std::string whole = tmpl;
    std::string steps[] = {
        "mkfs.fat -C -F 32 -S 512 -s 1 " + whole + " 43008",
        "echo 'whole-stick days' > " + whole + ".old && MTOOLS_SKIP_CHECK=1 mcopy -i " + whole + " " + whole +
            ".old ::OLD.TXT; rm -f " + whole + ".old",
        "echo '2048,,c' | /usr/sbin/sfdisk -q " + whole,
        "mkfs.fat -F 32 -S 512 -s 1 --offset 2048 " + whole,
    };
    for (const std::string& step : steps) {
        disk::run_result r = disk::run(step);
        if (r.status != 0) {
            fprintf(stderr, "%s\n%s\n", step.c_str(), r.out.c_str());
            unlink(whole.c_str());
            return false;
        }
    }
    return disk::adopt(d, whole, 2048, 512);
}

std::string content(int n) {
    std::string s;
    for (int i = 0; s.size() < size_t(n); i++) s += "owner's data " + std::to_string(i) + "\n";
    s.resize(n);
    return s;
}

}  // namespace crafted

TEST_F(Fat, CraftedVolumesAreRefusedUnwrittenOrSavedCleanly) {
    using namespace crafted;
    const std::vector<std::pair<std::string, std::string>> keep = {{"KEEP.BIN", content(9000)},
                                                                   {"NOTES.TXT", content(700)}};
    std::vector<std::pair<std::string, std::string>> many;   // more than one root cluster of 512 bytes
    for (int i = 0; i < 20; i++) many.push_back({"F" + std::to_string(i) + ".TXT", content(100 + i)});
    std::vector<std::pair<std::string, std::string>> one_cluster;   // a root cluster of 512 bytes, full
    for (int i = 0; i < 16; i++) one_cluster.push_back({"G" + std::to_string(i) + ".TXT", content(10 + i)});

    const row rows[] = {
        // FAT 1 active with mirroring off; FAT 0 stale, showing KEEP.BIN's
        // clusters as free. The report must go elsewhere, and only FAT 1 change.
        {"mirroring off, FAT 1 active, FAT 0 stale", 32, disk::layout::bare, keep,
         [](geo& g) {
             for (uint8_t* s : {g.d->fs, g.d->fs + 6 * g.bps}) put(s + 0x28, 2, 0x81);
             uint8_t* e = g.find("KEEP    BIN");
             for (uint32_t c = g.first_cluster(e); c >= 2 && c < 0x0FFFFFF8;) {
                 uint32_t next = g.get(1, c);
                 g.set(0, c, 0);
                 c = next;
             }
         },
         outcome::saved, fat_ok},
        {"active FAT beyond the FAT count", 32, disk::layout::bare, keep,
         [](geo& g) { put(g.d->fs + 0x28, 2, 0x82); }, outcome::refused, fat_bad_layout},
        // The root's second cluster reads free: it would be handed out.
        {"root chain ends in a free entry", 32, disk::layout::mbr, many,
         [](geo& g) {
             uint32_t second = g.get(0, g.root_cluster);
             ASSERT_GE(second, 2u);
             ASSERT_GE(g.get(0, second), 0x0FFFFFF8u) << "the fixture's root has two clusters";
             g.set_all(second, 0);
         },
         outcome::refused, fat_bad_root},
        {"root chain loops on itself, root full", 32, disk::layout::bare, one_cluster,
         [](geo& g) { g.set_all(g.root_cluster, g.root_cluster); }, outcome::refused, fat_bad_root},
        {"FAT32 volume longer than its MBR partition", 32, disk::layout::mbr, keep,
         [](geo& g) { put(g.d->header.data() + 0x1BE + 12, 4, uint32_t(g.d->fs_bytes / g.bps) - 8); },
         outcome::refused, fat_bad_layout},
        {"FAT16 volume longer than its GPT partition", 16, disk::layout::gpt, keep,
         [](geo& g) {
             uint8_t* e = g.d->header.data() + 2 * g.bps + 128;
             disk::put64(e + 0x28, g.d->part_lba + g.d->fs_bytes / g.bps - 9);
         },
         outcome::refused, fat_bad_layout},
        {"volume longer than the device", 16, disk::layout::bare, keep,
         [](geo& g) { g.d->device.block_count = g.d->blocks() - 1; }, outcome::refused, fat_bad_layout},
        // The directory write lands but reports failure: the slot goes back
        // before the clusters are freed.
        {"directory write lands but fails", 16, disk::layout::mbr, keep,
         [](geo& g) { g.d->land_and_fail_block = g.d->part_lba + g.reserved + g.fats * g.fat_size; },
         outcome::failed_clean, fat_write_error},
        {"FAT32 directory write lands but fails", 32, disk::layout::bare, keep,
         [](geo& g) {
             g.d->land_and_fail_block = g.d->part_lba + (g.cluster_bytes(g.root_cluster) - g.d->fs) / g.bps;
         },
         outcome::failed_clean, fat_write_error},
        // An end mark with a stale entry after it: taking the mark must not
        // bring GHOST back to life. (fsck.fat reads past end marks, so the
        // stale entry is an empty file it accepts.)
        {"end mark taken, stale entry after it", 16, disk::layout::bare,
         {{"KEEP.BIN", content(9000)}, {"MID.TXT", ""}, {"GHOST.TXT", ""}},
         [](geo& g) { g.find("MID     TXT")[0] = 0x00; }, outcome::saved, fat_ok},
        {"FAT16 boot sector marked dirty", 16, disk::layout::mbr, keep,
         [](geo& g) { g.d->fs[0x25] |= 1; }, outcome::refused, fat_dirty},
        {"FAT32 boot sector marked dirty", 32, disk::layout::bare, keep,
         [](geo& g) { g.d->fs[0x41] |= 1; }, outcome::refused, fat_dirty},
        {"FAT16 entry 1 without its clean-shutdown bit", 16, disk::layout::bare, keep,
         [](geo& g) { g.set_all(1, g.get(0, 1) & ~0x8000u); }, outcome::refused, fat_dirty},
        {"FAT32 entry 1 with its hard-error bit", 32, disk::layout::bare, keep,
         [](geo& g) { g.set_all(1, g.get(0, 1) & ~0x04000000u); }, outcome::refused, fat_dirty},
        // Formatted whole, then partitioned: the table wins over the old
        // boot sector's numbers still in sector 0.
        {"re-partitioned stick, stale whole-stick boot sector in sector 0", 32, disk::layout::mbr,
         {{"BIG.BIN", content(1 << 20)}, {"NOTES.TXT", content(700)}}, [](geo&) {}, outcome::saved, fat_ok,
         [](const fat_volume& v, disk::image& d) {
             EXPECT_EQ(v.part_lba, 2048u);
             EXPECT_EQ(v.partition, 1u);
             uint8_t sector0[512];
             ASSERT_TRUE(d.device.read_block(&d, 0, sector0));
             EXPECT_EQ(sector0[0x1BE + 4], 0x0C);
         },
         repartitioned},
        // The same with the partition typed Linux: neither the table's
        // partition nor the old volume can be taken as the current layout.
        {"re-partitioned stick, partition not FAT", 32, disk::layout::mbr, {},
         [](geo& g) { g.d->header[0x1BE + 4] = 0x83; }, outcome::refused, fat_ambiguous, nullptr, repartitioned},
        {"MBR entry past the device's end before the FAT partition", 16, disk::layout::mbr, keep,
         [](geo& g) {
             uint8_t* t = g.d->header.data() + 0x1BE;
             memcpy(t + 16, t, 16);
             put(t + 8, 4, uint32_t(g.d->blocks()) + 100);
             put(t + 12, 4, 4096);
         },
         outcome::saved, fat_ok,
         [](const fat_volume& v, disk::image&) {
             EXPECT_EQ(v.partition, 2u);
             EXPECT_EQ(v.skipped_partition, 1u);
         }},
        {"GPT entry past the device's end before the Basic Data one", 32, disk::layout::gpt, keep,
         [](geo& g) {
             uint8_t* a = g.d->header.data() + 2 * g.bps;
             memcpy(a, a + 128, 128);
             disk::put64(a + 0x20, g.d->blocks() + 10);
             disk::put64(a + 0x28, g.d->blocks() + 5000);
         },
         outcome::saved, fat_ok,
         [](const fat_volume& v, disk::image&) {
             EXPECT_EQ(v.partition, 2u);
             EXPECT_EQ(v.skipped_partition, 1u);
         }},
        // 20 entries in two sectors: slots 20-31 read as free but are not
        // part of the root; nobody would list a file there.
        {"FAT16 root of 20 entries, all taken", 16, disk::layout::bare, many,
         [](geo& g) { put(g.d->fs + 0x11, 2, 20); }, outcome::failed_clean, fat_root_full,
         [](const fat_volume&, disk::image& d) { EXPECT_TRUE(d.journal.empty()); }, nullptr, 0, "-r 32",
         oracles::none},
        {"FAT32 below 65525 clusters", 32, disk::layout::mbr, {}, [](geo&) {}, outcome::saved, fat_ok,
         [](const fat_volume& v, disk::image& d) {
             EXPECT_EQ(v.fat_type, 32u);
             EXPECT_LT(v.cluster_limit, 65525u);
             disk::run_result listed = disk::run("fsck.fat -n -l " + d.path);
             EXPECT_NE(listed.out.find("/DRVKX_01.TXT"), std::string::npos) << listed.out;
         },
         nullptr, 16 * 1024, "", oracles::fsck_only},
        // An extended partition from block 32 whose one logical partition
        // is the volume at 64.
        {"FAT32 in a logical partition", 32, disk::layout::mbr, keep,
         [](geo& g) {
             uint8_t* h = g.d->header.data();
             uint32_t fs_blocks = uint32_t(g.d->fs_bytes / g.bps);
             put(h + 0x1BE + 4, 1, 0x0F);
             put(h + 0x1BE + 8, 4, 32);
             put(h + 0x1BE + 12, 4, 32 + fs_blocks);
             uint8_t* ebr = h + 32 * g.bps;
             put(ebr + 0x1BE + 4, 1, 0x0C);
             put(ebr + 0x1BE + 8, 4, 32);
             put(ebr + 0x1BE + 12, 4, fs_blocks);
             ebr[510] = 0x55;
             ebr[511] = 0xAA;
         },
         outcome::saved, fat_ok,
         [](const fat_volume& v, disk::image&) {
             EXPECT_EQ(v.part_lba, 64u);
             EXPECT_EQ(v.partition, 5u);
         }},
        // The primary header's CRC no longer matches; the backup in the
        // last block is sound. It is read, and neither header written.
        {"GPT primary header damaged, backup sound", 32, disk::layout::gpt, keep,
         [](geo& g) { g.d->header[g.bps + 0x38] ^= 0xFF; }, outcome::saved, fat_ok,
         [](const fat_volume& v, disk::image&) { EXPECT_EQ(v.part_lba, 64u); }},
        {"GPT primary and backup headers damaged", 32, disk::layout::gpt, keep,
         [](geo& g) {
             g.d->header[g.bps + 0x38] ^= 0xFF;
             g.d->trailer[g.d->trailer.size() - g.bps + 0x38] ^= 0xFF;
         },
         outcome::refused, fat_bad_layout},
        {"FAT32 root cluster full", 32, disk::layout::bare, one_cluster, [](geo&) {}, outcome::saved, fat_ok,
         [](const fat_volume& v, disk::image& d) {
             geo g(d);
             uint32_t second = g.get(0, v.root_cluster);
             ASSERT_GE(second, 2u);
             EXPECT_GE(g.get(0, second), 0x0FFFFFF8u);
             EXPECT_EQ(memcmp(g.cluster_bytes(second), "DRVKX_01TXT", 11), 0);
         }},
        {"write-protected drive", 16, disk::layout::mbr, keep, [](geo& g) { g.d->read_only = true; },
         outcome::failed_clean, fat_write_protected,
         [](const fat_volume&, disk::image& d) { EXPECT_TRUE(d.journal.empty()); }},
        // The drive takes the file's first sector, says it wrote it and
        // keeps the old bytes: the read-back finds it and the file is taken back.
        {"drive loses a write, read-back differs", 32, disk::layout::mbr, keep,
         [](geo& g) {
             g.d->lose_block = g.d->part_lba + (g.cluster_bytes(first_free(g)) - g.d->fs) / g.bps;
         },
         outcome::failed_clean, fat_verify_failed},
    };

    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        disk::image d;
        uint32_t kib = r.kib != 0 ? r.kib : r.bits == 32 ? 40 * 1024 : 16 * 1024;
        if (r.build) {
            ASSERT_TRUE(r.build(d));
        } else {
            ASSERT_TRUE(disk::make(d, r.bits, 512, 1, kib, r.lay, 0x0C, r.mkfs_extra));
        }
        for (auto& [name, text] : r.files) ASSERT_TRUE(d.put_file(name, text));
        geo g(d);
        r.edit(g);
        if (::testing::Test::HasFatalFailure()) return;
        // fsck.fat reads FAT 0 whatever the active one: it checks a
        // mirroring-off volume as a copy whose FAT 0 is the active FAT.
        bool mirror_off = std::string(r.what).find("mirroring off") == 0;
        auto fsck_clean = [&](std::string* out) {
            if (r.tools == oracles::none) return true;
            if (!mirror_off) return d.fsck_clean(out);
            size_t at = size_t(g.reserved) * g.bps, n = size_t(g.fat_size) * g.bps;
            std::vector<uint8_t> fat0(d.fs + at, d.fs + at + n);
            memcpy(d.fs + at, d.fs + at + n, n);
            bool clean = d.fsck_clean(out);
            memcpy(d.fs + at, fat0.data(), n);
            return clean;
        };
        std::string before_fsck;
        if (r.expect != outcome::refused) { ASSERT_TRUE(fsck_clean(&before_fsck)) << before_fsck; }
        d.commit();
        uint64_t fail_block = d.land_and_fail_block;
        d.land_and_fail_block = fail_block;

        fat_volume v;
        bool mounted = fat_mount(&v, &d.device, buffer);
        if (r.expect == outcome::refused) {
            EXPECT_FALSE(mounted);
            EXPECT_EQ(v.error, r.error);
            EXPECT_EQ(d.writes, 0);
            EXPECT_TRUE(d.journal.empty());
            // A loop costs a handful of reads, not one per cluster.
            if (std::string(r.what).find("loops") != std::string::npos) { EXPECT_LE(d.reads, 8); }
            if (r.check) r.check(v, d);
            continue;
        }
        ASSERT_TRUE(mounted) << int(v.error);
        char name[12];
        ASSERT_TRUE(fat_find_report_name(&v, name));
        std::string report = content(3000);
        bool saved = fat_write_file(&v, name, reinterpret_cast<const uint8_t*>(report.data()), 3000);
        EXPECT_EQ(saved, r.expect == outcome::saved);
        if (!saved) { EXPECT_EQ(v.error, r.error); }
        std::string fsck, back;
        EXPECT_TRUE(fsck_clean(&fsck)) << fsck;
        if (r.tools != oracles::both) {
            r.check(v, d);
            continue;
        }
        for (auto& [fname, text] : r.files) {
            if (fname == "GHOST.TXT" || fname == "MID.TXT") continue;
            ASSERT_TRUE(d.read_file(fname, &back)) << fname;
            EXPECT_EQ(back, text) << fname;
        }
        EXPECT_EQ(d.read_file("DRVKX_01.TXT", &back), saved);
        if (saved) { EXPECT_EQ(back, report); }
        std::string listing = d.listing();
        EXPECT_EQ(listing.find("GHOST"), std::string::npos) << listing;
        EXPECT_EQ(g.find("GHOST   TXT"), nullptr);
        // Nothing outside the volume was written: not the table, not an
        // older layout's bytes, not a GPT header.
        for (auto& [block, bytes] : d.journal) {
            EXPECT_GE(block, d.part_lba);
            EXPECT_LT(block, d.part_lba + d.fs_bytes / d.block_size);
        }
        if (r.check) r.check(v, d);
        if (mirror_off) {
            // Only the active FAT changed.
            for (auto& [block, bytes] : d.journal) {
                uint64_t s = block - d.part_lba;
                EXPECT_FALSE(s >= g.reserved && s < g.reserved + g.fat_size) << "FAT 0 sector " << s << " written";
            }
        }
    }
}
