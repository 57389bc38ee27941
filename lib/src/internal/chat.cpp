// SPDX-License-Identifier: MIT
#include "internal/chat.h"

#include "internal/utf8.h"
#include "statprobe/text.h"

namespace statprobe::internal {

std::string withoutFormatting(std::string_view text) {
  static constexpr std::string_view kSectionSign = "\xC2\xA7";
  std::string plain;
  plain.reserve(text.size());
  while (!text.empty()) {
    const auto sign = text.find(kSectionSign);
    plain.append(text.substr(0, sign));
    if (sign == std::string_view::npos) break;
    text.remove_prefix(sign + kSectionSign.size());
    if (!text.empty()) text.remove_prefix(decodeUtf8(text).size);
  }
  return plain;
}

int64_t numberOrZero(std::string_view text, int64_t min, int64_t max) {
  const Decimal read = parseDecimal(text, min, max);
  return read.status == DecimalStatus::Syntax ? 0 : read.value;
}

}  // namespace statprobe::internal
