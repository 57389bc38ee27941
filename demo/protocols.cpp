// SPDX-License-Identifier: MIT
#include "protocols.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "bedrock_replies.h"
#include "goldsrc_replies.h"
#include "legacy_ping.h"
#include "minecraft_status.h"
#include "quake3_replies.h"
#include "query_state.h"
#include "source_replies.h"
#include "statprobe/statprobe.h"

namespace statprobe::demo {
namespace {

// Each protocol's part, as its replies file declares it. The order is the
// one a request is offered in: Quake 3 ahead of the A2S queries, which take
// every datagram that begins FF; the legacy ping ahead of the status
// exchange, which takes every frame.
constexpr Speaker kSpeakers[] = {
    kQuake3Speaker, kSourceSpeaker,  kGoldSrcSpeaker, kBedrockSpeaker,
    kLegacySpeaker, kStatusSpeaker,  kQuerySpeaker,
};
static_assert(std::size(kSpeakers) <= Enabled::kMostSpeakers);

// A registry name's index in kSpeakers, or nothing when the demo has none.
std::optional<std::size_t> speakerOf(std::string_view name) {
  const auto found = std::find_if(std::begin(kSpeakers), std::end(kSpeakers),
                                  [&](const Speaker& speaker) { return speaker.protocol == name; });
  if (found == std::end(kSpeakers)) return std::nullopt;
  return static_cast<std::size_t>(found - std::begin(kSpeakers));
}

}  // namespace

std::span<const Speaker> speakers() { return kSpeakers; }

bool Enabled::speaks(std::string_view protocol) const {
  const auto index = speakerOf(protocol);
  return index && has(*index);
}

std::optional<std::string_view> unspokenProtocol() {
  for (const std::string_view name : ProtocolNames()) {
    if (!speakerOf(name)) return name;
  }
  return std::nullopt;
}

Enabled usualProtocols() {
  Enabled enabled;
  for (const std::string_view name : UsualProtocolNames()) {
    if (const auto index = speakerOf(name)) enabled.enable(*index);
  }
  return enabled;
}

bool enableProtocols(std::string_view list, Enabled& enabled) {
  enabled = Enabled();
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (name.empty() || name == "none") continue;
    const auto known = ProtocolNames();
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      std::fprintf(stderr, "statprobe-demo: unknown protocol \"%.*s\"\n", static_cast<int>(name.size()), name.data());
      return false;
    }
    const auto index = speakerOf(name);
    if (!index) {  // not once unspokenProtocol has found none at start
      std::fprintf(stderr, "statprobe-demo: %.*s is not spoken here\n", static_cast<int>(name.size()), name.data());
      return false;
    }
    enabled.enable(*index);
  }
  if (enabled.speaks("source") && enabled.speaks("goldsrc")) {
    std::fputs("statprobe-demo: source and goldsrc answer the same requests: name one of them\n", stderr);
    return false;
  }
  return true;
}

}  // namespace statprobe::demo
