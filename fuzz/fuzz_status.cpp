// SPDX-License-Identifier: MIT
// The status text decoder on any text, read both ways: an answer or an
// error, never a crash; and wherever the single command's reading answers,
// the game's reading answers the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/status_text.h"
#include "statprobe/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto exact = statprobe::internal::decodeStatus(text, false);
  const auto asTheGame = statprobe::internal::decodeStatus(text, true);
  if (exact.ok()) {
    if (!asTheGame.ok()) std::abort();
    const auto written = [](const statprobe::MinecraftTCPRaw& raw) {
      return statprobe::encodeJson({"", {"", {}, raw}}).value();
    };
    if (written(exact.value()) != written(asTheGame.value())) std::abort();
    if (exact.value().plainDescription != asTheGame.value().plainDescription) std::abort();
  }
  return 0;
}
