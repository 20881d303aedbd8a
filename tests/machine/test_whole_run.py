"""Whole runs in QEMU, followed the way a harness on the serial cable does:
the event log of a run over healthy RAM ends PASS, a run in which one bit of
RAM flips under a test ends FAIL at that address, and the reset at the pass
limit ends the machine.

QEMU gets `-no-reboot` (the reset becomes a shutdown) and
`-action shutdown=pause`: instead of exiting, it stops in the "shutdown"
state with the guest's memory as the reset left it, so the screen can be read
after the very last thing the program drew; the test then ends QEMU. A
triple fault would stop it the same way; the harness's wait_reset tells it
from the reset the program asks for.
"""

import datetime
import mmap
import os
import re
import struct
import time

import pytest

from qemu import Machine, MachineError, decode_screen

RTC_BASE = datetime.datetime(2026, 12, 13, 19, 5, 30)
MI_NAME = 'Moving inversions, 1s & 0s'

PASS_BANNER = '######      ##      #####    #####  '
FAIL_BANNER = '#######     ##      ######   ##     '

LOG_LINE = re.compile(r'DVLOG ts=(\d+)\.(\d) ev=(\w+)((?: [^\r\n]*)?)\r\n')


def events(serial):
    """The log lines as (name, fields) in order; progress ticks left out,
    they may come at any time."""
    out = []
    for m in LOG_LINE.finditer(serial):
        if m.group(3) != 'tick':
            out.append((m.group(3), m.group(4).strip()))
    return out


def start(image, append, memory, extra=(), name='drvk-run'):
    """The machine of a whole run, started by `with`."""
    args = ['-rtc', 'base=' + RTC_BASE.strftime('%Y-%m-%dT%H:%M:%S'),
            '-action', 'shutdown=pause'] + list(extra)
    return Machine(image, memory=memory, append=append, extra_args=args, name=name)


def check_identity(m, got, started):
    """"start", then the "info" lines: the clock QEMU gave the machine and the
    memory size of the map. Returns the events after the identity."""
    assert got[0][0] == 'start', repr(m.serial_output())
    assert re.fullmatch(r'version=9\.10\.[0-9a-f]{7} arch=x32', got[0][1]), got[0]
    i = 1
    info = {}
    while i < len(got) and got[i][0] == 'info':
        key, _, value = got[i][1].partition('=')
        info[key] = value
        i += 1
    # The run starts seconds after the machine does; QEMU's clock started at
    # RTC_BASE when the machine did.
    rtc = datetime.datetime.strptime(info['rtc'], '"%Y-%m-%d %H:%M:%S"')
    elapsed = time.monotonic() - started
    assert RTC_BASE <= rtc <= RTC_BASE + datetime.timedelta(seconds=elapsed + 2), info['rtc']
    # The program's figure on its screen and in the log agree, and is the
    # machine's memory less what the firmware keeps (a few hundred KB).
    mem_mb = int(info['mem_mb'])
    assert f'Memory  : {mem_mb:4}MB' in m.screen()[5], m.screen()[5]
    assert m.memory - 2 <= mem_mb < m.memory, mem_mb
    return got[i:], mem_mb


def test_healthy_ram_passes_and_the_pass_limit_resets(image):
    started = time.monotonic()
    with start(image, 'nopause nobench log=ttyS0 maxpasses=1 testlist=4,8', 64) as m:
        m.wait_reset(timeout=120)
        lines, attrs = decode_screen(m.screen_raw())
        got, mem_mb = check_identity(m, events(m.serial_output()), started)
        assert got == [
            ('pass_start', 'pass=0'),
            ('test_start', f'test=4 name="{MI_NAME}"'),
            ('test_end', 'test=4 errors=0'),
            ('test_start', 'test=8 name="Block move"'),
            ('test_end', 'test=8 errors=0'),
            ('pass_end', 'pass=0 errors=0 status=pass'),
            ('done', 'passes=1 status=pass'),
        ], m.serial_output()
        # The screen the reset left: the verdict, the pass count and the banner.
        assert re.search(r'Status: Pass ', lines[7]), lines[7]
        assert re.search(r'Pass: +1 +Errors: 0 ', lines[8]), lines[8]
        assert lines[13][23:59] == PASS_BANNER, '\n'.join(lines)
        assert 'Press any key to remove this banner' in lines[21]
        assert attrs[13][23] & 0x0F == 0x02            # green letters
        # The program moves itself between windows; its stack checks must
        # not take the move for an overflow.
        assert not any('stack overflow' in line for line in lines), '\n'.join(lines)


# The cell the harness damages: high in the 128 MB machine (the heaps take
# pages from the top, the program sits in the low megabytes), not page-aligned.
FAULT_ADDR = 0x6000000 + 0x5A4
FAULT_BIT = 13


def flip_between_write_and_check(m, ram, timeout=60):
    """Moving inversions fills with 0s, then sweeps up (check 0, write 1s) and
    down (check 1s, write 0s). Once the cell first holds 1s, every state until
    the last sweep of the first pattern is followed by a check. The machine is
    stopped for the flip, so no write of the program can race with it.
    Returns the value the program expects there."""
    end = time.monotonic() + timeout
    while struct.unpack_from('<I', ram, FAULT_ADDR)[0] != 0xFFFFFFFF:
        if time.monotonic() > end:
            raise MachineError('the test never wrote the cell; serial:\n' + m.serial_output())
        time.sleep(0.0005)
    m.command('stop')
    try:
        value = struct.unpack_from('<I', ram, FAULT_ADDR)[0]
        assert value in (0, 0xFFFFFFFF), hex(value)
        struct.pack_into('<I', ram, FAULT_ADDR, value ^ (1 << FAULT_BIT))
        ram.flush()
    finally:
        m.command('cont')
    return value


