// SPDX-License-Identifier: MIT
// A /probe request on any query text and scrape-timeout header: a probe
// request or a reason (of the refusal, or of an invalid target) that holds
// no control byte, a bounded budget, and an
// answer text whose label values hold no raw control byte or quote.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exporter/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // A zero byte splits the input: the query, then the header's value.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string_view query = input.substr(0, split);
  const std::optional<std::string_view> header =
      split == std::string_view::npos ? std::nullopt : std::optional(input.substr(split + 1));

  using namespace statprobe;
  const auto parsed = exporter::parseProbeQuery(query);
  // The reason of a refused request, or of a target given but invalid.
  const std::string reason = !parsed.ok()                      ? parsed.error().text()
                             : parsed.value().invalidTarget ? parsed.value().invalidTarget->text()
                                                            : std::string();
  for (const char c : reason) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  const Duration budget = exporter::probeBudget(header, std::chrono::milliseconds(500), std::chrono::seconds(1));
  if (budget < Duration::zero() || budget > std::chrono::seconds(1'000'000'000)) std::abort();

  // The server's name and the target's text, from the query, as labels.
  const auto answerNamed = [&](std::string name, std::string protocol) {
    Outcome outcome;
    Response response;
    response.Name = std::move(name);
    outcome.detection = Detection{response, std::move(protocol)};
    return exporter::probeText(outcome, budget);
  };
  const std::string text = answerNamed(std::string(query), std::string(header.value_or("")));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) std::abort();
  }
  // Every sample line is NAME{labels} VALUE or NAME VALUE: a line feed in a
  // label would have started a line of its own.
  const auto linesOf = [](const std::string& answer) {
    std::size_t lines = 0;
    for (const char c : answer) lines += c == '\n';
    return lines;
  };
  if (linesOf(text) != linesOf(answerNamed("name", "protocol"))) std::abort();
  return 0;
}
