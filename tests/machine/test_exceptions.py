"""A real processor fault ends in the register report and a reboot after a key."""

import re

import pytest




def test_invalid_opcode_report_and_reboot(boot):
    m = boot('kernel', append='nobench')
    m.wait_serial(r'Loaded at')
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
    assert m.wait_exit(timeout=30) == 0


@pytest.mark.parametrize('cpu', ['qemu32', 'qemu64'])
def test_stray_nmi_is_reported(boot, cpu):
    # An NMI that does not end a halting wait is unexpected. Under qemu64 the
    # program runs in compatibility mode and the NMI goes through the 64-bit
    # gates and back to the 32-bit handler.
    m = boot('kernel', cpu=cpu, append='nobench')
    m.wait_serial(r'Loaded at')
    m.wait_screen(r'Memory\s*:', timeout=60)
    m.command('human-monitor-command', **{'command-line': 'nmi'})
    m.wait_screen(r'Unexpected interrupt on CPU 0')
    screen = m.screen()
    assert screen[12].startswith('Type: NMI')
    assert screen[14].startswith('  CS: 00000010')
    assert screen[24].startswith('Press any key to reboot...')
    m.send_key('esc')
    assert m.wait_exit(timeout=30) == 0
