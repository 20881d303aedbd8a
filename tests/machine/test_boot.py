"""Boot paths: the image arrives, shows its title, gets its command line and
the firmware memory map."""

import re

import pytest

TITLE = 'Dravikscan v9.10'


def usable_kb(m):
    found = m.wait_serial(r'Firmware map: (\d+) entries, (\d+) KB usable', timeout=60)
    return int(found.group(1)), int(found.group(2))


def check_memory(kb, megabytes):
    # The firmware keeps a little for itself (EBDA, ACPI tables, its own
    # data at the top of memory), never more than a few MB at these sizes.
    total = megabytes * 1024
    assert total - 8 * 1024 <= kb <= total, f'{kb} KB usable of {total} KB'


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
    screen = m.wait_screen(re.escape(TITLE)).string.splitlines()
    assert screen[0].startswith('      ' + TITLE)
    assert 'Command line: ' + cmdline in screen[2]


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
    screen = m.wait_screen(r'Loaded at').string.splitlines()
    assert screen[0].startswith('      ' + TITLE)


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
