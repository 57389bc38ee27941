// SPDX-License-Identifier: MIT
// The protocols the demo speaks, by the library's registry names.
//
// -protocols takes the registry's names separated by commas, or none (for a
// server that answers nothing): beside source, minecraft_udp and
// minecraft_tcp, which a server speaks unless told otherwise (the registry's
// usual protocols), minecraft_bedrock (the unconnected ping, on the UDP
// port), minecraft_legacy (the legacy ping, on the TCP port: a connection
// whose first byte is FE), goldsrc (the A2S queries as a GoldSrc server
// answers them, in place of source, whose requests are the same) and quake3
// (getstatus, on the UDP port).
#pragma once

#include <bitset>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "speaker.h"

namespace statprobe::demo {

// Every protocol the demo speaks, in the order a request is offered to them:
// the first enabled one whose request it is answers it.
std::span<const Speaker> speakers();

// What a server answers: one flag per entry of speakers().
class Enabled {
 public:
  bool has(std::size_t speaker) const { return flags_.test(speaker); }
  void enable(std::size_t speaker) { flags_.set(speaker); }
  // Whether the protocol of that registry name is one of them.
  bool speaks(std::string_view protocol) const;

  static constexpr std::size_t kMostSpeakers = 32;

 private:
  std::bitset<kMostSpeakers> flags_;
};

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
