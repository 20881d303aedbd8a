"""The diagnosis of emulated faulty modules.

Each case runs a short test list in a small machine whose RAM a helper
(fault_emulator.py) makes behave as a module with one fault model, or two at
once, and checks what the run says of it: the "diagnosis" lines of the event
log (kind, bit and lane or the address line, verdict) and the diagnosis line
under the FAIL banner. The cases are independent machines: they run side by
side under pytest -n.
"""

import json
import os
import re
import subprocess
import sys

import pytest

from test_diagnosis import lines_of, ram_file
from test_exceptions import KERNEL_LOAD, symbol
from test_whole_run import start

EMULATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'fault_emulator.py')

# Bit 13 of the 32-bit word at an address ending in 4: bit 45 of the 8-byte
# word, lane 5. Everything sits between 32 and 56 MB of a 64 MB machine:
# clear of the program (low) and the heaps (top).
CELL = 0x3000000 + 0x5A4

# Each case: the models, the machine's memory in MB, the test list, and what
# the run must say: one (kind, where, verdict) per diagnosis line, most
# explained first (where: "bit=B lane=L", "k=K", "" for none, None for any),
# and the banner's diagnosis line (its start, when `where` may vary).
CASES = {
    'stuck cell': (
        [{'model': 'stuck', 'addr': CELL, 'bit': 13, 'value': 0}],
        64, '4', [('cell', 'bit=45 lane=5', 'hard')], 'one cell, bit 45 lane 5: hard'),
    'data bit in many words': (
        [{'model': 'data_bit', 'base': 0x2400000, 'words': 32, 'stride': 0x1010, 'bit': 3, 'value': 0}],
        64, '4', [('data_bit', 'bit=3 lane=0', 'hard')], 'one data bit, bit 3 lane 0: hard'),
    # The own-address test reads the address of the other side; alone the
    # page holds what it is given.
    'aliased block': (
        [{'model': 'alias', 'addr': 0x2800000, 'size': 256, 'k': 16}],
        64, '2', [('address_line', 'k=16', 'not_alone')], 'address line k=16: not_alone'),
    # Bit fade's waits are long; the re-test waits 2 s, shorter than these
    # cells keep their charge: the run's own evidence makes it recurring.
    'retention': (
        [{'model': 'retention', 'base': 0x1400000, 'words': 16, 'stride': 256, 'bit': 4, 'after': 3.0}],
        32, '10', [('retention', 'bit=4 lane=0', 'recurring')], 'retention, bit 4 lane 0: recurring'),
    'weak cell': (
        [{'model': 'weak', 'addr': CELL, 'bit': 13, 'every': 0.2}],
        64, '4,6', [('cell', 'bit=45 lane=5', 'recurring')], 'one cell, bit 45 lane 5: recurring'),
    # Single flips at random words, each page failing once.
    'transient flips': (
        [{'model': 'transient', 'base': 0x2000000, 'size': 0x1000000, 'every': 1.0, 'count': 20, 'seed': 7}],
        64, '4', [('scattered', None, 'intermittent')], 'scattered'),
    'stuck cell beside a data bit': (
        [{'model': 'stuck', 'addr': CELL, 'bit': 13, 'value': 0},
         {'model': 'data_bit', 'base': 0x2400000, 'words': 32, 'stride': 0x1010, 'bit': 3, 'value': 0}],
        64, '4', [('data_bit', 'bit=3 lane=0', 'hard'), ('cell', 'bit=45 lane=5', 'hard')],
        'one data bit, bit 3 lane 0: hard'),
}


@pytest.mark.parametrize('case', list(CASES), ids=[c.replace(' ', '-') for c in CASES])
def test_the_diagnosis_names_the_fault(image, tmp_path, case):
    models, memory, tests, expected, banner = CASES[case]
    path, backend = ram_file(tmp_path, memory)
    helper = subprocess.Popen([sys.executable, EMULATOR, str(path), json.dumps(models)])
    try:
        with start(image, f'keyboard=both nopause nobench log=ttyS0 testlist={tests}', memory, backend,
                   name='drvk-fault') as m:
            m.wait_serial(r'ev=pass_end pass=0 ', timeout=300)
            serial = m.serial_output()
            assert re.search(r'ev=pass_end pass=0 errors=\d+ status=fail', serial), serial
            got = []
            for line in lines_of(serial, 'diagnosis'):
                fields = dict(re.findall(r'([a-z_]+)=(\S+)', line))
                where = ' '.join(f'{f}={fields[f]}' for f in ('bit', 'lane', 'k') if f in fields)
                got.append((fields['kind'], where, fields['verdict'], int(fields['share'])))
            got.sort(key=lambda g: -g[3])
            said = '\n'.join(lines_of(serial, 'diagnosis') + lines_of(serial, 'confirm'))
            assert len(got) == len(expected), said
            for (kind, where, verdict, _), want in zip(got, expected):
                assert (kind, verdict) == (want[0], want[2]), said
                assert want[1] is None or where == want[1], said
            lines = m.screen()
            assert banner in lines[20] and f': {expected[0][2]}' in lines[20], '\n'.join(lines)
    finally:
        helper.kill()
        helper.wait()


def test_a_stuck_cell_under_the_program_is_confirmed_once_it_has_moved(image, tmp_path):
    """A cell under the program's lower copy is found while the program runs
    from the upper one, cannot be re-tested at the pass's end (the program is
    back on it), and is re-tested in the next pass from the upper copy. The
    cell is in a buffer only the menu's re-test uses, so the stuck bit does
    not upset the program itself."""
    cell = KERNEL_LOAD + symbol(image, '_ZN12_GLOBAL__N_110saved_pageE') + 0x5A4
    page = cell & ~0xFFF
    path, backend = ram_file(tmp_path, 64)
    models = [{'model': 'stuck', 'addr': cell, 'bit': 13, 'value': 0}]
    helper = subprocess.Popen([sys.executable, EMULATOR, str(path), json.dumps(models)])
    try:
        with start(image, 'keyboard=both nopause nobench log=ttyS0 testlist=4', 64, backend,
                   name='drvk-fault') as m:
            m.wait_serial(r'ev=pass_end pass=1 ', timeout=300)
            serial = m.serial_output()
            events = re.findall(r'DVLOG ts=\S+ (ev=(?:pass_start|pass_end|confirm|diagnosis) [^\r\n]*)\r\n', serial)
            got = [re.sub(r' errors=\d+', '', line) for line in events]
            said = '\n'.join(got)
            where = f'bit=45 lane=5 confirmed=%s addr={cell:#x} module=unknown verdict=%s'
            assert got[:8] == [
                'ev=pass_start pass=0',
                f'ev=confirm page={page:#x} skipped=under_program cpu=0',
                'ev=diagnosis kind=cell share=100 ' + where % ('0/0', 'unconfirmed'),
                'ev=pass_end pass=0 status=fail',
                'ev=pass_start pass=1',
                f'ev=confirm page={page:#x} reproduced=8/8 same_bit=1 cpu=0',
                'ev=diagnosis kind=cell share=100 ' + where % ('1/1', 'hard'),
                'ev=pass_end pass=1 status=fail',
            ], said
            assert 'one cell, bit 45 lane 5: hard' in m.screen()[20], '\n'.join(m.screen())
    finally:
        helper.kill()
        helper.wait()
