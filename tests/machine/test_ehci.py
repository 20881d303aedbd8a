"""USB on QEMU's EHCI models. A high-speed keyboard drives the menu and a
stick on the same controller takes two reports (F1, F6 twice) that read
back with mtools and leave fsck.fat nothing to repair; a stick plugged in
during the run is found by the rescan of F6; a stick whose writes fail
gives "Write failed!" and stays unchanged. On an ICH9 EHCI with UHCI
companions, full-speed keyboards and QEMU's hub are handed over and work
there (with "noehci" everything stays on the companions and the stick is
not served), under 32-bit OVMF too, after the firmware drove them; all
four controller kinds at once stay within the controller limit.

Plain usb-ehci has no companions, so QEMU attaches only high-speed devices
to it: usb-kbd (usb_version=2 by default) and usb-storage are high speed,
usb-hub is full speed only (refused there, handed over on ICH9)."""

import re

import pytest
from test_save import failing_writes, fsck_clean, leave_menu, make_stick, read_file, save_once, usb_stick_args
from test_usb import ANSI, KBD_ID, VGA, usb_key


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
    m.wait_screen(r'Press Escape again to reboot', timeout=30)
    usb_key(m, 'esc')
    m.wait_reset(timeout=30)

    for name in ('DRVKX_01.TXT', 'DRVKX_02.TXT'):
        report = read_file(stick, name)
        assert report is not None, name
        assert b'Final Result: ' in report
        assert re.search(rb'  Test 01: \[.*\]  Errors: 0\r\n', report), report
    clean, out = fsck_clean(stick)
    assert clean, out


# An ICH9 EHCI with three UHCI companions (two root ports each).
ICH9 = [
    '-device', 'ich9-usb-ehci1,id=ehci,addr=1d.7,multifunction=on',
    '-device', 'ich9-usb-uhci1,masterbus=ehci.0,firstport=0,addr=1d.0,multifunction=on',
    '-device', 'ich9-usb-uhci2,masterbus=ehci.0,firstport=2,addr=1d.1',
    '-device', 'ich9-usb-uhci3,masterbus=ehci.0,firstport=4,addr=1d.2',
]


def slow_devices_and_stick(stick):
    """EHCI port 1: a full-speed keyboard; port 3: QEMU's hub (full speed
    only) with the typed keyboard on its port 1; port 5: the stick."""
    return VGA + ICH9 + [
        '-device', 'usb-kbd,usb_version=1,bus=ehci.0,port=1',
        '-device', 'usb-hub,bus=ehci.0,port=3',
        '-device', 'usb-kbd,usb_version=1,bus=ehci.0,port=3.1,display=vga0',
        '-drive', f'if=none,id=stick,format=raw,file={stick}',
        '-device', 'usb-storage,bus=ehci.0,port=5,drive=stick',
    ]


def menu_while_testing(m, expect):
    usb_key(m, 'ret')                                   # leaves the scan's pause
    m.wait_screen(r'Status: Testing', timeout=60)
    usb_key(m, 'f1')
    m.wait_screen(expect, timeout=30)
    usb_key(m, 'f10')
    m.wait_screen(r'^(?![\s\S]*Settings:)', timeout=30)
    usb_key(m, 'esc')
    m.wait_screen(r'Press Escape again to reboot', timeout=30)
    usb_key(m, 'esc')
    m.wait_reset(timeout=30)


