#!/usr/bin/python3
"""Packs drvk.bin from the 4 KB boot header and the linked protected-mode
image (an ELF32 PIE linked at 0).

File layout: 0x0000 boot sector, 0x01F1 Linux set-up header, 0x0200 16-bit
set-up, 0x0460 version text, 0x0471 PE headers, 0x1000 the protected-mode
image (file offset == PE relative address for .text and .data), then the
.reloc, .osrel and .sbat sections, 512 bytes each.

Fields that depend on the linked size are computed here: syssize, init_size,
and the PE image/section sizes, file offsets, entry point and data base."""

import argparse
import struct
import sys

HEADER_SIZE = 0x1000
PE_OFFSET = 0x471
FILE_ALIGN = 0x200
SECT_ALIGN = 0x1000
IMAGE_BASE = 0x200000



def osrel_text(version):
    """The .osrel section: os-release lines naming the program."""
    return (f'ID=dravik\n'
            f'NAME="Dravikscan"\n'
            f'VERSION_ID="{version}"\n'
            f'PRETTY_NAME="Dravikscan v{version}"\n').encode()


def sbat_text(version):
    """The .sbat section: the SBAT header line and the program's own."""
    return (f'sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n'
            f'dravikscan,1,Dravikscan,drvk,{version},https://dravikscan.example.org/\n').encode()


def align(v, a):
    return (v + a - 1) // a * a


class Elf:
    def __init__(self, data):
        if data[:4] != b'\x7fELF' or data[4] != 1 or data[5] != 1:
            raise SystemExit('not a 32-bit little-endian ELF file')
        (self.e_type, _, _, self.entry, _, shoff, _, _, _, _, shentsize, shnum,
         shstrndx) = struct.unpack_from('<HHIIIIIHHHHHH', data, 16)
        self.data = data
        self.sections = []
        for i in range(shnum):
            self.sections.append(struct.unpack_from('<IIIIIIIIII', data, shoff + i * shentsize))
        strtab = self.sections[shstrndx]
        self.names = [self._str(strtab, s[0]) for s in self.sections]
        self.symbols = {}
        for idx, s in enumerate(self.sections):
            if s[1] != 2:   # SHT_SYMTAB
                continue
            link = self.sections[s[6]]
            for off in range(s[4], s[4] + s[5], 16):
                name, value, size, info, other, shndx = struct.unpack_from('<IIIBBH', data, off)
                if name:
                    self.symbols[self._str(link, name)] = value

    def _str(self, strtab, off):
        start = strtab[4] + off
        end = self.data.index(b'\0', start)
        return self.data[start:end].decode()

    def section(self, name):
        for n, s in zip(self.names, self.sections):
            if n == name:
                return s
        return None

    def memory_image(self):
        """Bytes of every allocated section with contents, placed at their
        addresses from 0 (the gaps zero)."""
        end = 0
        for s in self.sections:
            if s[2] & 2 and s[1] != 8 and s[5]:   # SHF_ALLOC, not NOBITS
                end = max(end, s[3] + s[5])
        img = bytearray(end)
        for s in self.sections:
            if s[2] & 2 and s[1] != 8 and s[5]:
                img[s[3]:s[3] + s[5]] = self.data[s[4]:s[4] + s[5]]
        return img


def section_header(name, vsize, rva, rawsize, rawptr, flags):
    return struct.pack('<8sIIIIIIHHI', name, vsize, rva, rawsize, rawptr, 0, 0, 0, 0, flags)


