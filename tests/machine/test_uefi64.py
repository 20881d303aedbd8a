"""A 64-bit UEFI PC through GRUB for x86_64-efi: GRUB's `linux` leaves boot
services and enters the 32-bit entry with an "EL64" block. The program finds
the ACPI and SMBIOS tables through the 64-bit system table, starts both CPUs,
draws into the frame buffer GRUB hands over, and a short run passes."""

import os
import re
import time

from qemu import replay_serial_screen


def test_grub_x86_64_efi_finds_tables_and_cpus(boot):
    m = boot('grub', firmware='ovmf64', memory=128, smp=2,
             append='console=ttyS0,115200 nopause nobench testlist=4',
             extra_args=['-smbios', 'type=2,manufacturer=Dravik Labs,product=UEFI64 Board'])
    # One pass of the short list: the pass count reaches 1 on the mirror.
    # The board line needs SMBIOS and the second CPU the ACPI MADT, both
    # found only through the 64-bit system table.
    end = time.monotonic() + 240
    while True:
        screen = replay_serial_screen(m.serial_output())
        text = '\n'.join(screen)
        if re.search(r'Pass: +1 ', text):
            break
        assert time.monotonic() < end, text
        time.sleep(1)
    assert 'Status: Pass' in text, text
    assert 'Dravik Labs UEFI64 Board' in text, text
    assert re.search(r'SMP: +2T', text), text
    # The status screen went into the frame buffer GRUB handed over: the
    # display shows lit pixels across its text rows.
    path = os.path.join(m.dir, 'fb.ppm')
    m.command('screendump', filename=path)
    with open(path, 'rb') as f:
        data = f.read()
    magic, width, height, _, pixels = data.split(maxsplit=4)
    assert magic == b'P6'
    lit = sum(1 for i in range(0, len(pixels) - 2, 3) if pixels[i:i + 3] != b'\0\0\0')
    assert lit > int(width) * int(height) // 50, lit
