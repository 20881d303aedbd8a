"""USB keyboards that come and go while testing runs, on a root port or
behind a hub, and a board with more USB controllers than are started.

A usb-kbd is plugged in with QMP device_add once the status screen is up,
unplugged with device_del and plugged back (a KVM switch), and keys typed
on it open and close the menu each time. Keys go through QMP
input-send-event to the display the keyboard is bound to (display=vga0),
so while it is plugged nothing but the USB keyboard receives them."""

import re
import time

import pytest

from qemu import MachineError

VGA = ['-vga', 'none', '-device', 'VGA,id=vga0']
ANSI = re.compile(r'\x1b\[[0-9;?=]*[A-Za-z]')
# Controllers, the bus the keyboard is plugged into, its properties and the
# controller that finds it. QEMU's keyboard runs at high speed on ICH9's
# EHCI; made a USB 1.1 device it is handed to a UHCI companion instead.
ICH9 = (['-device', 'ich9-usb-ehci1,id=usbc,addr=0x1d.7,multifunction=on']
        + sum((['-device', f'ich9-usb-uhci{f + 1},masterbus=usbc.0,firstport={2 * f},addr=0x1d.{f}'
                + (',multifunction=on' if f == 0 else '')] for f in range(3)), []))
SETUPS = {
    'xhci': (['-device', 'qemu-xhci,id=usbc'], {}, 'XHCI'),
    'ehci': (ICH9, {}, 'EHCI'),
    'ehci-companion': (ICH9, {'usb_version': 1}, 'UHCI'),
    'ohci': (['-device', 'pci-ohci,id=usbc'], {}, 'OHCI'),
}


def usb_key(m, key):
    m.input_key(key, device='vga0', release=key != 'esc')


def open_and_close_menu(m):
    usb_key(m, 'f1')
    m.wait_screen(r'Settings:', timeout=30)
    usb_key(m, 'f10')
    m.wait_screen(r'^(?![\s\S]*Settings:)', timeout=30)


@pytest.mark.parametrize('setup', sorted(SETUPS))
def test_keyboard_plugged_in_while_testing_and_replugged(boot, setup):
    controllers, props, kind = SETUPS[setup]
    notice = 'USB keyboard found on %s port' % kind
    m = boot('kernel', memory=64, append='keyboard=both nopause nobigstatus testlist=1,2',
             extra_args=VGA + controllers)
    m.wait_screen(r'Status: Testing', timeout=60)
    for plugged in range(1, 3):
        m.command('device_add', driver='usb-kbd', id='kbd', bus='usbc.0', display='vga0', **props)
        start = time.monotonic()
        m.wait_screen(r'(%s[\s\S]*){%d}' % (notice, plugged), timeout=30)   # one more each time
        found_after = time.monotonic() - start
        print('%s: keyboard found after %.1f s' % (setup, found_after))
        open_and_close_menu(m)
        m.command('device_del', id='kbd')
        time.sleep(1)
    assert found_after < 30


# A USB 1.1 hub on root port 1; the keyboard goes into its port 2.
HUB_SETUPS = {
    'xhci': (['-device', 'qemu-xhci,id=usbc'], 'XHCI'),
    'uhci': (['-device', 'piix3-usb-uhci,id=usbc'], 'UHCI'),
}


@pytest.mark.parametrize('setup', sorted(HUB_SETUPS))
def test_keyboard_plugged_into_a_hub_while_testing_and_replugged(boot, setup):
    controller, kind = HUB_SETUPS[setup]
    notice = r'USB keyboard found on %s port \d+' % kind
    m = boot('kernel', memory=64, append='keyboard=both nopause nobigstatus testlist=1,2',
             extra_args=VGA + controller + ['-device', 'usb-hub,bus=usbc.0,port=1'])
    m.wait_screen(r'Status: Testing', timeout=60)
    for plugged in range(1, 3):
        m.command('device_add', driver='usb-kbd', id='kbd', bus='usbc.0', port='1.2', display='vga0')
        start = time.monotonic()
        m.wait_screen(r'(%s[\s\S]*){%d}' % (notice, plugged), timeout=30)
        print('%s: keyboard behind the hub found after %.1f s' % (setup, time.monotonic() - start))
        open_and_close_menu(m)
        m.command('device_del', id='kbd')
        time.sleep(1)


