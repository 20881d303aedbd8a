"""The program on a second PC model, Bochs: short runs pass on 1, 2 and 4
CPUs; processor models of real Intel and AMD parts, old and new, in one- and
two-socket shapes, show their brand, caches and core counts and invent no
memory-controller or temperature line; USB keyboards on UHCI, OHCI, EHCI and
xHCI drive the menu; a stick on xHCI and on EHCI takes the report.

Bochs is slow, so every machine has 32 MB (64 with USB, for the save's
pages) and one short test, waits only as long as the check needs, and is
stopped as soon as it has shown it. Bochs's
own faults, and how these tests keep clear of them:
- its BIOS panics ("Keyboard error:21") on the reset after a run with two or
  more CPUs: Bochs is stopped at the `done` line, before the program's reset;
- with `count=1:2:2` (cores and threads within one socket) its CPUID leaves
  disagree with its own MP tables, so shapes here are sockets of one core
  and one thread (`count=N`);
- its time-stamp counter runs at the `ips` setting, not at the model's
  clock: the clock line says 20MHz, and no test looks at speeds.
"""

import os
import re
import subprocess

import pytest

from bochs import Bochs, bochs_available

pytestmark = pytest.mark.skipif(not bochs_available(), reason='Bochs is not installed')

LOG_RUN = 'nopause nobench log=ttyS0 maxpasses=1 testlist=1'
SCREEN = 'nopause nobench console=ttyS0 testlist=1'
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK='1', MTOOLS_NO_VFAT='1')


@pytest.fixture
def bochs(image):
    machines = []

    def start(**kw):
        b = Bochs(image, **kw)
        machines.append(b)
        return b.start()

    yield start
    for b in machines:
        b.close()


# Both ends of a run the harness knows: the event log's `done` line (on two
# CPUs, where the program's reset after it would panic Bochs's BIOS), and the
# serial mirror's first finished pass, which also shows how many CPUs test.
@pytest.mark.parametrize('cpus, output', [(1, 'screen'), (2, 'log'), (4, 'screen')])
def test_short_run_passes(bochs, cpus, output):
    append = LOG_RUN if output == 'log' else SCREEN
    b = bochs(append=append, cpus=cpus, cpu_model='corei7_haswell_4770', name=f'drvk-bochs-smp{cpus}')
    if output == 'log':
        b.wait_serial(r'ev=done ', timeout=240)
        events = b.events()
        assert ('done', 'passes=1 status=pass') in events, events
        assert [e for e in events if e[0] == 'test_start'] == [
            ('test_start', 'test=1 name="Address test, own address in window"')]
        assert not [e for e in events if e[0] == 'error'], events
        return
    b.wait_screen(r'Pass: +1 ', timeout=240)
    lines = b.screen()
    smp = 'Disabled' if cpus == 1 else rf'{cpus}T \(PAR\)'
    assert re.search(rf'SMP: {smp} ', lines[7]), lines[7]
    assert re.search(r'Status: Pass', lines[7]), lines[7]
    assert re.search(r'Pass: +1 +Errors: 0 ', lines[8]), lines[8]


# One row per processor model and shape. Brand strings and cache sizes are
# the processors' published figures (L1 is the data cache of one core, L2 per
# core or module, L3 per package). The core counts are those of the shape:
# Bochs gives each socket one core with one thread.
MODELS = [
    # model, sockets, brand, L1, L2, L3, cores line, SMP field
    ('tigerlake', 1, '11th Gen Intel(R) Core(TM) i5-1135G7 @ 2.40GHz',
     '48KB', '1.25MB', '8MB', '1 Cores 1 Threads', 'Disabled'),
    ('corei7_skylake_x', 1, 'Intel(R) Core(TM) i7-7800X CPU @ 3.50GHz',
     '32KB', '1MB', '8.25MB', '1 Cores 1 Threads', 'Disabled'),
    ('core2_penryn_t9600', 2, 'Intel(R) Core(TM)2 Duo CPU     T9600  @ 2.80GHz',
     '32KB', '6MB', 'N/A', '2 Cores 2 Threads', '2T (PAR)'),
    ('atom_n270', 1, 'Intel(R) Atom(TM) CPU N270   @ 1.60GHz',
     '24KB', '512KB', 'N/A', '1 Cores 1 Threads', 'Disabled'),
    # HTT set, leaf 1 counts one logical processor, no leaf 4: two sockets,
    # not one core's two threads.
    ('p4_prescott_celeron_336', 2, 'Intel(R) Celeron(R) CPU 2.80GHz',
     '16KB', '256KB', 'N/A', '2 Cores 2 Threads', '2T (PAR)'),
    # Zen on an i440FX board: no AMD root complex, so no controller timings.
    ('ryzen', 1, 'AMD Ryzen 7 1700 Eight-Core Processor',
     '32KB', '512KB', '16MB', '1 Cores 1 Threads', 'Disabled'),
    ('zambezi', 2, 'AMD FX(tm)-4100 Quad-Core Processor',
     '16KB', '2MB', '8MB', '2S / 2C / 2T', '2T (PAR)'),
    ('trinity_apu', 2, 'AMD A8-5600K APU with Radeon(tm) HD Graphics',
     '16KB', '2MB', 'N/A', '2S / 2C / 2T', '2T (PAR)'),
    ('phenom_8650_toliman', 1, 'AMD Phenom(tm) 8650 Triple-Core Processor',
     '64KB', '512KB', '2MB', '1 Cores 1 Threads', 'Disabled'),
]


