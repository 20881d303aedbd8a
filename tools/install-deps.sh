#!/bin/sh
# Installs, from Debian's archive, every package the build and the tests need.
# Idempotent: only what is missing is installed, without questions. When
# nothing is missing it is one dpkg-query call and touches neither the
# package lists nor the network, so every build may run it.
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

# One query for all: a package dpkg does not know prints nothing here.
installed=" $(dpkg-query -W -f='${Package} ${Status}\n' $PACKAGES 2>/dev/null |
             awk '$NF == "installed" { printf "%s ", $1 }' || true)"
missing=""
for p in $PACKAGES; do
    case "$installed" in
        *" $p "*) ;;
        *) missing="$missing $p" ;;
    esac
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
