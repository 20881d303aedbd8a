"""Several processors in QEMU, the guest CPUs running in parallel on the
host (multi-threaded TCG): every CPU starts and runs the program, short runs
end PASS in each CPU mode with halting and with spinning barriers, second
threads stay idle unless asked for, x2APIC machines start every CPU, a
flipped bit is reported by the CPU whose chunk holds it, and "nosmp" leaves
one CPU. Machines of one test run side by side; every wait has a timeout.
"""

import mmap
import re
import struct
import threading
import time

from qemu import Machine, MachineError, decode_screen

MULTI = 'tcg,thread=multi'
RUN = 'nopause nobench log=ttyS0 maxpasses=1 '
LOG_LINE = re.compile(r'DVLOG ts=\d+\.\d ev=(\w+)((?: [^\r\n]*)?)\r\n')


def events(serial):
    return [(m.group(1), m.group(2).strip()) for m in LOG_LINE.finditer(serial)
            if m.group(1) != 'tick']


def machine(image, append, smp, boot='kernel', memory=64, cpu=None, extra=()):
    return Machine(image, boot=boot, memory=memory, smp=smp, cpu=cpu, append=append,
                   accel=MULTI, extra_args=['-action', 'shutdown=pause'] + list(extra),
                   name='drvk-smp')


def eips(m):
    """(EIP, halted) of every guest CPU."""
    text = m.command('human-monitor-command', **{'command-line': 'info registers -a'})
    return [(int(e, 16), h == '1') for e, h in re.findall(r'EIP=([0-9a-f]+).*?HLT=(\d)', text, re.S)]


def wait_reset(m, timeout):
    end = time.monotonic() + timeout
    while m.command('query-status')['status'] != 'shutdown':
        if not m.running():
            raise MachineError('QEMU ended without the reset; serial:\n' + m.serial_output())
        if time.monotonic() > end:
            raise MachineError('no reset; serial:\n' + m.serial_output())
        time.sleep(0.2)


def all_cpus_in_program(m, cpus, timeout=60):
    """Samples the CPUs while the first test runs until each of them has been
    seen inside the program (within 8 MB of where CPU 0 runs: the program's
    two copies lie in the first 8 MB under both firmwares here), not parked
    in the firmware's own code."""
    m.wait_serial(r'ev=test_start ', timeout=timeout)
    seen = set()
    end = time.monotonic() + timeout
    while len(seen) < cpus and time.monotonic() < end:
        regs = eips(m)
        assert len(regs) == cpus, regs
        base = regs[0][0]
        for i, (eip, _) in enumerate(regs):
            if abs(eip - base) < 8 << 20 and eip >= 0x100000:
                seen.add(i)
        time.sleep(0.1)
    return seen


