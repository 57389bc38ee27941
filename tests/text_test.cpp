// SPDX-License-Identifier: MIT
#include "internal/text.h"

#include <gtest/gtest.h>

namespace statprobe {
namespace {

// Pins down how text is escaped and quoted for output and how decimal numbers are read within
// bounds. Tables of cases drive quote, with and without a cap, and parseDecimal, one test instance
// per row. Plain tests beside them cover escapeForMessage, the integer limits and the messages of
// decimalError, which shows the offending text in the same quoted, capped form.
struct QuoteCase {
  std::string_view input;
  std::string_view quoted;
};
// GoogleTest finds this by argument-dependent lookup when it names a case. The escaped form is
// printed because the input may hold raw control bytes that would reach the terminal.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.quoted; }

class Quote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quote, EscapesWhatATerminalCouldActOn) { EXPECT_EQ(quote(GetParam().input), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Quote,
    ::testing::Values(QuoteCase{"abc", R"("abc")"}, QuoteCase{"", R"("")"}, QuoteCase{"a\"b\\c", R"("a\"b\\c")"},
                      QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                      QuoteCase{"\x1b[31m", R"("\x1b[31m")"}, QuoteCase{std::string_view("\0", 1), R"("\x00")"},
                      QuoteCase{"\x7f", R"("\x7f")"},
                      // invalid UTF-8: each byte on its own
                      QuoteCase{"\xff", R"("\xff")"}, QuoteCase{"\xc3\x28", R"("\xc3(")"},
                      QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"}, QuoteCase{"\xe2\x82", R"("\xe2\x82")"},
                      // printable non-ASCII stays, the rest is escaped by code point
                      QuoteCase{"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
                      QuoteCase{"\xc2\xa0", R"("\u00a0")"},            // no-break space
                      QuoteCase{"\xc2\xad", R"("\u00ad")"},            // soft hyphen, a format character
                      QuoteCase{"\xe2\x80\xa8", R"("\u2028")"},        // line separator
                      QuoteCase{"\xcd\xb8", R"("\u0378")"},            // unassigned
                      QuoteCase{"\xee\x80\x80", R"("\ue000")"},        // private use
                      QuoteCase{"\xc2\x85", R"("\u0085")"},            // a C1 control
                      QuoteCase{"\xf3\xa0\x80\x81", R"("\U000e0001")"}));  // language tag

TEST(Quote, EscapesWithoutQuotesForMessages) {
  EXPECT_EQ(escapeForMessage("x\x1b[31mred\"\xff"), R"(x\x1b[31mred\"\xff)");
  // 300 bytes is more than kServerTextCap, so this shows that no cap applies here.
  EXPECT_EQ(escapeForMessage(std::string(300, 'a')), std::string(300, 'a'));
}

// Owns its strings, unlike QuoteCase: the rows are built from temporaries, which a view would
// outlive.
struct CapCase {
  std::string text;
  std::size_t cap;
  std::string quoted;
};
void PrintTo(const CapCase& c, std::ostream* os) { *os << c.quoted; }

class QuoteCapped : public ::testing::TestWithParam<CapCase> {};

TEST_P(QuoteCapped, CutsAtACharacterBoundary) { EXPECT_EQ(quote(GetParam().text, GetParam().cap), GetParam().quoted); }

// One byte short of kServerTextCap, so a two-byte character after it takes bytes 256 and 257 and
// straddles the cap. After 254 bytes the same character ends exactly at 256 and is kept.
const std::string k255 = std::string(255, 'a');

// The dots stand outside the closing quote and appear when something was cut: five bytes at cap 4
// have them, four do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteCapped,
    ::testing::Values(CapCase{"12345", 4, R"("1234"...)"}, CapCase{"1234", 4, R"("1234")"},
                      CapCase{std::string(256, 'a'), kServerTextCap, '"' + std::string(256, 'a') + '"'},
                      CapCase{std::string(257, 'a'), kServerTextCap, '"' + std::string(256, 'a') + "\"..."},
                      // a character that would straddle the cap is left out whole
                      CapCase{k255 + "\xc3\xa9", kServerTextCap, '"' + k255 + "\"..."},
                      CapCase{std::string(254, 'a') + "\xc3\xa9!", kServerTextCap,
                              '"' + std::string(254, 'a') + "\xc3\xa9\"..."},
                      // the cap counts the text's bytes, not the escaped form's
                      CapCase{std::string(300, '\x1b'), 2, R"("\x1b\x1b"...)"},
                      CapCase{"ab\xff\xfe", 3, R"("ab\xff"...)"}));

struct DecimalCase {
  std::string_view text;
  // Checked for failures too: a Range result carries the nearer bound, a Syntax result 0.
  int64_t value;
  DecimalStatus status;
};
void PrintTo(const DecimalCase& c, std::ostream* os) { *os << c.text; }

class DecimalPort : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalPort, ReadsWithinBounds) {
  const Decimal read = parseDecimal(GetParam().text, 1, 65535);
  EXPECT_EQ(read.status, GetParam().status);
  EXPECT_EQ(read.value, GetParam().value);
}

// Leading zeros do not mean octal: "0080" is 80. Twenty nines overflow int64_t as well as the port
// range and must still give Range with 65535, not a wrapped value.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecimalPort,
    ::testing::Values(DecimalCase{"80", 80, DecimalStatus::Ok}, DecimalCase{"+80", 80, DecimalStatus::Ok},
                      DecimalCase{"0080", 80, DecimalStatus::Ok}, DecimalCase{"65535", 65535, DecimalStatus::Ok},
                      DecimalCase{"65536", 65535, DecimalStatus::Range}, DecimalCase{"0", 1, DecimalStatus::Range},
                      DecimalCase{"-5", 1, DecimalStatus::Range},
                      DecimalCase{"99999999999999999999", 65535, DecimalStatus::Range},
                      DecimalCase{"-99999999999999999999", 1, DecimalStatus::Range},
                      DecimalCase{"80a", 0, DecimalStatus::Syntax}, DecimalCase{" 80", 0, DecimalStatus::Syntax},
                      DecimalCase{"", 0, DecimalStatus::Syntax}, DecimalCase{"+", 0, DecimalStatus::Syntax},
                      DecimalCase{"0x50", 0, DecimalStatus::Syntax}, DecimalCase{"1_000", 0, DecimalStatus::Syntax}));

TEST(Decimal, FullSignedRange) {
  EXPECT_EQ(parseDecimal("-2147483648", INT32_MIN, INT32_MAX).value, INT32_MIN);
  EXPECT_EQ(parseDecimal("2147483648", INT32_MIN, INT32_MAX).status, DecimalStatus::Range);
  // The magnitude here is one more than INT64_MAX, so it fits only as a negative number.
  EXPECT_EQ(parseDecimal("-9223372036854775808", INT64_MIN, INT64_MAX).value, INT64_MIN);
  EXPECT_EQ(parseDecimal("9223372036854775808", INT64_MIN, INT64_MAX).status, DecimalStatus::Range);
}

TEST(Decimal, ErrorQuotesTheText) {
  EXPECT_EQ(decimalError("\x1b[31m", DecimalStatus::Syntax), R"(parsing "\x1b[31m": invalid syntax)");
  EXPECT_EQ(decimalError("99999999999", DecimalStatus::Range), R"(parsing "99999999999": value out of range)");
}

TEST(Decimal, ErrorCapsAServersLongText) {
  // The status comes from a real parse of the same text, and the message keeps 256 of the 3000
  // digits.
  const std::string token(3000, '9');
  EXPECT_EQ(decimalError(token, parseDecimal(token, INT32_MIN, INT32_MAX).status),
            "parsing \"" + std::string(256, '9') + "\"...: value out of range");
}

}  // namespace
}  // namespace statprobe
