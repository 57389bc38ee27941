// SPDX-License-Identifier: MIT
// The protocols the demo speaks, by the library's registry names.
//
// -protocols takes the registry's names separated by commas, or none (for a
// server that answers nothing): beside source, minecraft_udp and
// minecraft_tcp, which a server speaks unless told otherwise (the registry's
// usual protocols), minecraft_bedrock (the unconnected ping, on the UDP
// port), minecraft_legacy (the legacy ping, on the TCP port: a connection
// whose first byte is FE), goldsrc (the A2S queries as a GoldSrc server
// answers them, in place of source, whose requests are the same), quake3
// (getstatus, on the UDP port), mumble (the ping, on the UDP port) and fivem
// (getinfo on the UDP port, and its HTTP documents on the TCP port: a
// connection that starts with "GET ").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "bedrock_replies.h"
#include "fivem_replies.h"
#include "goldsrc_replies.h"
#include "legacy_ping.h"
#include "minecraft_status.h"
#include "mumble_replies.h"
#include "quake3_replies.h"
#include "query_state.h"
#include "source_replies.h"
#include "speaker.h"

namespace statprobe::demo {

// Each protocol's part, as its replies file declares it, in the order a
// request is offered to them: the first enabled one whose request it is
// answers it. FiveM's getinfo and HTTP ahead of everything (its datagrams
// begin FF FF FF FF too); Quake 3 ahead of the A2S queries, which take every
// datagram that begins FF; the legacy ping ahead of the status exchange,
// which takes every frame.
inline constexpr Speaker kSpeakers[] = {
    kFiveMSpeaker,   kQuake3Speaker, kSourceSpeaker, kGoldSrcSpeaker, kBedrockSpeaker,
    kLegacySpeaker,  kStatusSpeaker, kQuerySpeaker,  kMumbleSpeaker,
};

// A registry name's index in kSpeakers, or nothing when the demo has none.
constexpr std::optional<std::size_t> speakerOf(std::string_view protocol) {
  for (std::size_t i = 0; i < std::size(kSpeakers); ++i) {
    if (kSpeakers[i].protocol == protocol) return i;
  }
  return std::nullopt;
}

// What a server answers: one flag per entry of kSpeakers.
class Enabled {
 public:
  // The protocol of that registry name alone (a name the demo speaks).
  static constexpr Enabled only(std::string_view protocol) {
    Enabled enabled;
    enabled.enable(speakerOf(protocol).value());
    return enabled;
  }

  constexpr bool has(std::size_t speaker) const { return (flags_ >> speaker & 1u) != 0; }
  constexpr void enable(std::size_t speaker) { flags_ |= uint32_t{1} << speaker; }
  // Whether the protocol of that registry name is one of them.
  constexpr bool speaks(std::string_view protocol) const {
    const auto index = speakerOf(protocol);
    return index && has(*index);
  }

 private:
  uint32_t flags_ = 0;
};
static_assert(std::size(kSpeakers) <= 32, "one bit of Enabled per speaker");

// The first name of the library's registry that the demo has no behaviour
// for, or nothing when every one has: the demo refuses to start without one,
// so that a protocol new to the library cannot be missing here unnoticed.
std::optional<std::string_view> unspokenProtocol();

// The behaviours of the registry's usual protocols: what a server speaks
// when -protocols does not say.
Enabled usualProtocols();

// enabled as a -protocols list names it, every other behaviour off; false,
// with the reason on standard error, for a name outside the registry or for
// both source and goldsrc (which answer the same requests).
bool enableProtocols(std::string_view list, Enabled& enabled);

}  // namespace statprobe::demo
