"""drvk-sim, the whole program on the simulated PC as a command: two DDR4
modules in slots 0 and 2 give both module lines on the final screen and two
"spd" lines in the event log; --help documents the options."""

import os
import re
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..', '..')
SIM = os.environ.get('DRVK_SIM', os.path.join(ROOT, 'build', 'host', 'drvk-sim'))
FIXTURES = os.path.join(ROOT, 'tests', 'fixtures', 'spd')


@pytest.fixture(scope='module')
def sim():
    if not os.path.exists(SIM):
        pytest.skip(f'no drvk-sim at {SIM} (make host)')
    return SIM


def test_two_ddr4_modules_on_screen_and_in_the_log(sim):
    r = subprocess.run([sim, '--mem', '64', '--cmdline', 'log=ttyS0 maxpasses=1 testlist=4', '--screen',
                        '--timeout', '60',
                        '--spd', '0=' + os.path.join(FIXTURES, 'ddr4', '36ASF8G72PZ-3G2E1.spd'),
                        '--spd', '2=' + os.path.join(FIXTURES, 'ddr4', 'AQD-SD4U16GN32-SE1.spd')],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    spd = [line for line in r.stdout.splitlines() if ' ev=spd ' in line]
    assert len(spd) == 2, r.stdout
    assert 'slot=0 size_mb=65536 type=DDR4 freq=3200 ecc=1 mfg="Micron Technology" sku="36ASF8G72PZ-3G2E1"' in spd[0]
    assert 'slot=2 size_mb=16384 type=DDR4 freq=3200 ecc=0 mfg="Advantech" sku="AQD-SD4U16GN32-SE1"' in spd[1]
    assert 'ev=info ram=DDR4-3200 cas=22-22-22-52' in r.stdout
    screen = r.stdout.split('--- screen ---\n', 1)[1].splitlines()
    assert screen[11] == 'Memory SPD Information'
    assert screen[13].startswith(' - Slot 0: 64GB DD')
    assert screen[14].startswith(' - Slot 2: 16GB DD')
    assert screen[8].startswith('RAM: 1600MHz (DDR4-3200) CAS 22-22-22-52')


def test_flip_is_reported_and_timeout_and_options(sim):
    r = subprocess.run([sim, '--help'], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0
    for option in ('--mem', '--cpus', '--cmdline', '--spd', '--flip', '--screen', '--timeout'):
        assert option in r.stdout
    r = subprocess.run([sim, '--spd', '9=x'], capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and 'SLOT' in r.stderr
    # A bit flipped in the first window once testing has started.
    r = subprocess.run([sim, '--mem', '64', '--cmdline', 'log=ttyS0 maxpasses=1 testlist=4',
                        '--flip', '0x300000:3@ev=test_start', '--timeout', '60'],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert 'ev=error type=data test=4 cpu=0 addr=0x300000 expect=0x0 actual=0x8' in r.stdout, r.stdout
    # No reset before the time-out: status 2.
    r = subprocess.run([sim, '--mem', '64', '--cmdline', 'log=ttyS0 testlist=4', '--timeout', '2'],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 2
