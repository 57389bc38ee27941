// Small exact text helpers shared by the front end and the protocols:
// UTF-8 decoding, quoting of untrusted text for messages, decimal numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace statprobe::internal {

// One step of a UTF-8 walk. An invalid byte (stray continuation byte,
// truncated sequence, overlong form, encoded surrogate, value above
// U+10FFFF) decodes as kInvalidRune with size 1, so the walk goes on with
// the next byte.
struct Utf8Rune {
  char32_t value;
  std::size_t size;
};
inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;
Utf8Rune decodeUtf8(std::string_view text);

// Appends the UTF-8 encoding of a valid code point.
void appendUtf8(std::string& out, char32_t rune);

// Whether a code point is printable: a letter, mark, number, punctuation or
// symbol by Unicode's classification, or the ASCII space.
bool isPrintable(char32_t rune);

// The text between double quotes with every byte a terminal could act on
// escaped: \" and \\, \a \b \f \n \r \t \v, \xHH for other control bytes,
// DEL and invalid UTF-8 bytes, \uHHHH or \UHHHHHHHH for other non-printable
// characters. Printable characters are kept as they are.
std::string quote(std::string_view text);

enum class DecimalStatus { Ok, Syntax, Range };

// A decimal whole number: an optional "+" or "-", then one or more digits
// and nothing else. Out of [min, max] gives Range with value clamped to the
// nearer bound; anything else gives Syntax with value 0.
struct Decimal {
  int64_t value;
  DecimalStatus status;
};
Decimal parseDecimal(std::string_view text, int64_t min, int64_t max);

// `parsing "TEXT": invalid syntax` or `parsing "TEXT": value out of range`,
// with TEXT quoted.
std::string decimalError(std::string_view text, DecimalStatus status);

}  // namespace statprobe::internal