@pytest.mark.parametrize('noehci', [False, True], ids=['ehci', 'noehci'])
def test_slow_devices_reach_the_companions(boot, tmp_path, noehci):
    stick = make_stick(tmp_path)
    append = 'keyboard=usb usbdebug nobench nobigstatus testlist=1' + (' noehci' if noehci else '')
    m = boot('kernel', memory=64, append=append, extra_args=slow_devices_and_stick(stick))
    m.wait_screen(r'Press any key to continue\.\.\.', timeout=60)
    text = m.screen_text()
    assert len(re.findall(r'Found UHCI controller 8086:293[456] at', text)) == 3, text
    assert 'Found EHCI controller 8086:293a at' in text
    # The full-speed keyboard on the first companion (EHCI port 1), the hub
    # and the typed keyboard on the second (EHCI port 3 is its port 1).
    assert re.search(rf'Probing UHCI controller at [0-9a-f]{{8}}\s+Keyboard {KBD_ID} found on port 1 '
                     r'interface 0 endpoint 1\s+ Found 1 device, 1 keyboard', text), text
    assert re.search(rf'\d+ port hub found on port 1\s+Keyboard {KBD_ID} found on port 1 interface 0 endpoint 1',
                     text), text
    if not noehci:
        assert re.search(r'Probing EHCI controller at [0-9a-f]{8}', text)
        assert re.search(r'USB drive found on port 5 \(QEMU USB HARDDRIVE\)', text), text
        assert 'Found 2 low/full speed devices, 1 high speed device, 0 keyboards, 1 USB drive' in text
        assert 'Handed over low/full speed devices to companion controllers' in text
        # EHCI first, then its companions.
        assert text.index('Probing EHCI') < text.index('Probing UHCI')
        menu_while_testing(m, r'<F6>  Save to QEMU USB HARDDRIVE')
    else:
        assert 'Probing EHCI' not in text
        # The stick is on the third companion at full speed: counted, not served.
        assert 'USB drive found' not in text
        assert len(re.findall(r' Found 1 device, 0 keyboards', text)) == 1, text
        menu_while_testing(m, r'<F5>  Skip current test')


def test_all_four_kinds_within_the_controller_limit(boot):
    # Nine controllers: xHCI, OHCI, UHCI, a second OHCI and UHCI, and the
    # ICH9 EHCI with three companions; a keyboard on each but the last
    # companion, and a high- and a full-speed one on the EHCI's ports.
    devices = ['-device', 'qemu-xhci,id=xhci,addr=4', '-device', 'usb-kbd,bus=xhci.0',
               '-device', 'pci-ohci,id=ohci,addr=5', '-device', 'usb-kbd,bus=ohci.0',
               '-device', 'piix3-usb-uhci,id=uhci,addr=6', '-device', 'usb-kbd,bus=uhci.0',
               '-device', 'pci-ohci,id=ohci2,addr=7', '-device', 'usb-kbd,bus=ohci2.0',
               '-device', 'piix3-usb-uhci,id=uhci2,addr=8', '-device', 'usb-kbd,bus=uhci2.0'] + ICH9 + [
               '-device', 'usb-kbd,bus=ehci.0,port=1',
               '-device', 'usb-kbd,usb_version=1,bus=ehci.0,port=3',
               '-device', 'usb-kbd,usb_version=1,bus=ehci.0,port=5']
    m = boot('kernel', memory=64, append='keyboard=usb console=ttyS0 usbdebug nobench nobigstatus testlist=1',
             extra_args=devices)
    m.wait_serial(r'Press any key to continue\.\.\.', timeout=90)
    lines = usb_log_lines(m.serial_output())
    assert len([l for l in lines if re.match(r'Found (UHCI|OHCI|EHCI|XHCI) controller', l)]) == 9, lines
    probes = [re.match(r'Probing (\w+)', l).group(1) for l in lines if l.startswith('Probing ')]
    # EHCI first; then PCI order until eight are in use: the third ICH9
    # companion (and the keyboard on EHCI port 5 it was given) is left out.
    assert probes == ['EHCI', 'XHCI', 'OHCI', 'UHCI', 'OHCI', 'UHCI', 'UHCI', 'UHCI'], lines
    assert 'Found 2 low/full speed devices, 1 high speed device, 1 keyboard' in lines
    assert 'Handed over low/full speed devices to companion controllers' in lines
    keyboards = [l for l in lines if re.match(rf'Keyboard {KBD_ID} found on port \d+ interface 0 endpoint 1', l)]
    assert len(keyboards) == 7, lines


