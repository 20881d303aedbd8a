// USB mass storage: Bulk-Only Transport and the SCSI commands the FAT code
// needs (USB MSC BOT 1.0, SCSI SBC/SPC).
#include "usb/msd.h"

#include "hw/cpu.h"
#include "hw/pci.h"
#include "startup/machine.h"
#include "startup/memmap.h"
#include "support/bytes.h"
#include "support/string.h"

constinit bool msd_sense_needed = false;
constinit bool msd_answered = false;

namespace {

// Wrappers go through DMA; keep them in their own aligned buffers.
alignas(64) constinit uint8_t cbw[32] = {};
alignas(64) constinit uint8_t csw[16] = {};
alignas(64) constinit uint8_t small_data[64] = {};

const usb_hc_ops* ops_of(const usb_hc* hc) { return hc != nullptr ? usb_ops(hc) : nullptr; }

bool control(usb_msd* m, uint8_t type, uint8_t request, uint16_t value, uint16_t index) {
    const usb_hc_ops* ops = ops_of(m->hc);
    if (ops == nullptr || ops->control == nullptr) return false;
    usb_setup setup = {type, request, value, index, 0};
    return ops->control(m->hc, &m->control, &setup);
}

bool bulk(usb_msd* m, int direction, void* buffer, uint32_t length) {
    const usb_hc_ops* ops = ops_of(m->hc);
    if (ops == nullptr || ops->bulk == nullptr) return false;
    return ops->bulk(m->hc, direction == usb_dir_in ? &m->bulk_in : &m->bulk_out, buffer, length, direction);
}

// CLEAR_FEATURE(ENDPOINT_HALT), then the controller's toggle reset whether
// or not the request went through.
bool clear_halt(usb_msd* m, bool in) {
    const usb_dev* endpoint = in ? &m->bulk_in : &m->bulk_out;
    uint8_t ep = endpoint->endpoint;
    bool ok = control(m, 0x02, 0x01, 0, static_cast<uint16_t>(in ? ep | 0x80 : ep));
    const usb_hc_ops* ops = ops_of(m->hc);
    if (ops != nullptr && ops->reset_endpoint != nullptr) {
        bool reset = ops->reset_endpoint(m->hc, endpoint, in ? 2u * ep + 1 : 2u * ep);
        ok = ok && reset;
    }
    return ok;
}

// Bulk-Only Mass Storage Reset, 10 ms, and both halts cleared.
void reset_recovery(usb_msd* m) {
    if (!control(m, 0x21, 0xFF, 0, m->bulk_in.interface)) return;
    udelay(10000);
    clear_halt(m, true);
    clear_halt(m, false);
}

// Fixed-format sense data: the sense key is the low half of byte 2.
bool request_sense(usb_msd* m) {
    const uint8_t command[6] = {0x03, 0, 0, 0, 18, 0};
    mem_set(small_data, 0, 18);
    bool ok = bot_command(m, command, 6, small_data, 18, usb_dir_in);
    uint8_t format = small_data[0] & 0x7F;
    if (ok && (format == 0x70 || format == 0x71)) m->sense_key = small_data[2] & 0x0F;
    return ok;
}

bool read_write(usb_msd* m, bool write, uint64_t block, uint32_t count, void* buffer) {
    if (m->block_count != 0 && (block >= m->block_count || count > m->block_count - block)) return false;
    uint8_t command[16] = {};
    uint32_t length;
    if (m->use_16_byte_commands || (block >> 32) != 0) {
        command[0] = write ? 0x8A : 0x88;
        put_be32(command + 2, static_cast<uint32_t>(block >> 32));
        put_be32(command + 6, static_cast<uint32_t>(block));
        put_be32(command + 10, count);
        length = 16;
    } else {
        command[0] = write ? 0x2A : 0x28;
        put_be32(command + 2, static_cast<uint32_t>(block));
        command[7] = static_cast<uint8_t>(count >> 8);
        command[8] = static_cast<uint8_t>(count);
        length = 10;
    }
    return scsi_command(m, command, length, buffer, count * m->block_size, write ? usb_dir_out : usb_dir_in);
}

bool device_read(void* context, uint64_t block, void* buffer) {
    auto* m = static_cast<usb_msd*>(context);
    bool ok = usb_msd_read(m, static_cast<uint32_t>(block), static_cast<uint32_t>(block >> 32), 1, buffer);
    m->block.stopped = m->stopped != 0;
    return ok;
}
bool device_write(void* context, uint64_t block, const void* buffer) {
    auto* m = static_cast<usb_msd*>(context);
    bool ok = usb_msd_write(m, static_cast<uint32_t>(block), static_cast<uint32_t>(block >> 32), 1, buffer);
    m->block.stopped = m->stopped != 0;
    if (!ok && m->sense_key == sense_data_protect) m->block.write_protected = true;
    return ok;
}

bool past_deadline(usb_msd* m) {
    if (m->deadline != 0 && platform::rdtsc() >= m->deadline) m->stopped = 1;
    return m->stopped != 0;
}

}  // namespace

