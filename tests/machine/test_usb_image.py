"""The writable USB stick image (`make usb-image`) as a usb-storage disk on
xHCI, booted by SeaBIOS, 64-bit OVMF (the removable-media path
EFI/BOOT/BOOTX64.EFI) and 32-bit OVMF (BOOTIA32.EFI). A drvk.cfg on the
stick picks the event-log entry and adds a short run with "autosave":
the run ends by itself, and the stick then holds DRVKX_01.TXT with the run's
result and its page DRVKX_01.HTM, fsck.fat finds nothing to repair and every
file that was there is unchanged. A run whose memory loses a bit during bit
fade leaves a report saying FAIL with the address, and a page whose map
marks the bit."""

import mmap
import os
import re
import shutil
import subprocess
import time
import xml.etree.ElementTree as ET

import pytest

from qemu import Machine

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')
PART_OFFSET = 2048 * 512     # the FAT32 partition starts at 1 MiB
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK='1')


@pytest.fixture(scope='module')
def usb_image():
    path = os.environ.get('DRVK_USB_IMAGE') or os.path.join(ROOT, 'build', 'media', 'dravikscan-usb.img')
    if not os.path.exists(path):
        pytest.skip(f'no USB stick image at {path} (make usb-image)')
    return path


def volume(stick):
    return f'{stick}@@{PART_OFFSET}'


def put_file(stick, name, text):
    src = stick + '.put'
    with open(src, 'w') as f:
        f.write(text)
    subprocess.run(['mcopy', '-o', '-i', volume(stick), src, '::/' + name], check=True,
                   capture_output=True, env=MTOOLS_ENV)
    os.unlink(src)


def files_on(stick, where):
    """Every file of the stick's volume, copied out: {path: bytes}."""
    shutil.rmtree(where, ignore_errors=True)
    os.makedirs(where)
    subprocess.run(['mcopy', '-s', '-n', '-i', volume(stick), '::/*', where], check=True,
                   capture_output=True, env=MTOOLS_ENV)
    found = {}
    for top, _, names in os.walk(where):
        for n in names:
            path = os.path.join(top, n)
            with open(path, 'rb') as f:
                found[os.path.relpath(path, where)] = f.read()
    return found


def fsck_clean(stick, tmp_path):
    """fsck.fat -n over the partition (it reads no partition table)."""
    part = str(tmp_path / 'part.img')
    with open(stick, 'rb') as src, open(part, 'wb') as dst:
        src.seek(PART_OFFSET)
        shutil.copyfileobj(src, dst)
    r = subprocess.run(['fsck.fat', '-n', part], capture_output=True, text=True)
    lines = [l for l in r.stdout.splitlines() if 'uninitialized' not in l]
    return r.returncode == 0 and len(lines) == 2, r.stdout + r.stderr


def stick_with_options(usb_image, tmp_path, options):
    stick = str(tmp_path / 'stick.img')
    shutil.copyfile(usb_image, stick)
    put_file(stick, 'drvk.cfg', '# a short unattended run on the event-log entry\n'
                                'set default=2\nset timeout=0\n'
                                f'set drvk_extra="{options}"\n')
    return stick


def check_stick_after_run(stick, tmp_path, before):
    after = files_on(stick, str(tmp_path / 'after'))
    reports = sorted(n for n in after if re.fullmatch(r'DRVKX_\d\d\.TXT', n))
    assert reports == ['DRVKX_01.TXT'], sorted(after)
    for name, data in before.items():
        assert after.get(name) == data, name
    assert set(after) == set(before) | {'DRVKX_01.TXT', 'DRVKX_01.HTM'}
    clean, fsck = fsck_clean(stick, tmp_path)
    assert clean, fsck
    text = after['DRVKX_01.TXT'].decode('latin-1')
    # The page: well-formed, one picture, the report's verdict on top.
    page = after['DRVKX_01.HTM'].decode('ascii')
    root = ET.fromstring(page[len('<!DOCTYPE html>'):])
    assert len(root.findall('.//{http://www.w3.org/2000/svg}svg')) == 1
    verdict = re.search(r'Final Result: [^\r]*', text).group(0)
    assert [p.text for p in root.iter('p') if p.get('class', '').startswith('verdict ')] == [verdict]
    return text


@pytest.mark.parametrize('firmware', ['seabios', 'ovmf64', 'ovmf32'])
def test_stick_takes_options_and_receives_the_report(image, usb_image, tmp_path, firmware):
    stick = stick_with_options(usb_image, tmp_path, 'nopause nobench maxpasses=1 testlist=1 autosave')
    before = files_on(stick, str(tmp_path / 'before'))
    # The machine stays after the reset, so that its last screen can be read.
    with Machine(image, boot='iso', media=stick, media_as='usb', media_writable=True,
                 firmware=firmware, memory=64, name=f'drvk-usb-{firmware}',
                 extra_args=['-action', 'shutdown=pause']) as m:
        m.wait_reset(timeout=400)
        out = m.serial_output()
        if firmware == 'seabios':   # VGA text; the EFI runs draw on a frame buffer
            assert 'Report saved to DRVKX_01.TXT' in m.screen_text(), m.screen_text()
    # The file's options reached the program: one pass of test 1 only, saved
    # before the end of the run.
    assert re.findall(r'ev=test_start test=(\d+)', out) == ['1'], out
    events = re.findall(r'DVLOG ts=\S+ ev=(\w+)([^\r\n]*)', out)
    tail = [e for e, _ in events][-3:]
    assert tail == ['pass_end', 'saved', 'done'], out
    assert ('saved', ' file=DRVKX_01.TXT') in events, out
    report = check_stick_after_run(stick, tmp_path, before)
    assert report.startswith('Dravikscan v9.10 Report\r\n')
    assert re.search(r'  Test 01: \[.*\]  Errors: 0\r\n', report), report
    assert 'Passes completed: 1\r\n' in report, report
    assert re.search(r'Final Result: PASS \(running for ', report), report


