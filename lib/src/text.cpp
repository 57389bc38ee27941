// SPDX-License-Identifier: MIT
#include "internal/text.h"

#include <dlfcn.h>
#include <string.h>
#include <unicode/uchar.h>

#include "internal/utf8.h"

namespace statprobe {
namespace {

using internal::decodeUtf8;

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

#define STATPROBE_TEXT(name) STATPROBE_TEXT_OF(name)
#define STATPROBE_TEXT_OF(name) #name

// Unicode's general categories come from ICU. Only a message that quotes a
// non-ASCII character needs them, and most runs print none, so the library
// is loaded on that first need instead of at every start. Without it, every
// non-ASCII character counts as not printable and is escaped.
using CharTypeFunction = int8_t (*)(UChar32);

CharTypeFunction charTypeFunction() {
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
  return (U_MASK(charType(static_cast<UChar32>(rune))) & kPrintable) != 0;
}

void appendEscapedRune(std::string& out, char32_t r) {
  if (r == U'"' || r == U'\\') {
    out += '\\';
    out += static_cast<char>(r);
  } else if (isPrintable(r)) {
    internal::appendUtf8(out, r);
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

void appendEscaped(std::string& out, std::string_view text) {
  internal::walkUtf8(
      text,
      [&](std::string_view run) {
        while (!run.empty()) {
          const internal::Utf8Rune rune = decodeUtf8(run);
          run.remove_prefix(rune.size);
          appendEscapedRune(out, rune.value);
        }
      },
      [&](unsigned char byte) {
        out += "\\x";
        appendHex(out, byte, 2);
      });
}

// The length of the longest prefix of text that ends at a character
// boundary and is at most cap bytes long.
std::size_t cutAt(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return text.size();
  std::size_t kept = 0;
  while (true) {
    const std::size_t size = decodeUtf8(text.substr(kept)).size;
    if (kept + size > cap) return kept;
    kept += size;
  }
}

}  // namespace

std::string escapeForMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

std::string quote(std::string_view text, std::size_t cap) {
  const std::size_t kept = cutAt(text, cap);
  std::string out;
  out.reserve(kept + 5);
  out += '"';
  appendEscaped(out, text.substr(0, kept));
  out += '"';
  if (kept < text.size()) out += "...";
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
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  constexpr uint64_t kNegativeLimit = uint64_t{1} << 63;
  if (negative) {
    if (overflow || magnitude > kNegativeLimit) return {min, DecimalStatus::Range};
    const int64_t value = magnitude == kNegativeLimit ? std::numeric_limits<int64_t>::min()
                                                      : -static_cast<int64_t>(magnitude);
    if (value < min) return {min, DecimalStatus::Range};
    if (value > max) return {max, DecimalStatus::Range};
    return {value, DecimalStatus::Ok};
  }
  if (overflow || max < 0 || magnitude > static_cast<uint64_t>(max)) {
    return {max, DecimalStatus::Range};
  }
  const auto value = static_cast<int64_t>(magnitude);
  if (value < min) return {min, DecimalStatus::Range};
  return {value, DecimalStatus::Ok};
}

std::string decimalError(std::string_view text, DecimalStatus status) {
  return "parsing " + quote(text, kServerTextCap) +
         (status == DecimalStatus::Range ? ": value out of range" : ": invalid syntax");
}

void appendValidUtf8(std::string& out, std::string_view text,
                     const std::function<void(std::string&, std::string_view)>& onValid) {
  internal::walkUtf8(
      text, [&](std::string_view run) { onValid(out, run); }, [&](unsigned char) { out += "\xEF\xBF\xBD"; });
}

std::string lowercaseFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string systemReason(int error) {
  char buffer[256];
  return lowercaseFirst(strerror_r(error, buffer, sizeof buffer));
}

}  // namespace statprobe
