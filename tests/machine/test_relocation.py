"""The program's two load addresses in the image: the trace lines of the
start, window 0 tested from the high copy and everything else from the low
one, and testing that goes on across the moves."""

import re
import time

# Without "nopause" (and without the event log), so that the trace holds at
# a full screen for Enter.
ARGS = 'nobench trace testlist=4'


def _eip(m):
    return int(re.search(r'EIP=([0-9a-f]+)', m.registers()).group(1), 16)


def test_moves_to_the_high_copy_for_window_0_and_back(boot):
    m = boot('kernel', memory=64, append=ARGS)
    m.wait_screen(r'pm 00000100 - [0-9a-f]{8}', timeout=60)
    text = m.screen_text()
    size = int(re.search(r'program size (\d+)kB', text).group(1)) * 1024
    low = int(re.search(r' low_load_addr ([0-9a-f]{8})', text).group(1), 16)
    high = int(re.search(r'high_load_addr ([0-9a-f]{8})', text).group(1), 16)
    assert low < 0x400000 <= high
    assert 'pm 00000000 - 0000009f' in text or 'pm 00000000 - 0000009e' in text
    # The trace fills the message area and then waits under scroll lock:
    # single steps (Enter) until the counting pass reaches test 4.
    for _ in range(12):
        if 'start test 4' in m.screen_text():
            break
        m.send_key('ret')
        time.sleep(0.3)
    assert 'start test 4' in m.screen_text()
    m.send_key('spc')

    # Sample where the processor runs while test 4 goes over windows 0 and 1
    # again and again: both copies must show up, and nothing else.
    seen = set()
    deadline = time.time() + 150
    while time.time() < deadline and len(seen) < 2:
        eip = _eip(m)
        if low <= eip < low + size:
            seen.add('low')
        elif high <= eip < high + size:
            seen.add('high')
        else:
            raise AssertionError(f'running at {eip:#x}, outside both copies')
        time.sleep(0.2)
    assert seen == {'low', 'high'}, seen

    # A full pass later the program still runs, still in one of its copies.
    m.wait_screen(r'Pass: +[1-9]', timeout=150)
    assert m.running()
    eip = _eip(m)
    assert low <= eip < low + size or high <= eip < high + size


def test_every_cpu_follows_each_move(boot):
    """Two CPUs running in parallel: window 0 is tested from the high copy
    and the rest from the low one by both of them, and neither is ever
    anywhere else (halted ones included: they wait inside the program)."""
    m = boot('kernel', memory=64, smp=2, append=ARGS, accel='tcg,thread=multi')
    m.wait_screen(r'pm 00000100 - [0-9a-f]{8}', timeout=60)
    text = m.screen_text()
    size = int(re.search(r'program size (\d+)kB', text).group(1)) * 1024
    low = int(re.search(r' low_load_addr ([0-9a-f]{8})', text).group(1), 16)
    high = int(re.search(r'high_load_addr ([0-9a-f]{8})', text).group(1), 16)
    m.send_key('spc')
    # The start of the other CPUs is traced under scroll lock as well.
    m.wait_screen(r'all other CPUs started', timeout=60)
    m.send_key('spc')

    seen = {0: set(), 1: set()}
    started = False   # CPU 1 waits in the firmware until the program starts it
    deadline = time.time() + 120
    while time.time() < deadline and any(len(s) < 2 for s in seen.values()):
        regs = m.command('human-monitor-command', **{'command-line': 'info registers -a'})
        found = [int(e, 16) for e in re.findall(r'EIP=([0-9a-f]+)', regs)]
        assert len(found) == 2, regs
        for cpu, eip in enumerate(found):
            if low <= eip < low + size:
                seen[cpu].add('low')
            elif high <= eip < high + size:
                seen[cpu].add('high')
            elif cpu == 1 and not started:
                continue
            else:
                raise AssertionError(f'CPU {cpu} at {eip:#x}, outside both copies')
            started = started or cpu == 1
        time.sleep(0.1)
    assert seen == {0: {'low', 'high'}, 1: {'low', 'high'}}, seen
    assert m.running()
