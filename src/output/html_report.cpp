// The HTML page of the results report, drawn from the text report.
#include "output/html_report.h"

#include "support/format.h"
#include "support/string.h"

namespace {

// One line of the text report, without its line end.
struct line_view {
    const char* p;
    uint32_t n;
};

constexpr int max_lines = 1024;
// The page is composed on one CPU at a time (the save); the line table is
// too large for a stack.
constinit line_view lines[max_lines] = {};

// The page being written. Every block of the body is written whole or not
// at all: a block that does not fit is taken back, so the page stays
// well-formed however it ends.
struct page {
    char* out;
    uint32_t limit;   // characters allowed now
    uint32_t len;
    bool over;

    void bytes(const char* s, uint32_t n) {
        if (over || len + n > limit) {
            over = true;
            return;
        }
        mem_copy(out + len, s, n);
        len += n;
    }
    void raw(const char* s) { bytes(s, uint32_t(str_len(s))); }
    // Screen-dialect formatting of numbers and plain words (never of text
    // from the report: that goes through text()).
    void fmt(const char* format, uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
        char tmp[96];
        uint32_t n = format_to_buffer(tmp, sizeof tmp, format, a, b, c, d);
        bytes(tmp, n < sizeof tmp ? n : sizeof tmp - 1);
    }
    // Report text, escaped; a byte outside printable ASCII becomes '?'.
    void text(const char* s, uint32_t n) {
        for (uint32_t i = 0; i < n; i++) {
            char c = s[i];
            if (c == '&') raw("&amp;");
            else if (c == '<') raw("&lt;");
            else if (c == '>') raw("&gt;");
            else if (c == '"') raw("&quot;");
            else if (c < ' ' || c > '~') bytes("?", 1);
            else bytes(&c, 1);
        }
    }
    void text(line_view l) { text(l.p, l.n); }
};

bool starts(line_view l, const char* prefix) {
    uint32_t n = uint32_t(str_len(prefix));
    return l.n >= n && mem_compare(l.p, prefix, n) == 0;
}

line_view trimmed(line_view l) {
    while (l.n > 0 && l.p[0] == ' ') l.p++, l.n--;
    while (l.n > 0 && l.p[l.n - 1] == ' ') l.n--;
    return l;
}

bool indented(line_view l) { return l.n > 0 && l.p[0] == ' '; }

// A block: lines first .. last - 1, no empty line among them. A section is
// a block whose first line is a heading ("Per-Test Results:") over indented
// items; anything else is a block of facts ("CPU: ...").
struct block {
    int first;
    int last;
    bool section() const {
        line_view h = lines[first];
        return !indented(h) && h.n > 0 && h.p[h.n - 1] == ':';
    }
};

constexpr int max_blocks = 128;
constinit block blocks[max_blocks] = {};

// Set when the text had more lines or blocks than the tables hold: the
// page then says it does not show everything.
constinit bool text_left_over = false;

int split_lines(const char* text, uint32_t length) {
    int count = 0;
    uint32_t at = 0;
    text_left_over = false;
    while (at < length) {
        if (count == max_lines) {
            text_left_over = true;
            break;
        }
        uint32_t end = at;
        while (end < length && text[end] != '\n') end++;
        uint32_t n = end - at;
        if (n > 0 && text[at + n - 1] == '\r') n--;
        lines[count++] = {text + at, n};
        at = end + 1;
    }
    return count;
}

int split_blocks(int first, int count) {
    int nb = 0;
    bool open = false;
    for (int i = first; i < count; i++) {
        line_view l = lines[i];
        if (l.n == 0) {
            open = false;
            continue;
        }
        // A heading starts a block even without an empty line before it,
        // and a line back at the margin ends a section.
        bool head = !indented(l) && l.p[l.n - 1] == ':';
        if (open && !indented(l) && (head || blocks[nb - 1].section())) open = false;
        if (open) {
            blocks[nb - 1].last = i + 1;
        } else {
            if (nb == max_blocks) {
                text_left_over = true;
                break;
            }
            blocks[nb++] = {i, i + 1};
            open = true;
        }
    }
    return nb;
}

// The heading of a section without its colon.
line_view heading(const block& b) {
    line_view h = lines[b.first];
    h.n--;
    return h;
}

bool is_section(const block& b, const char* prefix) { return b.section() && starts(lines[b.first], prefix); }

// "Key: value" as a table row; a line without ": " spans the row.
void fact_row(page& pg, line_view l) {
    uint32_t colon = 0;
    while (colon + 1 < l.n && !(l.p[colon] == ':' && l.p[colon + 1] == ' ')) colon++;
    if (colon + 1 >= l.n) {
        pg.raw("<tr><td colspan=\"2\">");
        pg.text(l);
        pg.raw("</td></tr>\n");
        return;
    }
    pg.raw("<tr><th>");
    pg.text(l.p, colon);
    pg.raw("</th><td>");
    pg.text(trimmed({l.p + colon + 1, l.n - colon - 1}));
    pg.raw("</td></tr>\n");
}

bool is_final_result(line_view l) { return starts(l, "Final Result: "); }

void facts(page& pg, const block& b) {
    bool any = false;
    for (int i = b.first; i < b.last; i++) any = any || !is_final_result(lines[i]);
    if (!any) return;
    pg.raw("<table class=\"facts\">\n");
    for (int i = b.first; i < b.last; i++)
        if (!is_final_result(lines[i])) fact_row(pg, lines[i]);
    pg.raw("</table>\n");
}

void list_section(page& pg, const block& b) {
    pg.raw("<section><h2>");
    pg.text(heading(b));
    pg.raw("</h2>\n<ul>\n");
    for (int i = b.first + 1; i < b.last; i++) {
        pg.raw("<li>");
        pg.text(trimmed(lines[i]));
        pg.raw("</li>\n");
    }
    pg.raw("</ul></section>\n");
}

// An item "label: number" of a counting section, or false.
bool count_item(line_view l, line_view* label, uint64_t* value) {
    l = trimmed(l);
    uint32_t sep = l.n;
    for (uint32_t i = 0; i + 1 < l.n; i++)
        if (l.p[i] == ':' && l.p[i + 1] == ' ') sep = i;
    if (sep >= l.n || sep + 2 >= l.n) return false;
    uint64_t v = 0;
    for (uint32_t i = sep + 2; i < l.n; i++) {
        if (l.p[i] < '0' || l.p[i] > '9') return false;
        if (v < 1000000000000ULL) v = v * 10 + uint64_t(l.p[i] - '0');
    }
    *label = {l.p, sep};
    *value = v;
    return true;
}

// The label of a count without the padding of the text report's columns
// and without a trailing "Errors" (the column says it).
void count_label(page& pg, line_view l) {
    l = trimmed(l);
    static constexpr char tail[] = " Errors";
    if (l.n >= sizeof tail - 1 && mem_compare(l.p + l.n - (sizeof tail - 1), tail, sizeof tail - 1) == 0)
        l.n -= sizeof tail - 1;
    l = trimmed(l);
    for (uint32_t i = 0; i < l.n; i++) {
        if (l.p[i] == ' ' && i + 1 < l.n && (l.p[i + 1] == ' ' || l.p[i + 1] == ']')) continue;
        pg.text(l.p + i, 1);
    }
}

// A counting section as a table with a bar per row, the longest bar for
// the largest count.
void bar_section(page& pg, const block& b) {
    uint64_t top = 0;
    for (int i = b.first + 1; i < b.last; i++) {
        line_view label;
        uint64_t v;
        if (count_item(lines[i], &label, &v) && v > top) top = v;
    }
    pg.raw("<section><h2>");
    pg.text(heading(b));
    pg.raw("</h2>\n<table class=\"bars\">\n");
    for (int i = b.first + 1; i < b.last; i++) {
        line_view label;
        uint64_t v;
        if (!count_item(lines[i], &label, &v)) {
            pg.raw("<tr><td colspan=\"3\">");
            pg.text(trimmed(lines[i]));
            pg.raw("</td></tr>\n");
            continue;
        }
        line_view number = trimmed({label.p + label.n + 1, uint32_t(lines[i].p + lines[i].n - label.p - label.n - 1)});
        pg.raw("<tr><th>");
        count_label(pg, label);
        pg.raw("</th><td class=\"n\">");
        pg.text(number);
        uint32_t percent = top == 0 ? 0 : uint32_t(v * 100 / top);
        if (v != 0 && percent == 0) percent = 1;
        pg.fmt("</td><td class=\"bar\"><span style=\"width:%u%%\"></span></td></tr>\n", percent);
    }
    pg.raw("</table></section>\n");
}

// The map: rows of address slices against the 64 data bits, eight lanes.
constexpr uint32_t svg_label_w = 56, svg_cell_w = 8, svg_lane_gap = 4, svg_cell_h = 12, svg_top = 16;
constexpr uint32_t svg_width = svg_label_w + 64 * svg_cell_w + 7 * svg_lane_gap + 4;

uint32_t bit_x(int bit) { return svg_label_w + uint32_t(bit) * svg_cell_w + uint32_t(bit / 8) * svg_lane_gap; }

// The cells of one mark ('o' or '#') as horizontal strokes, one per run
// of neighbouring cells in a lane.
void svg_cells(page& pg, const error_map& map, char mark, const char* colour) {
    bool any = false;
    for (int r = 0; r < map.rows && !any; r++)
        for (int bit = 0; bit < 64 && !any; bit++) any = error_map_mark(map.cells[r][bit]) == mark;
    if (!any) return;
    pg.raw("<path fill=\"none\" stroke=\"");
    pg.raw(colour);
    pg.fmt("\" stroke-width=\"%u\" d=\"", svg_cell_h - 2);
    for (int r = 0; r < map.rows; r++) {
        uint32_t y = svg_top + uint32_t(r) * svg_cell_h + svg_cell_h / 2;
        int bit = 0;
        while (bit < 64) {
            if (error_map_mark(map.cells[r][bit]) != mark) {
                bit++;
                continue;
            }
            int end = bit + 1;
            while (end < 64 && end % 8 != 0 && error_map_mark(map.cells[r][end]) == mark) end++;
            pg.fmt("M%u %uh%u", bit_x(bit), y, uint32_t(end - bit) * svg_cell_w);
            bit = end;
        }
    }
    pg.raw("\"/>\n");
}

void map_svg(page& pg, const error_map* map) {
    int rows = map != nullptr ? map->rows : 4;
    uint32_t height = svg_top + uint32_t(rows) * svg_cell_h + 4;
    pg.fmt("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %u %u\" width=\"%u\" height=\"%u\" ", svg_width,
           height, svg_width, height);
    pg.raw("role=\"img\" aria-label=\"Error map: address against data bit\" font-family=\"monospace\" "
           "font-size=\"10\">\n");
    for (int lane = 0; lane < 8; lane++) {
        pg.fmt("<rect x=\"%u\" y=\"%u\" width=\"%u\" height=\"%u\" ", bit_x(lane * 8), svg_top, 8 * svg_cell_w,
               uint32_t(rows) * svg_cell_h);
        pg.raw(lane % 2 == 0 ? "fill=\"#e8ecf4\"/>\n" : "fill=\"#f4f6fa\"/>\n");
        pg.fmt("<text x=\"%u\" y=\"11\" text-anchor=\"middle\">lane %u</text>\n", bit_x(lane * 8) + 4 * svg_cell_w,
               uint32_t(lane));
    }
    if (map != nullptr) {
        for (int r = 0; r < map->rows; r++) {
            char label[16];
            format_to_buffer(label, sizeof label, "%u%c", static_cast<uint32_t>(error_map_label_value(*map, r)),
                             error_map_unit(*map));
            pg.fmt("<text x=\"%u\" y=\"%u\" text-anchor=\"end\">", svg_label_w - 4,
                   svg_top + uint32_t(r) * svg_cell_h + 9);
            pg.raw(label);
            pg.raw("</text>\n");
        }
        svg_cells(pg, *map, 'o', "#e08000");
        svg_cells(pg, *map, '#', "#c00000");
    }
    pg.raw("</svg>\n");
}

void map_section(page& pg, const block* b, const error_map* map) {
    pg.raw("<section><h2>Error map</h2>\n<p>");
    if (b != nullptr) pg.text(heading(*b));
    else pg.raw("No failing words recorded.");
    pg.raw("</p>\n");
    map_svg(pg, b != nullptr ? map : nullptr);
    // Notes under the map rows ("(... not in the map)").
    if (b != nullptr)
        for (int i = b->first + 1; i < b->last; i++) {
            line_view l = trimmed(lines[i]);
            if (l.n == 0 || starts(l, "Start") || (l.p[0] >= '0' && l.p[0] <= '9')) continue;
            pg.raw("<p>");
            pg.text(l);
            pg.raw("</p>\n");
        }
    pg.raw("</section>\n");
}

constexpr const char* style =
    "body{font-family:sans-serif;max-width:48em;margin:0 auto;padding:0.5em;line-height:1.4}"
    "h1{font-size:1.3em}h2{font-size:1.1em;margin-top:1.2em}"
    ".verdict{font-size:1.3em;font-weight:bold;padding:0.4em 0.6em;border-radius:4px}"
    ".fail{background:#fdd;color:#900}.pass{background:#dfd;color:#060}.run{background:#eee}"
    "table{border-collapse:collapse;width:100%;margin:0.8em 0}.facts th{width:11em}"
    "th,td{text-align:left;padding:2px 6px;border-bottom:1px solid #ddd;vertical-align:top}"
    "th{font-weight:normal;color:#444}td.n{text-align:right;white-space:nowrap}"
    "td.bar{width:40%}td.bar span{display:inline-block;height:0.8em;background:#c00}"
    "svg{max-width:100%;height:auto}ul{padding-left:1.2em}.cut{font-style:italic}";

// What the end of the body needs beyond any block.
constexpr uint32_t closing_room = 160;

}  // namespace

