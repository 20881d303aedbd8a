"""Boots drvk.bin in Bochs, a second PC model independent of QEMU: its own
BIOS, i440FX/PIIX chipset, APIC and ACPI tables, UHCI, OHCI, EHCI and xHCI
controllers, and CPU models that carry the CPUID data of real processors.

The path: a small GRUB BIOS CD (grub-mkrescue, i386-pc) whose `linux16`
loads the image with the command line; a bochsrc; Bochs headless with the
RFB display (no window, and a way in for keys); COM1 written to a file,
which is the serial console or the event log as the command line chooses.
Debian's Bochs is the debugger build: it stops at the first instruction and
waits for a command, so `c` is fed on its standard input.

Bochs is stopped by its own process id (its process group), when the run
ended (the event log's `done` line, or the serial mirror's pass count) or a
time-out passed; never by letting the program reset the machine: Bochs's
BIOS panics ("Keyboard error:21") on the reset after a run with two or more
CPUs, which would end Bochs with a failure that is not the program's.

Keys go in through a small RFB client (RFB 3.3/3.8, no authentication,
KeyEvent messages). It connects once, when the first key is sent, and stays
connected until Bochs stops: a client that drops while Bochs sends it an
update can end Bochs. Keys are only sent while the connection stands.
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

from qemu import MachineError, replay_serial_screen, search_whole_log_lines

BOCHS = 'bochs'
BIOS = '/usr/share/bochs/BIOS-bochs-latest'
VGA_BIOS = '/usr/share/vgabios/vgabios.bin'
LOG_LINE = re.compile(r'DVLOG ts=\S+ ev=(\w+)((?: [^\r\n]*)?)\r?\n')

# X keysyms of the keys the tests use.
KEYSYMS = {
    'ret': 0xFF0D, 'esc': 0xFF1B, 'spc': 0x0020, 'tab': 0xFF09, 'backspace': 0xFF08,
    'up': 0xFF52, 'down': 0xFF54, 'left': 0xFF51, 'right': 0xFF53,
    **{f'f{i}': 0xFFBE + i - 1 for i in range(1, 13)},
}


def keysym(key):
    if key in KEYSYMS:
        return KEYSYMS[key]
    if len(key) == 1:
        return ord(key)
    raise MachineError(f'no keysym for {key!r}')


def bochs_available():
    return shutil.which(BOCHS) is not None and os.path.exists(BIOS) and os.path.exists(VGA_BIOS)


def _listening_ports(pid):
    """TCP ports the process listens on: its socket inodes matched against
    /proc/net/tcp entries in state LISTEN (0A)."""
    inodes = set()
    try:
        for fd in os.listdir(f'/proc/{pid}/fd'):
            try:
                target = os.readlink(f'/proc/{pid}/fd/{fd}')
            except OSError:
                continue
            m = re.match(r'socket:\[(\d+)\]', target)
            if m:
                inodes.add(m.group(1))
    except OSError:
        return []
    ports = []
    for table in ('/proc/net/tcp', '/proc/net/tcp6'):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == '0A' and fields[9] in inodes:
                        ports.append(int(fields[1].rsplit(':', 1)[1], 16))
        except OSError:
            pass
    return ports


class RfbClient:
    """Just enough of the RFB protocol to type: the handshake without
    authentication, ClientInit (shared), then KeyEvent messages. What the
    server sends afterwards is read and dropped by a thread, so its writes
    never block."""

    def __init__(self, port, timeout=20):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=timeout)
        version = self._recv(12)
        if not version.startswith(b'RFB '):
            raise MachineError(f'not an RFB server: {version!r}')
        minor = int(version[8:11])
        mine = b'RFB 003.008\n' if minor >= 8 else b'RFB 003.003\n'
        self.sock.sendall(mine)
        if minor >= 7:
            count = self._recv(1)[0]
            types = self._recv(count) if count else b''
            if 1 not in types:
                raise MachineError(f'RFB server wants authentication: {types!r}')
            self.sock.sendall(b'\x01')
            if minor >= 8 and struct.unpack('>I', self._recv(4))[0] != 0:
                raise MachineError('RFB security handshake failed')
        else:
            if struct.unpack('>I', self._recv(4))[0] != 1:
                raise MachineError('RFB server wants authentication')
        self.sock.sendall(b'\x01')   # ClientInit: shared
        header = self._recv(24)
        self._recv(struct.unpack('>I', header[20:24])[0])   # the desktop name
        self.sock.settimeout(None)
        self.connected = True
        self._drain = threading.Thread(target=self._drop_updates, daemon=True)
        self._drain.start()

    def _recv(self, n):
        data = b''
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise MachineError('RFB server closed the connection')
            data += chunk
        return data

    def _drop_updates(self):
        while True:
            try:
                if not self.sock.recv(65536):
                    break
            except OSError:
                break
        self.connected = False

    def key(self, sym, down):
        if not self.connected:
            raise MachineError('RFB connection lost; no key sent')
        self.sock.sendall(struct.pack('>BBxxI', 4, 1 if down else 0, sym))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Bochs:
    """One Bochs machine. `cpu_model` is a Bochs model name (`bochs --help
    cpu`), `cpus` the number of processors (sockets of one core and one
    thread each). `usb` maps a controller ('uhci', 'ohci', 'ehci', 'xhci') to
    its ports: {port number: 'keyboard', or (device, image path or None,
    option, ...) such as ('disk', path, 'speed:high')}."""

    def __init__(self, image, append='', memory=32, cpu_model=None, cpus=1, usb=None,
                 ips=20000000, name='drvk-bochs'):
        self.image = image
        self.append = append
        self.memory = memory
        self.cpu_model = cpu_model
        self.cpus = cpus
        self.usb = usb or {}
        self.ips = ips
        self.dir = tempfile.mkdtemp(prefix=f'{name}-')
        self.serial_path = os.path.join(self.dir, 'com1.txt')
        self.log_path = os.path.join(self.dir, 'bochs.log')
        self.out_path = os.path.join(self.dir, 'bochs.out')
        self.proc = None
        self.rfb = None

    # -- start and stop -------------------------------------------------
    def _iso(self):
        root = os.path.join(self.dir, 'iso')
        os.makedirs(os.path.join(root, 'boot', 'grub'))
        shutil.copyfile(self.image, os.path.join(root, 'boot', 'drvk.bin'))
        with open(os.path.join(root, 'boot', 'grub', 'grub.cfg'), 'w') as f:
            f.write('set timeout=0\nset default=0\nmenuentry drvk {\n'
                    f'  linux16 /boot/drvk.bin {self.append}\n}}\n')
        iso = os.path.join(self.dir, 'grub.iso')
        subprocess.run(['grub-mkrescue', '-d', '/usr/lib/grub/i386-pc', '-o', iso, root], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return iso

    def _bochsrc(self, iso):
        cpu = f'cpu: count={self.cpus}, ips={self.ips}, reset_on_triple_fault=0'
        if self.cpu_model:
            cpu += f', model={self.cpu_model}'
        lines = [
            f'megs: {self.memory}',
            f'romimage: file={BIOS}',
            f'vgaromimage: file={VGA_BIOS}',
            cpu,
            f'ata0-master: type=cdrom, path={iso}, status=inserted',
            'boot: cdrom',
            f'com1: enabled=1, mode=file, dev={self.serial_path}',
            # No client is waited for at start; one connects when keys go in.
            'display_library: rfb, options="timeout=0"',
            f'log: {self.log_path}',
            'panic: action=fatal', 'error: action=report', 'info: action=report',
            'debug: action=ignore',
            # Bochs's time follows the instruction count (`ips`); the
            # program's clock, measured against the PIT and the ACPI timer,
            # then reads `ips` as the TSC rate, whatever the host's speed.
            'clock: sync=none, time0=local',
            # The ALSA back end aborts Bochs where no sound device exists.
            'sound: waveoutdrv=dummy, waveindrv=dummy, midioutdrv=dummy',
            'speaker: enabled=0',
            'parport1: enabled=0',
        ]
        slots = [kind for kind in ('ohci', 'ehci', 'xhci') if kind in self.usb]
        pci = 'pci: enabled=1, chipset=i440fx'
        for n, kind in enumerate(slots, start=1):
            pci += f', slot{n}=usb_{kind}'
        lines.append(pci)
        for kind, ports in self.usb.items():
            entry = f'usb_{kind}: enabled=1'
            for port, device in sorted(ports.items()):
                if isinstance(device, tuple):
                    dev, path = device[0], device[1]
                    options = ([f'path:{path}'] if path else []) + list(device[2:])
                    entry += f', port{port}={dev}, options{port}="{", ".join(options)}"'
                else:
                    entry += f', port{port}={device}'
            lines.append(entry)
        path = os.path.join(self.dir, 'bochsrc')
        with open(path, 'w') as f:
            f.write('\n'.join(lines) + '\n')
        return path

    def start(self):
        if self.proc:
            return self
        rc = self._bochsrc(self._iso())
        self._out = open(self.out_path, 'wb')
        self.proc = subprocess.Popen([BOCHS, '-q', '-f', rc], stdin=subprocess.PIPE, stdout=self._out,
                                     stderr=subprocess.STDOUT, cwd=self.dir, start_new_session=True)
        # The debugger build stops before the first instruction; `c` runs it.
        # (A build without the debugger never reads its input.)
        try:
            self.proc.stdin.write(b'c\n')
            self.proc.stdin.flush()
        except OSError:
            pass
        return self

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def close(self):
        if self.rfb:
            self.rfb.close()
            self.rfb = None
        if self.proc and self.proc.poll() is None:
            # Bochs and nothing else: its own process group, by its id.
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass
            self.proc.wait(timeout=30)
        if self.proc:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            self._out.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def bochs_log(self):
        text = ''
        for path in (self.out_path, self.log_path):
            try:
                with open(path, 'rb') as f:
                    text += f.read().decode('latin-1')[-4000:]
            except OSError:
                pass
        return text

    # -- serial line, screen, event log ----------------------------------
    def serial_output(self):
        try:
            with open(self.serial_path, 'rb') as f:
                return f.read().decode('latin-1')
        except OSError:
            return ''

    def screen(self):
        """The screen the serial mirror has drawn (console=ttyS0)."""
        return replay_serial_screen(self.serial_output())

    def screen_text(self):
        return '\n'.join(self.screen())

    def events(self):
        return [(m.group(1), m.group(2).strip()) for m in LOG_LINE.finditer(self.serial_output())
                if m.group(1) != 'tick']

    def _wait(self, what, probe, timeout):
        end = time.monotonic() + timeout
        while True:
            found = probe()
            if found:
                return found
            if not self.running():
                raise MachineError(f'Bochs ended waiting for {what}; serial:\n{self.serial_output()[-3000:]}'
                                   f'\nBochs:\n{self.bochs_log()}')
            if time.monotonic() > end:
                raise MachineError(f'timeout waiting for {what}; screen:\n{self.screen_text()}'
                                   f'\nserial tail:\n{self.serial_output()[-1500:]!r}')
            time.sleep(0.25)

    def wait_serial(self, pattern, timeout=120):
        rx = re.compile(pattern)
        return self._wait(pattern, lambda: search_whole_log_lines(rx, self.serial_output()), timeout)

    def wait_screen(self, pattern, timeout=120):
        rx = re.compile(pattern)
        return self._wait(pattern, lambda: rx.search(self.screen_text()), timeout)

    # -- keys -------------------------------------------------------------
    def rfb_port(self, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            ports = _listening_ports(self.proc.pid)
            if ports:
                return min(ports)
            time.sleep(0.2)
        raise MachineError('Bochs listens on no RFB port')

    def send_key(self, *keys, hold=0.1):
        """Presses the keys together and releases them, through RFB."""
        if self.rfb is None:
            self.rfb = RfbClient(self.rfb_port())
        syms = [keysym(k) for k in keys]
        for s in syms:
            self.rfb.key(s, True)
        time.sleep(hold)
        for s in reversed(syms):
            self.rfb.key(s, False)
        time.sleep(hold)

    def type_keys(self, *keys, gap=0.3):
        for k in keys:
            self.send_key(k)
            time.sleep(gap)
