#!/usr/bin/python3
"""Seed corpora for the firmware-table fuzz targets, from the tables QEMU
builds: boots the image on `pc` and `q35` (SeaBIOS, four CPUs, -smbios
strings), reads guest memory over QMP once the program has read its tables,
and writes the RSDP, every ACPI table, the SMBIOS entry point and structure
table into tests/fuzz/corpus/<target>/. A few damaged variants of each (cut,
zero-length structure, runaway length) are added beside them.

Usage: tools/fuzz_seeds.py build/image/drvk.bin
"""

import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'tests', 'machine'))

from qemu import Machine  # noqa: E402

CORPUS = os.path.join(ROOT, 'tests', 'fuzz', 'corpus')
SMBIOS = ['-smbios', 'type=0,vendor=DrvkBios,version=1.2.3,date=01/02/2025',
          '-smbios', 'type=1,manufacturer=SysMaker,product=SysProd,serial=SYS-1',
          '-smbios', 'type=2,manufacturer=BoardCo,product=Mainboard X1,serial=BRD-7']


def save(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def dump(m, addr, size):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        path = f.name
    m.command('pmemsave', val=addr, size=size, filename=path)
    with open(path, 'rb') as f:
        data = f.read()
    os.unlink(path)
    return data


def seeds_from(image, machine):
    with Machine(image, boot='kernel', memory=128, smp=4, machine=machine, extra_args=SMBIOS,
                 append='nopause trace testlist=1') as m:
        m.start()
        m.wait_screen(r'ACPI SRAT', timeout=60)
        low = dump(m, 0xE0000, 0x20000)
        tag = machine
        off = next(i for i in range(0, len(low), 16) if low[i:i + 8] == b'RSD PTR ')
        rsdp = low[off:off + 36]
        save('acpi_rsdp', f'{tag}_rsdp', low[off & ~0xFF:(off & ~0xFF) + 256])
        rev = rsdp[15]
        root = struct.unpack_from('<Q' if rev >= 2 else '<I', rsdp, 24 if rev >= 2 else 16)[0]
        head = dump(m, root, 36)
        roots = [(root, head[:4].decode())]
        tables = {}
        for addr, sig in roots:
            length = struct.unpack_from('<I', dump(m, addr, 8), 4)[0]
            data = dump(m, addr, length)
            tables[sig] = data
            if sig in ('RSDT', 'XSDT'):
                width = 8 if sig == 'XSDT' else 4
                for i in range(36, length, width):
                    entry = struct.unpack_from('<I', data, i)[0]
                    roots.append((entry, dump(m, entry, 4).decode('latin-1')))
        for sig, data in tables.items():
            save('acpi_table', f'{tag}_{sig.strip()}', data)
        sm = next(i for i in range(0x10000, 0x20000, 16) if low[i:i + 4] in (b'_SM_', b'_SM3'))
        if low[sm:sm + 5] == b'_SM3_':
            entry = low[sm:sm + 24]
            addr, length, count = struct.unpack_from('<Q', entry, 0x10)[0], struct.unpack_from('<I', entry, 0x0C)[0], 65535
        else:
            entry = low[sm:sm + 31]
            length, addr, count = struct.unpack_from('<HIH', entry, 0x16)
        save('smbios_entry', f'{tag}_entry', entry)
        table = dump(m, addr, length)
        save('smbios_table', f'{tag}_table', struct.pack('<H', count) + table)
        return tables, table, count


def fix(data, at, length=None):
    data = bytearray(data)
    data[at] = 0
    data[at] = (-sum(data[:length or len(data)])) & 0xFF
    return bytes(data)


def damaged(tables, table, count):
    """The 64-bit forms SeaBIOS does not build (an XSDT from the RSDT's
    entries and an extended RSDP), and a few broken variants, as a damaged
    firmware could leave them."""
    rsdt = tables['RSDT']
    entries = [struct.unpack_from('<I', rsdt, i)[0] for i in range(36, len(rsdt), 4)]
    xsdt = bytearray(b'XSDT' + rsdt[4:36]) + b''.join(struct.pack('<Q', e) for e in entries)
    struct.pack_into('<I', xsdt, 4, len(xsdt))
    save('acpi_table', 'synthetic_XSDT', fix(xsdt, 9))
    rsdp = bytearray(b'RSD PTR ' + bytes(28))
    rsdp[15] = 2
    struct.pack_into('<IIQ', rsdp, 16, 0x7FE0000, 36, 0x7FE1000)
    rsdp = fix(fix(rsdp, 8, 20), 32)
    save('acpi_rsdp', 'synthetic_rsdp2', bytes(16) + rsdp + bytes(12))
    madt = bytearray(tables['APIC'])
    madt[45] = 0   # first entry of length 0
    save('acpi_table', 'damaged_madt_zero_entry', bytes(madt))
    save('acpi_table', 'damaged_fadt_cut', tables['FACP'][:100])
    t = bytearray(table)
    t[1] = 0       # zero-length first structure
    save('smbios_table', 'damaged_zero_length', struct.pack('<H', count) + bytes(t))
    t = bytearray(table)
    t[1] = 0xFF    # formatted area runs on
    save('smbios_table', 'damaged_runaway_length', struct.pack('<H', count) + bytes(t))
    save('smbios_table', 'damaged_no_double_nul', struct.pack('<H', count) + table.rstrip(b'\0'))
    save('smbios_table', 'damaged_count_too_small', struct.pack('<H', 2) + table)


def main():
    image = os.path.abspath(sys.argv[1])
    first = None
    for machine in ('pc', 'q35'):
        got = seeds_from(image, machine)
        first = first or got
    damaged(*first)


if __name__ == '__main__':
    main()