uint32_t html_compose(char* out, uint32_t size, const char* text, uint32_t length, const error_map* map) {
    if (size == 0) return 0;
    int count = split_lines(text, length);
    line_view title = count > 0 ? lines[0] : line_view{"Report", 6};
    // The title's underline is not part of the body.
    int body = count > 1 && lines[1].n > 0 && lines[1].p[0] == '=' ? 2 : 1;
    int nb = split_blocks(body, count);

    page pg{out, size - 1, 0, false};
    pg.raw("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"/>\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n<title>");
    pg.text(title);
    pg.raw("</title>\n<style>");
    pg.raw(style);
    pg.raw("</style></head>\n<body>\n");
    if (pg.over) {
        out[0] = 0;
        return 0;
    }
    pg.limit = size - 1 - closing_room;

    // Blocks in the order of the page: the verdict, the diagnosis, the map,
    // the counts, then everything else as the text report has it.
    int final_line = -1;
    const block* diagnosis = nullptr;
    const block* map_block = nullptr;
    for (int i = 0; i < nb; i++) {
        const block& b = blocks[i];
        if (is_section(b, "Diagnosis:")) diagnosis = &b;
        else if (is_section(b, "Error map")) map_block = &b;
        for (int l = b.first; l < b.last; l++)
            if (is_final_result(lines[l])) final_line = l;
    }

    bool cut = false;
    auto emit = [&](auto draw) {
        if (cut) return;
        uint32_t mark = pg.len;
        draw();
        if (pg.over) {
            pg.len = mark;
            pg.over = false;
            cut = true;
        }
    };
    emit([&] {
        pg.raw("<h1>");
        pg.text(title);
        pg.raw("</h1>\n");
    });
    if (final_line >= 0)
        emit([&] {
            line_view l = lines[final_line];
            const char* verdict = l.p + 14;
            uint32_t rest = l.n - 14;
            const char* kind = rest >= 4 && mem_compare(verdict, "FAIL", 4) == 0   ? "fail"
                               : rest >= 4 && mem_compare(verdict, "PASS", 4) == 0 ? "pass"
                                                                                   : "run";
            pg.raw("<p class=\"verdict ");
            pg.raw(kind);
            pg.raw("\">");
            pg.text(l);
            pg.raw("</p>\n");
        });
    if (diagnosis != nullptr) emit([&] { list_section(pg, *diagnosis); });
    emit([&] { map_section(pg, map_block, map); });
    for (int i = 0; i < nb; i++)
        if (is_section(blocks[i], "Errors per pass:") || is_section(blocks[i], "Per-Test Results:"))
            emit([&] { bar_section(pg, blocks[i]); });
    for (int i = 0; i < nb; i++) {
        const block& b = blocks[i];
        if (&b == diagnosis || &b == map_block || is_section(b, "Errors per pass:") ||
            is_section(b, "Per-Test Results:"))
            continue;
        if (b.section()) emit([&] { list_section(pg, b); });
        else emit([&] { facts(pg, b); });
    }
    pg.limit = size - 1;
    if (text_left_over) cut = true;
    if (cut) pg.raw("<p class=\"cut\">The page ends here for want of room; the text report has the rest.</p>\n");
    pg.raw("</body></html>\n");
    out[pg.len] = 0;
    return pg.len;
}
