// A USB mass-storage drive behind a controller operation table, answering
// Bulk-Only Transport with SCSI, with faults a test switches on: wrong tags,
// failed status, phase errors, stalls, units not ready, odd capacities.
// Its blocks come from a fat_block_device (a disk image) or a plain vector.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "output/fat.h"
#include "platform/hosted/sim.h"
#include "usb/usb.h"

namespace simdrive {

struct drive {
    // Storage.
    fat_block_device* backing = nullptr;   // when null, `blocks` below
    std::vector<uint8_t> blocks = std::vector<uint8_t>(64 * 512);
    uint32_t block_size = 512;
    uint64_t capacity10_last = 63;   // READ CAPACITY (10) last block
    uint64_t capacity16_last = 63;

    // Faults, each counted down as it is used.
    int not_ready = 0;        // TEST UNIT READY answers status 1
    int status1 = 0;          // the next commands with opcode fail_opcode answer status 1
    uint8_t fail_opcode = 0x28;
    int wrong_tag = 0;
    int phase_error = 0;
    int stall_data = 0;
    int stall_csw = 0;
    bool gone = false;        // unplugged: every transfer fails
    // Every short_every-th READ delivers half its data; the driver reports
    // the short transfer as failed, the status wrapper says passed.
    int short_every = 0;
    // Every residue_every-th READ delivers half its data with the transfer
    // passing and the residue in the status wrapper.
    int residue_every = 0;
    int writes_until_gone = -1;   // WRITE commands before the drive stops answering
    // A write-protected medium: every WRITE fails with sense key DATA
    // PROTECT; MODE SENSE shows the WP bit unless wp_hidden.
    bool write_protect = false;
    bool wp_hidden = false;
    uint8_t sense_key = 0;        // reported by the next REQUEST SENSE
    uint64_t transfer_ticks = 0;  // clock ticks each transfer costs (a slow or hung drive)
    int reads_seen = 0;

    // What the host did.
    std::vector<std::string> log;
    std::vector<uint8_t> opcodes;

    // Transport state.
    int stage = 0;   // 0 CBW, 1 data, 2 CSW
    uint8_t cb[16] = {};
    uint32_t tag = 0, data_length = 0, residue = 0;
    uint8_t status = 0;

    bool read_block(uint64_t b, uint8_t* out) {
        if (backing) return backing->read_block(backing->context, b, out);
        if ((b + 1) * block_size > blocks.size()) return false;
        memcpy(out, blocks.data() + b * block_size, block_size);
        return true;
    }
    bool write_block(uint64_t b, const uint8_t* in) {
        if (backing) return backing->write_block(backing->context, b, in);
        if ((b + 1) * block_size > blocks.size()) return false;
        memcpy(blocks.data() + b * block_size, in, block_size);
        return true;
    }

    static uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
    static void put_be32(uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
    }

    // Runs the command's data stage into or out of `buf`.
    void data_stage(uint8_t* buf, uint32_t len) {
        uint8_t op = cb[0];
        if (op != 0x2A && op != 0x8A) memset(buf, 0, len);
        auto rw = [&](bool write, uint64_t lba, uint32_t count) {
            if (count * block_size != len) status = 1;
            for (uint32_t i = 0; i < count && status == 0; i++) {
                bool ok = write ? write_block(lba + i, buf + i * block_size) : read_block(lba + i, buf + i * block_size);
                if (!ok) status = 1;
            }
        };
        switch (op) {
        case 0x03:
            if (len >= 18) {
                buf[0] = 0x70;
                buf[2] = sense_key;
                buf[7] = 10;
            }
            sense_key = 0;
            break;
        case 0x1A:
            if (len >= 4) {
                buf[0] = 3;
                buf[2] = write_protect && !wp_hidden ? 0x80 : 0;
            }
            break;
        case 0x25:
            put_be32(buf, uint32_t(capacity10_last));
            put_be32(buf + 4, block_size);
            break;
        case 0x9E:
            put_be32(buf, uint32_t(capacity16_last >> 32));
            put_be32(buf + 4, uint32_t(capacity16_last));
            put_be32(buf + 8, block_size);
            break;
        case 0x28: rw(false, be32(cb + 2), uint32_t(cb[7] << 8 | cb[8])); break;
        case 0x2A:
            if (write_protect) {
                status = 1;
                sense_key = 0x07;
                break;
            }
            rw(true, be32(cb + 2), uint32_t(cb[7] << 8 | cb[8]));
            break;
        case 0x88: rw(false, uint64_t(be32(cb + 2)) << 32 | be32(cb + 6), be32(cb + 10)); break;
        case 0x8A:
            if (write_protect) {
                status = 1;
                sense_key = 0x07;
                break;
            }
            rw(true, uint64_t(be32(cb + 2)) << 32 | be32(cb + 6), be32(cb + 10));
            break;
        default: status = 1; break;
        }
    }

