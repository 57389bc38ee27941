// SPDX-License-Identifier: MIT
// UTF-8 walks shared by the quoting of messages, the report writer, the
// status decoder and the protocols' decoders, so that each splits a text
// into characters and invalid bytes the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

// The length of the longest prefix of text that is valid UTF-8.
std::size_t validUtf8Prefix(std::string_view text);

// Splits text into its longest runs of valid UTF-8 and the invalid bytes
// between them, one byte at a time as decodeUtf8 steps over them, and hands
// them on in order: onValid(std::string_view run) with a run that is never
// empty, onInvalid(unsigned char byte).
template <class OnValid, class OnInvalid>
void walkUtf8(std::string_view text, OnValid&& onValid, OnInvalid&& onInvalid) {
  while (!text.empty()) {
    const std::size_t valid = validUtf8Prefix(text);
    if (valid != 0) {
      onValid(text.substr(0, valid));
      text.remove_prefix(valid);
      if (text.empty()) return;
    }
    onInvalid(static_cast<unsigned char>(text.front()));
    text.remove_prefix(1);
  }
}

// Appends text with each invalid byte replaced by U+FFFD.
void appendReplacingInvalid(std::string& out, std::string_view text);

// Replaces each invalid byte of text by U+FFFD, in place.
void replaceInvalid(std::string& text);

// UTF-16BE units as UTF-8: surrogate pairs make one character, and an
// unpaired surrogate is U+FFFD. An odd last byte is not read.
std::string utf8OfUtf16be(std::span<const uint8_t> units);

}  // namespace statprobe::internal
