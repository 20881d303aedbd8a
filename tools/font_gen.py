#!/usr/bin/python3
"""Builds the 8x16 code-page-437 glyph table from a Linux console font.

Reads a PSF1 or PSF2 font (optionally gzipped) that has a Unicode table,
picks for each CP437 code the glyph the table maps to that code's Unicode
character (or an accepted alternative), and writes a C++ source file that
defines `font_8x16[256][16]`: one byte per pixel row, top to bottom, most
significant bit leftmost.

Usage: font_gen.py OUTPUT.cpp FONT.psf[.gz] [MORE FONTS...]
No single console font holds all of CP437, so the fonts are tried in order:
the first one gives every glyph it has, the next ones fill the gaps (use
fonts of one family so the glyphs match). A code no font has gets a blank
glyph and a warning; more than a handful of them is an error.
"""
import gzip
import struct
import sys

# CP437 code -> Unicode, with alternatives a console font may use instead.
CP437 = [
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
] + list(range(0x20, 0x7F)) + [
    0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
]
assert len(CP437) == 256

ALTERNATIVES = {
    0x00E1: [0x03B2],          # sharp s / beta
    0x00E6: [0x03BC],          # micro / mu
    0x00ED: [0x03D5, 0x2205],  # phi / empty set
    0x00EE: [0x2208],          # epsilon / element of
    0x00F9: [0x00B7],          # bullet operator / middle dot
    0x00FA: [0x2219],
    0x25BA: [0x25B6],          # black right-pointing pointer / triangle
    0x25C4: [0x25C0],
}

# Codes that are blank by definition: NUL, space, no-break space.
BLANK = {0x00, 0x20, 0xFF}


def read_psf(data):
    """Returns (glyphs, height, {unicode: glyph index})."""
    if data[:2] == b"\x36\x04":
        mode, height = data[2], data[3]
        count = 512 if mode & 1 else 256
        glyphs = [data[4 + i * height:4 + (i + 1) * height] for i in range(count)]
        table = {}
        if mode & 2:
            pos = 4 + count * height
            for index in range(count):
                in_sequence = False
                while True:
                    (u,) = struct.unpack_from("<H", data, pos)
                    pos += 2
                    if u == 0xFFFF:
                        break
                    if u == 0xFFFE:
                        in_sequence = True
                    elif not in_sequence:
                        table.setdefault(u, index)
        return glyphs, 8, height, table
    if data[:4] == b"\x72\xb5\x4a\x86":
        (_, header, flags, count, size, height, width) = struct.unpack_from("<7I", data, 4)
        glyphs = [data[header + i * size:header + (i + 1) * size] for i in range(count)]
        table = {}
        if flags & 1:
            pos = header + count * size
            for index in range(count):
                end = data.index(b"\xff", pos)
                entry = data[pos:end]
                pos = end + 1
                single = entry.split(b"\xfe")[0]
                for ch in single.decode("utf-8", "replace"):
                    table.setdefault(ord(ch), index)
        return glyphs, width, height, table
    raise SystemExit("not a PSF font")


def find_glyph(fonts, candidates):
    for glyphs, table in fonts:
        for candidate in candidates:
            if candidate in table:
                return glyphs[table[candidate]]
    return None


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    output, sources = sys.argv[1], sys.argv[2:]
    fonts = []
    for source in sources:
        raw = open(source, "rb").read()
        if raw[:2] == b"\x1f\x8b":
            raw = gzip.decompress(raw)
        glyphs, width, height, table = read_psf(raw)
        if width != 8 or height != 16:
            raise SystemExit("%s: %dx%d font, need 8x16" % (source, width, height))
        if not table:
            raise SystemExit("%s: the font has no Unicode table" % source)
        fonts.append((glyphs, table))

    rows = []
    missing = []
    for code, u in enumerate(CP437):
        glyph = bytes(16)
        if code not in BLANK:
            glyph = find_glyph(fonts, [u] + ALTERNATIVES.get(u, []))
            if glyph is None:
                glyph = bytes(16)
                missing.append(code)
        rows.append(glyph)
    for code in missing:
        sys.stderr.write("font_gen: no glyph for CP437 0x%02X (U+%04X)\n" % (code, CP437[code]))
    if len(missing) > 8:
        raise SystemExit("font_gen: the fonts lack %d CP437 characters" % len(missing))

    with open(output, "w") as out:
        names = ", ".join(source.split("/")[-1] for source in sources)
        out.write("// Generated by tools/font_gen.py from %s. Do not edit.\n" % names)
        out.write('#include "text/font.h"\n\n')
        out.write("const uint8_t font_8x16[256][16] = {\n")
        for code, glyph in enumerate(rows):
            out.write("    {%s},  // 0x%02X\n" % (", ".join("0x%02X" % b for b in glyph), code))
        out.write("};\n")


if __name__ == "__main__":
    main()