def test_a_flipped_bit_fails_the_run_at_its_address(image, tmp_path):
    memory = 128
    path = tmp_path / 'ram'
    with open(path, 'wb') as f:
        f.truncate(memory << 20)
    backend = ['-object', f'memory-backend-file,id=ram0,size={memory}M,mem-path={path},share=on',
               '-machine', 'memory-backend=ram0']
    started = time.monotonic()
    with start(image, 'nopause nobench log=ttyS0 maxpasses=1 testlist=4', memory, backend) as m, \
            open(path, 'r+b') as f, mmap.mmap(f.fileno(), memory << 20) as ram:
        m.wait_serial(r'ev=test_start test=4 ', timeout=60)
        expected = flip_between_write_and_check(m, ram)
        actual = expected ^ (1 << FAULT_BIT)
        m.wait_serial(r'ev=error ', timeout=60)
        m.wait_reset(timeout=120)
        lines, attrs = decode_screen(m.screen_raw())
        got, _ = check_identity(m, events(m.serial_output()), started)
        assert got[:2] == [('pass_start', 'pass=0'), ('test_start', f'test=4 name="{MI_NAME}"')]
        # Exactly one error line, naming the cell, what was written there and
        # what came back.
        assert got[2] == ('error', f'type=data test=4 cpu=0 addr=0x{FAULT_ADDR:x} '
                                   f'expect=0x{expected:x} actual=0x{actual:x}'), m.serial_output()
        count = re.fullmatch(r'test=4 errors=(\d+)', got[3][1])
        assert got[3][0] == 'test_end' and count, repr(m.serial_output())
        n = int(count.group(1))
        assert n >= 1
        # The failing page is tested again on its own (a flip made once
        # does not come back) and the failures are diagnosed, before the end.
        assert got[4][0] == 'confirm' and got[4][1].startswith('page=0x6000000 reproduced=0/'), got[4]
        assert got[5][0] == 'diagnosis' and 'bit=45 lane=5' in got[5][1], got[5]
        assert got[6:] == [('pass_end', f'pass=0 errors={n} status=fail'),
                           ('done', 'passes=1 status=fail')], m.serial_output()
        # Error mode 2: the line went up at the top of the message area, and
        # the FAIL banner raised after it leaves the whole line readable:
        # CPU, pass and test, the address, the values, the error bits.
        assert 'Failing Address' in lines[10]
        row = lines[12]
        assert row[:18] == '  0      0    4   ', '\n'.join(lines)
        assert f'{FAULT_ADDR:x}' in row, row
        assert f'{expected:08x}  {actual:08x}  {1 << FAULT_BIT:08x}' in row, row
        assert re.search(r'Status: Failed!', lines[7]), lines[7]
        assert re.search(r'Pass: +1 +Errors: 1 ', lines[8]), lines[8]
        assert lines[13][23:59] == FAIL_BANNER, '\n'.join(lines)
        assert attrs[13][23] & 0x0F == 0x04            # red letters


DEFAULT_TESTS = [
    (0, 'Address test, walking ones, no cache'),
    (2, 'Address test, own address + window'),
    (3, 'Bus stress, R/W turnaround, random'),
    (4, MI_NAME),
    (5, 'Moving inversions, random sequence'),
    (6, 'Moving inversions, 8 bit pattern'),
    (7, 'Modulo 20, random pattern'),
    (8, 'Block move'),
    (9, 'Moving inversions, 32 bit pattern'),
    (10, 'Bit fade test, 0s, 1s, random'),
]


def test_default_test_list_over_one_pass(image):
    # The first pass runs every test in its short form. Under TCG the time
    # goes to the four 40-second waits of bit fade and to the memory size,
    # so the machine gets 32 MB: about four minutes in all.
    started = time.monotonic()
    with start(image, 'nopause nobench log=ttyS0 maxpasses=1', 32) as m:
        m.wait_reset(timeout=900)
        got, _ = check_identity(m, events(m.serial_output()), started)
        expect = [('pass_start', 'pass=0')]
        for number, name in DEFAULT_TESTS:
            expect += [('test_start', f'test={number} name="{name}"'),
                       ('test_end', f'test={number} errors=0')]
        expect += [('pass_end', 'pass=0 errors=0 status=pass'), ('done', 'passes=1 status=pass')]
        assert got == expect, m.serial_output()
        assert 'Status: Pass ' in m.screen()[7]
        assert 'stack overflow' not in '\n'.join(m.screen()), '\n'.join(m.screen())
    print(f'default test list, one pass, 32 MB: {time.monotonic() - started:.0f} s')


def test_empty_test_list_keeps_the_default_list(image):
    # A list that selects nothing must not run empty passes to a PASS: the
    # default list runs, and the screen and the log say why.
    with start(image, 'nopause log=ttyS0 maxpasses=1 testlist=12', 64) as m:
        # The whole line, to its end: the log is read as it arrives.
        m.wait_serial(r'ev=test_start test=0 name="[^"\n]*"\r?\n', timeout=60)
        got = [e for e in events(m.serial_output()) if e[0] != 'info']
        assert got[1:] == [
            ('warning', 'msg="testlist selects no test, default list kept"'),
            ('pass_start', 'pass=0'),
            ('test_start', 'test=0 name="Address test, walking ones, no cache"'),
        ], got
        # Below the memory information, with no CPU number in front.
        m.wait_screen(r'(?m)^    testlist selects no test: running the default test list', timeout=10)
        assert 'Test #0 ' in m.screen()[3]
