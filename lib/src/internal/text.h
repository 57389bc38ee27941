// SPDX-License-Identifier: MIT
// Small exact text helpers shared by the library and the front ends (not
// installed: no public header needs them):
// quoting of untrusted text for messages, and decimal numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <functional>
#include <string>
#include <string_view>

namespace statprobe {

// No cap on the length of a quoted text.
inline constexpr std::size_t kUncapped = std::numeric_limits<std::size_t>::max();
// The cap for text a server sent, so that a hostile answer cannot make a
// message of any length.
inline constexpr std::size_t kServerTextCap = 256;

// Text with every byte a terminal could act on escaped: \" and \\,
// \a \b \f \n \r \t \v, \xHH for other control bytes, DEL and invalid UTF-8
// bytes, \uHHHH or \UHHHHHHHH for other non-printable characters (those that
// are not a letter, mark, number, punctuation or symbol by Unicode's
// classification, nor the ASCII space). Printable characters are kept as
// they are. No quotes around it and no cap: for texts such as addresses
// within a message.
std::string escapeForMessage(std::string_view text);

// A reason of the platform as messages print it, one sentence with the
// rest: its first letter lowercased ("connection refused").
std::string lowercaseFirst(std::string text);
// The reason for a system error number, as lowercaseFirst prints it.
std::string systemReason(int error);

// Appends text with each byte that does not begin valid UTF-8 replaced by
// U+FFFD, as the report reads texts; onValid sees every valid run so a
// caller can escape it on the way.
void appendValidUtf8(std::string& out, std::string_view text,
                     const std::function<void(std::string&, std::string_view)>& onValid);

// The text escaped as by escapeForMessage, between double quotes. A text
// longer than cap bytes is cut at the last character boundary at or before
// cap bytes (an invalid byte counts as one character); what is kept is
// quoted and "..." follows the closing quote: "1234"... for a cap of 4 and
// the text 12345.
std::string quote(std::string_view text, std::size_t cap = kUncapped);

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
// with TEXT quoted and capped at kServerTextCap bytes, as the text comes
// from a server.
std::string decimalError(std::string_view text, DecimalStatus status);

}  // namespace statprobe