bool bot_command(usb_msd* m, const uint8_t* command, uint32_t command_length, void* buffer, uint32_t data_length,
                 int direction) {
    msd_sense_needed = false;
    msd_answered = false;
    if (past_deadline(m)) return false;
    if (command_length > 16) command_length = 16;
    uint32_t tag = m->tag++;
    bool has_data = data_length != 0 && buffer != nullptr;
    mem_set(cbw, 0, sizeof cbw);
    put_le32(cbw, cbw_signature);
    put_le32(cbw + 4, tag);
    put_le32(cbw + 8, has_data ? data_length : 0);
    cbw[12] = has_data && direction == usb_dir_in ? 0x80 : 0x00;
    cbw[13] = 0;
    cbw[14] = static_cast<uint8_t>(command_length);
    mem_copy(cbw + 15, command, command_length);
    if (!bulk(m, usb_dir_out, cbw, cbw_length)) {
        reset_recovery(m);
        return false;
    }

    bool data_ok = true;
    if (has_data && !bulk(m, direction, buffer, data_length)) {
        clear_halt(m, direction == usb_dir_in);
        data_ok = false;
    }

    mem_set(csw, 0, sizeof csw);
    if (!bulk(m, usb_dir_in, csw, csw_length)) {
        if (!clear_halt(m, true)) {
            reset_recovery(m);
            return false;
        }
        mem_set(csw, 0, sizeof csw);
        if (!bulk(m, usb_dir_in, csw, csw_length)) {
            reset_recovery(m);
            return false;
        }
    }
    if (le32(csw) != csw_signature || le32(csw + 4) != tag || csw[12] >= 2) {
        // Phase error or a wrapper that is not ours: the device and we
        // disagree about where we are.
        reset_recovery(m);
        return false;
    }
    msd_answered = true;
    // Every byte moved: a short data stage fails in the driver, and the
    // drive's own count of what it left out must be 0 too. A read that
    // passes with less leaves stale bytes in the buffer, which the FAT code
    // would write back to the stick.
    uint32_t residue = le32(csw + 8);
    if (csw[12] == 0 && data_ok && residue == 0) return true;
    msd_sense_needed = csw[12] != 0 || !data_ok;
    return false;
}

bool scsi_command(usb_msd* m, const uint8_t* command, uint32_t command_length, void* buffer, uint32_t data_length,
                  int direction) {
    bool answered = false;
    m->sense_key = 0;
    for (int attempt = 0; attempt < 3 && !past_deadline(m); attempt++) {
        if (bot_command(m, command, command_length, buffer, data_length, direction)) return true;
        answered = answered || msd_answered;
        if (msd_sense_needed) request_sense(m);
        udelay(20000);
    }
    // Three commands without a status wrapper: the drive is gone or hung,
    // and recovery traffic would only cost time.
    if (!answered) m->stopped = 1;
    return false;
}

