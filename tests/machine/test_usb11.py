"""USB keyboards on QEMU's USB 1.1 controllers (UHCI and OHCI): the scan
names the controller and the keyboards (one on a root port, one behind a
hub), and keys typed on the keyboard behind the hub alone drive the
start-up prompt, the menu and the run; under 32-bit OVMF too, after the
firmware drove the same controllers itself.

Keys go through QMP input-send-event to the display the keyboard is bound
to (display=vga0), so neither PS/2 nor the serial line can stand in."""

import re

import pytest

from test_usb import ANSI, KBD_ID, VGA, usb_key, walk_start_menu_into_run


def keyboards_behind_a_hub(controller):
    # Root port 1: a keyboard; root port 2: a hub with the typed keyboard.
    return VGA + ['-device', f'{controller},id=usb',
                  '-device', 'usb-kbd,bus=usb.0,port=1',
                  '-device', 'usb-hub,bus=usb.0,port=2',
                  '-device', 'usb-kbd,bus=usb.0,port=2.3,display=vga0']


@pytest.mark.parametrize('controller,kind,ident', [
    ('piix3-usb-uhci', 'UHCI', '8086:7020'),
    ('pci-ohci', 'OHCI', '106b:003f'),
])
def test_keyboard_behind_hub_drives_prompt_menu_and_run(boot, controller, kind, ident):
    m = boot('kernel', memory=64, append='keyboard=usb usbdebug nobigstatus nobench testlist=1,2',
             extra_args=keyboards_behind_a_hub(controller))
    m.wait_screen(r'Press any key to continue\.\.\.', timeout=60)
    text = m.screen_text()
    assert re.search(rf'Found {kind} controller {ident} at [0-9a-f]{{8}} size [0-9a-f]{{8}} in '
                     f'{"I/O" if kind == "UHCI" else "Mem"} space', text), text
    assert re.search(rf'Probing {kind} controller at [0-9a-f]{{8}}', text)
    assert f'Keyboard {KBD_ID} found on port 1 interface 0 endpoint 1' in text
    assert re.search(r'\d+ port hub found on port 2', text)
    assert f'Keyboard {KBD_ID} found on port 3 interface 0 endpoint 1' in text
    assert ' Found 3 devices, 2 keyboards' in text
    assert 'transfer failed' not in text

    walk_start_menu_into_run(m)
    usb_key(m, 'f1')                                   # the menu while testing
    m.wait_screen(r'<F5>  Skip current test', timeout=30)
    usb_key(m, 'f10')
    usb_key(m, 'esc')   # asks first while testing
    m.wait_screen(r'Press Escape again to reboot', timeout=30)
    usb_key(m, 'esc')                                  # Escape resets (-no-reboot ends QEMU)
    m.wait_reset(timeout=30)


def test_uhci_and_ohci_keyboards_under_32bit_ovmf(boot):
    # The firmware drives both controllers first; the typed keyboard is on
    # the OHCI controller, a second one on the UHCI controller.
    devices = VGA + ['-device', 'piix3-usb-uhci,id=uhci', '-device', 'usb-kbd,bus=uhci.0',
                     '-device', 'pci-ohci,id=ohci', '-device', 'usb-kbd,bus=ohci.0,display=vga0']
    m = boot('ovmf', memory=128, append='keyboard=usb console=ttyS0 nopause nobigstatus nobench testlist=1,2',
             extra_args=devices)
    m.wait_serial(r'Status: Testing', timeout=150)
    out = ANSI.sub('\n', m.serial_output())
    assert re.search(r'Found UHCI controller 8086:7020 at [0-9a-f]{8} size [0-9a-f]{8} in I/O space', out)
    assert re.search(r'Found OHCI controller 106b:003f at [0-9a-f]{8} size [0-9a-f]{8} in Mem space', out)
    assert len(re.findall(rf'Keyboard {KBD_ID} found on port 1 interface 0 endpoint 1', out)) == 2
    assert len(re.findall(r' Found 1 device, 1 keyboard', out)) == 2
    usb_key(m, 'f1')
    m.wait_serial(r'<F5>  Skip current test', timeout=30)
    usb_key(m, 'f10')
    usb_key(m, 'esc')   # asks first while testing
    m.wait_serial(r'Press Escape again to reboot', timeout=30)
    usb_key(m, 'esc')
    m.wait_reset(timeout=30)
