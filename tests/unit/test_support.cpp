// String routines, number parsing and the 64-bit division runtime.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/arith64.h"
#include "startup/div64.h"
#include "support/atomic.h"
#include "support/parse.h"
#include "support/string.h"

namespace {

// Reversal is checked on empty, one-byte, even and odd lengths, so both a string whose middle is a
// swap and one with a lone middle byte that must stay put are covered.
TEST(Strings, ReverseFindAndDecimal) {
    char s1[] = "";
    char s2[] = "a";
    char s3[] = "abcd";
    char s4[] = "abcde";
    string_reverse(s1);
    string_reverse(s2);
    string_reverse(s3);
    string_reverse(s4);
    EXPECT_STREQ(s1, "");
    EXPECT_STREQ(s2, "a");
    EXPECT_STREQ(s3, "dcba");
    EXPECT_STREQ(s4, "edcba");

    const char* text = "console=ttyS0,115200";
    // An empty needle matches at the start of the haystack. "console=" is eight bytes, so "tty" is
    // found at text + 8, and "00" sits at the last two bytes of the 20-byte string.
    EXPECT_EQ(str_find(text, ""), text);
    EXPECT_EQ(str_find(text, "tty"), text + 8);
    EXPECT_EQ(str_find(text, "00"), text + 18);
    EXPECT_EQ(str_find(text, "1152001"), nullptr);   // runs past the end
    EXPECT_EQ(str_find(text, "ttyS1"), nullptr);
    EXPECT_EQ(str_find("aab", "ab"), static_cast<const char*>("aab") + 1);   // restart after a partial match
    EXPECT_EQ(str_find("", "a"), nullptr);

    // Twelve bytes hold the ten digits of 4294967295 plus the terminator; the returned pointer is
    // what gets compared, not buf itself.
    char buf[12];
    EXPECT_STREQ(int_to_string(0, buf), "0");
    EXPECT_STREQ(int_to_string(7, buf), "7");
    EXPECT_STREQ(int_to_string(1000, buf), "1000");
    EXPECT_STREQ(int_to_string(4294967295u, buf), "4294967295");
}

TEST(Strings, CompareAndCopy) {
    EXPECT_EQ(str_len(""), 0u);
    EXPECT_EQ(str_len("abc"), 3u);
    EXPECT_EQ(str_cmp("abc", "abc"), 0);
    EXPECT_LT(str_cmp("ab", "abc"), 0);
    EXPECT_GT(str_cmp("b", "abc"), 0);
    EXPECT_GT(str_cmp("\xF0", "a"), 0);   // bytes compare unsigned
    // The first seven bytes, "screen.", agree; the eighth compares 'r' against 'l', so widening
    // the limit to 8 turns equality into a difference.
    EXPECT_EQ(str_ncmp("screen.rhs-up", "screen.lhs-up", 7), 0);
    EXPECT_NE(str_ncmp("screen.rhs-up", "screen.lhs-up", 8), 0);
    // A limit past both terminators still yields equality, so comparison must stop at the shared
    // terminator.
    EXPECT_EQ(str_ncmp("ab", "ab", 10), 0);
    EXPECT_TRUE(str_starts_with("mmio32,0x", "mmio"));
    EXPECT_FALSE(str_starts_with("mmi", "mmio"));

    char buf[6];
    memset(buf, '#', sizeof buf);
    // The result is the full source length (8) even when truncated. At most size - 1 bytes are
    // copied and a terminator is always written, giving "abcde" in six bytes.
    EXPECT_EQ(str_copy(buf, "abcdefgh", sizeof buf), 8u);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(str_copy(buf, "ab", sizeof buf), 2u);
    EXPECT_STREQ(buf, "ab");
    buf[0] = 'x';
    // With size 0 nothing is written, not even a terminator, yet the source length is still
    // returned.
    EXPECT_EQ(str_copy(buf, "ab", 0), 2u);
    EXPECT_EQ(buf[0], 'x');
}

TEST(Strings, MemMoveHandlesOverlapBothWays) {
    char a[] = "0123456789";
    // Copying "012345" onto a+2 gives "01" + "012345" + "89"; a forward byte loop would reread
    // already overwritten bytes and smear "01" across the range.
    EXPECT_EQ(mem_move(a + 2, a, 6), a + 2);   // destination above: backward
    EXPECT_STREQ(a, "0101234589");
    char b[] = "0123456789";
    // "345678" lands at the front and the tail "6789" is untouched, giving "3456786789".
    EXPECT_EQ(mem_move(b, b + 3, 6), b);   // destination below: forward
    EXPECT_STREQ(b, "3456786789");
    char c[] = "0123";
    // Moving onto itself and moving zero bytes must both leave the buffer unchanged.
    mem_move(c, c, 4);
    mem_move(c + 1, c, 0);
    EXPECT_STREQ(c, "0123");

    uint8_t x[8], y[8];
    mem_set(x, 0xA5, sizeof x);
    mem_copy(y, x, sizeof y);
    EXPECT_EQ(mem_compare(x, y, sizeof x), 0);
    y[5] = 0xA6;
    // 0xA5 is below 0xA6, so the result is negative; limited to the first five bytes, the arrays
    // are still equal.
    EXPECT_LT(mem_compare(x, y, sizeof x), 0);
    EXPECT_EQ(mem_compare(x, y, 5), 0);
}

TEST(Parse, Hex) {
    struct {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"", 0},           {"0", 0},          {"3f8", 0x3F8},         {"FEDC0000", 0xFEDC0000},
        {"aBcD", 0xABCD},  {"12g4", 0},       {"0x10", 0},            {"10 ", 0},
        {"ffffffff", 0xFFFFFFFF},             {"123456789", 0x23456789},   // top digit shifts out
    };
    // Any non-hex byte, including an "0x" prefix or a trailing space, makes the whole result 0.
    // Nine digits overflow 32 bits, and only the low eight digits survive.
    for (auto& c : cases) EXPECT_EQ(hex_to_uint(c.text), c.value) << c.text;

