// USB mass storage: Bulk-Only Transport (BOT) carrying SCSI transparent
// commands, turning the drive the USB scan found into a block device for the
// FAT code. Everything runs on one processor, synchronously, by polling.
#pragma once
#include <cstdint>

#include "output/fat.h"
#include "usb/usb.h"

struct usb_msd {
    usb_hc* hc;                  // the controller that owns the drive
    usb_dev control;             // the drive's control record
    usb_dev bulk_in;             // endpoint records (interface and endpoint numbers used here)
    usb_dev bulk_out;
    uint32_t tag;                // incremented for every command block
    uint64_t block_count;
    uint32_t block_size;         // 512 until READ CAPACITY ran
    uint8_t use_16_byte_commands;
    uint8_t stopped;             // stopped answering, or past the deadline: no more commands
    uint64_t deadline;           // time-stamp counter value ending the save; 0 for none
    fat_block_device block;      // the FAT code's view (msd_block_device)
    uint8_t sense_key;           // sense key of the last REQUEST SENSE of a command, 0 none
};

// SCSI sense key of a refused write to a write-protected medium.
constexpr uint8_t sense_data_protect = 0x07;

// CBW and CSW (USB Mass Storage Class, Bulk-Only Transport 1.0).
constexpr uint32_t cbw_signature = 0x43425355;   // "USBC"
constexpr uint32_t csw_signature = 0x53425355;   // "USBS"
constexpr uint32_t cbw_length = 31;
constexpr uint32_t csw_length = 13;


// Set when the last command ended with a failed status (sense data waiting).
extern bool msd_sense_needed;
// Set when the last command got a status wrapper back (the drive answered).
extern bool msd_answered;

// One command: CBW, data, CSW, with halt and reset recovery. True only when
// every stage passed, every byte moved, the residue is 0 and the status 0.
bool bot_command(usb_msd* msd, const uint8_t* command, uint32_t command_length, void* buffer,
                 uint32_t data_length, int direction);
// Up to three attempts, REQUEST SENSE after a failed status, 20 ms apart.
// When no attempt got an answer the drive is marked stopped; a stopped
// drive, or one past its deadline, gets no further commands.
bool scsi_command(usb_msd* msd, const uint8_t* command, uint32_t command_length, void* buffer,
                  uint32_t data_length, int direction);

// Brings the unit to ready and reads its capacity and block size.
bool msd_init(usb_msd* msd);
// Ends every command after `seconds` from now (the drive is then stopped).
void msd_set_time_limit(usb_msd* msd, uint32_t seconds);
// True when the drive says its medium is write-protected (MODE SENSE (6),
// the WP bit of the mode parameter header). False when it says not, or
// does not answer the question: a refused write then tells (its sense key).
bool msd_write_protected(usb_msd* msd);

// Block I/O at a block address split into low and high halves. Blocks past
// the drive's last one (once READ CAPACITY ran) are refused unsent.
bool usb_msd_read(usb_msd* msd, uint32_t block, uint32_t block_high, uint32_t count, void* buffer);
bool usb_msd_write(usb_msd* msd, uint32_t block, uint32_t block_high, uint32_t count, const void* buffer);

// A FAT block device over an initialised drive (one block per call), kept in
// msd->block; its `stopped` follows the drive's.
fat_block_device* msd_block_device(usb_msd* msd);

// The drive known to the USB stack, for the report writer.
// True when a drive is available: the known one still answers, or a rescan
// of the controllers found one.
bool msd_find_drive();
// The known drive's record (block_count 0, block_size 512); false when none.
bool msd_get_device(usb_msd* msd_out);
// Keeps the tag counter growing across saves.
void msd_save_tag(const usb_msd* msd);
// True while the controllers rescan for a drive.
extern bool msd_rescanning;
// Drops the known drive and gives back what a rescan took of the low heap.
void msd_forget();
// True when the drive's controller can scan again for a drive.
bool msd_controller_can_rescan();
// Drains and re-arms every controller's keyboard transfers after a save.
void usb_resume_keyboards();
// True when a drive is known or a controller could find one by rescanning.
bool usb_msd_possible();
// True when USB was not scanned, and a controller that can serve a drive
// (EHCI, xHCI) is on the PCI bus for a later take-over.
bool usb_takeover_possible();
// The low-heap pages start-up sets aside for USB (reserve_low_heap):
// low_reserve_pages when a drive is known or a controller could find one
// later (a stick plugged in after start-up), usb_takeover_pages when the
// controllers were not taken over but could be for a save, else 0.
uint32_t usb_low_reserve_pages();
// What a late take-over of every controller on the bus needs: each one's
// pages (an xHCI's read from its registers: scratchpad buffers, contexts)
// and the save's own, at most low_reserve_max_pages.
uint32_t usb_takeover_pages();
// When start-up left USB to the firmware: takes the controllers over now
// (their keyboards are then read by this program) with the pages start-up
// set aside for it. False when that is impossible (no pages set aside, or
// no controller could be started). True at once when USB was scanned.
bool usb_take_over_for_save();
