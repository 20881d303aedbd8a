"""The start-up status screen of a QEMU PC, row for row, against the golden
screen in tests/fixtures/status_start_qemu_pc.txt: processor name, clock,
cache sizes and copy speeds, memory, the DMI memory block and the board
line. Values that vary from run to run are fields of the golden text:
{mhz} the clock, {speed} a copy speed, {live} the progress, time and status
fields, {rev} the source revision; everything else must match exactly."""

import os
import re

GOLDEN = os.path.join(os.path.dirname(__file__), '..', 'fixtures', 'status_start_qemu_pc.txt')
FIELDS = {
    'mhz': r'[1-9]\d{2,4}MHz +',
    'speed': r' +\d+(\.\d+)? [KMG]B/s',
    'live': r'.*',
    'rev': r' +\d+\.\d+\.[0-9a-f]+\.x32',
}
SMBIOS = ['-smbios', 'type=2,manufacturer=BoardCo,product=Mainboard X1,serial=BRD-7']


def row_pattern(template):
    parts = re.split(r'\{(\w+)\}', template)
    return ''.join(FIELDS[p] if i % 2 else re.escape(p) for i, p in enumerate(parts))


def test_status_screen_of_a_qemu_pc(boot):
    m = boot('kernel', memory=64, machine='pc', cpu='qemu64,model-id=Drvk Golden CPU @ 2.00GHz',
             extra_args=SMBIOS, append='nopause testlist=1 maxpasses=1')
    # The memory speed is measured before the processor line below it is
    # drawn: wait for both.
    m.wait_screen(r'Memory  : +\d+MB +[\d.]+ [KMG]B/s[\s\S]*Using: Core #', timeout=90)
    lines = m.screen()
    with open(GOLDEN, encoding='utf-8') as f:
        golden = f.read().split('\n')[:25]
    for row, template in enumerate(golden):
        assert re.fullmatch(row_pattern(template), lines[row].rstrip()), f'row {row}: {lines[row]!r}'
    # The frame's column divider stays in place whatever width the values take.
    assert all(lines[row][28] == '\u2502' for row in range(6)), lines[:6]
