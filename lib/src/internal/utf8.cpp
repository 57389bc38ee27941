// SPDX-License-Identifier: MIT
#include "internal/utf8.h"

#include <cstdint>
#include <cstring>

namespace statprobe::internal {
namespace {

// Decodes, encodes and repairs UTF-8 one character at a time. decodeUtf8 judges a single sequence,
// and validUtf8Prefix repeats it, with a fast path for ASCII, to find where valid text ends. The
// two replacing functions build on that prefix, one of them through walkUtf8, so they agree on
// which bytes are invalid. utf8OfUtf16be goes the other way and builds its text through
// appendUtf8. No state is kept between calls.
bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

constexpr char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD
constexpr char32_t kReplacementRune = 0xFFFD;

}  // namespace

Utf8Rune decodeUtf8(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const Utf8Rune invalid{kInvalidRune, 1};
  if (text.empty()) return invalid;
  const unsigned char lead = at(0);
  if (lead < 0x80) return {lead, 1};

  // The second byte's range depends on the lead byte: that is what rules out
  // overlong forms, surrogates and values above U+10FFFF.
  std::size_t size;
  unsigned char low = 0x80, high = 0xBF;
  char32_t value;
  // 0xC0 and 0xC1 are left out because they could only spell values below 0x80, which take one
  // byte. They end in the last branch, as do stray continuation bytes and leads above 0xF4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, value = lead & 0x0F;
    // E0 80 80 would spell 0 in three bytes; from A0 on, the value is at least U+0800. Likewise ED
    // A0 80 would be the surrogate U+D800, so ED stops at 9F.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return invalid;
  }
  // A sequence cut off by the end of text counts as one invalid byte, not as a request for more
  // input.
  if (text.size() < size) return invalid;
  if (at(1) < low || at(1) > high) return invalid;
  value = (value << 6) | (at(1) & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    if (!isContinuation(at(i))) return invalid;
    // E2 82 AC: the lead gives 0x2, the second byte makes it 0x82 and the third 0x20AC.
    value = (value << 6) | (at(i) & 0x3F);
  }
  return {value, size};
}

// The rune isn't checked here, so kInvalidRune must be dealt with before the call. U+00E9 becomes
// C3 A9.
void appendUtf8(std::string& out, char32_t rune) {
  const auto put = [&](uint32_t byte) { out += static_cast<char>(byte); };
  if (rune < 0x80) {
    put(rune);
  } else if (rune < 0x800) {
    put(0xC0 | (rune >> 6)), put(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    put(0xE0 | (rune >> 12)), put(0x80 | ((rune >> 6) & 0x3F)), put(0x80 | (rune & 0x3F));
  } else {
    put(0xF0 | (rune >> 18)), put(0x80 | ((rune >> 12) & 0x3F)), put(0x80 | ((rune >> 6) & 0x3F)),
        put(0x80 | (rune & 0x3F));
  }
}

std::size_t validUtf8Prefix(std::string_view text) {
  const std::size_t size = text.size();
  std::size_t at = 0;
  while (at < size) {
    // ASCII, most of any text, is passed over sixteen bytes at a time.
    constexpr uint64_t kHighBits = 0x8080808080808080;
    for (uint64_t words[2]; at + sizeof words <= size; at += sizeof words) {
      std::memcpy(words, text.data() + at, sizeof words);
      // Leaves at before the block that holds a non-ASCII byte; the narrower loops below then
      // close in on that byte.
      if (((words[0] | words[1]) & kHighBits) != 0) break;
    }
    for (uint64_t word; at + sizeof word <= size; at += sizeof word) {
      std::memcpy(&word, text.data() + at, sizeof word);
      if ((word & kHighBits) != 0) break;
    }
    while (at < size && static_cast<unsigned char>(text[at]) < 0x80) ++at;
    if (at == size) break;
    const Utf8Rune rune = decodeUtf8(text.substr(at));
    if (rune.value == kInvalidRune) break;
    at += rune.size;
  }
  return at;
}

void appendReplacingInvalid(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  walkUtf8(
      text, [&](std::string_view run) { out.append(run); }, [&](unsigned char) { out.append(kReplacement); });
}

void replaceInvalid(std::string& text) {
  const std::size_t valid = validUtf8Prefix(text);
  if (valid == text.size()) return;
  // A copy, since the resize and the appends below overwrite the bytes it came from.
  const std::string rest = text.substr(valid);
  text.resize(valid);
  appendReplacingInvalid(text, rest);
}

std::string utf8OfUtf16be(std::span<const uint8_t> units) {
  std::string text;
  text.reserve(units.size());
  const auto unitAt = [&](std::size_t i) { return static_cast<char16_t>((units[2 * i] << 8) | units[2 * i + 1]); };
  const std::size_t count = units.size() / 2;
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t unit = unitAt(i);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
      const char16_t low = unitAt(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        appendUtf8(text, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{low} - 0xDC00));
        // The low half is used up too; without this step it would be read again as an unpaired
        // surrogate.
        ++i;
        continue;
      }
    }
    appendUtf8(text, unit >= 0xD800 && unit <= 0xDFFF ? kReplacementRune : char32_t{unit});
  }
  return text;
}

}  // namespace statprobe::internal
