"""Boots drvk.bin in QEMU and talks to it: the serial line (read and typed),
the VGA text screen (QMP pmemsave of 0xB8000), the text on an EFI frame
buffer (QMP screendump, read back with the program's own font), PS/2 keys
(QMP send-key), exit and reset (-no-reboot turns a reset into an exit).

A reset the program asks for and a crash both end QEMU under -no-reboot, and
QEMU reports both as a guest reset; QEMU's reset log (-d cpu_reset) names a
triple fault, so wait_reset() tells the two apart.

Every Machine is a context manager and kills its QEMU on exit, whatever
happened. Boot paths:
  kernel  SeaBIOS loads the image with the Linux boot protocol (-kernel/-append)
  floppy  SeaBIOS boots the image's own boot sector from a 1.44 MB diskette
  ovmf    32-bit OVMF runs the image from an ESP: as EFI/BOOT/BOOTIA32.EFI, or,
          with a command line, as \\DRVK.EFI started by the shell's startup.nsh
  grub    32-bit OVMF runs GRUB (grub-mkstandalone -O i386-efi), or with
          `firmware='ovmf64'` 64-bit OVMF runs GRUB for x86_64-efi, whose
          `linux` command (or another one, `grub_command`) loads the image
  grub-bios  SeaBIOS boots a GRUB CD image (grub-mkrescue, i386-pc) whose
          `linux16` command (or `grub_command`) loads the image
  iso     the CD/USB image (`media`, made by `make media`) as a CD (`-cdrom`),
          or with `media_as='usb'` as a USB stick on xHCI, under SeaBIOS or,
          with `firmware='ovmf32'` / `'ovmf64'`, 32-bit or 64-bit OVMF; the
          stick is read-only unless `media_writable` (the USB stick image of
          `make usb-image`, which receives the reports)
  netboot SeaBIOS boots iPXE from an e1000 card, which fetches an iPXE script
          and the image by TFTP from a folder (`netboot_dir`) served by
          QEMU's user-mode network
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

QEMU = 'qemu-system-i386'
QEMU64 = 'qemu-system-x86_64'
LONG_MODE_CPUS = {'max', 'Nehalem', 'Haswell', 'Skylake-Client', 'EPYC', 'Opteron_G1'}
OVMF_CODE = '/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd'
OVMF_VARS = '/usr/share/OVMF/OVMF32_VARS_4M.fd'
OVMF64_CODE = '/usr/share/OVMF/OVMF_CODE_4M.fd'
OVMF64_VARS = '/usr/share/OVMF/OVMF_VARS_4M.fd'
FLOPPY_SIZE = 1474560
VGA_TEXT = 0xB8000


def search_whole_log_lines(rx, out):
    """The first match of rx in the serial output, where a match inside an
    event-log line counts only once that line has ended: a caller that parses
    the log next never sees half a line."""
    m = rx.search(out)
    if m:
        start = out.rfind('\n', 0, m.start()) + 1
        if not out.startswith('DVLOG ', start) or '\n' in out[m.end() - 1:]:
            return m
    return None


class MachineError(Exception):
    pass


def decode_screen(raw):
    """4000 bytes of VGA text memory -> (25 text lines, 25 attribute lists)."""
    lines, attrs = [], []
    for row in range(25):
        cells = raw[row * 160:(row + 1) * 160]
        lines.append(bytes(cells[0::2]).decode('cp437'))
        attrs.append(list(cells[1::2]))
    return lines, attrs


ANSI = re.compile(r'\x1b\[([0-9;?]*)([A-Za-z])')


def replay_serial_screen(text, rows=25, cols=80):
    """The screen a terminal shows after `text`: the serial mirror positions
    the cursor (CSI row;col H) and writes characters; other sequences only
    change renditions or clear. Returns 25 strings of 80 characters."""
    screen = [[' '] * cols for _ in range(rows)]
    r = c = 0
    pos = 0
    for m in list(ANSI.finditer(text)) + [None]:
        chunk = text[pos:m.start() if m else len(text)]
        for ch in chunk:
            if ch == '\r':
                c = 0
            elif ch == '\n':
                r = min(r + 1, rows - 1)
            elif ' ' <= ch and r < rows and c < cols:
                screen[r][c] = ch
                c += 1
        if not m:
            break
        pos = m.end()
        args, op = m.group(1), m.group(2)
        if op in 'Hf':
            parts = [int(x) if x.isdigit() else 1 for x in (args.split(';') + ['1', '1'])[:2]]
            r, c = min(parts[0], rows) - 1, min(parts[1], cols) - 1
        elif op == 'J' and args in ('2', ''):
            screen = [[' '] * cols for _ in range(rows)]
    return [''.join(row) for row in screen]


def _font_table(image):
    """The glyphs of the image's 8x16 font (generated next to the image at
    build time) as {16 row bytes: character}."""
    path = os.path.join(os.path.dirname(image), 'generated', 'font_8x16.cpp')
    with open(path) as f:
        text = re.sub(r'//[^\n]*', '', f.read())
    values = [int(v, 16) for v in re.findall(r'0x([0-9a-fA-F]{2})\b', text[text.index('{'):])]
    if len(values) < 256 * 16:
        raise MachineError(f'font table {path} has {len(values)} bytes')
    glyphs = {}
    # Printable ASCII first: where glyphs coincide, they are what the program
    # writes.
    for code in list(range(0x20, 0x7F)) + list(range(0x80, 0x100)) + list(range(0x20)):
        glyphs.setdefault(bytes(values[code * 16:code * 16 + 16]), bytes([code]).decode('cp437'))
    return glyphs


def decode_frame_buffer(ppm, glyphs, rows=25, cols=80):
    """A PPM screen dump of the program's frame-buffer text (8x16 cells, the
    640x400 text area centred on a larger display) -> (width, height, text
    lines). A cell of one colour reads as a space, one whose pixels match no
    glyph as '?'."""
    header = re.match(rb'P6\s+(\d+)\s+(\d+)\s+255\s', ppm)
    if not header:
        raise MachineError('not a PPM screen dump')
    width, height = int(header.group(1)), int(header.group(2))
    pixels = ppm[header.end():]
    x0 = (width - cols * 8) // 2 if width > cols * 8 else 0
    y0 = (height - rows * 16) // 2 if height > rows * 16 else 0
    lines = []
    for row in range(min(rows, height // 16)):
        line = []
        for col in range(min(cols, width // 8)):
            cell = []
            for y in range(16):
                at = ((y0 + row * 16 + y) * width + x0 + col * 8) * 3
                cell.append([pixels[at + 3 * x:at + 3 * x + 3] for x in range(8)])
            colours = {p for r in cell for p in r}
            char = ' ' if len(colours) == 1 else '?'
            for fore in colours if len(colours) == 2 else ():
                bits = bytes(sum(0x80 >> x for x in range(8) if r[x] == fore) for r in cell)
                if bits in glyphs:
                    char = glyphs[bits]
                    break
            line.append(char)
        lines.append(''.join(line))
    return width, height, lines


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def _run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def make_esp(path, files, size_mb=32):
    """A FAT image holding `files` ({'EFI/BOOT/BOOTIA32.EFI': local path or bytes})."""
    with open(path, 'wb') as f:
        f.truncate(size_mb * 1024 * 1024)
    _run(['mkfs.fat', '-F', '16' if size_mb < 64 else '32', path])
    made = set()
    for dest in sorted(files):
        parts = dest.split('/')[:-1]
        for i in range(1, len(parts) + 1):
            d = '/'.join(parts[:i])
            if d not in made:
                _run(['mmd', '-i', path, '::/' + d])
                made.add(d)
        src = files[dest]
        if isinstance(src, (bytes, str)) and not (isinstance(src, str) and os.path.exists(src)):
            tmp = path + '.tmpfile'
            with open(tmp, 'wb') as f:
                f.write(src.encode() if isinstance(src, str) else src)
            src = tmp
        _run(['mcopy', '-o', '-i', path, src, '::/' + dest])


class Machine:
    def __init__(self, image, boot='kernel', memory=64, cpu=None, smp=1, append='',
                 extra_args=(), machine=None, grub_command='linux', name='drvk', qemu=None,
                 netboot_dir=None, serial_copy=None, media=None, media_as='cd',
                 firmware='seabios', accel='tcg', media_writable=False, media_port=None):
        self.image = image
        self.accel = accel   # 'tcg,thread=multi': the guest CPUs run in parallel
        self.boot = boot
        self.memory = memory
        self.cpu = cpu
        self.smp = smp
        self.append = append
        self.extra_args = list(extra_args)
        self.machine = machine
        self.grub_command = grub_command
        self.netboot_dir = netboot_dir
        self.media = media
        self.media_as = media_as
        self.firmware = firmware
        # A stick the program may write to (the USB image receiving reports).
        self.media_writable = media_writable
        # The xHCI root port of a USB stick (None: the first free one).
        self.media_port = media_port
        # A file that receives the serial output as it comes, for a reader
        # outside the test (a harness following a console log).
        self.serial_copy = serial_copy
        # qemu-system-i386 has no long mode; 64-bit processor models need
        # the x86_64 emulator (the guest still starts in 32-bit mode).
        self.qemu = qemu or (QEMU64 if cpu and ('64' in cpu or cpu in LONG_MODE_CPUS)
                             or firmware == 'ovmf64' else QEMU)
        self.dir = tempfile.mkdtemp(prefix=f'{name}-')
        self.proc = None
        self.qmp = None
        self.serial = None
        self._serial_buf = bytearray()
        self._serial_lock = threading.Lock()
        self._reader = None
        self._qmp_buf = b''
        self.events = []   # QMP events seen while waiting for replies
        self.log_path = os.path.join(self.dir, 'qemu.log')
        self.reset_log_path = os.path.join(self.dir, 'reset.log')
        self.gdb_path = os.path.join(self.dir, 'gdb.sock')

    # -- start and stop -------------------------------------------------
    def _boot_args(self):
        a = []
        if self.boot == 'kernel':
            a += ['-kernel', self.image, '-append', self.append]
        elif self.boot == 'floppy':
            fd = os.path.join(self.dir, 'floppy.img')
            shutil.copyfile(self.image, fd)
            with open(fd, 'r+b') as f:
                f.truncate(FLOPPY_SIZE)
            a += ['-drive', f'file={fd},if=floppy,format=raw,index=0', '-boot', 'a']
        elif self.boot == 'grub-bios':
            root = os.path.join(self.dir, 'iso')
            os.makedirs(os.path.join(root, 'boot', 'grub'))
            shutil.copyfile(self.image, os.path.join(root, 'boot', 'drvk.bin'))
            command = self.grub_command if self.grub_command != 'linux' else 'linux16'
            with open(os.path.join(root, 'boot', 'grub', 'grub.cfg'), 'w') as f:
                f.write('set timeout=0\nset default=0\nmenuentry drvk {\n'
                        f'  {command} /boot/drvk.bin {self.append}\n}}\n')
            iso = os.path.join(self.dir, 'grub.iso')
            _run(['grub-mkrescue', '-d', '/usr/lib/grub/i386-pc', '-o', iso, root])
            a += ['-cdrom', iso, '-boot', 'd']
        elif self.boot == 'iso':
            if self.media_as == 'usb':
                access = '' if self.media_writable else ',readonly=on'
                a += ['-drive', f'file={self.media},format=raw,if=none,id=stick{access}',
                      '-device', 'qemu-xhci,id=xhci',
                      '-device', 'usb-storage,bus=xhci.0,drive=stick,bootindex=0'
                      + (f',port={self.media_port}' if self.media_port else '')]
            else:
                a += ['-drive', f'file={self.media},format=raw,if=none,id=cd,media=cdrom,readonly=on',
                      '-device', 'ide-cd,drive=cd,bootindex=0']
            if self.firmware != 'seabios':
                code, vars_ = ((OVMF_CODE, OVMF_VARS) if self.firmware == 'ovmf32'
                               else (OVMF64_CODE, OVMF64_VARS))
                vars_copy = os.path.join(self.dir, 'vars.fd')
                shutil.copyfile(vars_, vars_copy)
                if self.firmware == 'ovmf32':
                    a += ['-machine', self.machine or 'q35,smm=on',
                          '-global', 'driver=cfi.pflash01,property=secure,value=on']
                else:
                    a += ['-machine', self.machine or 'q35']
                a += ['-drive', f'if=pflash,format=raw,unit=0,readonly=on,file={code}',
                      '-drive', f'if=pflash,format=raw,unit=1,file={vars_copy}']
                return a
        elif self.boot == 'netboot':
            a += ['-netdev', f'user,id=net0,tftp={self.netboot_dir},bootfile=drvk.ipxe',
                  '-device', 'e1000,netdev=net0', '-boot', 'n']
        elif self.boot in ('ovmf', 'grub'):
            wide = self.firmware == 'ovmf64'
            vars_copy = os.path.join(self.dir, 'vars.fd')
            shutil.copyfile(OVMF64_VARS if wide else OVMF_VARS, vars_copy)
            esp = os.path.join(self.dir, 'esp.img')
            files = {}
            if self.boot == 'ovmf':
                if self.append:
                    files['DRVK.EFI'] = self.image
                    files['startup.nsh'] = f'fs0:\r\n\\DRVK.EFI {self.append}\r\n'
                else:
                    files['EFI/BOOT/BOOTIA32.EFI'] = self.image
            elif wide:
                files['EFI/BOOT/BOOTX64.EFI'] = self._grub_image('x86_64-efi')
                files['drvk.bin'] = self.image
            else:
                files['EFI/BOOT/BOOTIA32.EFI'] = self._grub_image()
                files['drvk.bin'] = self.image
            make_esp(esp, files)
            if wide:
                a += ['-machine', self.machine or 'q35']
            else:
                a += ['-machine', self.machine or 'q35,smm=on',
                      '-global', 'driver=cfi.pflash01,property=secure,value=on']
            a += ['-drive', f'if=pflash,format=raw,unit=0,readonly=on,'
                  f'file={OVMF64_CODE if wide else OVMF_CODE}',
                  '-drive', f'if=pflash,format=raw,unit=1,file={vars_copy}',
                  '-drive', f'file={esp},format=raw,if=none,id=esp',
                  '-device', 'ide-hd,drive=esp,bootindex=0']
            return a
        else:
            raise MachineError(f'unknown boot path {self.boot}')
        if self.machine:
            a += ['-machine', self.machine]
        return a

    def _grub_image(self, target='i386-efi'):
        cfg = os.path.join(self.dir, 'grub.cfg')
        with open(cfg, 'w') as f:
            f.write('set timeout=0\nset default=0\n'
                    'insmod part_msdos\ninsmod fat\n'
                    + ('insmod efi_gop\n' if target != 'i386-efi' else '') +
                    'search --no-floppy --file --set=root /drvk.bin\n'
                    f'{self.grub_command} /drvk.bin {self.append}\nboot\n')
        out = os.path.join(self.dir, f'grub-{target}.efi')
        modules = 'fat part_msdos part_gpt linux normal search search_fs_file'
        if target == 'i386-efi':
            modules += ' linuxefi'
        else:
            # GRUB hands its frame buffer to the program only with a video
            # driver loaded.
            modules += ' efi_gop'
        _run(['grub-mkstandalone', '-O', target, '-o', out, '--modules=' + modules,
              '--locales=', '--fonts=', '--themes=',
              f'boot/grub/grub.cfg={cfg}'])
        return out

    def start(self):
        if self.proc:
            return self
        qmp_path = os.path.join(self.dir, 'qmp.sock')
        # The serial line goes over local TCP, not a Unix socket: QEMU sends
        # every character on its own, and a Unix stream socket charges each
        # one-byte send as a whole buffer, so a few hundred characters not
        # yet read make QEMU's writes fail and its UART retry out of order.
        serial_port = _free_port()
        args = [self.qemu, '-accel', self.accel, '-no-reboot', '-display', 'none',
                '-m', str(self.memory), '-smp', str(self.smp),
                '-chardev', f'socket,id=ser0,host=127.0.0.1,port={serial_port},server=on,wait=on,nodelay=on',
                '-serial', 'chardev:ser0',
                '-qmp', f'unix:{qmp_path},server=on,wait=off',
                '-monitor', 'none', '-parallel', 'none',
                '-gdb', f'unix:{self.gdb_path},server=on,wait=off',
                '-d', 'cpu_reset', '-D', self.reset_log_path]
        if self.cpu:
            args += ['-cpu', self.cpu]
        args += self._boot_args() + self.extra_args
        self.args = args
        self._log = open(self.log_path, 'wb')
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        # QEMU waits for the serial connection before the guest runs, so no
        # output is lost.
        self.serial = self._connect_tcp(serial_port)
        self._reader = threading.Thread(target=self._read_serial, daemon=True)
        self._reader.start()
        self.qmp = self._connect(qmp_path)
        self._qmp_read()   # greeting
        self.command('qmp_capabilities')
        return self

    def _connect(self, path, timeout=20):
        end = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise MachineError('QEMU exited at start: ' + self.qemu_log())
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                return s
            except OSError:
                s.close()
                if time.monotonic() > end:
                    raise MachineError(f'no socket {path}: ' + self.qemu_log())
                time.sleep(0.05)

    def _connect_tcp(self, port, timeout=20):
        end = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise MachineError('QEMU exited at start: ' + self.qemu_log())
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            try:
                s.connect(('127.0.0.1', port))
                return s
            except OSError:
                s.close()
                if time.monotonic() > end:
                    raise MachineError(f'no serial port {port}: ' + self.qemu_log())
                time.sleep(0.05)

    def qemu_log(self):
        try:
            with open(self.log_path, 'rb') as f:
                return f.read().decode(errors='replace')
        except OSError:
            return ''

    def close(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.command('quit', timeout=2)
            except Exception:
                pass
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        for s in (self.qmp, self.serial):
            if s:
                try:
                    s.close()
                except OSError:
                    pass
        if getattr(self, '_log', None):
            self._log.close()
        if os.environ.get('DRVK_KEEP_MACHINE_DIRS') is None:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        # `with Machine(...).start() as m` must not start a second QEMU.
        return self if self.proc else self.start()

    def __exit__(self, *exc):
        self.close()

    # -- QMP --------------------------------------------------------------
    def _qmp_read(self, timeout=10):
        end = time.monotonic() + timeout
        while b'\n' not in self._qmp_buf:
            left = end - time.monotonic()
            if left <= 0:
                raise MachineError('QMP timeout')
            self.qmp.settimeout(left)
            chunk = self.qmp.recv(65536)
            if not chunk:
                raise MachineError('QMP closed')
            self._qmp_buf += chunk
        line, self._qmp_buf = self._qmp_buf.split(b'\n', 1)
        return json.loads(line)

    def command(self, name, timeout=10, **arguments):
        msg = {'execute': name}
        if arguments:
            msg['arguments'] = arguments
        self.qmp.sendall(json.dumps(msg).encode() + b'\n')
        while True:
            reply = self._qmp_read(timeout)
            if 'event' in reply:
                self.events.append(reply)
                continue
            if 'error' in reply:
                raise MachineError(f'{name}: {reply["error"]}')
            return reply.get('return')

    # -- serial line ------------------------------------------------------
    def _read_serial(self):
        copy = open(self.serial_copy, 'ab', buffering=0) if self.serial_copy else None
        try:
            self._copy_serial(copy)
        finally:
            if copy:
                copy.close()

    def _copy_serial(self, copy):
        while True:
            try:
                chunk = self.serial.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            with self._serial_lock:
                self._serial_buf += chunk
            if copy:
                copy.write(chunk)

    def serial_output(self):
        with self._serial_lock:
            return bytes(self._serial_buf).decode('latin-1')

    def send_serial(self, data):
        self.serial.sendall(data.encode('latin-1') if isinstance(data, str) else data)

    def wait_serial(self, pattern, timeout=30):
        """Waits until the serial output matches the regular expression;
        returns the match (see search_whole_log_lines)."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while True:
            m = search_whole_log_lines(rx, self.serial_output())
            if m:
                return m
            if self.proc.poll() is not None:
                raise MachineError(f'QEMU exited waiting for {pattern!r}; serial:\n'
                                   + self.serial_output())
            if time.monotonic() > end:
                raise MachineError(f'timeout waiting for {pattern!r}; serial:\n'
                                   + self.serial_output())
            time.sleep(0.05)

    # -- screen and keys --------------------------------------------------
    def screen_raw(self):
        path = os.path.join(self.dir, 'vga.bin')
        self.command('pmemsave', val=VGA_TEXT, size=4000, filename=path)
        with open(path, 'rb') as f:
            return f.read()

    def screen(self):
        """The VGA text screen as 25 strings of 80 characters."""
        return decode_screen(self.screen_raw())[0]

    def screen_text(self):
        return '\n'.join(self.screen())

    def wait_screen(self, pattern, timeout=30):
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while True:
            text = self.screen_text()
            m = rx.search(text)
            if m:
                return m
            if self.proc.poll() is not None:
                raise MachineError(f'QEMU exited waiting for {pattern!r} on screen')
            if time.monotonic() > end:
                raise MachineError(f'timeout waiting for {pattern!r}; screen:\n{text}')
            time.sleep(0.2)

    def send_key(self, *keys):
        """PS/2 keys by QEMU qcode ('esc', 'ret', 'a', 'f1', 'up', ...); several
        keys are pressed together."""
        self.command('send-key', keys=[{'type': 'qcode', 'data': k} for k in keys])

    def input_key(self, *keys, device=None, hold=0.05, release=True):
        """Presses and releases keys (QEMU qcodes) through QMP
        input-send-event. With `device` (a display id such as 'vga0') QEMU
        hands them only to the keyboards bound to that display, e.g. a
        usb-kbd with display=vga0, so PS/2 and serial input cannot stand in."""
        def event(down):
            return [{'type': 'key', 'data': {'down': down, 'key': {'type': 'qcode', 'data': k}}}
                    for k in keys]
        args = {'device': device} if device else {}
        self.command('input-send-event', events=event(True), **args)
        if release:   # a key that resets the machine has nothing to release
            time.sleep(hold)
            self.command('input-send-event', events=event(False), **args)

    def registers(self):
        return self.command('human-monitor-command', **{'command-line': 'info registers'})

    def frame_buffer_screen(self):
        """(width, height, 25 text lines) of what the program drew on an EFI
        frame buffer."""
        path = os.path.join(self.dir, 'screen.ppm')
        self.command('screendump', filename=path)
        with open(path, 'rb') as f:
            ppm = f.read()
        if not hasattr(self, '_glyphs'):
            self._glyphs = _font_table(self.image)
        return decode_frame_buffer(ppm, self._glyphs)

    def wait_frame_buffer(self, pattern, timeout=60):
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while True:
            width, height, lines = self.frame_buffer_screen()
            m = rx.search('\n'.join(lines))
            if m:
                return m
            if self.proc.poll() is not None:
                raise MachineError(f'QEMU exited waiting for {pattern!r} on the frame buffer')
            if time.monotonic() > end:
                raise MachineError(f'timeout waiting for {pattern!r}; frame buffer:\n' + '\n'.join(lines))
            time.sleep(1)

    def _drain_qmp_events(self):
        """Collects the events QEMU sent before it closed its QMP socket."""
        try:
            self.qmp.settimeout(2)
            while True:
                chunk = self.qmp.recv(65536)
                if not chunk:
                    break
                self._qmp_buf += chunk
        except OSError:
            pass
        for line in self._qmp_buf.split(b'\n'):
            if line.strip():
                msg = json.loads(line)
                if 'event' in msg:
                    self.events.append(msg)
        self._qmp_buf = b''

    def wait_reset(self, timeout=30):
        """Waits until the guest resets the machine: QEMU ends (-no-reboot),
        or stops in the shutdown state (-action shutdown=pause). A crash that
        ends in a triple fault is not a reset and fails here."""
        end = time.monotonic() + timeout
        while self.proc.poll() is None:
            try:
                if self.command('query-status')['status'] == 'shutdown':
                    break
            except (MachineError, OSError, ValueError):
                pass   # QEMU closing its socket on the way out
            if time.monotonic() > end:
                raise MachineError('the machine did not reset; serial:\n' + self.serial_output())
            time.sleep(0.2)
        if self.proc.poll() is not None:
            self._drain_qmp_events()
        try:
            with open(self.reset_log_path, errors='replace') as f:
                crashed = 'Triple fault' in f.read()
        except OSError:
            crashed = False
        if crashed:
            raise MachineError('the machine crashed (triple fault), it was not reset; serial:\n'
                               + self.serial_output())
        reasons = [e['data'].get('reason') for e in self.events if e['event'] == 'SHUTDOWN']
        if reasons != ['guest-reset']:
            raise MachineError(f'ended by {reasons}, not by a guest reset')
        if self.proc.poll() not in (None, 0):
            raise MachineError(f'QEMU exit status {self.proc.returncode}: ' + self.qemu_log())

    def running(self):
        return self.proc.poll() is None

    def gdb(self):
        """A GDB remote-protocol connection to the (i386) processor, to
        inspect it or to make it fault from outside."""
        return Gdb(self._connect(self.gdb_path))