# Bit fade (test 10) fills memory, waits, then checks; the bit is flipped
# during the first wait.
FAULT_ADDR = 0x2400000 + 0x7A8
FAULT_BIT = 5


def test_a_bit_lost_during_bit_fade_is_saved_as_a_fail(image, usb_image, tmp_path):
    memory = 64
    ram_path = tmp_path / 'ram'
    with open(ram_path, 'wb') as f:
        f.truncate(memory << 20)
    stick = stick_with_options(usb_image, tmp_path, 'nopause nobench maxpasses=1 testlist=10 autosave')
    before = files_on(stick, str(tmp_path / 'before'))
    backend = ['-object', f'memory-backend-file,id=ram0,size={memory}M,mem-path={ram_path},share=on',
               '-machine', 'memory-backend=ram0']
    with Machine(image, boot='iso', media=stick, media_as='usb', media_writable=True, memory=memory,
                 name='drvk-usb-fade', extra_args=backend) as m, \
            open(ram_path, 'r+b') as f, mmap.mmap(f.fileno(), memory << 20) as ram:
        m.wait_serial(r'ev=test_start test=10 ', timeout=240)
        # The first stage fills with 0s; the fade wait follows.
        m.wait_screen(r'fade over \d+ seconds', timeout=120)
        m.command('stop')
        try:
            value = int.from_bytes(ram[FAULT_ADDR:FAULT_ADDR + 4], 'little')
            assert value == 0, hex(value)
            ram[FAULT_ADDR:FAULT_ADDR + 4] = (1 << FAULT_BIT).to_bytes(4, 'little')
            ram.flush()
        finally:
            m.command('cont')
        m.wait_serial(rf'ev=error type=data test=10 cpu=0 addr=0x{FAULT_ADDR:x} ', timeout=120)
        # The rest of bit fade only waits and checks clean memory: skip it.
        m.send_key('f1')
        m.wait_screen(r'<F5>  Skip current test', timeout=60)
        m.send_key('f5')
        m.wait_reset(timeout=120)
        out = m.serial_output()
    assert re.search(r'ev=pass_end pass=0 errors=\d+ status=fail\r\n[^\n]*ev=saved file=DRVKX_01\.TXT\r\n'
                     r'[^\n]*ev=done passes=1 status=fail', out), out
    report = check_stick_after_run(stick, tmp_path, before)
    # One flip that did not come back when its page was tested again.
    assert re.search(r'Final Result: FAIL \(intermittent\) \(running for ', report), report
    assert f'Error addresses: 0x{FAULT_ADDR:x} - 0x{FAULT_ADDR:x}\r\n' in report, report
    assert re.search(r'  Test 10: \[Bit fade test, 0s, 1s, random *\]  Errors: [1-9]', report), report
    # The map's one mark: data bit 5, lane 0 (the word is the lower half).
    assert re.search(r'\r\n +\d+[KMG] \.{5}o\.{2}( \.{8}){7}\r\n', report), report


def test_with_a_users_stick_on_a_lower_port_only_the_stick_started_from_is_written(image, usb_image, tmp_path):
    """The stick image on xHCI port 2 and a user's FAT32 stick on port 1,
    found first: the report goes to the stick the machine started from, and
    the user's stick is left byte for byte as it was."""
    stick = stick_with_options(usb_image, tmp_path, 'nopause nobench maxpasses=1 testlist=1 autosave')
    before = files_on(stick, str(tmp_path / 'before'))
    user = str(tmp_path / 'user.img')
    subprocess.run(['mkfs.fat', '-C', '-F', '32', '-i', '0BADF00D', user, str(40 * 1024)], check=True,
                   capture_output=True)
    src = str(tmp_path / 'holiday.txt')
    with open(src, 'w') as f:
        f.write('the owner\'s own file\n' * 200)
    subprocess.run(['mcopy', '-i', user, src, '::/HOLIDAY.TXT'], check=True, capture_output=True,
                   env=MTOOLS_ENV)
    with open(user, 'rb') as f:
        user_before = f.read()
    users_stick = ['-drive', f'file={user},format=raw,if=none,id=user',
                   '-device', 'usb-storage,bus=xhci.0,port=1,drive=user']
    with Machine(image, boot='iso', media=stick, media_as='usb', media_writable=True, media_port=2,
                 memory=64, name='drvk-usb-two', extra_args=users_stick) as m:
        m.wait_reset(timeout=400)
        out = m.serial_output()
    assert ('saved', ' file=DRVKX_01.TXT') in re.findall(r'DVLOG ts=\S+ ev=(\w+)([^\r\n]*)', out), out
    with open(user, 'rb') as f:
        assert f.read() == user_before, "the user's stick was written"
    report = check_stick_after_run(stick, tmp_path, before)
    assert 'Passes completed: 1\r\n' in report, report