bool msd_init(usb_msd* m) {
    m->use_16_byte_commands = 0;
    const uint8_t test_unit_ready[6] = {};
    bool ready = false;
    for (int i = 0; i < 5 && !ready && !m->stopped; i++) {
        ready = bot_command(m, test_unit_ready, 6, nullptr, 0, usb_dir_in);
        if (!ready) {
            if (msd_sense_needed) request_sense(m);
            udelay(500000);
        }
    }
    if (!ready) return false;

    const uint8_t capacity10[10] = {0x25};
    if (scsi_command(m, capacity10, 10, small_data, 8, usb_dir_in)) {
        uint32_t last = be32(small_data);
        uint32_t size = be32(small_data + 4);
        if (size != 512 && size != 1024 && size != 2048 && size != 4096) return false;
        m->block_size = size;
        if (last != 0xFFFFFFFF) {
            m->block_count = uint64_t(last) + 1;
            return true;
        }
    }

    uint8_t capacity16[16] = {0x9E, 0x10};
    put_be32(capacity16 + 10, 32);
    if (!scsi_command(m, capacity16, 16, small_data, 32, usb_dir_in)) return false;
    uint64_t last = uint64_t(be32(small_data)) << 32 | be32(small_data + 4);
    uint32_t size = be32(small_data + 8);
    // The FAT code and the sector buffer take one page at most; a size it
    // cannot use is refused here rather than overrunning the buffer later.
    if (size != 512 && size != 1024 && size != 2048 && size != 4096) return false;
    m->block_count = last + 1;
    m->block_size = size;
    m->use_16_byte_commands = 1;
    return true;
}

bool msd_write_protected(usb_msd* m) {
    // Only the 4-byte mode parameter header: a drive sends exactly that,
    // whatever its pages, so the transfer is whole.
    const uint8_t mode_sense[6] = {0x1A, 0, 0x3F, 0, 4, 0};
    mem_set(small_data, 0, 4);
    if (!scsi_command(m, mode_sense, 6, small_data, 4, usb_dir_in)) return false;
    return (small_data[2] & 0x80) != 0;
}

bool usb_msd_read(usb_msd* m, uint32_t block, uint32_t block_high, uint32_t count, void* buffer) {
    return read_write(m, false, uint64_t(block_high) << 32 | block, count, buffer);
}

bool usb_msd_write(usb_msd* m, uint32_t block, uint32_t block_high, uint32_t count, const void* buffer) {
    return read_write(m, true, uint64_t(block_high) << 32 | block, count, const_cast<void*>(buffer));
}

void msd_set_time_limit(usb_msd* m, uint32_t seconds) {
    uint64_t khz = tsc_rate_khz();
    m->deadline = khz == 0 ? 0 : platform::rdtsc() + uint64_t(seconds) * khz * 1000;
}

fat_block_device* msd_block_device(usb_msd* m) {
    m->block = {m, m->block_size, device_read, device_write, m->block_count, m->stopped != 0};
    return &m->block;
}

// ---------------------------------------------------------------------------
// The drive the USB stack knows, for the report writer.

constinit bool msd_rescanning = false;

namespace {

constinit bool rescan_reserved = false;
constinit uint32_t rescan_mark = 0;
alignas(64) constinit uint8_t descriptor[18] = {};

usb_hc* drive_controller() {
    if (!usb_storage.found || usb_storage.hc_index < 0 || uint32_t(usb_storage.hc_index) >= usb_hc_count) return nullptr;
    return &usb_hcs[usb_storage.hc_index];
}

bool drive_answers() {
    usb_hc* hc = drive_controller();
    const usb_hc_ops* ops = ops_of(hc);
    if (ops == nullptr || ops->control_in == nullptr) return false;
    usb_setup setup = {0x80, 0x06, 0x0100, 0, 18};
    mem_set(descriptor, 0, sizeof descriptor);
    return ops->control_in(hc, &usb_storage.control, &setup, descriptor, sizeof descriptor) && descriptor[0] == 18 &&
           descriptor[1] == 1;
}

}  // namespace

bool msd_find_drive() {
    if (usb_storage.found) {
        if (drive_answers()) return true;
        msd_forget();
    }
    uint32_t mark = heap_save_point(low_heap);
    msd_rescanning = true;
    bool found = false;
    for (uint32_t i = 0; i < usb_hc_count && !found; i++) {
        const usb_hc_ops* ops = ops_of(&usb_hcs[i]);
        if (ops != nullptr && ops->rescan_storage != nullptr) found = ops->rescan_storage(&usb_hcs[i]) && usb_storage.found;
    }
    msd_rescanning = false;
    if (!found) {
        // Whatever a fruitless rescan took goes back to testing, once the
        // controllers hold no reference to it.
        bool released = true;
        for (uint32_t i = 0; i < usb_hc_count; i++) {
            const usb_hc_ops* ops = ops_of(&usb_hcs[i]);
            if (ops != nullptr && ops->rescan_storage != nullptr && ops->release_all != nullptr)
                released = ops->release_all(&usb_hcs[i]) && released;
        }
        if (released) heap_rewind(low_heap, mark);
        return false;
    }
    rescan_reserved = true;
    rescan_mark = mark;
    return true;
}

