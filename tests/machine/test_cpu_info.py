"""What the program finds out about the processor, shown on the status
screen, in the start-up trace and in the event log: the name QEMU gives the
processor, the cache sizes its CPUID leaves report, the clock measured with
the ACPI PM timer (or the PIT where the firmware offers no ACPI) and the copy
speeds of each cache level and of memory."""

import re

# The trace holds at a full screen for Enter (so the screen can be read)
# only where someone may be at the keyboard: without "nopause" and without
# the event log.
ARGS = 'trace maxpasses=1 testlist=1'
SPEED = r' +[\d.]+ [KMG]B/s'


def status_and_trace(m):
    """Waits for the status screen after start-up; returns its lines."""
    m.wait_screen(r'copy kB/s L1', timeout=90)
    m.wait_screen(r'Memory  : +\d+MB', timeout=30)
    return m.screen()


def terminal_screen(out):
    """The 25 x 80 screen a terminal shows after the serial repaint `out`
    (cursor positioning and renditions only, which is all the mirror sends)."""
    screen = [[' '] * 80 for _ in range(25)]
    row = col = 0
    for token in re.finditer(r'\x1b\[([\d;?=]*)([A-Za-z])|([^\x1b])', out):
        if token.group(3) is not None:
            ch = token.group(3)
            if ch in '\r\n':
                continue
            if row < 25 and col < 80:
                screen[row][col] = ch
            col += 1
        elif token.group(2) == 'H':
            r, _, c = token.group(1).partition(';')
            row, col = int(r or 1) - 1, int(c or 1) - 1
        elif token.group(2) == 'J':
            screen = [[' '] * 80 for _ in range(25)]
    return [''.join(line) for line in screen]


def check_hardware_lines(lines, name, caches, clock, speeds=True):
    assert lines[0][30:].rstrip() == name, lines[0]
    mhz = re.match(r'CLK/Temp: +(\d+)MHz', lines[1])
    assert mhz and 100 <= int(mhz.group(1)) <= 10000, lines[1]
    for row, (label, size) in enumerate(zip(('L1', 'L2', 'L3'), caches), start=2):
        tail = SPEED if speeds else r' {2,}[\u2502|]'
        assert re.match(rf'{label} Cache: +{size}{tail}', lines[row]), lines[row]
    assert re.match(r'Memory  : +\d+MB' + (SPEED if speeds else r' {2,}[\u2502|]'), lines[5]), lines[5]
    if clock is None:
        return
    trace = '\n'.join(lines[12:24])
    khz = re.search(r'TSC (\d+)kHz \(([^)]*)\)', trace)
    assert khz and khz.group(2) == clock, trace
    assert int(khz.group(1)) // 1000 == int(mhz.group(1)), (khz.group(1), lines[1])
    copy = re.search(r'copy kB/s L1 (\d+) L2 (\d+) L3 (\d+) memory (\d+)', trace)
    assert copy, trace
    assert all(int(v) > 0 for v in copy.groups()) == speeds, copy.groups()


def test_seabios_pc_named_processor(boot):
    name = 'Drvk Test CPU 1234 @ 3.00GHz'
    m = boot('kernel', memory=64, machine='pc', cpu=f'qemu64,model-id={name}', append=ARGS)
    lines = status_and_trace(m)
    # qemu64 is an AMD model: sizes from leaves 0x80000005 and 0x80000006.
    check_hardware_lines(lines, name, ('64KB', '512KB', '16MB'), 'ACPI PM timer')
    m.send_key('spc')   # out of the trace's scroll lock: testing goes on
    m.wait_screen(r'Status: (Testing|Pass)', timeout=60)


def test_ovmf_q35_skylake(boot):
    """32-bit UEFI on q35 with an Intel model: sizes from leaf 4 and the brand
    text QEMU gives the model, read from the screen's serial mirror."""
    m = boot('ovmf', memory=128, machine='q35,smm=on', cpu='Skylake-Client',
             append='nopause console=ttyS0 maxpasses=1 testlist=1')
    m.wait_serial(r'Press .*ESC.* in \d seconds', timeout=120)
    m.send_key('ret')   # no need to wait out the shell's count-down
    m.wait_serial(r'Memory  : +\d+MB' + SPEED, timeout=120)
    out = m.serial_output()
    lines = terminal_screen(out[out.rindex('\x1b[2J'):])
    check_hardware_lines(lines, 'Intel Core Processor (Skylake)', ('32KB', '4MB', '16MB'), None)


def test_pit_clock_without_acpi_and_nobench(boot):
    """No ACPI tables, so no PM timer: the PIT measures the clock. "nobench"
    leaves the speed columns empty although the command line is read after
    the measurement would run."""
    m = boot('kernel', memory=64, machine='pc,acpi=off', cpu='qemu64', append=ARGS + ' nobench')
    lines = status_and_trace(m)
    check_hardware_lines(lines, 'QEMU Virtual CPU version 2.5+', ('64KB', '512KB', '16MB'), 'PIT', speeds=False)
