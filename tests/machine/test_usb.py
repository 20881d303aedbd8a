"""USB on QEMU's xHCI model: the scan names the controller, the keyboards
(behind chained hubs too) and the drive; keys typed on a USB keyboard alone
drive the start-up prompt, the menu and the run; without a USB keyboard a
USB-only machine counts down and starts; a tablet is not a keyboard.

Keys for the USB keyboard go through QMP input-send-event to the display
the keyboard is bound to (display=vga0), so neither PS/2 nor the serial
line can stand in for it."""

import os
import re

KBD_ID = '0627:0001'   # QEMU's usb-kbd
VGA = ['-vga', 'none', '-device', 'VGA,id=vga0']
ANSI = re.compile(r'\x1b\[[0-9;?=]*[A-Za-z]')


def stick(tmp_path):
    path = os.path.join(tmp_path, 'stick.img')
    with open(path, 'wb') as f:
        f.truncate(4 * 1024 * 1024)
    return path


def usb_key(m, key):
    m.input_key(key, device='vga0', release=key != 'esc')


def walk_start_menu_into_run(m):
    """On the USB keyboard alone: out of the scan's pause, through the
    start-up menu and its test selection, and into the run."""
    usb_key(m, 'ret')                                  # leaves the scan's pause
    m.wait_screen(r'Press <F1> to configure', timeout=30)
    usb_key(m, 'f1')                                   # start-up menu
    m.wait_screen(r'Settings:', timeout=10)
    usb_key(m, 'f1')
    m.wait_screen(r'Test Selection:', timeout=10)
    usb_key(m, 'f10')
    m.wait_screen(r'Settings:', timeout=10)
    usb_key(m, 'f10')                                  # leave: the run starts
    m.wait_screen(r'Status: Testing', timeout=60)


def test_usb_keyboard_behind_two_hubs_drives_prompt_menu_and_run(boot, tmp_path):
    image = stick(tmp_path)
    devices = VGA + [
        '-device', 'qemu-xhci,id=xhci',
        '-device', 'usb-hub,bus=xhci.0,port=1',
        '-device', 'usb-hub,bus=xhci.0,port=1.1',
        '-device', 'usb-kbd,bus=xhci.0,port=1.2',                  # behind one hub
        '-device', 'usb-kbd,bus=xhci.0,port=1.1.2,display=vga0',   # behind two: the typed one
        '-drive', f'if=none,id=stick,format=raw,file={image}',
        '-device', 'usb-storage,bus=xhci.0,drive=stick',
    ]
    m = boot('kernel', memory=64, append='keyboard=usb usbdebug nobigstatus testlist=1,2',
             extra_args=devices)
    m.wait_screen(r'Press any key to continue\.\.\.', timeout=60)
    text = m.screen_text()
    assert 'Scanning for USB keyboards & Mass Storage Devices...' in text
    assert re.search(r'Found XHCI controller 1b36:000d at [0-9a-f]{8} size [0-9a-f]{8} in Mem space', text)
    assert re.search(r'Probing XHCI controller at [0-9a-f]{8}', text)
    assert len(re.findall(r'\d+ port hub found on port \d+', text)) == 2
    assert len(re.findall(rf'Keyboard {KBD_ID} found on port 2 interface 0 endpoint 1', text)) == 2
    assert 'USB drive found on port' in text and '(QEMU USB HARDDRIVE)' in text
    assert ' Found 5 devices, 2 keyboards, 1 USB drive' in text

    walk_start_menu_into_run(m)
    usb_key(m, 'f1')                                   # the testing form offers the drive by name
    m.wait_screen(r'<F6>  Save to QEMU USB HARDDRIVE', timeout=30)
    usb_key(m, 'f10')
    m.wait_screen(r'^(?![\s\S]*Settings:)', timeout=10)
    usb_key(m, 'esc')   # asks first while testing
    m.wait_screen(r'Press Escape again to reboot', timeout=30)
    usb_key(m, 'esc')                                  # Escape resets (-no-reboot ends QEMU)
    m.wait_reset(timeout=30)
    with open(image, 'rb') as f:
        assert f.read() == bytes(4 * 1024 * 1024)      # nothing was written


def test_usb_keyboard_under_32bit_ovmf(boot):
    devices = VGA + ['-device', 'qemu-xhci,id=xhci', '-device', 'usb-kbd,bus=xhci.0,display=vga0']
    m = boot('ovmf', memory=128, append='keyboard=usb console=ttyS0 nopause nobigstatus testlist=1,2',
             extra_args=devices)
    m.wait_serial(r'Status: Testing', timeout=150)
    out = ANSI.sub('\n', m.serial_output())
    assert re.search(r'Found XHCI controller 1b36:000d at [0-9a-f]{8} size [0-9a-f]{8} in Mem space', out)
    assert re.search(rf'Keyboard {KBD_ID} found on port \d+ interface 0 endpoint 1', out)
    assert ' Found 1 device, 1 keyboard' in out
    usb_key(m, 'f1')
    m.wait_serial(r'<F5>  Skip current test', timeout=30)
    usb_key(m, 'f10')
    usb_key(m, 'esc')   # asks first while testing
    m.wait_serial(r'Press Escape again to reboot', timeout=30)
    usb_key(m, 'esc')
    m.wait_reset(timeout=30)


def test_usb_only_without_keyboard_counts_down_and_starts(boot):
    # A tablet is a HID device but no keyboard.
    devices = ['-device', 'qemu-xhci,id=xhci', '-device', 'usb-tablet,bus=xhci.0']
    m = boot('kernel', memory=64, append='keyboard=usb nopause testlist=1', extra_args=devices)
    first = m.wait_screen(r'No USB keyboards found\. Continuing in (\d+) seconds?', timeout=60)
    lines = m.screen()
    assert ' Found 1 device, 0 keyboards' in m.screen_text()
    row = next(i for i, l in enumerate(lines) if 'No USB keyboards found' in l)
    later = m.wait_screen(r'Continuing in ([1-{}]) second'.format(int(first.group(1)) - 2), timeout=20)
    lines = m.screen()
    assert 'No USB keyboards found' in lines[row]               # the same row counts down
    assert sum('No USB keyboards found' in l for l in lines) == 1
    assert int(later.group(1)) < int(first.group(1))
    m.wait_screen(r'Status: Testing', timeout=30)


def test_tablet_is_ignored_and_ps2_keys_work(boot):
    devices = ['-device', 'qemu-xhci,id=xhci', '-device', 'usb-tablet,bus=xhci.0']
    m = boot('kernel', memory=64, append='keyboard=both usbdebug nobigstatus nopause testlist=1,2',
             extra_args=devices)
    m.wait_screen(r'Press any key to continue\.\.\.', timeout=60)
    assert ' Found 1 device, 0 keyboards' in m.screen_text()
    m.send_key('ret')                                  # PS/2
    m.wait_screen(r'Status: Testing', timeout=60)
    m.send_key('f1')
    m.wait_screen(r'Settings:', timeout=30)
    assert 'Save results to USB' in m.screen_text()    # a controller, no drive
