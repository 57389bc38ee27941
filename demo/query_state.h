// SPDX-License-Identifier: MIT
// The Minecraft query's challenges, kept per client as the game's server
// keeps them: a handshake gives the client a new token (the first a port
// hands out is 9513307, then the next number), which replaces the client's
// earlier one; a stat request with any token but the client's latest gets no
// reply, and a stat reply carries the session id of the handshake that gave
// the token. A client is an address and port (-query-state address, the
// default), or, with -query-state ip, an address alone, as behind a proxy
// that hides the client's port: two clients of one machine then replace
// each other's challenge.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "bytes.h"
#include "minecraft_query.h"
#include "speaker.h"

namespace statprobe::demo {

// How the challenges are told apart: by client address and port, or by
// client address alone.
enum class QueryState { Address, Ip };

// The challenges of the ports one loop serves (by their index there), for
// one thread.
class QueryChallenges {
 public:
  // What one request was, for -stats.
  enum class Outcome { Ignored, Handshake, StatAnswered, StatRefused };

  struct Answer {
    Outcome outcome = Outcome::Ignored;
    Bytes reply;  // empty for no reply
  };

  QueryChallenges(std::size_t ports, QueryState state);

  // The answer of the port at index (whose number is port) to a query
  // datagram from peer. Only IPv4 clients are answered.
  Answer answer(std::size_t index, uint16_t port, const sockaddr_storage& peer, const uint8_t* request,
                std::size_t size);

 private:
  // The query forgets every challenge past this many clients.
  static constexpr std::size_t kChallengeMemory = 1 << 20;

  QueryState state_;
  std::vector<uint32_t> nextToken_;                     // by port index
  std::unordered_map<uint64_t, Challenge> challenges_;  // by port index and client
};

// The Minecraft query's part: its answers keep a challenge per client,
// which the event loop holds, so none is stateless.
inline constexpr Speaker kQuerySpeaker{"minecraft_udp"};

}  // namespace statprobe::demo
