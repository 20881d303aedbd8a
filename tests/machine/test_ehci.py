"""USB on QEMU's EHCI model: a high-speed keyboard drives the menu, a stick
on the same controller is found by name and takes two reports (F1, F6
twice) that read back with mtools and leave fsck.fat nothing to repair.

Plain usb-ehci has no companion controllers, so QEMU attaches only
high-speed devices to it: usb-kbd (usb_version=2 by default) and
usb-storage are high speed."""

import re

from test_save import fsck_clean, make_stick, read_file
from test_usb import KBD_ID, VGA, usb_key


def ehci_stick_and_keyboard(stick):
    return VGA + [
        '-device', 'usb-ehci,id=ehci',
        '-device', 'usb-kbd,bus=ehci.0,display=vga0',
        '-drive', f'if=none,id=stick,format=raw,file={stick}',
        '-device', 'usb-storage,bus=ehci.0,drive=stick',
    ]


def usb_save(m, expect):
    usb_key(m, 'f1')
    m.wait_screen(r'<F6>  Save to QEMU USB HARDDRIVE', timeout=60)
    usb_key(m, 'f6')
    m.wait_screen(expect, timeout=90)
    m.wait_screen(r'<F10> Exit menu', timeout=30)


def test_ehci_keyboard_and_stick_save_two_reports(boot, tmp_path):
    stick = make_stick(tmp_path)
    m = boot('kernel', memory=64, append='keyboard=usb usbdebug nobench nobigstatus testlist=1',
             extra_args=ehci_stick_and_keyboard(stick))
    m.wait_screen(r'Press any key to continue\.\.\.', timeout=60)
    text = m.screen_text()
    assert re.search(r'Found EHCI controller 8086:24cd at [0-9a-f]{8} size [0-9a-f]{8} in Mem space', text), text
    assert re.search(r'Probing EHCI controller at [0-9a-f]{8}', text)
    assert re.search(rf'Keyboard {KBD_ID} found on port \d interface 0 endpoint 1', text), text
    assert re.search(r'USB drive found on port \d \(QEMU USB HARDDRIVE\)', text), text
    assert ('Found 0 low/full speed devices, 2 high speed devices, 1 keyboard, 1 USB drive' in text), text
    assert 'Handed over' not in text                    # no companions to hand to

    usb_key(m, 'ret')                                   # leaves the scan's pause
    m.wait_screen(r'Status: Testing', timeout=60)
    usb_save(m, r'Saved DRVKX_01\.TXT successfully\.')
    usb_key(m, 'f10')
    m.wait_screen(r'^(?![\s\S]*Settings:)', timeout=30)
    usb_save(m, r'Saved DRVKX_02\.TXT successfully\.')
    usb_key(m, "f10")
    m.wait_screen(r'^(?![\s\S]*Settings:)', timeout=30)
    usb_key(m, 'esc')
    m.wait_reset(timeout=30)

    for name in ('DRVKX_01.TXT', 'DRVKX_02.TXT'):
        report = read_file(stick, name)
        assert report is not None, name
        assert b'Final Result: ' in report
        assert re.search(rb'  Test 01: \[.*\]  Errors: 0\r\n', report), report
    clean, out = fsck_clean(stick)
    assert clean, out
