"""How deep the 2 KB stacks of the other processors go when errors are
reported: in every report mode a bit flipped under the moving-inversions
test of a two-CPU machine is reported, and the high-water mark the trace
writes at the end of the pass stays well below the stack's size.
"""

import mmap
import re
import struct
import time

from qemu import Machine, MachineError, decode_screen
from test_smp import run_side_by_side

MEMORY = 64
# High in the machine, in CPU 1's half of the memory above 4 MB, not aligned.
FAULT_ADDR = 0x3800000 + 0x5A4
FAULT_BIT = 3
LIMIT = 1900
HIGH_WATER = re.compile(r'stack high-water CPU 1: (\d+) of (\d+)')


def one_mode(image, tmp_path, mode):
    path = tmp_path / f'ram-{mode}'
    with open(path, 'wb') as f:
        f.truncate(MEMORY << 20)
    backend = ['-object', f'memory-backend-file,id=ram0,size={MEMORY}M,mem-path={path},share=on',
               '-machine', 'memory-backend=ram0', '-action', 'shutdown=pause']
    append = f'nopause nobench trace nobigstatus log=ttyS0 maxpasses=1 testlist=4 reportmode={mode}'
    m = Machine(image, memory=MEMORY, smp=2, accel='tcg,thread=multi', extra_args=backend,
                append=append, name=f'drvk-stack-{mode}')
    def unlock():
        # The trace holds when its area fills (scroll lock, on from the
        # start with the trace): lift it.
        if 'unlock' in m.screen()[24]:
            m.send_key('spc')

    with m, open(path, 'r+b') as f, mmap.mmap(f.fileno(), MEMORY << 20) as ram:
        m.start()
        end = time.monotonic() + 120
        while struct.unpack_from('<I', ram, FAULT_ADDR)[0] != 0xFFFFFFFF:
            if time.monotonic() > end:
                raise MachineError(f'{mode}: the test never wrote the cell; serial:\n' + m.serial_output())
            if 'ev=test_start test=4 ' not in m.serial_output():
                unlock()
                time.sleep(0.3)
            else:
                # Once the cell holds 1s it is checked before it is written again.
                time.sleep(0.0005)
        m.command('stop')
        try:
            value = struct.unpack_from('<I', ram, FAULT_ADDR)[0]
            struct.pack_into('<I', ram, FAULT_ADDR, value ^ (1 << FAULT_BIT))
            ram.flush()
        finally:
            m.command('cont')
        end = time.monotonic() + 180
        while m.command('query-status')['status'] != 'shutdown':
            if time.monotonic() > end:
                raise MachineError(f'{mode}: no reset; serial:\n' + m.serial_output())
            unlock()
            time.sleep(0.5)
        lines, _ = decode_screen(m.screen_raw())
        assert re.search(r'ev=error type=data test=4 cpu=1 ', m.serial_output()), m.serial_output()
        found = HIGH_WATER.search('\n'.join(lines))
        assert found, f'{mode}:\n' + '\n'.join(lines)
        used, usable = int(found.group(1)), int(found.group(2))
        assert 0 < used < LIMIT, f'{mode}: {used} of {usable} bytes'


def test_ap_stack_stays_below_1900_bytes_with_errors_in_every_report_mode(image, tmp_path):
    modes = ['none', 'summary', 'address', 'badram', 'memmap', 'pages']
    # Three machines at a time.
    for batch in (modes[:3], modes[3:]):
        run_side_by_side([lambda mode=mode: one_mode(image, tmp_path, mode) for mode in batch])
