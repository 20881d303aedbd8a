"""Memory above 4 GB in a real run: a SeaBIOS machine of 5 GB and two CPUs
of 36 address bits (QEMU puts 3 GB below 4 GB and the rest from 0x100000000
on). The event log's
memory size covers all of it; with the address range set to the first 64 MB
above 4 GB through the start-up menu (the whole 5 GB would take minutes of
TCG time per test), the 8-bit-pattern test passes there, and a bit flipped
through the shared RAM file during bit fade's wait is reported at its exact
64-bit address, in the log and on the screen, and fails the run.
"""

import mmap
import re
import struct
import time

from qemu import Machine, MachineError, decode_screen

MEMORY_MB = 5 * 1024
LOW_RAM = 3 << 30                 # QEMU's RAM below 4 GB with 5 GB in all
FOUR_GB = 1 << 32
FAULT_ADDR = FOUR_GB + 0x234567C   # inside the range, not page-aligned
FAULT_BIT = 21
LOG_LINE = re.compile(r'DVLOG ts=\d+\.\d ev=(\w+)((?: [^\r\n]*)?)\r\n')


def events(serial):
    return [(m.group(1), m.group(2).strip()) for m in LOG_LINE.finditer(serial)
            if m.group(1) != 'tick']


def file_offset(address):
    """Where a guest physical address lies in the RAM file."""
    return address - FOUR_GB + LOW_RAM if address >= FOUR_GB else address


def set_range_in_start_menu(m, lower, upper):
    """From the start-up prompt: Settings, Address range, both limits, back
    out, and the run starts."""
    m.wait_screen(r'Press <F1> to configure', timeout=90)
    m.send_key('f1')
    m.wait_screen(r'Settings:', timeout=20)
    m.send_key('f2')
    m.wait_screen(r'Address Range:', timeout=20)
    for key, value in (('f1', lower), ('f2', upper)):
        m.send_key(key)
        m.wait_screen(r'Enter (lower|upper) limit:', timeout=20)
        m.send_key(*value, 'ret')
        time.sleep(1)
    m.wait_screen(r'Current range: 4GB - 4\.06GB', timeout=20)
    m.send_key('f10')
    m.wait_screen(r'Settings:', timeout=20)
    m.send_key('f10')


def test_memory_above_4gb_is_tested_and_a_flip_there_is_found_at_its_address(image, tmp_path):
    path = tmp_path / 'ram'
    with open(path, 'wb') as f:
        f.truncate(MEMORY_MB << 20)
    backend = ['-object', f'memory-backend-file,id=ram0,size={MEMORY_MB}M,mem-path={path},share=on',
               '-machine', 'memory-backend=ram0', '-action', 'shutdown=pause']
    # QEMU's 32-bit processor reaches 32 address bits unless it has PSE-36.
    m = Machine(image, memory=MEMORY_MB, smp=2, cpu='qemu32,+pse36', accel='tcg,thread=multi',
                extra_args=backend,
                append='nobench log=ttyS0 maxpasses=1 testlist=6,10', name='drvk-4g')
    with m, open(path, 'r+b') as f, mmap.mmap(f.fileno(), MEMORY_MB << 20) as ram:
        m.start()
        set_range_in_start_menu(m, list('4g'), list('4160m'))

        # Test 6 runs over the range above 4 GB, the whole of it mapped.
        m.wait_screen(r'Testing: 4GB - 4\.06GB \[64MB of 64MB\]', timeout=120)
        # Every megabyte of the machine counts, the 2 GB above 4 GB too.
        m.wait_serial(r'ev=test_end test=6 ', timeout=240)
        got = events(m.serial_output())
        info = dict(fields.split('=', 1) for name, fields in got if name == 'info' and '=' in fields)
        assert MEMORY_MB - 8 <= int(info['mem_mb']) < MEMORY_MB, info
        assert ('test_end', 'test=6 errors=0') in got, m.serial_output()
        assert 'not tested (no mapping)' not in m.serial_output()

        # Bit fade filled the range with 0s and waits; the flip comes now.
        m.wait_screen(r'fade over \d+ seconds', timeout=120)
        m.command('stop')
        try:
            value = struct.unpack_from('<I', ram, file_offset(FAULT_ADDR))[0]
            assert value == 0, hex(value)
            struct.pack_into('<I', ram, file_offset(FAULT_ADDR), 1 << FAULT_BIT)
            ram.flush()
        finally:
            m.command('cont')
        m.wait_serial(r'ev=error ', timeout=180)
        errors = [fields for name, fields in events(m.serial_output()) if name == 'error']
        assert re.fullmatch(rf'type=data test=10 cpu=[01] addr=0x{FAULT_ADDR:x} expect=0x0 '
                            rf'actual=0x{1 << FAULT_BIT:x}', errors[0]), m.serial_output()
        # On the screen: the failed status and the error line with the whole
        # address, above 4 GB.
        end = time.monotonic() + 30
        while True:
            lines, _ = decode_screen(m.screen_raw())
            text = '\n'.join(lines)
            if f'{FAULT_ADDR:x}' in text and re.search(r'Status: Failed!', lines[7]):
                break
            if time.monotonic() > end:
                raise MachineError('no error line on the screen:\n' + text)
            time.sleep(1)
        row = next(line for line in lines[11:24] if f'{FAULT_ADDR:x}' in line)
        assert f'00000000  {1 << FAULT_BIT:08x}  {1 << FAULT_BIT:08x}' in row, row
