"""The diagnosis of a failing run in QEMU, with guest RAM in a shared file.

A helper process holds one bit of the file at 0 for the whole run (a cell
stuck at 0, not a single flip): the run FAILs, the failing page is re-tested
and fails every time, the diagnosis names one cell with its bit of the
64-bit word and its byte lane, on the FAIL banner, in the event log and in
the report saved to a USB stick. A single flip during bit fade instead ends
"intermittent": the page never fails again when tested alone.
"""

import mmap
import re
import struct
import subprocess
import sys
import time

from qemu import MachineError
from test_save import leave_menu, make_stick, read_file, save_once, usb_stick_args
from test_whole_run import start

# Bit 13 of the 32-bit word at an address ending in 4: bit 45 of the 8-byte
# word, byte lane 5. High in a 64 MB machine, clear of the program (low)
# and the heaps (top).
CELL = 0x3000000 + 0x5A4
BIT = 13
BIT64, LANE = 45, 5

# The helper: clears the bit whenever it reads it set, until killed. Only
# the byte that holds the bit is written, so the other bytes of the word
# keep what the program wrote there. The re-test checks each pattern about
# a millisecond after writing it; on a loaded machine the helper would miss
# that unless it runs the moment it wakes, so it asks for real-time
# scheduling where it may, and sleeps between looks so it never holds a
# core.
STUCK_AT_0 = r'''
import mmap, os, sys, time
path, at, mask = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
try:
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
except (AttributeError, PermissionError, OSError):
    pass
with open(path, 'r+b') as f, mmap.mmap(f.fileno(), 0) as ram:
    while True:
        v = ram[at]
        if v & mask:
            ram[at] = v & ~mask
        time.sleep(0.0001)
'''


def ram_file(tmp_path, memory):
    path = tmp_path / 'ram'
    with open(path, 'wb') as f:
        f.truncate(memory << 20)
    backend = ['-object', f'memory-backend-file,id=ram0,size={memory}M,mem-path={path},share=on',
               '-machine', 'memory-backend=ram0']
    return path, backend


def lines_of(serial, event):
    return [m.group(1) for m in re.finditer(r'DVLOG ts=\S+ ev=' + event + r' ([^\r\n]*)\r\n', serial)]


def test_a_stuck_cell_is_confirmed_and_named(image, tmp_path):
    memory = 64
    path, backend = ram_file(tmp_path, memory)
    stick = make_stick(tmp_path)
    helper = subprocess.Popen([sys.executable, '-c', STUCK_AT_0, str(path), str(CELL + BIT // 8),
                               str(1 << (BIT % 8))])
    try:
        with start(image, 'keyboard=both nopause nobench log=ttyS0 testlist=4', memory,
                   backend + usb_stick_args(stick), name='drvk-stuck') as m:
            m.wait_serial(r'ev=pass_end pass=0 ', timeout=300)
            serial = m.serial_output()
            assert re.search(r'ev=pass_end pass=0 errors=\d+ status=fail', serial), serial
            # The page, re-tested alone on the CPU that found it, fails in
            # every round, at the same bit.
            assert lines_of(serial, 'confirm') == ['page=0x3000000 reproduced=8/8 same_bit=1 cpu=0'], serial
            # The diagnosis lines come before the pass end; one cell is the
            # kind that explains most, with the bit and lane of the cell.
            diagnosis = lines_of(serial, 'diagnosis')
            assert diagnosis, serial
            cell = re.fullmatch(r'kind=cell share=(\d+) bit=(\d+) lane=(\d+) confirmed=1/1 '
                                r'addr=0x(\w+) module=\S+ verdict=hard', diagnosis[0])
            assert cell, diagnosis
            assert int(cell.group(1)) >= 50, diagnosis
            assert (int(cell.group(2)), int(cell.group(3))) == (BIT64, LANE), diagnosis
            assert int(cell.group(4), 16) == CELL, diagnosis
            assert serial.index('ev=diagnosis ') < serial.index('ev=pass_end ')
            # One line under the banner's letters.
            lines = m.screen()
            assert f'one cell, bit {BIT64} lane {LANE}: hard' in lines[20], '\n'.join(lines)

            # The report on the stick carries the same.
            m.send_key('spc')            # the key that removes the banner does nothing else
            m.wait_screen(r'^(?![\s\S]*Press any key to remove)', timeout=30)
            save_once(m, r'Saved DRVKX_01\.TXT successfully\.')
            leave_menu(m)
        report = read_file(stick, 'DRVKX_01.TXT').decode()
        section = report[report.index('Diagnosis:'):]
        assert report.index('Per-Test Results:') < report.index('Diagnosis:')
        assert re.search(rf'  one cell: \d+% of errors, bit {BIT64} lane {LANE}, confirmed 1/1\r\n', section), report
        assert '  confirmed: 1 page fails every time\r\n' in section, report
        assert '  page 0x3000000: reproduced 8 of 8, same bit\r\n' in section, report
        assert '  verdict: hard\r\n' in section, report
        assert re.search(r'  module: .+\r\n', section), report
        assert 'Final Result: FAIL (running' in report, report
    finally:
        helper.kill()
        helper.wait()


def test_a_single_flip_during_bit_fade_is_intermittent(image, tmp_path):
    memory = 32
    cell = 0x1800000 + 0x5A4
    path, backend = ram_file(tmp_path, memory)
    with start(image, 'nopause nobench log=ttyS0 maxpasses=1 testlist=10', memory, backend,
               name='drvk-fade') as m, open(path, 'r+b') as f, mmap.mmap(f.fileno(), memory << 20) as ram:
        m.wait_serial(r'ev=test_start test=10 ', timeout=60)
        # Bit fade writes 1s and waits before it checks: the flip goes in
        # during the wait, with the machine stopped, a few seconds after
        # the cell first holds 1s.
        end = time.monotonic() + 240
        while struct.unpack_from('<I', ram, cell)[0] != 0xFFFFFFFF:
            if time.monotonic() > end:
                raise MachineError('bit fade never wrote 1s there; serial:\n' + m.serial_output())
            time.sleep(0.05)
        time.sleep(3)
        m.command('stop')
        try:
            value = struct.unpack_from('<I', ram, cell)[0]
            assert value == 0xFFFFFFFF, hex(value)
            struct.pack_into('<I', ram, cell, value ^ (1 << BIT))
            ram.flush()
        finally:
            m.command('cont')
        m.wait_reset(timeout=400)
        serial = m.serial_output()
        assert re.search(r'ev=error type=data test=10 cpu=0 addr=0x18005a4 expect=0xffffffff '
                         r'actual=0xffffdfff', serial), serial
        # Eight rounds and the retention round: none fails.
        assert lines_of(serial, 'confirm') == ['page=0x1800000 reproduced=0/9 same_bit=0 cpu=0'], serial
        diagnosis = lines_of(serial, 'diagnosis')
        assert diagnosis == [f'kind=retention share=100 bit={BIT64} lane={LANE} confirmed=0/1 addr=0x18005a4 '
                             f'module={diagnosis[0].split("module=")[1].split()[0]} verdict=intermittent'], serial
        assert 'ev=done passes=1 status=fail' in serial
        lines = m.screen()
        assert f'retention, bit {BIT64} lane {LANE}: intermittent' in lines[20], '\n'.join(lines)
