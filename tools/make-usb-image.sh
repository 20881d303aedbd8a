#!/bin/sh
# Builds the writable USB stick image: make-usb-image.sh IMAGE OUTFILE
#
# One disk image for `dd`: an MBR with one FAT32 partition (type 0x0C) from
# 1 MiB to the end, GRUB for BIOS in the gap between the MBR and the
# partition, GRUB for 64-bit and 32-bit UEFI as the removable-media loaders
# EFI/BOOT/BOOTX64.EFI and EFI/BOOT/BOOTIA32.EFI, the program and the GRUB
# menu of the CD image under /boot, and a commented /drvk.cfg. The rest of
# the volume is free for the reports the program saves into its root
# directory. Nothing is mounted: sfdisk, mkfs.fat and mtools work on the
# file, GRUB's images come from grub-mkimage.
set -eu

image=$1
out=$2
here=$(cd "$(dirname "$0")/.." && pwd)
size_mb=${USB_IMAGE_MB:-64}
start=2048                      # first sector of the partition (1 MiB)
grub_lib=/usr/lib/grub
work="$out.d"
tmp="$out.tmp"

rm -rf "$work" "$tmp"
mkdir -p "$work"
trap 'rm -rf "$work" "$tmp"' EXIT

truncate -s "${size_mb}M" "$tmp"
# A fixed disk identifier keeps the image the same from build to build.
printf 'label: dos\nlabel-id: 0x4456524b\nstart=%s, type=c, bootable\n' "$start" |
    sfdisk --quiet "$tmp"
sectors=$(( size_mb * 2048 - start ))
# 512-byte clusters: at this size FAT32 needs them for its 65525 clusters.
mkfs.fat -F 32 -s 1 -S 512 -h "$start" --offset "$start" -n DRAVIKSCAN --invariant \
    "$tmp" $(( sectors / 2 )) >/dev/null

# GRUB's core images. BIOS: the partition's /boot/grub on the drive the BIOS
# booted; EFI: /boot/grub on the partition the firmware loaded GRUB from.
core_modules="part_msdos fat normal configfile search test echo"
grub-mkimage -O i386-pc -o "$work/core.img" -p '(,msdos1)/boot/grub' biosdisk $core_modules
grub-mkimage -O x86_64-efi -o "$work/BOOTX64.EFI" -p /boot/grub $core_modules
grub-mkimage -O i386-efi -o "$work/BOOTIA32.EFI" -p /boot/grub $core_modules

# BIOS boot code. grub-bios-setup finds the disk of its own directory before
# it writes anything and gives up on a directory that is not on a block
# device, so GRUB's two images go where it would put them: boot.img's code
# (bytes 0-439, before the disk identifier and the partition table) into the
# MBR, core.img into the sectors after it. Both keep GRUB's defaults (core
# image at sector 1, the drive the BIOS booted), and grub-mkimage has already
# written core.img's own sector count into its first sector.
core_sectors=$(( ($(stat -c %s "$work/core.img") + 511) / 512 ))
if [ $(( core_sectors + 1 )) -gt "$start" ]; then
    echo "core.img ($core_sectors sectors) does not fit before the partition" >&2
    exit 1
fi
dd if="$grub_lib/i386-pc/boot.img" of="$tmp" bs=440 count=1 conv=notrunc status=none
dd if="$work/core.img" of="$tmp" bs=512 seek=1 conv=notrunc status=none

# The volume's files, through mtools at the partition's offset.
export MTOOLS_SKIP_CHECK=1
vol="$tmp@@$(( start * 512 ))"
mmd -i "$vol" ::/EFI ::/EFI/BOOT ::/boot ::/boot/grub
mcopy -i "$vol" "$work/BOOTX64.EFI" "$work/BOOTIA32.EFI" ::/EFI/BOOT/
for platform in i386-pc x86_64-efi i386-efi; do
    mmd -i "$vol" "::/boot/grub/$platform"
    mcopy -i "$vol" "$grub_lib/$platform"/*.mod "$grub_lib/$platform"/*.lst "::/boot/grub/$platform/"
done
mcopy -i "$vol" "$here/packaging/media/grub.cfg" ::/boot/grub/grub.cfg
mcopy -i "$vol" "$image" ::/boot/drvk.bin
mcopy -i "$vol" "$here/packaging/media/drvk.cfg" ::/drvk.cfg

mv "$tmp" "$out"