def run_side_by_side(jobs):
    """Runs each job(m) on its own thread and re-raises the first failure."""
    errors = []

    def wrap(fn):
        try:
            fn()
        except BaseException as e:   # noqa: B902 - re-raised below
            errors.append(e)

    threads = [threading.Thread(target=wrap, args=(j,)) for j in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def passes(m, cpus, mode, timeout=150):
    """The run ends PASS; the status line shows the CPUs and the mode."""
    wait_reset(m, timeout)
    lines, _ = decode_screen(m.screen_raw())
    assert f'SMP: {cpus}T ({mode}' in lines[7], '\n'.join(lines)
    assert re.search(r'Status: Pass ', lines[7]), lines[7]
    got = events(m.serial_output())
    assert ('pass_end', 'pass=0 errors=0 status=pass') in got, m.serial_output()
    assert got[-1] == ('done', 'passes=1 status=pass'), m.serial_output()


def test_seabios_every_cpu_mode_and_barrier(image):
    """-smp 4 in parallel mode with halting barriers (the default) and in
    sequential mode with spinning ones; -smp 2 in round-robin mode."""
    runs = [
        (4, 'PAR', RUN + 'testlist=4,8'),
        (4, 'SEQ', RUN + 'testlist=4 cpuseqmode=seq powersave=off'),
        (2, 'RR', RUN + 'testlist=4,8 cpuseqmode=rr'),
    ]
    machines = [machine(image, append, cpus) for cpus, _, append in runs]
    try:
        for m in machines:
            m.start()

        def job(m, cpus, mode):
            def run():
                seen = all_cpus_in_program(m, cpus)
                assert seen == set(range(cpus)), f'{mode}: CPUs seen in the program {seen}'
                passes(m, cpus, mode)
            return run
        run_side_by_side([job(m, c, mode) for m, (c, mode, _) in zip(machines, runs)])
    finally:
        for m in machines:
            m.close()


def test_ovmf_x2apic_starts_every_cpu(image):
    """32-bit OVMF on the 64-bit processor model with x2APIC: every CPU runs
    the program and the run passes. (Two CPUs: OVMF's own processor start
    with more takes minutes under TCG.)"""
    with machine(image, RUN + 'testlist=4 cpuseqmode=rr', 2, boot='ovmf', memory=96,
                 cpu='qemu64,+x2apic') as m:
        m.start()
        assert all_cpus_in_program(m, 2, timeout=240) == {0, 1}
        m.wait_serial(r'ev=done ', timeout=150)
        got = events(m.serial_output())
        assert ('pass_end', 'pass=0 errors=0 status=pass') in got, m.serial_output()
        assert got[-1] == ('done', 'passes=1 status=pass'), m.serial_output()


def test_second_threads_idle_unless_asked_and_nosmp(image):
    """Two cores of two threads each: the second threads stay idle by
    default and test with "smt" or after F7 in the menu's processor map;
    "nosmp" leaves one CPU of four."""
    topo = '4,cores=2,threads=2'
    runs = [
        (machine(image, RUN + 'testlist=4', topo, cpu='Haswell'), 'SMP: 2T (PAR)'),
        (machine(image, RUN + 'testlist=4 smt', topo, cpu='Haswell'), 'SMP: 4T (PAR)'),
        (machine(image, RUN + 'testlist=4 nosmp', 4), 'SMP: Disabled'),
        # F7 in the processor map of the start-up menu takes the threads in.
        (machine(image, RUN.replace('nopause ', '') + 'testlist=4', topo, cpu='Haswell'),
         'SMP: 4T (PAR)'),
    ]
    try:
        for m, _ in runs:
            m.start()

        def include_threads_by_menu(m):
            m.wait_screen(r'Press <F1> to configure', timeout=60)
            m.send_key('f1')
            m.wait_screen(r'Settings:', timeout=30)
            m.send_key('f5')
            m.wait_screen(r'<F7>  Include SMT threads', timeout=30)
            assert m.screen()[16][24:28] == 'B.*.', '\n'.join(m.screen())
            m.send_key('f7')
            m.wait_screen(r'<F7>  Exclude SMT threads', timeout=30)
            assert m.screen()[16][24:28] == 'B***', '\n'.join(m.screen())
            m.send_key('f10')
            m.wait_screen(r'Settings:', timeout=30)
            m.send_key('f10')

        def job(m, want, by_menu):
            def run():
                if by_menu:
                    include_threads_by_menu(m)
                wait_reset(m, 120)
                lines, _ = decode_screen(m.screen_raw())
                assert want in lines[7], '\n'.join(lines)
                assert events(m.serial_output())[-1] == ('done', 'passes=1 status=pass')
                # The log says how many CPUs tested, of how many, and how.
                tested = {'SMP: 2T (PAR)': 'cpus=2 mode=PAR cpus_found=4',
                          'SMP: 4T (PAR)': 'cpus=4 mode=PAR cpus_found=4',
                          'SMP: Disabled': 'cpus=1 mode=PAR cpus_found=1'}[want]
                assert ('info', tested) in events(m.serial_output()), m.serial_output()
                if want == 'SMP: 2T (PAR)':
                    # The idle second threads never left the firmware.
                    halted_outside = [e for e, h in eips(m) if e < 0x100000]
                    assert len(halted_outside) >= 2, eips(m)
            return run
        run_side_by_side([job(m, want, i == 3) for i, (m, want) in enumerate(runs)])
    finally:
        for m, _ in runs:
            m.close()


# High in the 128 MB machine and in the middle of the third of four chunks
# of window 1 (4 MB to about 127 MB): CPU 2 tests it.
FAULT_ADDR = 0x5000000 + 0x5A4
FAULT_BIT = 9


def test_flipped_bit_reported_once_by_the_cpu_whose_chunk_holds_it(image, tmp_path):
    memory = 128
    path = tmp_path / 'ram'
    with open(path, 'wb') as f:
        f.truncate(memory << 20)
    backend = ['-object', f'memory-backend-file,id=ram0,size={memory}M,mem-path={path},share=on',
               '-machine', 'memory-backend=ram0']
    with machine(image, RUN + 'testlist=4', 4, memory=memory, extra=backend) as m, \
            open(path, 'r+b') as f, mmap.mmap(f.fileno(), memory << 20) as ram:
        m.start()
        m.wait_serial(r'ev=test_start test=4 ', timeout=60)
        # Once the cell holds 1s it is checked before it is written again.
        end = time.monotonic() + 60
        while struct.unpack_from('<I', ram, FAULT_ADDR)[0] != 0xFFFFFFFF:
            if time.monotonic() > end:
                raise MachineError('the test never wrote the cell; serial:\n' + m.serial_output())
            time.sleep(0.0005)
        m.command('stop')
        try:
            expected = struct.unpack_from('<I', ram, FAULT_ADDR)[0]
            struct.pack_into('<I', ram, FAULT_ADDR, expected ^ (1 << FAULT_BIT))
            ram.flush()
        finally:
            m.command('cont')
        wait_reset(m, 120)
        got = events(m.serial_output())
        errors = [fields for name, fields in got if name == 'error']
        assert errors == [f'type=data test=4 cpu=2 addr=0x{FAULT_ADDR:x} expect=0x{expected:x} '
                          f'actual=0x{expected ^ (1 << FAULT_BIT):x}'], m.serial_output()
        assert ('test_end', 'test=4 errors=1') in got, m.serial_output()
        assert got[-1] == ('done', 'passes=1 status=fail'), m.serial_output()
        lines, _ = decode_screen(m.screen_raw())
        assert re.search(r'Pass: +1 +Errors: 1 ', lines[8]), lines[8]
