// The formatting engine through both of its front ends: printf_at drawing on
// the screen model, and the bounded field formatter log_format.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/format.h"
#include "text/screen.h"

namespace {

// The screen's text from `col` onwards in `row`, trailing fill removed.
std::string row_text(int row, int col = 0) {
    // Only the character byte of each cell is collected; tests that care about colour read
    // shadow_screen attributes directly.
    std::string s;
    // The loop runs to screen_cols, so cells that were never drawn are collected too, and the loop
    // below strips them.
    for (int c = col; c < screen_cols; ++c) s += static_cast<char>(shadow_screen[row][c].ch);
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// Every test draws with the VGA text backend and a null vga_text pointer, and reads its results
// back from shadow_screen.
class PrintfAt : public ::testing::Test {
  protected:
    void SetUp() override {
        screen_backend = display_backend::vga_text;
        vga_text = nullptr;
        // The fill cells below use this same attribute, so a drawn cell differs from an undrawn
        // one only in its character, unless a test changes colours.
        text_attr = 0x17;
        // '.' marks cells never drawn, so trailing spaces drawn as fill show.
        for (auto& row : shadow_screen)
            for (auto& cell : row) cell = {'.', 0x17};
    }
};

// One row of the table: a label for failure messages, a callable that draws, the text it must
// leave on row 0, and the column printf_at must return.
struct screen_case {
    const char* what;
    std::function<int()> print;   // prints at row 0, column 0
    const char* expect;           // the text drawn
    int column;                   // the returned column
};

TEST_F(PrintfAt, FormatTable) {
    // The %k rows imply this rule: values below 1024 stay in K; larger ones are scaled by 1024 per
    // unit and truncated to two decimals below 10 and one from 10 to 99, and trailing zeros are
    // dropped. So 1035 gives 101 hundredths and prints "1.01M", 1034 gives 100 and prints "1M",
    // and 0xFFFFFFFF truncates to "3.99T". The S flag puts a space before the unit inside the
    // field, so "%S6kB/s" of 2048 prints "   2 MB/s".
    const screen_case cases[] = {
        {"plain text", [] { return printf_at(0, 0, "abc"); }, "abc", 3},
        {"percent percent", [] { return printf_at(0, 0, "5%%x"); }, "5%x", 3},
        {"char", [] { return printf_at(0, 0, "<%c>", 'Q'); }, "<Q>", 3},
        {"char low byte", [] { return printf_at(0, 0, "%c", 0x141); }, "A", 1},
        {"char field", [] { return printf_at(0, 0, "%3c|", 'Q'); }, "  Q|", 4},
        {"string", [] { return printf_at(0, 0, "%s", "hello"); }, "hello", 5},
        {"string right", [] { return printf_at(0, 0, "%7s|", "abc"); }, "    abc|", 8},
        {"string left", [] { return printf_at(0, 0, "%-7s|", "abc"); }, "abc    |", 8},
        {"string longer than width", [] { return printf_at(0, 0, "%2s", "abcd"); }, "abcd", 4},
        {"string zero flag pads spaces", [] { return printf_at(0, 0, "%05s", "ab"); }, "   ab", 5},
        {"%2i of 5", [] { return printf_at(0, 0, "%2i", 5); }, " 5", 2},
        {"%02i of 5", [] { return printf_at(0, 0, "%02i", 5); }, "05", 2},
        {"%2i of 123", [] { return printf_at(0, 0, "%2i", 123); }, "123", 3},
        {"%5i of 42", [] { return printf_at(0, 0, "%5i", 42); }, "   42", 5},
        {"%-5i of 42", [] { return printf_at(0, 0, "%-5i|", 42); }, "42   |", 6},
        {"%05i of 42", [] { return printf_at(0, 0, "%05i", 42); }, "00042", 5},
        {"%-05i of 42 drops zeros", [] { return printf_at(0, 0, "%-05i|", 42); }, "42   |", 6},
        {"%05i of -42", [] { return printf_at(0, 0, "%05i", -42); }, "-0042", 5},
        {"%5i of -42", [] { return printf_at(0, 0, "%5i", -42); }, "  -42", 5},
        {"%02i of -5", [] { return printf_at(0, 0, "%02i", -5); }, "-5", 2},
        {"%i of INT_MIN", [] { return printf_at(0, 0, "%i", INT32_MIN); }, "-2147483648", 11},
        {"%i of 0", [] { return printf_at(0, 0, "%i", 0); }, "0", 1},
        {"%u of max", [] { return printf_at(0, 0, "%u", 0xFFFFFFFFu); }, "4294967295", 10},
        {"%04u", [] { return printf_at(0, 0, "%04u", 7u); }, "0007", 4},
        {"* width", [] { return printf_at(0, 0, "%*i|", 4, 7); }, "   7|", 5},
        {"* width negative", [] { return printf_at(0, 0, "%*i|", -4, 7); }, "7   |", 5},
        {"0* width", [] { return printf_at(0, 0, "%0*x", 8, 0xABCu); }, "00000abc", 8},
        {"0* width negative drops zeros", [] { return printf_at(0, 0, "%0*i|", -3, 5); }, "5  |", 4},
        {"%x of 0", [] { return printf_at(0, 0, "%x", 0u); }, "0", 1},
        {"%08x of 0xBEEF", [] { return printf_at(0, 0, "%08x", 0xBEEFu); }, "0000beef", 8},
        {"%x of max", [] { return printf_at(0, 0, "%x", 0xFFFFFFFFu); }, "ffffffff", 8},
        {"%k of 0", [] { return printf_at(0, 0, "%k", 0u); }, "0K", 2},
        {"%k of 1023", [] { return printf_at(0, 0, "%k", 1023u); }, "1023K", 5},
        {"%k of 1024", [] { return printf_at(0, 0, "%k", 1024u); }, "1M", 2},
        {"%k of 1034", [] { return printf_at(0, 0, "%k", 1034u); }, "1M", 2},
        {"%k of 1035", [] { return printf_at(0, 0, "%k", 1035u); }, "1.01M", 5},
        {"%k of 1536", [] { return printf_at(0, 0, "%k", 1536u); }, "1.5M", 4},
        {"%k of 2304", [] { return printf_at(0, 0, "%k", 2304u); }, "2.25M", 5},
        {"%k of 10752", [] { return printf_at(0, 0, "%k", 10752u); }, "10.5M", 5},
        {"%k of 10250 (no decimal)", [] { return printf_at(0, 0, "%k", 10250u); }, "10M", 3},
        {"%k of 1000", [] { return printf_at(0, 0, "%k", 1000u); }, "1000K", 5},
        {"%k of 16777216", [] { return printf_at(0, 0, "%k", 16777216u); }, "16G", 3},
        {"%k of 0xFFFFFFFF", [] { return printf_at(0, 0, "%k", 0xFFFFFFFFu); }, "3.99T", 5},
        {"%k of 200 GiB", [] { return printf_at(0, 0, "%k", 200u * 1024 * 1024); }, "200G", 4},
        {"%kB", [] { return printf_at(0, 0, "%kB", 4096u); }, "4MB", 3},
        {"%S6kB/s of 2048", [] { return printf_at(0, 0, "%S6kB/s", 2048u); }, "   2 MB/s", 9},
        {"%-6k", [] { return printf_at(0, 0, "%-6k|", 1536u); }, "1.5M  |", 7},
        {"%06k whole", [] { return printf_at(0, 0, "%06k", 2048u); }, "00002M", 6},
        {"%07k with two decimals", [] { return printf_at(0, 0, "%07k", 2304u); }, "002.25M", 7},
        {"%06k with one decimal, 10-99", [] { return printf_at(0, 0, "%06k", 10752u); }, "010.5M", 6},
        {"unknown letter prints nothing, takes nothing",
         [] { return printf_at(0, 0, "a%qb%i", 9); }, "ab9", 3},
        {"unknown letter with width", [] { return printf_at(0, 0, "a%5zb"); }, "ab", 2},
        {"format ending in %", [] { return printf_at(0, 0, "ab%"); }, "ab", 2},
        {"format ending inside a conversion", [] { return printf_at(0, 0, "ab%-05"); }, "ab", 2},
        {"several conversions",
         [] { return printf_at(0, 0, "%s=%i,%x,%c", "n", -1, 255u, 'z'); }, "n=-1,ff,z", 9},
    };
    // All cases share one screen, so SetUp is run again for each. Without it, a shorter case would
    // leave the tail of an earlier, longer one visible.
    for (const auto& c : cases) {
        SetUp();
        // Starting at column 0, the returned column equals the number of characters produced,
        // whether or not they were all drawn.
        int col = c.print();
        EXPECT_EQ(row_text(0), c.expect) << c.what;
        EXPECT_EQ(col, c.column) << c.what;
    }
}

// Starting at column 70, only the columns up to the row's end take characters: 10 of the 20 here.
// The return value still adds all 20, giving 90.
TEST_F(PrintfAt, TextPastTheLastColumnIsDroppedButCounted) {
    int col = printf_at(0, 70, "%s", "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(col, 90);
    EXPECT_EQ(row_text(0, 70), "ABCDEFGHIJ");
    // Clipped text is dropped, not continued on row 1.
    EXPECT_EQ(shadow_screen[1][0].ch, '.');   // no wrap onto the next row
}

TEST_F(PrintfAt, NumbersStopAtSixtyFourCharacters) {
    // Width 100 with the zero flag. A number is built in at most 64 characters, so 63 zeros and
    // the digit fill that part. The other 36 columns of the field come out as leading spaces, not
    // zeros.
    int col = printf_at(1, 0, "%0100u", 5u);
    // 64 characters of number, padded with spaces to the width of 100.
    EXPECT_EQ(col, 100);
    // 36 is the width of 100 minus the 64-character number.
    std::string expect(36, ' ');
    expect += std::string(63, '0') + "5";
    // Only the first 80 columns of the expected field can be compared, since the rest falls past
    // the row's end.
    EXPECT_EQ(row_text(1), expect.substr(0, 80));
    // A negative number with the same width still counts the full field of 100.
    EXPECT_EQ(printf_at(2, 0, "%0100i", -5), 100);
}

TEST_F(PrintfAt, StartsAtTheGivenCellAndKeepsTheBackground) {
    // The row is cleared first, so its cells carry the background in effect before the colours are
    // changed.
    clear_region(3, 0, 3, 79);
    set_back_colour(colour_red);
    set_text_colour(colour_yellow);
    int col = printf_at(3, 10, "%i", 42);
    EXPECT_EQ(col, 12);
    EXPECT_EQ(shadow_screen[3][10].ch, '4');
    EXPECT_EQ(shadow_screen[3][11].ch, '2');
    // The cell kept the blue background it was cleared to.
    EXPECT_EQ(shadow_screen[3][10].attr, 0x1E);
}

TEST_F(PrintfAt, OffScreenRowDrawsNothing) {
    // Rows outside the screen draw nothing but still return the start column plus the text length.
    EXPECT_EQ(printf_at(25, 0, "abc"), 3);
    EXPECT_EQ(printf_at(-1, 0, "abc"), 3);
    for (int r = 0; r < screen_rows; ++r) EXPECT_EQ(row_text(r), "");
}

// ---------------------------------------------------------------------------

struct log_case {
    const char* what;
    // The callable gets the buffer and a limit, and returns the length of the full output.
    std::function<uint32_t(char*, uint32_t)> format;
    const char* expect;
};

TEST(LogFormat, FieldTable) {
    // log_formatf follows a narrower dialect than printf_at. A width has effect only together with
    // the zero flag and is capped at 20. Letters it does not handle, such as k and c, are copied
    // literally and take no argument.
    const log_case cases[] = {
        {"plain", [](char* b, uint32_t n) { return log_formatf(b, n, "ev=start"); }, "ev=start"},
        {"signed", [](char* b, uint32_t n) { return log_formatf(b, n, "%i,%i", -42, 7); }, "-42,7"},
        {"INT_MIN", [](char* b, uint32_t n) { return log_formatf(b, n, "%i", INT32_MIN); },
         "-2147483648"},
        {"unsigned", [](char* b, uint32_t n) { return log_formatf(b, n, "%u", 0xFFFFFFFFu); },
         "4294967295"},
        {"hex", [](char* b, uint32_t n) { return log_formatf(b, n, "0x%x", 0xBEEFu); }, "0xbeef"},
        {"zero width", [](char* b, uint32_t n) { return log_formatf(b, n, "%03x", 0x5u); }, "005"},
        {"zero width negative", [](char* b, uint32_t n) { return log_formatf(b, n, "%05i", -42); },
         "-0042"},
        {"date", [](char* b, uint32_t n) {
             return log_formatf(b, n, "%04i-%02i-%02i", 2026, 3, 9);
         }, "2026-03-09"},
        {"width without zero adds nothing", [](char* b, uint32_t n) {
             return log_formatf(b, n, "[%5i]", 42);
         }, "[42]"},
        {"width capped at 20", [](char* b, uint32_t n) { return log_formatf(b, n, "%030u", 1u); },
         "00000000000000000001"},
        {"string", [](char* b, uint32_t n) { return log_formatf(b, n, "cpu=\"%s\"", "A B"); },
         "cpu=\"A B\""},
        {"percent", [](char* b, uint32_t n) { return log_formatf(b, n, "100%%"); }, "100%"},
        {"other letter copied, no argument", [](char* b, uint32_t n) {
             return log_formatf(b, n, "%k%c%i", 5);
         }, "kc5"},
        {"ends after %", [](char* b, uint32_t n) { return log_formatf(b, n, "ab%"); }, "ab"},
    };
    for (const auto& c : cases) {
        char buf[64];
        // The '#' fill shows whether the terminating NUL is written and whether anything is stored
        // past it.
        memset(buf, '#', sizeof buf);
        // The limit of 60 stays below the 64-byte buffer, so the NUL after a full 60 characters
        // would still fit.
        uint32_t n = c.format(buf, 60);
        EXPECT_STREQ(buf, c.expect) << c.what;
        // The count excludes the NUL.
        EXPECT_EQ(n, strlen(c.expect)) << c.what;
    }
}

TEST(LogFormat, StopsStoringAtTheLimitButKeepsCounting) {
    char buf[16];
    memset(buf, '#', sizeof buf);
    // The limit counts characters only: 10 characters land in buf[0..9] and the NUL goes in
    // buf[10], so the buffer needs limit + 1 bytes. The return value is the full 32-character
    // length.
    uint32_t n = log_formatf(buf, 10, "pass=%i name=\"%s\"", 12, "Moving inversions");
    const std::string full = "pass=12 name=\"Moving inversions\"";
    EXPECT_EQ(n, full.size());
    EXPECT_EQ(std::string(buf), full.substr(0, 10));   // 10 characters and a NUL
    EXPECT_EQ(buf[11], '#');                            // nothing beyond
    // A limit of 0 stores only the NUL.
    buf[0] = 'x';
    // Even with a limit of 0 the NUL is written at buf[0], and the full length of 3 is still
    // returned.
    EXPECT_EQ(log_formatf(buf, 0, "%u", 123u), 3u);
    EXPECT_EQ(buf[0], 0);
}

TEST(LogFormat, AppendingFillsAReportBufferToItsLimit) {
    // The report writer appends field after field until the buffer is full.
    char buf[32];
    memset(buf, '#', sizeof buf);
    const uint32_t limit = 20;
    uint32_t used = 0;
    for (int i = 0; i < 10; ++i) {
        // Each call gets the space left as its limit and writes its NUL just after what it stored.
        uint32_t n = log_formatf(buf + used, limit - used, "line %i\r\n", i);
        // Trace: the first two lines of 8 characters bring used to 16. The third call has 4 left,
        // stores "line" and returns 8, and the clamp sets used to 20. Later calls get a limit of
        // 0, write only the NUL at buf[20], and leave used at 20. Without the clamp, limit - used
        // would wrap around as an unsigned value.
        used += n < limit - used ? n : limit - used;
    }
    EXPECT_EQ(used, limit);
    EXPECT_EQ(std::string(buf), std::string("line 0\r\nline 1\r\nline"));
    // buf[20] holds the NUL from the calls with no room left; buf[21] was never touched.
    EXPECT_EQ(buf[21], '#');
}

TEST(FormatToBuffer, ScreenDialectIntoABuffer) {
    char buf[8];
    // format_to_buffer takes the full buffer size including the NUL, so 8 bytes keep 7 characters.
    // It returns the untruncated length of 9.
    EXPECT_EQ(format_to_buffer(buf, sizeof buf, "%S6kB/s", 2048u), 9u);
    EXPECT_STREQ(buf, "   2 MB");   // truncated to 7 characters and a NUL
    // The 7-character escape sequence fits exactly, with its NUL in the last byte.
    EXPECT_EQ(format_to_buffer(buf, sizeof buf, "\x1b[%u;%uH", 25u, 1u), 7u);
    EXPECT_STREQ(buf, "\x1b[25;1H");
}

}  // namespace
