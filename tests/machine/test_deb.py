"""The Debian package: lintian finds no errors, its GRUB menu script writes
linux16 entries on BIOS systems and linux entries on EFI systems, and a GRUB
configuration made from the script's output boots the image."""

import os
import re
import shutil
import subprocess

import pytest

from qemu import Machine

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')
SCRIPT = os.path.join(ROOT, 'packaging', 'deb', '42_dravikscan')
ISO_UUID = '2026-12-13-00-00-00-00'


@pytest.fixture(scope='module')
def deb(image, tmp_path_factory):
    out = tmp_path_factory.mktemp('deb')
    done = subprocess.run([os.path.join(ROOT, 'tools', 'make-deb.sh'), image, str(out)],
                          check=True, capture_output=True, text=True)
    return done.stdout.strip()


def test_package_contents_and_lintian(deb):
    listing = subprocess.run(['dpkg-deb', '-c', deb], check=True, capture_output=True,
                             text=True).stdout
    for path in ('./boot/dravikscan.bin', './etc/grub.d/42_dravikscan',
                 './etc/default/dravikscan', './usr/share/doc/dravikscan/copyright'):
        assert path in listing
    lint = subprocess.run(['lintian', '--allow-root', deb], capture_output=True, text=True)
    assert not re.search(r'^E: ', lint.stdout, re.M), lint.stdout
    assert lint.returncode == 0, lint.stdout + lint.stderr


def grub_d_output(tmp_path, image, firmware, options=''):
    """Runs the package's grub.d script as grub-mkconfig would, over an image
    in a scratch folder, with grub-probe answering for a CD's file system."""
    boot = tmp_path / 'boot'
    boot.mkdir(exist_ok=True)
    shutil.copyfile(image, boot / 'dravikscan.bin')
    script = tmp_path / '42_dravikscan'
    script.write_text(open(SCRIPT).read().replace('/boot/dravikscan.bin',
                                                  str(boot / 'dravikscan.bin')))
    script.chmod(0o755)
    probe = tmp_path / 'grub-probe'
    probe.write_text('#!/bin/sh\ncase "$*" in\n'
                     '*--target=device*) echo /dev/sr0 ;;\n'
                     '*--target=fs_uuid*) echo ' + ISO_UUID + ' ;;\n'
                     '*--target=fs*) echo iso9660 ;;\n'
                     '*--target=compatibility_hint*) echo cd ;;\n'
                     '*) ;;\nesac\n')
    probe.chmod(0o755)
    relpath = tmp_path / 'grub-mkrelpath'
    relpath.write_text('#!/bin/sh\necho /boot/dravikscan.bin\n')
    relpath.chmod(0o755)
    env = dict(os.environ, grub_probe=str(probe), grub_mkrelpath=str(relpath),
               DRAVIKSCAN_FIRMWARE=firmware, DRAVIKSCAN_OPTIONS=options)
    done = subprocess.run([str(script)], env=env, check=True, capture_output=True, text=True)
    assert 'Found Dravikscan memory test' in done.stderr
    return done.stdout


@pytest.mark.parametrize('firmware, loader', [('bios', 'linux16'), ('efi', 'linux')])
def test_grub_entries_per_firmware(image, tmp_path, firmware, loader):
    out = grub_d_output(tmp_path, image, firmware)
    entries = re.findall(r"menuentry '([^']*)'.*?\{(.*?)\n\}", out, re.S)
    assert [title for title, _ in entries] == [
        'Dravikscan memory test', 'Dravikscan memory test (serial console ttyS0, 115200 baud)']
    for (_, body), options in zip(entries, ['', 'console=ttyS0,115200 log=ttyS0']):
        assert re.search(rf'^\t{loader}\t/boot/dravikscan\.bin {re.escape(options)}\s*$', body,
                         re.M), body
        assert f'--set=root {ISO_UUID}' in body
    # Without the image (the package removed, the script kept as a
    # configuration file) there are no entries.
    os.remove(tmp_path / 'boot' / 'dravikscan.bin')
    script = tmp_path / '42_dravikscan'
    env = dict(os.environ, grub_probe=str(tmp_path / 'grub-probe'))
    assert subprocess.run([str(script)], env=env, capture_output=True, text=True,
                          check=True).stdout == ''


def test_grub_configuration_from_the_script_boots(image, tmp_path):
    out = grub_d_output(tmp_path, image, 'bios', 'nopause nobench maxpasses=1 testlist=4')
    root = tmp_path / 'iso'
    (root / 'boot' / 'grub').mkdir(parents=True)
    shutil.copyfile(image, root / 'boot' / 'dravikscan.bin')
    # The header grub-mkconfig would write, reduced to what a test needs:
    # boot the second (serial console) entry at once.
    (root / 'boot' / 'grub' / 'grub.cfg').write_text(
        'set default=1\nset timeout=0\n' + out)
    iso = tmp_path / 'grub.iso'
    subprocess.run(['grub-mkrescue', '-d', '/usr/lib/grub/i386-pc', '-o', str(iso), str(root),
                    '--', '-volume_date', 'uuid', ISO_UUID.replace('-', '')],
                   check=True, capture_output=True)
    with Machine(image, boot='iso', media=str(iso), memory=64, name='drvk-deb') as m:
        m.wait_serial(r'DVLOG ts=\S+ ev=done passes=1 status=pass', timeout=180)
        # The serial entry's options and the configured ones (one pass of
        # test 4) both reached the program.
        assert re.findall(r'ev=test_start test=(\d+)', m.serial_output()) == ['4']