POSITION = re.compile(r'\x1b\[(\d+);\d+H')


def usb_log_lines(serial):
    """The messages in the order they were printed, from the serial mirror.
    Once the messages reach the bottom the screen scrolls and all 25 rows
    are sent again: such a repaint repeats old lines and is skipped."""
    parts = POSITION.split(serial)
    writes = [(int(parts[i]), ANSI.sub('', parts[i + 1]).strip()) for i in range(1, len(parts) - 1, 2)]
    lines, i = [], 0
    while i < len(writes):
        if [r for r, _ in writes[i:i + 25]] == list(range(1, 26)):
            i += 25
            continue
        lines.append(writes[i][1])
        i += 1
    return lines


def test_stick_plugged_in_during_the_run_is_found_by_a_rescan(boot, tmp_path):
    stick = make_stick(tmp_path)
    devices = ['-device', 'usb-ehci,id=ehci', '-drive', f'if=none,id=stick,format=raw,file={stick}']
    m = boot('kernel', memory=64, append='keyboard=both nopause nobench nobigstatus testlist=1',
             extra_args=devices)
    m.wait_screen(r'Status: Testing', timeout=60)
    m.command('device_add', driver='usb-storage', bus='ehci.0', drive='stick', id='late')
    save_once(m, r'Saved DRVKX_01\.TXT successfully\.')
    leave_menu(m)
    m.send_key('esc')
    m.wait_screen(r'Press Escape again to reboot', timeout=30)
    m.send_key('esc')
    m.wait_reset(timeout=30)
    report = read_file(stick, 'DRVKX_01.TXT')
    assert report is not None and b'Final Result: ' in report
    clean, out = fsck_clean(stick)
    assert clean, out


def test_keyboard_on_ehci_under_32bit_ovmf(boot):
    # The firmware drove the controller (and its companions) first.
    devices = VGA + ICH9 + ['-device', 'usb-kbd,bus=ehci.0,port=1,display=vga0',
                            '-device', 'usb-kbd,usb_version=1,bus=ehci.0,port=3']
    m = boot('ovmf', memory=128, append='keyboard=usb console=ttyS0 nopause nobigstatus nobench testlist=1,2',
             extra_args=devices)
    m.wait_serial(r'Status: Testing', timeout=150)
    lines = usb_log_lines(m.serial_output())
    assert 'Found 1 low/full speed device, 1 high speed device, 1 keyboard' in lines, lines
    assert 'Handed over low/full speed devices to companion controllers' in lines
    assert len([l for l in lines if l.startswith(f'Keyboard {KBD_ID} found on port 1 ')]) == 2, lines
    usb_key(m, 'f1')                                   # the high-speed keyboard on EHCI
    m.wait_serial(r'<F5>  Skip current test', timeout=30)
    usb_key(m, 'f10')
    usb_key(m, 'esc')
    m.wait_serial(r'Press Escape again to reboot', timeout=30)
    usb_key(m, 'esc')
    m.wait_reset(timeout=30)


def test_failing_writes_on_ehci_leave_the_stick_clean(boot, tmp_path):
    # Every write of the stick fails in QEMU: the drive answers with a
    # failed status, the writer says so, and the run goes on.
    stick = make_stick(tmp_path)
    with open(stick, 'rb') as f:
        before = f.read()
    devices = usb_stick_args(stick, failing_writes(tmp_path), controller='usb-ehci')
    m = boot('kernel', memory=64, append='keyboard=both nopause nobench nobigstatus testlist=1',
             extra_args=devices)
    m.wait_screen(r'Status: Testing', timeout=60)
    save_once(m, r'Write failed!')
    leave_menu(m)
    m.wait_screen(r'Status: (Testing|Pass)', timeout=30)
    m.send_key('esc')
    m.wait_screen(r'Press Escape again to reboot', timeout=30)
    m.send_key('esc')
    m.wait_reset(timeout=30)
    with open(stick, 'rb') as f:
        assert f.read() == before
