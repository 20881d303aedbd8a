#!/bin/sh
# Installs, from Debian's archive, every package the build and the tests need.
# Idempotent: only what is missing is installed, without questions.
set -eu

PACKAGES="build-essential cmake ninja-build gcc-multilib g++-multilib binutils
python3 python3-pytest python3-pytest-xdist libgtest-dev libbenchmark-dev
qemu-system-x86 qemu-user qemu-utils seabios ovmf-ia32
grub-efi-ia32-bin grub-pc-bin grub-common xorriso mtools dosfstools fdisk console-setup-linux
ipxe-qemu
bochs bochsbios vgabios
grub-efi-amd64-bin ovmf
lintian
clang
libclang-rt-14-dev
i2c-tools
ccache
memtester
stressapptest"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends $missing
