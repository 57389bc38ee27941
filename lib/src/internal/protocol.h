// SPDX-License-Identifier: MIT
// The contract every game protocol fulfils. A protocol is a constant value:
// its facts are data, and its one operation runs the exchange over a
// connection the engine opened for it and lends it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "internal/loop.h"
#include "internal/connection.h"
#include "statprobe/api/structs.h"
#include "statprobe/result.h"

namespace statprobe::internal {

// How a protocol's replies over udp are told from those of other attempts
// to the same server on a shared socket. With a tag, the exchange names its
// replies with Connection::ExpectReplies(Tag, request): a session id the
// server echoes. Without one an attempt takes the datagrams from its server
// that begin with one of Heads (any, when there are none) and that no
// tagged attempt claims; two untagged attempts to one server never share a
// socket. Each protocol declares its own beside the Execute that relies on
// it (Protocol::kReplies); the registry copies it into the facts.
//
// A tagged protocol also names how its replies begin (Leads; an untagged
// one's Heads say so already): a datagram from a server that begins as no
// protocol's reply does is bytes no exchange can read, where one that
// begins as some protocol's reply may be a late or stale reply of ours.
struct ReplyMatch {
  std::optional<ReplyTag> Tag = std::nullopt;
  std::span<const ReplyHead> Heads = {};
  std::span<const ReplyLead> Leads = {};

  // What a dial over a shared socket is told.
  constexpr Replies Routing() const { return {Tag.has_value(), Heads}; }
};

struct ProtocolFacts {
  std::string_view Name;     // what the report prints for the answering protocol
  std::string_view Network;  // "tcp" or "udp"
  uint16_t DefaultPort;      // used when the request's port is 0
  uint16_t Priority;         // among protocols that answered, a larger number wins
  // For a target without a port, the SRV service asked first, as
  // "_service._proto."; empty when the protocol has none.
  std::string_view SrvService = {};
  // Over udp: the protocol's own kReplies (registry.cpp copies it).
  ReplyMatch Replies = {};
};

// Choices of a run that some exchanges heed.
struct ExecuteOptions {
  bool Rules = false;  // Source and GoldSrc also ask for the server's rules
  // Replies are read as the game's own client reads them rather than by
  // the single command's exact rules: a Minecraft status description that
  // is a string, an object or an array is an answer. The many-servers path
  // sets it; Detect never does.
  bool ReadAsGame = false;
};

// An exchange's answer. On the heap: a coroutine holds its result in its
// own frame, and many thousand exchanges wait at once, most of them for an
// answer that never comes.
using Answer = std::unique_ptr<Response>;

class Protocol {
 public:
  // A protocol over udp whose replies can be told apart declares its own
  // (see ReplyMatch); this one takes any datagram of its server.
  static constexpr ReplyMatch kReplies = {};

  explicit constexpr Protocol(ProtocolFacts facts) : Facts(facts) {}
  virtual ~Protocol() = default;

  // Runs the whole exchange over the open connection and decodes the answer.
  // Every failure, a malformed answer included, comes back as the error.
  // Neither opens nor closes the connection.
  virtual awaitable<Result<Answer>> Execute(Connection& connection, const ExecuteOptions& options) const = 0;

  const ProtocolFacts Facts;
};

}  // namespace statprobe::internal
