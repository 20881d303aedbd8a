"""Saving the results report to a USB stick on QEMU's xHCI: F1 then F6 during
a run writes DRVKX_01.TXT and its page DRVKX_01.HTM, a second F6
DRVKX_02.TXT and .HTM; the files hold the run's report (the page parses as
XML and as HTML, with one SVG and the text report's numbers), fsck.fat finds
nothing to repair, and what was on the stick stays byte for byte. A stick
whose writes fail shows "Write failed!" and stays clean; without a stick the
menu says so and works again."""

import html.parser
import os
import re
import subprocess
import xml.etree.ElementTree as ET

MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK='1', MTOOLS_NO_VFAT='1')
KEEP = bytes(range(256)) * 40   # 10240 bytes the owner put there


def make_stick(tmp_path):
    path = os.path.join(tmp_path, 'stick.img')
    subprocess.run(['mkfs.fat', '-C', '-F', '16', path, str(16 * 1024)], check=True, capture_output=True)
    keep = os.path.join(tmp_path, 'keep.bin')
    with open(keep, 'wb') as f:
        f.write(KEEP)
    subprocess.run(['mcopy', '-i', path, keep, '::KEEP.BIN'], check=True, env=MTOOLS_ENV)
    return path


def read_file(stick, name):
    r = subprocess.run(['mtype', '-i', stick, '::' + name], capture_output=True, env=MTOOLS_ENV)
    return r.stdout if r.returncode == 0 else None


def fsck_clean(stick):
    r = subprocess.run(['fsck.fat', '-n', stick], capture_output=True, text=True)
    lines = [l for l in r.stdout.splitlines() if 'uninitialized' not in l]
    return r.returncode == 0 and len(lines) == 2, r.stdout


def check_page(page, text):
    """The page beside a text report: well-formed, one SVG, no script or
    outside file, and the text report's verdict and counts."""
    body = page.decode('ascii')
    assert body.startswith('<!DOCTYPE html>\n')
    root = ET.fromstring(body[len('<!DOCTYPE html>'):])
    ns = '{http://www.w3.org/2000/svg}'
    assert len(root.findall(f'.//{ns}svg')) == 1
    assert not root.findall('.//script')
    assert 'src=' not in body and 'href=' not in body

    class Tags(html.parser.HTMLParser):
        def __init__(self):
            super().__init__()
            self.tags = []

        def handle_starttag(self, tag, attrs):
            self.tags.append(tag)
    parser = Tags()
    parser.feed(body)
    parser.close()
    assert parser.tags.count('svg') == 1 and parser.tags[0] == 'html'

    report = text.decode('ascii')
    verdict = re.search(r'Final Result: [^\r]*', report).group(0)
    shown = [p.text for p in root.iter('p') if p.get('class', '').startswith('verdict ')]
    assert shown == [verdict]
    cells = {th.text: td.text for row in root.iter('tr')
             for th, td in [(row.find('th'), row.find('td'))] if th is not None and td is not None}
    tests = re.findall(r'  Test (\d\d): \[[^\]]*\]  Errors: (\d+)\r\n', report)
    assert tests
    for number, errors in tests:
        assert [v for k, v in cells.items() if k.startswith(f'Test {number}: ')] == [errors]
    for key in ('Errors', 'Passes completed', 'Memory'):
        assert cells[key] == re.search(rf'\n{key}: ([^\r]*)\r\n', report).group(1), key


MENU_CLOSED = r'^(?![\s\S]*Settings:)'


def save_once(m, expect):
    """F1 opens the menu at the next tick, F6 saves; the menu stays open."""
    m.send_key('f1')
    m.wait_screen(r'<F6>  Save', timeout=60)
    m.send_key('f6')
    m.wait_screen(expect, timeout=90)
    m.wait_screen(r'<F10> Exit menu', timeout=30)


def leave_menu(m):
    m.send_key('f10')
    m.wait_screen(MENU_CLOSED, timeout=30)


def failing_writes(tmp_path):
    """A blkdebug configuration that fails every write with EIO."""
    config = os.path.join(tmp_path, 'blkdebug.conf')
    with open(config, 'w') as f:
        f.write('[inject-error]\nevent = "pwritev"\nerrno = "5"\n')
    return config


def usb_stick_args(stick, blkdebug=None, controller='qemu-xhci'):
    drive = f'if=none,id=stick,format=raw,file={stick}'
    if blkdebug:
        drive = f'if=none,id=stick,format=raw,file.driver=blkdebug,file.config={blkdebug},file.image.filename={stick}'
    return ['-device', f'{controller},id=hc', '-drive', drive, '-device', 'usb-storage,bus=hc.0,drive=stick']