    bool bulk(const usb_dev* ep, void* buffer, uint32_t length, int direction) {
        sim::advance_tsc(transfer_ticks);
        if (gone) return false;
        auto* buf = static_cast<uint8_t*>(buffer);
        if (stage == 0) {
            if (direction != usb_dir_out || length != 31 || ep->endpoint != 2) return false;
            if (!(buf[0] == 'U' && buf[1] == 'S' && buf[2] == 'B' && buf[3] == 'C')) return false;
            memcpy(&tag, buf + 4, 4);
            memcpy(&data_length, buf + 8, 4);
            memset(cb, 0, sizeof cb);
            memcpy(cb, buf + 15, buf[14] <= 16 ? buf[14] : 16);
            if (cb[0] == 0x2A || cb[0] == 0x8A) {
                if (writes_until_gone == 0) {
                    gone = true;
                    return false;
                }
                if (writes_until_gone > 0) writes_until_gone--;
            }
            opcodes.push_back(cb[0]);
            status = 0;
            residue = 0;
            if (cb[0] == 0x00 && not_ready > 0) not_ready--, status = 1;
            if (cb[0] == fail_opcode && status1 > 0) status1--, status = 1;
            stage = data_length ? 1 : 2;
            return true;
        }
        if (stage == 1) {
            stage = 2;
            if (stall_data > 0) {
                stall_data--;
                status = 1;
                log.push_back("stall data");
                return false;
            }
            residue = 0;
            bool read = cb[0] == 0x28 || cb[0] == 0x88;
            if (read) reads_seen++;
            bool is_short = read && short_every > 0 && reads_seen % short_every == 0;
            bool is_residue = read && residue_every > 0 && reads_seen % residue_every == 0;
            if (status == 0 && (is_short || is_residue)) {
                // Half the block arrives; the rest of the buffer keeps what it held.
                std::vector<uint8_t> whole(length);
                data_stage(whole.data(), length);
                memcpy(buf, whole.data(), length / 2);
                residue = length - length / 2;
                return is_residue;
            }
            if (status == 0) data_stage(buf, length);
            return true;
        }
        if (direction != usb_dir_in || length != 13 || ep->endpoint != 1) return false;
        if (stall_csw > 0) {
            stall_csw--;
            log.push_back("stall csw");
            return false;
        }
        memcpy(buf, "USBS", 4);
        uint32_t t = tag + (wrong_tag > 0 ? 1 : 0);
        if (wrong_tag > 0) wrong_tag--;
        memcpy(buf + 4, &t, 4);
        memcpy(buf + 8, &residue, 4);
        buf[12] = status;
        if (phase_error > 0) phase_error--, buf[12] = 2;
        stage = 0;
        return true;
    }

    bool control(const usb_setup* s) {
        if (gone) return false;
        if (s->request_type == 0x21 && s->request == 0xFF) {
            log.push_back("reset " + std::to_string(s->index));
            stage = 0;
        } else if (s->request_type == 0x02 && s->request == 0x01) {
            char t[32];
            snprintf(t, sizeof t, "clear %02x", s->index);
            log.push_back(t);
        } else {
            log.push_back("control ?");
        }
        return true;
    }
};

inline drive* current = nullptr;

inline bool op_control(usb_hc*, const usb_dev*, const usb_setup* s) { return current->control(s); }
inline bool op_control_in(usb_hc*, const usb_dev*, const usb_setup* s, void* buffer, uint32_t length) {
    if (current->gone || s->request != 6 || length < 18) return false;
    auto* b = static_cast<uint8_t*>(buffer);
    memset(b, 0, 18);
    b[0] = 18;
    b[1] = 1;
    return true;
}
inline bool op_bulk(usb_hc*, const usb_dev* ep, void* buffer, uint32_t length, int direction) {
    return current->bulk(ep, buffer, length, direction);
}
inline bool op_reset_endpoint(usb_hc*, const usb_dev*, uint32_t index) {
    current->log.push_back("toggle " + std::to_string(index));
    return true;
}

inline usb_hc_ops make_ops() {
    usb_hc_ops ops = {};
    ops.control = op_control;
    ops.control_in = op_control_in;
    ops.bulk = op_bulk;
    ops.reset_endpoint = op_reset_endpoint;
    return ops;
}

// The drive as the USB stack would record it: controller 0 (external
// table), interface 0, bulk IN endpoint 1, bulk OUT endpoint 2.
inline void plug(drive* d, usb_hc_ops* ops) {
    current = d;
    usb_external_ops = ops;
    usb_hcs[0] = {};
    usb_hcs[0].driver = usb_driver_external;
    usb_hc_count = 1;
    usb_scanned = true;
    usb_storage_clear();
    usb_storage.found = true;
    usb_storage.hc_index = 0;
    usb_storage.bulk_in.endpoint = 1;
    usb_storage.bulk_out.endpoint = 2;
    usb_storage.tag = 1;
}

}  // namespace simdrive
