// SPDX-License-Identifier: MIT
// The report writer on any bytes in any text: both layouts are JSON that a
// strict parser accepts, each text reads back with every byte that is not
// valid UTF-8 replaced by U+FFFD, and streaming in small pieces gives the
// same bytes.
#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/utf8.h"
#include "statprobe/report.h"

namespace {

std::string replaced(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto rune = statprobe::internal::decodeUtf8(text);
    if (rune.value == statprobe::internal::kInvalidRune) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(text.substr(0, rune.size));
    }
    text.remove_prefix(rune.size);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> texts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0xF5) {  // never part of valid UTF-8, so a fine separator
      texts.emplace_back();
    } else {
      texts.back() += static_cast<char>(data[i]);
    }
  }
  while (texts.size() < 4) texts.emplace_back();

  statprobe::MinecraftUDPRaw raw;
  raw.Hostname = texts[2];
  raw.Players = std::vector<std::string>(texts.begin() + 3, texts.end());
  statprobe::results report{texts[0], {texts[1], {static_cast<int64_t>(size) - 100, INT64_MIN, raw.Players}, raw}};

  for (const bool indented : {false, true}) {
    const auto text = indented ? statprobe::encodeJsonIndented(report, "", "   ") : statprobe::encodeJson(report);
    if (!text.ok()) std::abort();
    // The same bytes when the stream is cut into small pieces.
    std::string streamed;
    statprobe::ReportSink sink(
        [&](std::span<const char> piece) {
          streamed.append(piece.data(), piece.size());
          return statprobe::Result<void>();
        },
        size % 13 + 1);
    if (indented) {
      statprobe::writeJsonIndented(report, "", "   ", sink);
    } else {
      statprobe::writeJson(report, sink);
    }
    if (!sink.flush().ok() || streamed != text.value()) std::abort();
    boost::json::error_code ec;
    const boost::json::value parsed = boost::json::parse(text.value(), ec);
    if (ec) std::abort();
    const auto& object = parsed.as_object();
    if (object.at("Protocol").as_string() != replaced(texts[0])) std::abort();
    if (object.at("Name").as_string() != replaced(texts[1])) std::abort();
    if (object.at("Raw").as_object().at("Hostname").as_string() != replaced(texts[2])) std::abort();
    const auto& names = object.at("Players").as_object().at("Names").as_array();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i].as_string() != replaced(texts[3 + i])) std::abort();
    }
  }
  return 0;
}
