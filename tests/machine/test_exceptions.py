"""A real processor fault ends in the register report and a reboot after a key."""

import os
import re
import subprocess

import pytest

# With the Linux boot protocol the program runs where the loader puts it,
# 1 MB, until it places itself after start-up.
KERNEL_LOAD = 0x100000


def symbol(image, name):
    """Offset of a function in the image, from the linked file beside it."""
    elf = os.path.join(os.path.dirname(image), 'drvk.elf')
    if not os.path.exists(elf):
        pytest.skip(f'no {elf} to find {name} in')
    for line in subprocess.run(['nm', elf], capture_output=True, text=True, check=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise AssertionError(f'{name} not in {elf}')



def test_invalid_opcode_report_and_reboot(boot):
    m = boot('kernel', append='nobench')
    # Fault once the program's own screen is up (before that the report
    # would only reach the screen model).
    m.wait_screen(r'Memory\s*:', timeout=60)
    # Make CPU 0 execute UD2 from outside, through the gdb stub: nothing in
    # the program offers a way to fault on purpose.
    g = m.gdb()
    g.stop()
    before = g.registers()
    g.write_memory(0x7000, b'\x0f\x0b' + b'\x90' * 10)
    g.set_register('eip', 0x7000)
    g.detach()
    m.wait_screen(r'Unexpected interrupt on CPU 0')
    screen = m.screen()
    assert screen[12].startswith('Type: Invalid Op')
    assert screen[13].startswith('  IP: 00007000')
    assert screen[14].startswith('  CS: 00000010')
    assert screen[19].startswith('  SS: 00000018')
    assert screen[19][25:38] == 'esp: %08x' % before['esp']
    assert screen[12][25:38] == 'eax: %08x' % before['eax']
    assert screen[10][50:56] == 'Stack:'
    assert re.match(r'%08x [0-9a-f]{8}' % (before['esp'] + 44), screen[11][50:])
    assert screen[21].startswith('CS:IP: 0f 0b 90 90')
    assert screen[24].startswith('Press any key to reboot...')
    assert m.running()
    m.send_key('spc')
    m.wait_reset(timeout=60)


@pytest.mark.parametrize('cpu', ['qemu32', 'qemu64'])
def test_stray_nmi_is_reported(boot, cpu):
    # An NMI that does not end a halting wait is unexpected. Under qemu64 the
    # program runs in compatibility mode and the NMI goes through the 64-bit
    # gates and back to the 32-bit handler.
    m = boot('kernel', cpu=cpu, append='nobench')
    m.wait_screen(r'Memory\s*:', timeout=60)
    m.command('human-monitor-command', **{'command-line': 'nmi'})
    m.wait_screen(r'Unexpected interrupt on CPU 0')
    screen = m.screen()
    assert screen[12].startswith('Type: NMI')
    assert screen[14].startswith('  CS: 00000010')
    assert screen[24].startswith('Press any key to reboot...')
    m.send_key('esc')
    m.wait_reset(timeout=30)


@pytest.mark.parametrize('before,mangled,serial', [
    # Nothing is set up: no screen, no command line read.
    ('screen', '_Z12screen_setupv', False),
    # Screen and serial console are up, the keyboard is not.
    ('input', '_Z11input_setupv', True),
])
def test_fault_before_start_up_ends_shows_the_report_and_reboots(boot, image, before, mangled, serial):
    # Stopped from the start, the processor runs to the set-up routine and
    # is made to execute UD2 there, as a fault in early start-up would.
    m = boot('kernel', append='console=ttyS0', extra_args=['-S'])
    g = m.gdb()
    g.run_to(KERNEL_LOAD + symbol(image, mangled))
    g.write_memory(0x7000, b'\x0f\x0b' + b'\x90' * 10)
    g.set_register('eip', 0x7000)
    g.detach()
    # Generous waits: with other guests beside it under TCG the report can
    # take tens of seconds to be drawn and sent.
    m.wait_screen(r'Unexpected interrupt on CPU 0', timeout=90)
    screen = m.screen()
    assert screen[12].startswith('Type: Invalid Op')
    assert screen[13].startswith('  IP: 00007000')
    assert screen[24].startswith('Press any key to reboot...')
    if serial:
        m.wait_serial(r'Unexpected interrupt on CPU 0', timeout=60)
        m.wait_serial(r'Press any key to reboot\.\.\.', timeout=60)
    assert m.running()
    # The PS/2 keyboard is read even though input set-up never ran.
    m.send_key('spc')
    m.wait_reset(timeout=60)
