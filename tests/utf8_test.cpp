// SPDX-License-Identifier: MIT
#include "internal/utf8.h"

#include <gtest/gtest.h>

namespace statprobe::internal {
namespace {

struct WalkCase {
  std::string_view text;
  std::string pieces;    // valid runs in [], invalid bytes as <hh>
  std::string replaced;  // with U+FFFD for each invalid byte
};
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.pieces; }

std::string piecesOf(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  walkUtf8(
      text, [&](std::string_view run) { out.append("[").append(run).append("]"); },
      [&](unsigned char byte) { out.append("<").append(1, kHex[byte >> 4]).append(1, kHex[byte & 0xF]).append(">"); });
  return out;
}

class Utf8Walk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(Utf8Walk, SplitsIntoValidRunsAndInvalidBytes) {
  const WalkCase& c = GetParam();
  EXPECT_EQ(piecesOf(c.text), c.pieces);
  std::string appended = "x";
  appendReplacingInvalid(appended, c.text);
  EXPECT_EQ(appended, "x" + c.replaced);
  std::string inPlace(c.text);
  replaceInvalid(inPlace);
  EXPECT_EQ(inPlace, c.replaced);
}

#define FFFD "\xef\xbf\xbd"

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Walk,
    ::testing::Values(WalkCase{"", "", ""},
                      // long enough for the eight-byte steps, with a character after them
                      WalkCase{"abcdefghijklmnop\xc3\xa9", "[abcdefghijklmnop\xc3\xa9]", "abcdefghijklmnop\xc3\xa9"},
                      WalkCase{"\xff", "<ff>", FFFD},
                      WalkCase{"abcdefghi\xffj\x80\x80", "[abcdefghi]<ff>[j]<80><80>", "abcdefghi" FFFD "j" FFFD FFFD},
                      // a truncated sequence: each byte on its own, then what follows
                      WalkCase{"\xe2\x82(", "<e2><82>[(]", FFFD FFFD "("},
                      // overlong, surrogate and beyond U+10FFFF
                      WalkCase{"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", "<c0><af><ed><a0><80><f4><90><80><80>",
                               FFFD FFFD FFFD FFFD FFFD FFFD FFFD FFFD FFFD},
                      WalkCase{"\xf0\x9f\x98\x80\xef\xbf\xbd", "[\xf0\x9f\x98\x80\xef\xbf\xbd]", "\xf0\x9f\x98\x80" FFFD}));

}  // namespace
}  // namespace statprobe::internal
