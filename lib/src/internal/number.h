// SPDX-License-Identifier: MIT
// Numbers that servers send as text inside an answer, such as the counts
// of a Bedrock pong or a legacy kick message.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/text.h"

namespace statprobe::internal {

// A number carried as text: decimal, optionally signed; out of [min, max]
// it is the nearer bound, and a text that is no such number is 0, so a
// server's odd field never fails its answer.
inline int64_t numberOrZero(std::string_view text, int64_t min, int64_t max) {
  const Decimal read = parseDecimal(text, min, max);
  return read.status == DecimalStatus::Syntax ? 0 : read.value;
}

}  // namespace statprobe::internal
