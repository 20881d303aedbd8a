"""Boot paths: the image arrives, shows its title, gets its command line and
the firmware memory map."""

import re

import pytest

TITLE = 'Dravikscan v9.10'


def usable_kb(m):
    found = m.wait_serial(r'Firmware map: (\d+) entries, (\d+) KB usable', timeout=60)
    return int(found.group(1)), int(found.group(2))


def check_memory(kb, megabytes, firmware_mb=8):
    # The firmware keeps some memory for itself: SeaBIOS a few hundred KB
    # (EBDA, ACPI tables, its data at the top); OVMF on q35 much more (the
    # 16 MB SMM area, runtime services, ACPI NVS, its own reserved pages).
    total = megabytes * 1024
    assert total - firmware_mb * 1024 <= kb <= total, f'{kb} KB usable of {total} KB'


@pytest.mark.parametrize('memory', [64, 200])
def test_linux_boot_protocol(boot, memory):
    cmdline = 'trace screen.mode=bios x=1,2 last'
    m = boot('kernel', memory=memory, append=cmdline)
    m.wait_serial(re.escape(TITLE))
    m.wait_serial('Command line: ' + re.escape(cmdline) + r'\r\n')
    entries, kb = usable_kb(m)
    assert entries >= 2
    check_memory(kb, memory)
    # Loaded where the Linux boot protocol puts a "loaded high" kernel.
    m.wait_serial(r'Loaded at 0x00100000')
    # Row 0 carries the title both on the start-up screen and on the status
    # screen that follows it.
    m.wait_screen('^      ' + re.escape(TITLE))


def test_command_line_of_maximal_length(boot):
    # The loader copies at most cmdline_size (255) bytes; the program must
    # take them all and not read beyond.
    cmdline = ('a' * 50 + ' ') * 4 + 'b' * 51
    assert len(cmdline) == 255
    m = boot('kernel', append=cmdline)
    m.wait_serial('Command line: ' + cmdline + r'\r\n')


def test_floppy_boot_sector(boot):
    # The image's own boot sector loads it from a 1.44 MB diskette to 64 KB.
    m = boot('floppy', memory=64)
    m.wait_serial(re.escape(TITLE))
    m.wait_serial(r'Command line: \r\n')
    check_memory(usable_kb(m)[1], 64)
    m.wait_serial(r'Loaded at 0x00010000')
    m.wait_screen('^      ' + re.escape(TITLE))


@pytest.mark.parametrize('cpu, paging, pooled', [
    ('pentium', 'off', False),        # no PAE: paging stays off
    ('pentium3', 'PAE', True),        # PAE, no long mode: three levels via pdp
    ('qemu64', 'long mode', True),    # long mode: compatibility mode under pml4
])
def test_paging_per_processor(boot, cpu, paging, pooled):
    # q35 puts PCI Express configuration space at 0xB0000000, in the part of
    # the address space that map_physical serves from its pool for regions
    # used while tests run; the host bridge's ID proves the mapping reads
    # the right physical memory.
    m = boot('kernel', cpu=cpu, machine='q35', append='x')
    m.wait_serial(r'CPU: \w+, paging: ' + paging + r'\r\n')
    found = m.wait_serial(r'Device id at 0xb0000000: ([0-9a-f]{8}) via 0x([0-9a-f]{8})')
    assert found.group(1) == '29c08086'   # Intel Q35 host bridge
    via = int(found.group(2), 16)
    if pooled:
        assert 0xC0000000 <= via < 0xE0000000 and via % 0x200000 == 0
    else:
        assert via == 0xB0000000
    m.wait_screen(re.escape(TITLE))


def test_uefi_application(boot):
    # 32-bit OVMF runs the image as EFI/BOOT/BOOTIA32.EFI from an ESP.
    m = boot('ovmf', memory=128)
    m.wait_serial(r'Loaded at 0x[0-9a-f]{8}', timeout=120)
    out = m.serial_output()
    assert '      ' + TITLE in out
    assert 'Command line: \r\n' in out
    assert re.search(r'Entered through efi_boot, EFI system table at 0x[0-9a-f]{8}', out)
    check_memory(usable_kb(m)[1], 128, firmware_mb=40)


def test_uefi_load_options_as_command_line(boot):
    # The EFI shell's startup.nsh starts the image with words that arrive as
    # load options (the shell passes the program's own path first).
    m = boot('ovmf', memory=128, append='alpha beta=2 screen.mode=1024x')
    m.wait_serial(r'Press .*ESC.* in \d seconds', timeout=120)
    m.send_key('ret')   # no need to wait out the shell's count-down
    m.wait_serial(r'Command line: \\DRVK.EFI alpha beta=2 screen.mode=1024x\r\n', timeout=120)
    m.wait_serial(r'Entered through efi_boot')


@pytest.mark.parametrize('command, entry', [
    ('linux', 'startup32'),          # GRUB's own 32-bit boot-protocol loader
    ('linuxefi', 'efi_handover'),    # the EFI hand-over entry, GRUB's block
])
def test_grub_i386_efi(boot, command, entry):
    m = boot('grub', memory=128, grub_command=command, append='from-grub x=1')
    m.wait_serial(r'Loaded at 0x[0-9a-f]{8}', timeout=120)
    out = m.serial_output()
    assert 'Command line: BOOT_IMAGE=/drvk.bin from-grub x=1\r\n' in out
    assert re.search(r'Entered through ' + entry + r', EFI system table at 0x[0-9a-f]{8}', out)
    check_memory(usable_kb(m)[1], 128, firmware_mb=40)


@pytest.mark.parametrize('option, size', [
    ('screen.mode=1024x768', '1024x768'),   # offered by the firmware: taken exactly
    ('screen.mode=1024x', '640x480'),       # malformed: ignored, automatic choice
    ('', '640x480'),                        # automatic: smallest width of at least 640
])
def test_uefi_screen_mode_choice(boot, option, size):
    m = boot('grub', memory=128, grub_command='linuxefi', append=option)
    found = m.wait_serial(r'Frame buffer: (\d+x\d+), 32 bpp, (\d+) bytes per line', timeout=120)
    assert found.group(1) == size
    assert int(found.group(2)) >= 4 * int(size.split('x')[0])


def test_uefi_without_a_display(boot):
    # No graphics output at all: the EFI set-up says so, marks the block
    # "no display" (video type 0xFF) and the program carries on.
    m = boot('grub', memory=128, grub_command='linuxefi', append='headless', extra_args=['-vga', 'none'])
    m.wait_serial(r'No graphics display found\r\n', timeout=120)
    m.wait_serial(r'Loaded at 0x[0-9a-f]{8}', timeout=60)
    out = m.serial_output()
    assert 'Frame buffer:' not in out
    assert 'Command line: BOOT_IMAGE=/drvk.bin headless' in out
    assert m.running()


def test_grub_bios_linux16(boot):
    # GRUB for BIOS runs the image's 16-bit set-up with the Linux protocol.
    m = boot('grub-bios', memory=96, append='via-linux16 y=2')
    m.wait_serial(r'Loaded at 0x00100000', timeout=60)
    out = m.serial_output()
    assert 'Command line: BOOT_IMAGE=/boot/drvk.bin via-linux16 y=2\r\n' in out
    assert 'Entered through startup32' in out
    check_memory(usable_kb(m)[1], 96)
