"""SPD and sensors in the image on QEMU's two chipsets: the SMBus scan finds
the PIIX4 (pc) and ICH9 (q35) controllers and reads the modules' addresses
(seen in QEMU's i2c trace), finds no SPD data there, does not hang, and the
screen falls back to the DMI memory block. QEMU's processor under TCG has no
readable thermal sensor: no temperature is shown."""

import os
import re

import pytest

ARGS = 'nopause testlist=1 '


@pytest.mark.parametrize('machine', ['pc', 'q35'])
def test_smbus_without_spd_data_falls_back_to_dmi(boot, machine):
    trace = os.path.join(os.environ.get('TMPDIR', '/tmp'), f'drvk-i2c-{os.getpid()}-{machine}.log')
    if os.path.exists(trace):
        os.unlink(trace)
    m = boot('kernel', memory=64, machine=machine, append=ARGS,
             extra_args=['-trace', f'i2c_event,file={trace}'])
    m.wait_screen(r'Status: Testing', timeout=60)
    lines = m.screen()
    text = '\n'.join(lines)
    assert 'Memory SPD Information' not in text
    assert 'Memory DMI Information' in text, text
    # The status line's temperature field: the clock only, no degrees.
    assert re.match(r'CLK/Temp: +\d+MHz +\u2502', lines[1]), lines[1]
    assert '\u00b0' not in lines[1]
    assert lines[8].startswith('Using: ')   # no timings from SPD or controller
    m.send_key('esc')   # asks first while testing
    m.wait_screen(r'Press Escape again to reboot', timeout=30)
    m.send_key('esc')
    m.wait_reset(timeout=30)
    with open(trace) as f:
        events = f.read()
    os.unlink(trace)
    # The scan talked to the SPD addresses 0x50-0x57 through the controller.
    addresses = set(re.findall(r'addr:0x(5[0-7])', events))
    assert len(addresses) == 8, events[-2000:]
