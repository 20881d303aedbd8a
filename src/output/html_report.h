// The results report as one HTML page (DRVKX_nn.HTM beside DRVKX_nn.TXT):
// self-contained (no scripts, no other files), readable on a phone, and
// well-formed as XML too. It is drawn from the composed text report, so
// every number on it is the text report's: the verdict and the diagnosis
// first, the error map as one inline SVG, the errors per pass and per test
// as bars, then the rest of the report (machine, memory, and any section
// the text report has) in its order.
#pragma once
#include <cstdint>

#include "errors/error_map.h"

// Room for the page: the largest file the FAT writer takes in 512-byte
// clusters.
constexpr uint32_t html_buffer_size = 32768;

// Composes the page into `out` (`size` bytes, the page and a NUL) from the
// text report (`text`, `length` characters, lines ending "\r\n") and the
// map its "Error map" section was drawn from (null: no failures). A page
// that would not fit keeps its first sections and says where the rest is.
// Returns the page's length.
uint32_t html_compose(char* out, uint32_t size, const char* text, uint32_t length, const error_map* map);
