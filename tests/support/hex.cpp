// SPDX-License-Identifier: MIT
#include "support/hex.h"

#include <cstdio>
#include <cstdlib>

namespace statprobe::testing {

// Turns hex text and plain text into byte vectors for test fixtures, and compares byte vectors so
// that a mismatch can be read. The functions share no state and hand back their results by value.
// sameBytes prints both sides through toHex, whose spaced upper-case output hex can read back.
Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') continue;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      std::fprintf(stderr, "bad hex fixture: %.*s\n", static_cast<int>(text.size()), text.data());
      std::abort();
    }
    // high is -1 while no first digit waits, so digits pair up even across whitespace: "F E" gives
    // 15 * 16 + 14 = 254.
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  // A first digit still waiting means an odd number of digits.
  if (high >= 0) std::abort();
  return out;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string toHex(const std::vector<uint8_t>& data) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i != 0) out += ' ';
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}

::testing::AssertionResult sameBytes(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  // When one list is a prefix of the other, this stops at the shorter length: 01 02 against 01 02
  // 03 reports offset 2.
  std::size_t first = 0;
  while (first < expected.size() && first < actual.size() && expected[first] == actual[first]) ++first;
  return ::testing::AssertionFailure() << "bytes differ at offset " << first << "\n  expected (" << expected.size()
                                       << "): " << toHex(expected) << "\n  actual   (" << actual.size()
                                       << "): " << toHex(actual);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::string withPort(std::string text, uint16_t port) {
  // The search resumes at the inserted number, whose digits cannot form "PORT", so the loop ends.
  for (auto at = text.find("PORT"); at != std::string::npos; at = text.find("PORT", at)) {
    text.replace(at, 4, std::to_string(port));
  }
  return text;
}

Bytes texts(std::initializer_list<std::string_view> parts) {
  Bytes out;
  for (const std::string_view part : parts) {
    out.insert(out.end(), part.begin(), part.end());
    // An empty text still adds its zero byte, which callers use to end a list.
    out.push_back(0);
  }
  return out;
}

}  // namespace statprobe::testing
