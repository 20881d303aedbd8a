"""Network boot and a fleet followed by the harness: machines boot iPXE from an
e1000 card, fetch the shipped iPXE script and the image by TFTP, and run; the
harness (tools/drvk-fleet) follows their serial lines and gives each its
verdict."""

import json
import mmap
import os
import re
import shutil
import signal
import subprocess
import sys
import time

from qemu import Machine, MachineError, _free_port
from test_whole_run import FAULT_ADDR, FAULT_BIT, flip_between_write_and_check

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')
SCRIPT = os.path.join(ROOT, 'packaging', 'netboot', 'drvk.ipxe')
FLEET = os.path.join(ROOT, 'tools', 'drvk-fleet')


def netboot_dir(image, path, extra):
    """The folder a TFTP server would serve: the image and the shipped
    script, its kernel line given `extra` options (a short test list)."""
    os.makedirs(path, exist_ok=True)
    shutil.copyfile(image, os.path.join(path, 'drvk.bin'))
    with open(SCRIPT) as f:
        script = f.read()
    kernel = re.search(r'^kernel drvk\.bin .*$', script, re.M)
    assert kernel and 'log=ttyS0' in kernel.group(0) and 'maxpasses=1' in kernel.group(0)
    with open(os.path.join(path, 'drvk.ipxe'), 'w') as f:
        f.write(script.replace(kernel.group(0), kernel.group(0) + ' ' + extra))
    return path


def test_network_boot_ends_pass(image, tmp_path):
    folder = netboot_dir(image, str(tmp_path / 'tftp'), 'nobench testlist=4')
    with Machine(image, boot='netboot', memory=64, netboot_dir=folder, name='drvk-net') as m:
        m.wait_serial(r'DVLOG ts=\S+ ev=done passes=1 status=pass', timeout=180)
        m.wait_reset(timeout=30)
        assert 'ev=error' not in m.serial_output()


def raw_qemu(folder, memory, serial):
    """A network-booted machine whose serial line is `serial` (a QEMU
    character-device specification), not driven by the test."""
    return subprocess.Popen(
        ['qemu-system-i386', '-accel', 'tcg', '-no-reboot', '-display', 'none',
         '-m', str(memory), '-serial', serial, '-monitor', 'none', '-parallel', 'none',
         '-netdev', f'user,id=net0,tftp={folder},bootfile=drvk.ipxe',
         '-device', 'e1000,netdev=net0', '-boot', 'n'],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True)


def wait_file(path, pattern, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if os.path.exists(path):
            with open(path, 'rb') as f:
                if re.search(pattern, f.read()):
                    return
        time.sleep(0.2)
    raise MachineError(f'{path}: no {pattern!r}')


def test_fleet_two_pass_one_fails_one_goes_silent(image, tmp_path):
    """Two healthy machines on TCP serial lines, one whose RAM loses a bit
    under test (its console copied to a file), and one stopped in the middle
    of its run (a console log that stops growing)."""
    short = netboot_dir(image, str(tmp_path / 'short'), 'nobench testlist=4')
    # Bit fade waits between its sweeps: a run that is surely still going
    # when the machine is stopped.
    long = netboot_dir(image, str(tmp_path / 'long'), 'nobench testlist=10')
    ports = [_free_port(), _free_port()]
    procs = [raw_qemu(short, 64, f'tcp:127.0.0.1:{p},server=on,wait=on') for p in ports]
    hung_log = str(tmp_path / 'hung.log')
    procs.append(raw_qemu(long, 32, f'file:{hung_log}'))
    bad_log = str(tmp_path / 'bad.log')
    memory = 128
    ram_path = tmp_path / 'ram'
    with open(ram_path, 'wb') as f:
        f.truncate(memory << 20)
    bad = Machine(image, boot='netboot', memory=memory, netboot_dir=short, name='drvk-bad',
                  serial_copy=bad_log,
                  extra_args=['-object', f'memory-backend-file,id=ram0,size={memory}M,'
                              f'mem-path={ram_path},share=on', '-machine', 'memory-backend=ram0'])
    summary = tmp_path / 'fleet.json'
    junit = tmp_path / 'fleet.xml'
    fleet = None
    try:
        fleet = subprocess.Popen(
            [sys.executable, FLEET, '--silence', '30', '--json', str(summary),
             '--junit', str(junit), f'tcp:127.0.0.1:{ports[0]}', f'tcp:127.0.0.1:{ports[1]}',
             bad_log, hung_log],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        with bad, open(ram_path, 'r+b') as f, mmap.mmap(f.fileno(), memory << 20) as ram:
            bad.wait_serial(r'ev=test_start test=4 ', timeout=120)
            expected = flip_between_write_and_check(bad, ram)
            wait_file(hung_log, rb'ev=test_start test=10 ', timeout=120)
            os.kill(procs[2].pid, signal.SIGSTOP)
            out, _ = fleet.communicate(timeout=240)
    finally:
        for p in procs + ([fleet] if fleet else []):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL) if p is not fleet else p.kill()
                p.wait()
    text = out.decode(errors='replace')
    assert fleet.returncode == 1, text
    doc = json.loads(summary.read_text())
    verdicts = [(m['name'], m['verdict']) for m in doc['machines']]
    assert verdicts == [(f'127.0.0.1:{ports[0]}', 'pass'), (f'127.0.0.1:{ports[1]}', 'pass'),
                        ('bad.log', 'fail'), ('hung.log', 'silent')], text
    failed = doc['machines'][2]
    assert failed['last_error'] == f'0x{FAULT_ADDR:x}'
    assert f'expect=0x{expected:x} actual=0x{expected ^ (1 << FAULT_BIT):x}' \
        in failed['error_lines'][0]
    assert '2 of 4 machines passed' in text
    assert junit.read_text().count('<testcase') == 4
