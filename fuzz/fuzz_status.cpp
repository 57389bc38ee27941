// SPDX-License-Identifier: MIT
// The status text decoder on any text: an answer or an error, never a crash.
#include <cstdint>
#include <string_view>

#include "internal/status_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto decoded = statprobe::internal::decodeStatus(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)decoded.ok();
  return 0;
}
