// Partition tables and FAT boot sectors come from a stick the user plugs in:
// outside input. The input is a disk: its first byte picks the block size
// (512 << (byte & 3)), the rest are the blocks (the last one padded with
// zeros, reads beyond the end fail). The mount walks MBR or GPT and checks
// the boot sector; when it succeeds, the name search walks the root
// directory and a small file is written to a copy of the disk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "output/fat.h"

namespace {

struct fuzz_disk {
    std::vector<uint8_t> bytes;
    uint32_t block_size;
};

bool read_block(void* ctx, uint64_t block, void* buffer) {
    auto* d = static_cast<fuzz_disk*>(ctx);
    uint64_t blocks = d->bytes.size() / d->block_size;
    if (block >= blocks) return false;
    memcpy(buffer, d->bytes.data() + block * d->block_size, d->block_size);
    return true;
}

bool write_block(void* ctx, uint64_t block, const void* buffer) {
    auto* d = static_cast<fuzz_disk*>(ctx);
    uint64_t blocks = d->bytes.size() / d->block_size;
    if (block >= blocks) return false;
    memcpy(d->bytes.data() + block * d->block_size, buffer, d->block_size);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    fuzz_disk disk;
    disk.block_size = 512u << (data[0] & 3);
    size_t body = size - 1;
    size_t padded = (body + disk.block_size - 1) / disk.block_size * disk.block_size;
    if (padded == 0) padded = disk.block_size;
    disk.bytes.assign(padded, 0);
    memcpy(disk.bytes.data(), data + 1, body);

    fat_block_device device = {&disk, disk.block_size, read_block, write_block};
    std::vector<uint8_t> buffer(disk.block_size);

    // The boot-sector check alone, on block 0.
    fat_volume probe = {};
    probe.dev = &device;
    fat_parse_boot_sector(&probe, disk.bytes.data());

    fat_volume volume = {};
    if (!fat_mount(&volume, &device, buffer.data())) return 0;
    char name[12];
    if (!fat_find_report_name(&volume, name)) return 0;
    static const uint8_t text[700] = {'r'};
    fat_create_file(&volume, name, text, sizeof text);
    return 0;
}