@pytest.mark.parametrize('model, sockets, brand, l1, l2, l3, cores, smp', MODELS,
                         ids=[f'{m[0]}-{m[1]}s' for m in MODELS])
def test_processor_model(bochs, model, sockets, brand, l1, l2, l3, cores, smp):
    b = bochs(append=SCREEN, cpus=sockets, cpu_model=model, name=f'drvk-bochs-{model}')
    # The first periodic repaint of the mirror (the time field) carries the
    # temperature field too, when the program shows one.
    b.wait_screen(r'Time: +\d+:\d\d:\d\d', timeout=240)
    lines = b.screen()
    assert lines[0][30:].rstrip() == brand, lines[0]
    for row, (label, size) in enumerate((('L1', l1), ('L2', l2), ('L3', l3)), start=2):
        assert re.match(rf'{label} Cache: +{re.escape(size)} +\|', lines[row]), lines[row]
    cpu_line = re.match(r'CPU: (.*?) +SMP: (.*?) +\|', lines[7])
    assert cpu_line and cpu_line.groups() == (cores, smp), lines[7]
    # Neither sensor nor controller exists on this board: no temperature
    # after the clock, no timings line.
    assert re.match(r'CLK/Temp: +\d+MHz +\|', lines[1]), lines[1]
    text = '\n'.join(lines)
    assert 'IMC:' not in text and 'RAM:' not in text, text


# ---------------------------------------------------------------------------
# USB


def make_stick(tmp_path):
    path = os.path.join(tmp_path, 'stick.img')
    subprocess.run(['mkfs.fat', '-C', '-F', '16', path, str(16 * 1024)], check=True, capture_output=True)
    return path


def fsck_clean(stick):
    r = subprocess.run(['fsck.fat', '-n', stick], capture_output=True, text=True)
    lines = [l for l in r.stdout.splitlines() if 'uninitialized' not in l]
    return r.returncode == 0 and len(lines) == 2, r.stdout


# Keyboards: full speed on the USB 2 ports (EHCI hands them to its companion
# UHCI, as it would a real keyboard); sticks at high speed.
USB = [
    ('uhci', {'uhci': {1: 'keyboard'}}, False),
    ('ohci', {'ohci': {1: 'keyboard'}}, False),
    ('ehci', {'ehci': {1: ('keyboard', None, 'speed:full'), 2: ('disk', 'STICK', 'speed:high')}}, True),
    # Ports 1 and 2 of Bochs's xHCI are USB 3 (super speed only), 3 and 4 USB 2.
    ('xhci', {'xhci': {3: ('keyboard', None, 'speed:full'), 1: ('disk', 'STICK', 'speed:super')}}, True),
]


@pytest.mark.parametrize('kind, usb, stick', USB, ids=[u[0] for u in USB])
def test_usb_keyboard_and_stick(bochs, tmp_path, kind, usb, stick):
    path = make_stick(tmp_path) if stick else None
    usb = {hc: {port: (tuple(path if x == 'STICK' else x for x in dev) if isinstance(dev, tuple) else dev)
                for port, dev in ports.items()} for hc, ports in usb.items()}
    b = bochs(append='keyboard=usb nobigstatus ' + SCREEN, usb=usb, memory=64, name=f'drvk-bochs-{kind}')
    b.wait_screen(r'Status: Testing', timeout=240)
    # F1 opens the menu at the next tick: only the USB keyboard can have
    # typed it (keyboard=usb reads no PS/2).
    b.send_key('f1')
    b.wait_screen(r'<F10> Exit menu', timeout=120)
    if stick:
        b.wait_screen(r'<F6>  Save', timeout=10)
        b.send_key('f6')
        b.wait_screen(r'Saved DRVKX_01\.TXT successfully\.', timeout=180)
    b.send_key('f10')
    b.wait_screen(r'^(?![\s\S]*Settings:)', timeout=120)
    b.close()
    if stick:
        r = subprocess.run(['mtype', '-i', path, '::DRVKX_01.TXT'], capture_output=True, env=MTOOLS_ENV)
        assert r.returncode == 0 and r.stdout.startswith(b'Dravikscan v9.10 Report\r\n'), r.stderr
        clean, report = fsck_clean(path)
        assert clean, report