def test_nine_controllers_find_the_keyboard_on_the_xhci(boot):
    # ICH9's two EHCI with three UHCI companions each, and an xHCI card:
    # nine controllers, of which eight are started, the xHCI among them.
    devices = VGA + ['-device', 'qemu-xhci,id=xhci,addr=0x10', '-device', 'usb-kbd,bus=xhci.0,display=vga0']
    for n, (slot, ehci) in enumerate([('0x1d', 'ich9-usb-ehci1'), ('0x1a', 'ich9-usb-ehci2')]):
        devices += ['-device', f'{ehci},id=ehci{n},addr={slot}.7,multifunction=on']
        for f in range(3):
            devices += ['-device', f'ich9-usb-uhci{f + 1 + 3 * n},masterbus=ehci{n}.0,firstport={2 * f},'
                        f'addr={slot}.{f}' + (',multifunction=on' if f == 0 else '')]
    m = boot('kernel', memory=64, append='keyboard=usb usbdebug console=ttyS0 nobigstatus testlist=1',
             extra_args=devices)
    m.wait_screen(r'Press any key to continue\.\.\.', timeout=90)
    text = ANSI.sub('\n', m.serial_output())   # the scan's lines scroll off the screen
    assert re.search(r'Keyboard 0627:0001 found on port \d+ interface 0 endpoint 1', text), text
    assert 'Not using UHCI controller' in text, text
    usb_key(m, 'ret')
    m.wait_screen(r'Status: Testing', timeout=60)
    open_and_close_menu(m)


# The menu holds every processor while it waits for a key; the only
# keyboard is unplugged and plugged back there (a KVM switch), and the
# menu is closed with it. keyboard=usb: no PS/2 key can close it instead.
@pytest.mark.parametrize('setup', sorted(HUB_SETUPS))
def test_keyboard_replugged_while_the_menu_waits_closes_it(boot, setup):
    controller, _ = HUB_SETUPS[setup]
    m = boot('kernel', memory=64, append='keyboard=usb nopause nobigstatus testlist=1,2',
             extra_args=VGA + controller + ['-device', 'usb-kbd,id=kbd,bus=usbc.0,display=vga0'])
    m.wait_screen(r'Status: Testing', timeout=60)
    usb_key(m, 'f1')
    m.wait_screen(r'Settings:', timeout=30)
    m.command('device_del', id='kbd')
    time.sleep(1)
    m.command('device_add', driver='usb-kbd', id='kbd', bus='usbc.0', display='vga0')
    start = time.monotonic()
    closed = False
    while not closed and time.monotonic() - start < 30:
        usb_key(m, 'f10')   # lost until the keyboard is set up again
        try:
            m.wait_screen(r'^(?![\s\S]*Settings:)', timeout=3)
            closed = True
        except MachineError:
            if m.proc.poll() is not None:
                raise
    assert closed, 'the menu never saw the keyboard plugged back in'
    print('%s: menu closed %.1f s after the keyboard came back' % (setup, time.monotonic() - start))


# A keyboard behind a hub; a tablet comes and goes on another port of the
# hub three times. Only the tablet's hub port is walked again: the keyboard
# is never set up anew (no "found" notice) and keeps working.
def test_device_on_the_keyboards_hub_leaves_the_keyboard_alone(boot):
    m = boot('kernel', memory=64, append='keyboard=usb nopause nobigstatus testlist=1,2',
             extra_args=VGA + ['-device', 'qemu-xhci,id=usbc', '-device', 'usb-hub,bus=usbc.0,port=1',
                               '-device', 'usb-kbd,bus=usbc.0,port=1.2,display=vga0'])
    m.wait_screen(r'Status: Testing', timeout=60)
    for _ in range(3):
        m.command('device_add', driver='usb-tablet', id='tablet', bus='usbc.0', port='1.3')
        time.sleep(3)
        m.command('device_del', id='tablet')
        time.sleep(3)
    assert 'USB keyboard found' not in m.screen_text(), m.screen_text()
    open_and_close_menu(m)
