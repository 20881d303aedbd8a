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
    return fat_create_file(&v, n, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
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
                if (!fat_phase_vanish) EXPECT_TRUE(clean) << fsck;
                if (saved) {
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

TEST_F(Fat, FullRootDirectoryAndFullVolumeFailWithoutTouchingTheStick) {
    std::string fsck, back;
    // A FAT16 root of 16 entries, all taken.
    disk::image root;
    ASSERT_TRUE(disk::make(root, 16, 512, 1, 8 * 1024, disk::layout::bare, 0, "-r 16"));
    for (int i = 0; i < 16; i++) ASSERT_TRUE(root.put_file("F" + std::to_string(i) + ".TXT", "x"));
    root.commit();
    EXPECT_FALSE(save(root, buffer, text_of(700)));
    EXPECT_EQ(root.journal.size(), 0u) << "nothing may be written";
    EXPECT_TRUE(root.fsck_clean(&fsck)) << fsck;

    // FAT32 with 512-byte clusters: the root's one cluster holds 16 entries.
    disk::image root32;
    ASSERT_TRUE(disk::make(root32, 32, 512, 1, 40 * 1024, disk::layout::bare));
    for (int i = 0; i < 16; i++) ASSERT_TRUE(root32.put_file("F" + std::to_string(i) + ".TXT", "x"));
    root32.commit();
    EXPECT_FALSE(save(root32, buffer, text_of(700)));
    EXPECT_EQ(root32.journal.size(), 0u);
    EXPECT_TRUE(root32.fsck_clean(&fsck)) << fsck;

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
    EXPECT_FALSE(fat_mount(&v, &g.device, buffer));
    disk::put32(g.header.data() + 512 + 0x54, 128);
    disk::put32(g.header.data() + 512 + 0x50, 0xFFFFFFFF);   // forged count: walks a bounded number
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
