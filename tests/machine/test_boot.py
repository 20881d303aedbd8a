"""Boot paths: the image arrives, gets its command line and the firmware
memory map, and the program comes up with its own figures: the event log on
the serial line (a command-line word turns it on, so its presence shows the
words arrived), the status screen on VGA text or on the EFI frame buffer."""

import re

import pytest

TITLE = 'Dravikscan v9.10'
LOG = 'nopause log=ttyS0'


def logged_mem_mb(m, timeout=60):
    """The memory size the program logs at the start of its run."""
    return int(m.wait_serial(r'DVLOG ts=\S+ ev=info mem_mb=(\d+)\r\n', timeout=timeout).group(1))


def check_memory(mem_mb, megabytes, firmware_mb=2):
    # The firmware keeps some memory for itself: SeaBIOS a few hundred KB
    # (EBDA, ACPI tables, its data at the top); OVMF on q35 much more (the
    # 16 MB SMM area, runtime services, ACPI NVS, its own reserved pages).
    assert megabytes - firmware_mb <= mem_mb < megabytes, f'{mem_mb} MB of {megabytes} MB'


def screen_mem_mb(m):
    return int(m.wait_screen(r'Memory  : *(\d+)MB', timeout=60).group(1))


@pytest.mark.parametrize('memory', [64, 200])
def test_linux_boot_protocol(boot, memory):
    m = boot('kernel', memory=memory, append=LOG + ' screen.mode=bios x=1,2 last')
    m.wait_serial(r'DVLOG ts=0\.0 ev=start ')
    mem_mb = logged_mem_mb(m)
    check_memory(mem_mb, memory)
    # The status screen shows the same figure under the title.
    m.wait_screen('^      ' + re.escape(TITLE))
    assert screen_mem_mb(m) == mem_mb


def test_command_line_of_maximal_length(boot):
    # The loader copies at most cmdline_size (255) bytes; a line of exactly
    # that length is read and its words applied.
    cmdline = LOG + ' ' + ('a' * 50 + ' ') * 4 + 'b' * 33
    assert len(cmdline) == 255
    m = boot('kernel', append=cmdline)
    check_memory(logged_mem_mb(m), 64)


def test_floppy_boot_sector(boot):
    # The image's own boot sector loads it from a 1.44 MB diskette; no
    # command line, so the figures come from the status screen.
    m = boot('floppy', memory=64)
    m.wait_screen('^      ' + re.escape(TITLE))
    check_memory(screen_mem_mb(m), 64)


@pytest.mark.parametrize('cpu, paging', [
    ('pentium', 'off'),          # no PAE: paging stays off
    ('pentium3', 'PAE'),         # PAE, no long mode: three levels via pdp
    ('qemu64', 'long mode'),     # long mode: compatibility mode under pml4
])
def test_paging_per_processor(boot, cpu, paging):
    # The paging mode start-up chose, as the processor's control registers
    # hold it once the program runs.
    m = boot('kernel', cpu=cpu, append='x')
    m.wait_screen(r'Memory  : *\d+MB', timeout=60)
    regs = m.registers()
    cr0 = int(re.search(r'CR0=([0-9a-f]+)', regs).group(1), 16)
    cr4 = int(re.search(r'CR4=([0-9a-f]+)', regs).group(1), 16)
    efer = int(re.search(r'EFER=([0-9a-f]+)', regs).group(1), 16)
    found = 'off'
    if cr0 & 0x80000000 and cr4 & 0x20:
        found = 'long mode' if efer & 0x400 else 'PAE'   # EFER.LMA: long mode active
    assert found == paging, regs


def test_uefi_application(boot):
    # 32-bit OVMF runs the image as EFI/BOOT/BOOTIA32.EFI from an ESP; no
    # command line, so the figures come from the status screen on the frame
    # buffer.
    m = boot('ovmf', memory=128)
    m.wait_frame_buffer('^      ' + re.escape(TITLE), timeout=180)
    found = m.wait_frame_buffer(r'Memory  : *(\d+)MB', timeout=60)
    check_memory(int(found.group(1)), 128, firmware_mb=40)


def test_uefi_load_options_as_command_line(boot):
    # The EFI shell's startup.nsh starts the image with words that arrive as
    # load options (the shell passes the program's own path first).
    m = boot('ovmf', memory=128, append='alpha beta=2 screen.mode=1024x ' + LOG)
    m.wait_serial(r'Press .*ESC.* in \d seconds', timeout=120)
    m.send_key('ret')   # no need to wait out the shell's count-down
    check_memory(logged_mem_mb(m, timeout=120), 128, firmware_mb=40)


@pytest.mark.parametrize('command', [
    'linux',      # GRUB's own 32-bit boot-protocol loader
    'linuxefi',   # the EFI hand-over entry, GRUB's block
])
def test_grub_i386_efi(boot, command):
    m = boot('grub', memory=128, grub_command=command, append='from-grub x=1 ' + LOG)
    check_memory(logged_mem_mb(m, timeout=120), 128, firmware_mb=40)


@pytest.mark.parametrize('option, size', [
    ('screen.mode=1024x768', (1024, 768)),   # offered by the firmware: taken exactly
    ('screen.mode=1024x', (640, 480)),       # malformed: ignored, automatic choice
    ('', (640, 480)),                        # automatic: smallest width of at least 640
], ids=['exact', 'malformed', 'automatic'])
def test_uefi_screen_mode_choice(boot, option, size):
    # The display's mode once the program draws its status screen there.
    m = boot('grub', memory=128, grub_command='linuxefi', append=option)
    m.wait_frame_buffer('^      ' + re.escape(TITLE), timeout=180)
    width, height, _ = m.frame_buffer_screen()
    assert (width, height) == size


def test_uefi_without_a_display(boot):
    # No graphics output at all: the EFI set-up says so, marks the block
    # "no display" (video type 0xFF) and the program carries on.
    m = boot('grub', memory=128, grub_command='linuxefi', append='headless ' + LOG,
             extra_args=['-vga', 'none'])
    m.wait_serial(r'No graphics display found\r\n', timeout=120)
    check_memory(logged_mem_mb(m), 128, firmware_mb=40)
    assert m.running()


def test_grub_bios_linux16(boot):
    # GRUB for BIOS runs the image's 16-bit set-up with the Linux protocol.
    m = boot('grub-bios', memory=96, append='via-linux16 y=2 ' + LOG)
    check_memory(logged_mem_mb(m), 96)