def pack(header, elf, version):
    sym = elf.symbols
    for needed in ('startup32', 'efi_handover', 'efi_boot', '_data', '_edata', '_end', 'startup'):
        if needed not in sym:
            raise SystemExit(f'symbol {needed} missing from the linked image')
    if sym['startup32'] != 0 or sym['efi_handover'] != 0x10:
        raise SystemExit('startup32 must be at 0 and efi_handover at 0x10')
    if len(header) != HEADER_SIZE:
        raise SystemExit('the boot header must be exactly 4 KB')

    img = elf.memory_image()
    data_start = sym['_data']
    edata = sym['_edata']
    end = sym['_end']
    if len(img) > edata:
        raise SystemExit('initialised contents past _edata')
    img = img + bytes(edata - len(img))

    text_vsize = data_start                         # code and read-only data
    data_raw = align(edata - data_start, FILE_ALIGN)
    data_vsize = align(end - data_start, SECT_ALIGN)
    data_rva = HEADER_SIZE + data_start
    body = bytes(img) + bytes(data_start + data_raw - len(img))
    reloc_ptr = HEADER_SIZE + len(body)
    reloc_rva = align(data_rva + data_vsize, SECT_ALIGN)
    osrel_ptr, osrel_rva = reloc_ptr + FILE_ALIGN, reloc_rva + SECT_ALIGN
    sbat_ptr, sbat_rva = osrel_ptr + FILE_ALIGN, osrel_rva + SECT_ALIGN
    image_size = sbat_rva + SECT_ALIGN

    # One empty base-relocation block: page 0, block size 10, one padding
    # entry. Loaders may place the image anywhere; the program fixes itself.
    reloc = struct.pack('<IIH', 0, 10, 0)
    osrel, sbat = osrel_text(version), sbat_text(version)

    out = bytearray(header)
    # Linux set-up header.
    syssize = (edata + 15) // 16
    init_size = align(end, 16)
    struct.pack_into('<I', out, 0x1F4, syssize)
    struct.pack_into('<I', out, 0x260, init_size)
    struct.pack_into('<I', out, 0x3C, PE_OFFSET)

    # PE/COFF headers.
    nsect = 5
    coff = struct.pack('<4sHHIIIHH', b'PE\0\0', 0x14C, nsect, 0, 0, 0, 0x90, 0x30E)
    opt = struct.pack('<HBBIIIIIII', 0x10B, 0, 0,
                      text_vsize,                   # SizeOfCode
                      data_raw + 3 * FILE_ALIGN,    # SizeOfInitializedData
                      0,                            # SizeOfUninitializedData
                      HEADER_SIZE + sym['efi_boot'],  # AddressOfEntryPoint
                      HEADER_SIZE,                  # BaseOfCode
                      data_rva,                     # BaseOfData
                      IMAGE_BASE)
    opt += struct.pack('<IIHHHHHHIIIIHHIIIIII',
                       SECT_ALIGN, FILE_ALIGN,
                       0, 0,        # OS version
                       1, 0,        # image version 1.0
                       0, 0,        # subsystem version
                       0,           # Win32VersionValue
                       image_size, HEADER_SIZE,
                       0,           # checksum
                       10,          # EFI application
                       0x100,       # NX compatible
                       0, 0, 0, 0,  # stack and heap reserve/commit
                       0,           # loader flags
                       6)           # number of data directories
    dirs = [(0, 0)] * 6
    dirs[5] = (reloc_rva, len(reloc))
    for rva, size in dirs:
        opt += struct.pack('<II', rva, size)
    if len(opt) != 0x90:
        raise SystemExit(f'optional header is {len(opt):#x} bytes')
    sections = b''.join([
        section_header(b'.text', text_vsize, HEADER_SIZE, text_vsize, HEADER_SIZE, 0x60000020),
        section_header(b'.data', data_vsize, data_rva, data_raw, data_rva, 0xC0000040),
        section_header(b'.reloc', SECT_ALIGN, reloc_rva, FILE_ALIGN, reloc_ptr, 0x40000040),
        section_header(b'.osrel', SECT_ALIGN, osrel_rva, FILE_ALIGN, osrel_ptr, 0x40000040),
        section_header(b'.sbat', len(sbat), sbat_rva, FILE_ALIGN, sbat_ptr, 0x40000040),
    ])
    pe = coff + opt + sections
    if PE_OFFSET + len(pe) > 0x600:
        raise SystemExit('PE headers overlap the 16-bit set-up code')
    if any(out[PE_OFFSET:PE_OFFSET + len(pe)]):
        raise SystemExit('the PE header area of the boot header is not empty')
    out[PE_OFFSET:PE_OFFSET + len(pe)] = pe

    if text_vsize % SECT_ALIGN or data_start % SECT_ALIGN:
        raise SystemExit('.data must start on a page boundary')
    out += body
    assert len(out) == reloc_ptr
    for blob in (reloc, osrel, sbat):
        if len(blob) > FILE_ALIGN:
            raise SystemExit('section text too long')
        out += blob + bytes(FILE_ALIGN - len(blob))
    return bytes(out), dict(syssize=syssize, init_size=init_size, image_size=image_size,
                            entry=HEADER_SIZE + sym['efi_boot'], data_rva=data_rva)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument('--header', required=True)
    ap.add_argument('--elf', required=True)
    ap.add_argument('--out', required=True)
    ap.add_argument('--version', required=True, help="the program's version, from CMake's project()")
    args = ap.parse_args()
    with open(args.header, 'rb') as f:
        header = f.read()
    with open(args.elf, 'rb') as f:
        elf = Elf(f.read())
    data, info = pack(header, elf, args.version)
    with open(args.out, 'wb') as f:
        f.write(data)
    print('drvk.bin: %d bytes, syssize %#x, init_size %#x, image size %#x, entry %#x, data %#x' % (
        len(data), info['syssize'], info['init_size'], info['image_size'], info['entry'],
        info['data_rva']))


if __name__ == '__main__':
    main()
