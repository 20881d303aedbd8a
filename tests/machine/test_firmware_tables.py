"""Firmware tables QEMU builds, as the program reads them: the ACPI root
pointer and tables, PCI configuration space by ports and by ECAM, the SMBIOS
strings on the board line and in the event log, and QEMU's own memory
devices in the DMI memory block. SeaBIOS on `pc` and `q35`, 32-bit OVMF.
(The root pointer from the EFI configuration table is proven on the host.)"""

import re

SMBIOS = ['-smbios', 'type=0,vendor=DrvkBios,version=BV1.2.3,date=01/02/2025',
          '-smbios', 'type=1,manufacturer=SysMaker,product=SysProd,serial=SYS-SER-42',
          '-smbios', 'type=2,manufacturer=BoardCo,product=Mainboard X1,serial=BRD-7']
BOARD = 'BoardCo Mainboard X1'

# (machine, RSDP version, PCI line): i440FX has no MCFG, so ECAM reads fail;
# Q35's window gives the host bridge's ID exactly as the ports do.
CASES = [
    ('pc', '1.0', r'PCI mech 1, no ECAM, id ffffffff ports 12378086'),
    ('q35', '3.0', r'PCI mech 1, ECAM b0000000 bus 0-255, id 29c08086 ports 29c08086'),
]


def mirrored_row(out, row):
    """The last whole-row paint of `row` on the serial terminal, as text."""
    mark = f'\x1b[{row + 1};1H'
    seg = out[out.rindex(mark) + len(mark):]
    return re.sub(r'\x1b\[[0-9;]*m', '', seg)[:80]


def board_line(text_row):
    """The board name is centred on its row."""
    start = text_row.index(BOARD)
    return start == 40 - (len('BoardCo') + len('Mainboard X1')) // 2


def test_seabios_tables_trace_and_identity_lines(boot):
    for machine, version, pci in CASES:
        # The trace holds at a full screen only where someone may be at the
        # keyboard: without "nopause" and without the event log.
        m = boot('kernel', memory=64, machine=machine, extra_args=SMBIOS,
                 append='nobench trace testlist=1 console=ttyS0')
        m.wait_screen(r'ACPI SRAT found', timeout=60)
        screen = m.screen_text()
        if 'PCI mech' not in screen:
            m.send_key('ret')   # the trace area is full: one step more
            m.wait_screen(r'PCI mech', timeout=30)
            screen = m.screen_text()
        assert re.search(rf'ACPI RSDP \(v{re.escape(version)}\) found in BIOS reserved area at 000f[0-9a-f]{{4}}',
                         screen), screen
        fadt = re.search(r'ACPI FADT found at ([0-9a-f]{8})', screen)
        assert fadt and int(fadt.group(1), 16) != 0, screen
        assert re.search(pci, screen), screen
        m.close()
        # The identity lines, from the event log of a second start.
        m = boot('kernel', memory=64, machine=machine, extra_args=SMBIOS,
                 append='nopause nobench testlist=1 log=ttyS0')
        m.wait_serial(r'ev=info mem_mb=', timeout=60)
        out = m.serial_output()
        assert f'ev=info board="{BOARD}"' in out
        assert 'ev=info sys_serial="SYS-SER-42"' in out
        assert 'ev=info board_serial="BRD-7"' in out
        m.close()


def test_seabios_board_line_and_qemu_memory_devices(boot):
    # Two memory devices of QEMU's own (it describes RAM in 16 GB pieces
    # only above that; one device of the whole size otherwise).
    m = boot('kernel', memory=128, machine='pc', extra_args=SMBIOS, append='nopause nobench testlist=1')
    m.wait_screen(r'Memory DMI Information', timeout=60)
    lines = m.screen()
    assert lines[11].rstrip() == 'Memory DMI Information'
    assert lines[12].rstrip() == '-' * len('Memory DMI Information')
    assert lines[13].rstrip() == ' - 128MB - QEMU'
    assert board_line(lines[23]), lines[23]


def test_uefi_smbios_from_the_configuration_table(boot):
    # 32-bit OVMF lists SMBIOS only in its configuration table: the board
    # line and QEMU's memory device, as mirrored on the serial terminal.
    m = boot('ovmf', memory=128, extra_args=SMBIOS, append='nopause nobench testlist=1 console=ttyS0')
    m.wait_serial(r'Press .*ESC.* in \d seconds', timeout=120)
    m.send_key('ret')   # no need to wait out the shell's count-down
    m.wait_serial(BOARD, timeout=120)
    m.wait_serial(r' - 128MB - QEMU', timeout=30)
    out = m.serial_output()
    assert board_line(mirrored_row(out, 23)), mirrored_row(out, 23)
    assert mirrored_row(out, 11).rstrip() == 'Memory DMI Information'
