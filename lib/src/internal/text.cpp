/*
 * Decodes and encodes UTF-8, quotes text for messages and parses bounded decimal integers. The
 * quoting loop takes one character at a time from decodeUtf8, asks isPrintable whether to keep it,
 * and writes it back through appendUtf8 or as an escape. parseDecimal works on its own and reports
 * a status, which decimalError joins with the quoted input. The only state kept between calls is
 * the ICU function pointer, looked up once.
 */
#include "internal/text.h"

#include <dlfcn.h>
#include <unicode/uchar.h>

#include <limits>

namespace statprobe::internal {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Writes exactly the given number of digits, highest first, so small values are padded with zeros:
// 0x7 with 2 digits gives 07. Bits above those digits are dropped.
void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

}  // namespace

// Reads the first character and its length in bytes. Failures report length 1, so a caller drops
// one byte and tries again at the next. Empty input reports 1 as well, so callers must test for it
// before removing a prefix.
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
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return invalid;
  }
  if (text.size() < size) return invalid;
  if (at(1) < low || at(1) > high) return invalid;
  // Each further byte adds six bits. E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
  value = (value << 6) | (at(1) & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    if (!isContinuation(at(i))) return invalid;
    value = (value << 6) | (at(i) & 0x3F);
  }
  return {value, size};
}

// Encodes the rune as given, without checking for surrogates or values above U+10FFFF, so the
// caller must pass a valid character.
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

// Two steps are needed because # does not expand its argument. With one, the lookup would ask for
// the plain name instead of the versioned one.
#define STATPROBE_TEXT(name) STATPROBE_TEXT_OF(name)
#define STATPROBE_TEXT_OF(name) #name

// Unicode's general categories come from ICU. Only a message that quotes a
// non-ASCII character needs them, and most runs print none, so the library
// is loaded on that first need instead of at every start. Without it, every
// non-ASCII character counts as not printable and is escaped.
using CharTypeFunction = int8_t (*)(UChar32);

CharTypeFunction charTypeFunction() {
  // The static runs the lookup once, even with several threads, and remembers a failure too. The
  // library stays open because the returned pointer refers to code inside it.
  static const CharTypeFunction function = []() -> CharTypeFunction {
    void* library = ::dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    // u_charType names the versioned symbol, u_charType_72 for ICU 72.
    return reinterpret_cast<CharTypeFunction>(::dlsym(library, STATPROBE_TEXT(u_charType)));
  }();
  return function;
}

bool isPrintable(char32_t rune) {
  if (rune == U' ') return true;
  if (rune < 0x7F) return rune > 0x20;
  if (rune == 0x7F) return false;
  const CharTypeFunction charType = charTypeFunction();
  if (charType == nullptr) return false;
  constexpr uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  // U_MASK turns the category number into a bit to test against the accepted groups. Separators
  // are not among them, so U+00A0 is escaped.
  return (U_MASK(charType(static_cast<UChar32>(rune))) & kPrintable) != 0;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const Utf8Rune rune = decodeUtf8(text);
    const unsigned char first = static_cast<unsigned char>(text[0]);
    text.remove_prefix(rune.size);
    if (rune.value == kInvalidRune) {
      out += "\\x";
      appendHex(out, first, 2);
      continue;
    }
    const char32_t r = rune.value;
    // Tested before isPrintable, which would accept both characters and leave the quoted text
    // ambiguous.
    if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      appendUtf8(out, r);
    } else if (r == U'\a') {
      out += "\\a";
    } else if (r == U'\b') {
      out += "\\b";
    } else if (r == U'\f') {
      out += "\\f";
    } else if (r == U'\n') {
      out += "\\n";
    } else if (r == U'\r') {
      out += "\\r";
    } else if (r == U'\t') {
      out += "\\t";
    } else if (r == U'\v') {
      out += "\\v";
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

Decimal parseDecimal(std::string_view text, int64_t min, int64_t max) {
  const Decimal syntax{0, DecimalStatus::Syntax};
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return syntax;
  // Accumulate the magnitude; past 2^63 the value is out of every range we
  // are asked for, but the rest must still be digits for it to be a number.
  uint64_t magnitude = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return syntax;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, since unsigned arithmetic would wrap silently. At
    // 1844674407370955161 a next digit of 5 still fits, while 6 sets overflow.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  constexpr uint64_t kNegativeLimit = uint64_t{1} << 63;
  if (negative) {
    if (overflow || magnitude > kNegativeLimit) return {min, DecimalStatus::Range};
    // 2^63 has no positive int64_t counterpart to negate, so the minimum is returned directly.
    const int64_t value = magnitude == kNegativeLimit ? std::numeric_limits<int64_t>::min()
                                                      : -static_cast<int64_t>(magnitude);
    if (value < min) return {min, DecimalStatus::Range};
    if (value > max) return {max, DecimalStatus::Range};
    return {value, DecimalStatus::Ok};
  }
  // A negative max must be caught before the cast, which would turn it into a huge unsigned bound.
  if (overflow || max < 0 || magnitude > static_cast<uint64_t>(max)) {
    return {max, DecimalStatus::Range};
  }
  const auto value = static_cast<int64_t>(magnitude);
  if (value < min) return {min, DecimalStatus::Range};
  return {value, DecimalStatus::Ok};
}

std::string decimalError(std::string_view text, DecimalStatus status) {
  return "parsing " + quote(text) + (status == DecimalStatus::Range ? ": value out of range" : ": invalid syntax");
}

}  // namespace statprobe::internal
