// The 8x16 code-page-437 font of the frame-buffer back ends: 256 glyphs of
// 16 rows, top to bottom, most significant bit = leftmost pixel. The table is
// generated at build time (tools/font_gen.py) from a Debian console font.
#pragma once
#include <cstdint>

extern const uint8_t font_8x16[256][16];
