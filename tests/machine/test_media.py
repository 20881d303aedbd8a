"""The CD and USB stick image (`make media`): GRUB's menu, the same on every
firmware, boots the program from a CD or a USB stick under SeaBIOS, 32-bit
and 64-bit OVMF. The test picks the serial-console entry by its hot key after
adding a short run's options at GRUB's own command line, as a user would."""

import os
import re
import time

import pytest

from qemu import Machine, replay_serial_screen

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')


@pytest.fixture(scope='module')
def media():
    path = os.environ.get('DRVK_MEDIA') or os.path.join(ROOT, 'build', 'media', 'dravikscan.iso')
    if not os.path.exists(path):
        pytest.skip(f'no media image at {path} (make media)')
    return path


def type_slowly(m, text):
    # GRUB reads an EFI serial console a character at a time between its own
    # screen updates; a burst loses characters.
    for ch in text:
        m.send_serial(ch)
        time.sleep(0.03)


def wait_after(m, mark, pattern, timeout=60):
    """Waits until the serial output past `mark` matches `pattern`."""
    end = time.monotonic() + timeout
    while not re.search(pattern, m.serial_output()[mark:]):
        assert time.monotonic() < end, m.serial_output()[mark:]
        time.sleep(0.1)


@pytest.mark.parametrize('firmware, media_as', [
    ('seabios', 'cd'), ('seabios', 'usb'), ('ovmf32', 'cd'), ('ovmf64', 'usb')])
def test_menu_entry_boots_to_a_pass(image, media, firmware, media_as):
    with Machine(image, boot='iso', media=media, media_as=media_as, firmware=firmware,
                 memory=128, name=f'drvk-{firmware}-{media_as}') as m:
        m.wait_serial(r'fail-safe: one CPU, no benchmark, no SPD or controller probing', timeout=180)
        for entry in ('test all memory (t)', 'serial console (ttyS0, 115200 baud) (s)',
                      'event log on ttyS0 (115200 baud), screen on display (l)',
                      'one CPU only (o)'):
            assert entry in m.serial_output()
        time.sleep(0.5)
        mark = len(m.serial_output())
        m.send_serial('c')
        wait_after(m, mark, r'grub>')
        mark = len(m.serial_output())
        type_slowly(m, 'set drvk_extra="nopause nobench maxpasses=1 testlist=4"\r')
        wait_after(m, mark, r'grub>')
        # Back to the menu; a key sent before GRUB has taken the Escape
        # would join it as one escape sequence and be lost.
        mark = len(m.serial_output())
        m.send_serial('\x1b')
        wait_after(m, mark, r'screen on display \(l\)')
        time.sleep(1)
        m.send_serial('l')
        m.wait_serial(r'DVLOG ts=\S+ ev=done passes=1 status=pass', timeout=240)
        out = m.serial_output()
        # The entry's own options (the event log) and the ones typed at the
        # prompt (one pass of test 4 only) both reached the program.
        assert re.findall(r'ev=test_start test=(\d+)', out) == ['4'], out
        assert 'ev=error' not in out


def test_serial_console_entry_shows_the_screen(image, media):
    """The "s" entry puts the screen on the serial line (and no event log,
    which would take the line over)."""
    with Machine(image, boot='iso', media=media, memory=128, name='drvk-media-serial') as m:
        m.wait_serial(r'fail-safe: one CPU, no benchmark, no SPD or controller probing', timeout=180)
        time.sleep(1)
        mark = len(m.serial_output())
        m.send_serial('s')
        end = time.monotonic() + 120
        while True:
            screen = replay_serial_screen(m.serial_output()[mark:])
            if re.search(r'Status: Testing', screen[7]):
                break
            assert time.monotonic() < end, '\n'.join(screen)
            time.sleep(0.5)
        assert screen[0].lstrip().startswith('Dravikscan v9.10'), screen[0]
        assert 'DVLOG' not in m.serial_output()[mark:]