    const char* end;
    // parse_hex stops at the first non-hex byte and leaves end pointing there, so a caller can
    // continue with the comma.
    EXPECT_EQ(parse_hex("fed00000,115200", &end), 0xFED00000u);
    EXPECT_STREQ(end, ",115200");
    // Sixteen digits fill 64 bits exactly; a seventeenth saturates to all ones, unlike
    // hex_to_uint, which drops the top digit.
    EXPECT_EQ(parse_hex("123456789abcdef0", &end), 0x123456789ABCDEF0ull);
    EXPECT_EQ(parse_hex("123456789abcdef01", &end), ~0ull);   // saturates
    // With no digits, the value is 0 and end stays at the start of the input.
    EXPECT_EQ(parse_hex("x", &end), 0u);
    EXPECT_STREQ(end, "x");
    EXPECT_EQ(hex_digit_value('F'), 15);
    EXPECT_EQ(hex_digit_value('g'), -1);
}

TEST(Parse, Decimal) {
    const char* end;
    // Leading spaces and tabs are skipped before digits are read.
    EXPECT_EQ(parse_decimal(" \t 42x", &end), 42u);
    EXPECT_STREQ(end, "x");
    EXPECT_EQ(parse_decimal("", &end), 0u);
    EXPECT_EQ(parse_decimal("abc", &end), 0u);
    EXPECT_STREQ(end, "abc");
    EXPECT_EQ(parse_decimal("4294967295"), 4294967295u);
    // 4294967296 is 2^32, one past the 32-bit maximum, so the result clamps at 4294967295.
    EXPECT_EQ(parse_decimal("4294967296"), 4294967295u);   // saturates, never wraps
    EXPECT_EQ(parse_decimal("99999999999999999999"), 4294967295u);
    EXPECT_EQ(parse_decimal("0007"), 7u);
}

