#!/bin/sh
# Builds the Debian package: make-deb.sh IMAGE OUTDIR
# The image goes to /boot/dravikscan.bin, the GRUB menu script to
# /etc/grub.d/42_dravikscan; update-grub runs on install and removal.
set -eu

image=$1
out=$2
here=$(cd "$(dirname "$0")/.." && pwd)
# The version is written once, in CMakeLists.txt's project().
version=$(sed -n 's/^project(dravikscan VERSION \([0-9][0-9.]*\) .*/\1/p' "$here/CMakeLists.txt")
if [ -z "$version" ]; then
    echo "make-deb.sh: no version in $here/CMakeLists.txt's project()" >&2
    exit 1
fi
root="$out/root"

rm -rf "$root"
mkdir -p "$root/DEBIAN" "$root/boot" "$root/etc/grub.d" "$root/etc/default" \
    "$root/usr/share/doc/dravikscan"
install -m 0644 "$image" "$root/boot/dravikscan.bin"
install -m 0755 "$here/packaging/deb/42_dravikscan" "$root/etc/grub.d/42_dravikscan"
install -m 0644 "$here/packaging/deb/default" "$root/etc/default/dravikscan"
install -m 0644 "$here/packaging/deb/copyright" "$root/usr/share/doc/dravikscan/copyright"
{
    echo "dravikscan ($version) unstable; urgency=medium"
    echo
    echo "  * Memory tester image with GRUB menu entries."
    echo
    echo " -- Dravikscan developers <developers@dravikscan.org>  $(date -R -u -d @"${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || date +%s)}")"
} | gzip -9n > "$root/usr/share/doc/dravikscan/changelog.gz"
chmod 0644 "$root/usr/share/doc/dravikscan/changelog.gz"
install -m 0755 "$here/packaging/deb/postinst" "$here/packaging/deb/postrm" "$root/DEBIAN/"
printf '/etc/grub.d/42_dravikscan\n/etc/default/dravikscan\n' > "$root/DEBIAN/conffiles"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@SIZE@/$size/" "$here/packaging/deb/control" \
    > "$root/DEBIAN/control"
deb="$out/dravikscan_${version}_all.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