bool msd_get_device(usb_msd* out) {
    usb_hc* hc = drive_controller();
    if (hc == nullptr) return false;
    mem_set(out, 0, sizeof *out);
    out->hc = hc;
    out->control = usb_storage.control;
    out->bulk_in = usb_storage.bulk_in;
    out->bulk_out = usb_storage.bulk_out;
    out->tag = usb_storage.tag;
    out->block_count = 0;
    out->block_size = 512;
    return true;
}

void msd_save_tag(const usb_msd* msd) {
    if (usb_storage.found) usb_storage.tag = msd->tag;
}

void msd_forget() {
    if (rescan_reserved && usb_storage.hc_index >= 0 && uint32_t(usb_storage.hc_index) < usb_hc_count) {
        usb_hc* hc = &usb_hcs[usb_storage.hc_index];
        const usb_hc_ops* ops = ops_of(hc);
        bool give_back = ops == nullptr || ops->release_all == nullptr || ops->release_all(hc);
        if (give_back) heap_rewind(low_heap, rescan_mark);
    }
    rescan_reserved = false;
    usb_storage_clear();
}

bool msd_controller_can_rescan() {
    const usb_hc_ops* ops = ops_of(drive_controller());
    return ops != nullptr && ops->rescan_storage != nullptr;
}

void usb_resume_keyboards() {
    for (uint32_t i = 0; i < usb_hc_count; i++) {
        const usb_hc_ops* ops = ops_of(&usb_hcs[i]);
        if (ops != nullptr && ops->resume_keyboards != nullptr) ops->resume_keyboards(&usb_hcs[i]);
    }
}

bool usb_msd_possible() {
    if (usb_storage.found) return true;
    for (uint32_t i = 0; i < usb_hc_count; i++) {
        const usb_hc_ops* ops = ops_of(&usb_hcs[i]);
        if (ops != nullptr && ops->rescan_storage != nullptr && ops->bulk != nullptr) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Saving when start-up left USB to the firmware.

namespace {

// An EHCI or xHCI function anywhere on the PCI bus (the kinds that carry
// bulk transfers here).
bool bulk_controller_on_pci() {
    for (uint32_t bus = 0; bus < 256; bus++) {
        for (uint32_t dev = 0; dev < 32; dev++) {
            for (uint32_t fn = 0; fn < 8; fn++) {
                if (pci_cfg_read16(bus, dev, fn, 0x00) == 0xFFFF) {
                    if (fn == 0) break;
                    continue;
                }
                if (pci_cfg_read16(bus, dev, fn, 0x0A) == 0x0C03) {
                    uint8_t prog_if = pci_cfg_read8(bus, dev, fn, 0x09);
                    if (prog_if == 0x20 || prog_if == 0x30) return true;
                }
                if (fn == 0 && (pci_cfg_read8(bus, dev, fn, 0x0E) & 0x80) == 0) break;
            }
        }
    }
    return false;
}

}  // namespace

bool usb_takeover_possible() {
    // The bus is walked once: the menu asks on every redraw.
    static constinit int8_t on_pci = -1;
    if (usb_scanned) return false;
    if (on_pci < 0) on_pci = bulk_controller_on_pci() ? 1 : 0;
    return on_pci == 1;
}

uint32_t usb_low_reserve_pages() {
    if (usb_msd_possible()) return low_reserve_pages;
    return usb_takeover_possible() ? usb_takeover_pages() : 0;
}

bool usb_take_over_for_save() {
    if (usb_scanned) return true;
    // Only with the pages start-up set aside for it: anything else is
    // under test. Each controller is taken over only when its needs fit.
    if (!low_heap_reserved || low_reserve_free_pages() <= low_reserve_save_pages) return false;
    bool silent = usb_log_silent;
    usb_log_silent = true;
    high_heap_from_low_reserve = true;
    usb_scan(false);
    high_heap_from_low_reserve = false;
    usb_log_silent = silent;
    return usb_hc_count > 0;
}