// The 64-bit runtime is checked against q * d + r == n and r < d, which uses
// only multiplication and addition (inline on i386), so the check does not
// lean on the division being tested.
void expect_division(uint64_t n, uint64_t d) {
    udivmod64_result r = udivmod64(n, d);
    EXPECT_LT(r.remainder, d) << n << " / " << d;
    EXPECT_EQ(r.quotient * d + r.remainder, n) << n << " / " << d;
    // A quotient one too small would leave a remainder >= d (caught above);
    // one too large overflows the product, caught here.
    if (r.quotient) {
        // Example: for n = ~0 and d = 2^32, q - 1 = 0xFFFFFFFE does not exceed ~0 / d =
        // 0xFFFFFFFF, so the product fits.
        EXPECT_LE(r.quotient - 1, ~0ull / d);
    }
}

TEST(Arith64, UnsignedDivisionTable) {
    struct {
        uint64_t n, d, q, r;
    } cases[] = {
        {0, 1, 0, 0},
        {1, 1, 1, 0},
        {10, 3, 3, 1},
        {0xFFFFFFFFFFFFFFFFull, 1, 0xFFFFFFFFFFFFFFFFull, 0},
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 1, 0},
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFull, 0x100000001ull, 0},
        {0xFFFFFFFFFFFFFFFFull, 0x100000000ull, 0xFFFFFFFFull, 0xFFFFFFFFull},
        {0x123456789ABCDEF0ull, 1000, 1311768467463790ull, 320},
        {0x123456789ABCDEF0ull, 0x123456789ull, 0x10000000ull, 0x9ABCDEF0ull - 0x90000000ull},
        {3000000000000ull, 2999999, 1000000, 1000000},
        {0x8000000000000000ull, 0x8000000000000001ull, 0, 0x8000000000000000ull},
        {0x100000000ull, 0x100000001ull, 0, 0x100000000ull},
        {1ull << 63, 3, 3074457345618258602ull, 2},
    };
    // Each case gets both the invariant check and the exact expected quotient and remainder.
    for (auto& c : cases) {
        expect_division(c.n, c.d);
        udivmod64_result r = udivmod64(c.n, c.d);
        EXPECT_EQ(r.quotient, c.q) << c.n << " / " << c.d;
        EXPECT_EQ(r.remainder, c.r) << c.n << " % " << c.d;
    }
}

TEST(Arith64, UnsignedDivisionPseudoRandom) {
    // Operands of every size class: divisor below and above 2^32, dividend
    // below, equal and above the divisor.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20000; ++i) {
        // One xorshift step with shifts 13, 7 and 17 gives a fresh 64-bit dividend each round.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        uint64_t n = x;
        uint64_t y = x * 0xD1B54A32D192ED03ull;
        // Shifting by y's own low six bits gives divisors from full 64-bit width down to a single
        // bit or zero.
        uint64_t d = y >> (y & 63);
        // Zero is replaced because the zero-divisor answer is tested separately and would fail r <
        // d.
        if (d == 0) d = 1;
        expect_division(n, d);
        // Shifting the dividend by i & 63 makes it fall below, near and above the divisor across
        // iterations.
        expect_division(n >> (i & 63), d);
        // The high half gives a divisor under 2^32, with 1 used when that half is empty.
        expect_division(n, d >> 32 ? d >> 32 : 1);
    }
}

// Both 64-bit dividers answer a zero divisor alike, with a value, not a
// trap: quotient 0, remainder the dividend.
TEST(Arith64, DivisionByZeroIsZeroInBothDividers) {
    for (uint64_t n : {0ull, 1ull, 1234ull, 0xFFFFFFFFull, 0x100000000ull, ~0ull}) {
        udivmod64_result r = udivmod64(n, 0);
        EXPECT_EQ(r.quotient, 0u) << n;
        EXPECT_EQ(r.remainder, n) << n;
        EXPECT_EQ(startup_div64(n, 0), 0u) << n;
        // The signed wrappers follow the same rule; for n = ~0, int64_t(n) is -1, so smod64
        // returns -1.
        EXPECT_EQ(sdiv64(int64_t(n), 0), 0) << n;
        EXPECT_EQ(smod64(int64_t(n), 0), int64_t(n)) << n;
    }
    // And agree wherever both apply.
    for (uint64_t n : {0ull, 999ull, 0x123456789ABCDEF0ull, ~0ull})
        for (uint32_t d : {1u, 3u, 50u, 1000u, 0xFFFFFFFFu}) EXPECT_EQ(startup_div64(n, d), udivmod64(n, d).quotient);
}