class Gdb:
    """The few GDB remote-serial-protocol packets the tests need."""
    REGS = ['eax', 'ecx', 'edx', 'ebx', 'esp', 'ebp', 'esi', 'edi', 'eip', 'eflags',
            'cs', 'ss', 'ds', 'es', 'fs', 'gs']

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(10)
        self.buf = b''

    def _recv_packet(self):
        while True:
            start = self.buf.find(b'$')
            if start >= 0:
                end = self.buf.find(b'#', start)
                if end >= 0 and len(self.buf) >= end + 3:
                    body = self.buf[start + 1:end]
                    self.buf = self.buf[end + 3:]
                    self.sock.sendall(b'+')
                    return body.decode()
            chunk = self.sock.recv(4096)
            if not chunk:
                raise MachineError('gdb stub closed')
            self.buf += chunk

    def packet(self, body, reply=True):
        data = body.encode()
        self.sock.sendall(b'$%s#%02x' % (data, sum(data) & 0xFF))
        return self._recv_packet() if reply else None

    def stop(self):
        self.sock.sendall(b'\x03')
        return self._recv_packet()

    def registers(self):
        raw = self.packet('g')
        words = [int.from_bytes(bytes.fromhex(raw[i * 8:i * 8 + 8]), 'little')
                 for i in range(len(self.REGS))]
        return dict(zip(self.REGS, words))

    def set_register(self, name, value):
        # All registers are written back at once ('G'): the stub does not
        # accept single-register writes for every target.
        raw = self.packet('g')
        i = self.REGS.index(name) * 8
        raw = raw[:i] + value.to_bytes(4, 'little').hex() + raw[i + 8:]
        if self.packet('G' + raw) != 'OK':
            raise MachineError(f'cannot set {name}')

    def write_memory(self, address, data):
        if self.packet('M%x,%x:%s' % (address, len(data), data.hex())) != 'OK':
            raise MachineError(f'cannot write memory at {address:#x}')

    def read_memory(self, address, size):
        return bytes.fromhex(self.packet('m%x,%x' % (address, size)))

    def run_to(self, address, timeout=60):
        """Runs the processor until it executes `address` (a hardware
        breakpoint, so code that is not loaded yet can be named), then
        removes the breakpoint; the processor stays stopped there."""
        if self.packet('Z1,%x,1' % address) != 'OK':
            raise MachineError(f'cannot set a breakpoint at {address:#x}')
        self.sock.settimeout(timeout)
        try:
            self.packet('c')
        finally:
            self.sock.settimeout(10)
        self.packet('z1,%x,1' % address)
        return self.registers()

    def detach(self):
        """Lets the processor run on and closes the connection."""
        try:
            self.packet('D')
        finally:
            self.sock.close()