def size_under_test(m):
    """The total of the "Testing:" field (the memory the run covers). Each
    test start clears the field and the window's start fills it again, so
    wait for it whole."""
    return m.wait_screen(r'Testing: [^\n]* - [^\n]*\[[^\n]* of ([\d.]+[KMG]B)\]', timeout=30).group(1)


APPEND = 'keyboard=both nopause nobigstatus testlist=1'


def test_two_saves_write_two_reports_and_keep_the_stick_clean(boot, tmp_path):
    stick = make_stick(tmp_path)
    m = boot('kernel', memory=64, append=APPEND, extra_args=usb_stick_args(stick))
    m.wait_screen(r'Status: Testing', timeout=90)
    memory_before = size_under_test(m)
    save_once(m, r'Saved DRVKX_01\.TXT successfully\.')
    leave_menu(m)
    save_once(m, r'Saved DRVKX_02\.TXT successfully\.')
    leave_menu(m)
    memory_after = size_under_test(m)
    m.send_key('esc')   # asks first while testing
    m.wait_screen(r'Press Escape again to reboot', timeout=30)
    m.send_key('esc')
    m.wait_reset(timeout=30)

    assert memory_before == memory_after   # every page the saves took came back
    for name in ('DRVKX_01.TXT', 'DRVKX_02.TXT'):
        text = read_file(stick, name)
        assert text is not None, name
        assert text.startswith(b'Dravikscan v9.10 Report\r\n')
        assert b'Final Result: ' in text
        assert re.search(rb'  Test 01: \[.*\]  Errors: 0\r\n', text)
        page = read_file(stick, name[:-3] + 'HTM')
        assert page is not None, name
        check_page(page, text)
    assert read_file(stick, 'KEEP.BIN') == KEEP
    clean, report = fsck_clean(stick)
    assert clean, report


def test_failing_writes_and_no_stick(boot, tmp_path):
    stick = make_stick(tmp_path)
    with open(stick, 'rb') as f:
        before = f.read()
    m = boot('kernel', memory=64, append=APPEND, extra_args=usb_stick_args(stick, failing_writes(tmp_path)))
    m.wait_screen(r'Status: Testing', timeout=90)
    save_once(m, r'Write failed!')
    leave_menu(m)
    m.wait_screen(r'Status: (Testing|Pass)', timeout=30)
    m.send_key('esc')   # asks first while testing
    m.wait_screen(r'Press Escape again to reboot', timeout=30)
    m.send_key('esc')
    m.wait_reset(timeout=30)
    with open(stick, 'rb') as f:
        assert f.read() == before
    clean, report = fsck_clean(stick)
    assert clean, report

    # An xHCI controller without a stick.
    m = boot('kernel', memory=64, append=APPEND, extra_args=['-device', 'qemu-xhci,id=xhci'])
    m.wait_screen(r'Status: Testing', timeout=90)
    save_once(m, r'No USB drive found\.')
    m.send_key('f1')                     # the menu still takes keys
    m.wait_screen(r'Test Selection:', timeout=30)
    m.send_key('f10')
    m.wait_screen(r'Settings:', timeout=30)


def test_f6_takes_usb_over_when_start_up_left_it_to_the_firmware(boot, tmp_path):
    """Default options on a BIOS start: USB stays with the firmware until F6,
    which takes the controllers over then, saves, and leaves the menu
    working."""
    stick = make_stick(tmp_path)
    m = boot('kernel', memory=64, append='nopause nobigstatus testlist=1', extra_args=usb_stick_args(stick))
    m.wait_screen(r'Status: Testing', timeout=90)
    assert 'Scanning for USB' not in m.screen_text()
    save_once(m, r'Saved DRVKX_01\.TXT successfully\.')
    leave_menu(m)
    save_once(m, r'Saved DRVKX_02\.TXT successfully\.')
    leave_menu(m)
    m.send_key('esc')   # asks first while testing
    m.wait_screen(r'Press Escape again to reboot', timeout=30)
    m.send_key('esc')
    m.wait_reset(timeout=30)
    for name in ('DRVKX_01.TXT', 'DRVKX_02.TXT'):
        text = read_file(stick, name)
        assert text is not None and text.startswith(b'Dravikscan v9.10 Report\r\n'), name
    assert read_file(stick, 'KEEP.BIN') == KEEP
    clean, report = fsck_clean(stick)
    assert clean, report