// The quotient truncates toward zero and the remainder takes the dividend's sign. For example,
// INT64_MIN / 3 gives -3074457345618258602 with remainder -2, and INT64_MAX / -2^32 gives
// -0x7FFFFFFF with remainder 0xFFFFFFFF.
TEST(Arith64, SignedTruncatesTowardZero) {
    struct {
        int64_t a, b, q, r;
    } cases[] = {
        {7, 2, 3, 1},
        {-7, 2, -3, -1},
        {7, -2, -3, 1},
        {-7, -2, 3, -1},
        {INT64_MIN, 1, INT64_MIN, 0},
        {INT64_MIN, 3, -3074457345618258602ll, -2},
        {INT64_MAX, -0x100000000ll, -0x7FFFFFFFll, 0xFFFFFFFFll},
    };
    for (auto& c : cases) {
        EXPECT_EQ(sdiv64(c.a, c.b), c.q) << c.a << " / " << c.b;
        EXPECT_EQ(smod64(c.a, c.b), c.r) << c.a << " % " << c.b;
    }
}

#if defined(__i386__)
extern "C" {
// These are declared with C linkage so the test can call the 32-bit runtime helpers by their
// symbol names.
uint64_t __udivdi3(uint64_t, uint64_t);
uint64_t __umoddi3(uint64_t, uint64_t);
int64_t __divdi3(int64_t, int64_t);
int64_t __moddi3(int64_t, int64_t);
uint64_t __udivmoddi4(uint64_t, uint64_t, uint64_t*);
int __popcountsi2(uint32_t);
int __popcountdi2(uint64_t);
}

TEST(Arith64, CompilerHelpersOnI386) {
    // The operators themselves go through these helpers in the 32-bit build.
    volatile uint64_t n = 0xFFFFFFFFFFFFFFFFull, d = 0x100000000ull;
    // Volatile operands stop the compiler from folding the division at compile time, so the helper
    // really runs.
    EXPECT_EQ(n / d, 0xFFFFFFFFull);
    EXPECT_EQ(n % d, 0xFFFFFFFFull);
    volatile int64_t a = -7, b = 2;
    EXPECT_EQ(a / b, -3);
    EXPECT_EQ(a % b, -1);
    EXPECT_EQ(__udivdi3(100, 7), 14u);
    EXPECT_EQ(__umoddi3(100, 7), 2u);
    EXPECT_EQ(__divdi3(-100, 7), -14);
    EXPECT_EQ(__moddi3(-100, 7), -2);
    uint64_t rem = 0;
    // 2^40 is 1099511627776, which is 3 * 366503875925 + 1.
    EXPECT_EQ(__udivmoddi4(1ull << 40, 3, &rem), 366503875925ull);
    EXPECT_EQ(rem, 1u);
    // 0xF0F00001 has 4 + 4 + 1 = 9 set bits.
    EXPECT_EQ(__popcountsi2(0xF0F00001u), 9);
    EXPECT_EQ(__popcountdi2(0x8000000100000001ull), 3);
}
#endif

TEST(Atomic, Helpers) {
    volatile uint32_t v = 5;
    // Add and sub return the new value (5 + 3 = 8, then 7), while exchange returns the old one.
    // The compare-and-swap stores only when the current value, 1, matches the expected value.
    EXPECT_EQ(atomic_add(&v, 3), 8u);
    EXPECT_EQ(atomic_sub(&v, 1), 7u);
    EXPECT_EQ(atomic_exchange(&v, 1), 7u);
    EXPECT_FALSE(atomic_cas(&v, 2, 9));
    EXPECT_TRUE(atomic_cas(&v, 1, 9));
    EXPECT_EQ(atomic_load(&v), 9u);
    volatile uint64_t w = 0;
    atomic_store(&w, 0x100000000ull);
    // The 64-bit store and add must carry across the 32-bit boundary, giving 0x100000001.
    EXPECT_EQ(atomic_add(&w, 1), 0x100000001ull);
}

}  // namespace
