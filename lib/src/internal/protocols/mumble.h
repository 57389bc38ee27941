// SPDX-License-Identifier: MIT
// Mumble's ping over UDP: the 12-byte request that Mumble clients send to
// list a server, answered by 24 bytes with the server's version, its users
// and the room for more. The server's name is not in it: only a client that
// connects learns that.
//
// The ping is built and the reply taken apart by the functions below, which
// do no I/O; Execute sends and receives between them.
#pragma once

#include <cstdint>
#include <span>

#include "internal/packet.h"
#include "internal/protocol.h"

namespace statprobe::internal {

// Every reply begins with the version's first byte, 0: a stale reply to
// another ping is known by it, not taken for garbage.
inline constexpr ReplyLead kMumbleReplyLeads[] = {{{0x00}, 1}};

// 00 00 00 00, then the identifier (8 bytes, echoed by the reply): 12 bytes.
Packet mumblePing(uint64_t identifier);

// A ping reply, big-endian: the version (00, major, minor, patch), the
// identifier, users, max users, allowed bandwidth in bit/s. It is exactly
// 24 bytes and echoes the ping's identifier, or it is not a reply to that
// ping. Errors: "received something else than a Mumble ping reply (N
// bytes)", "received ping reply for another identifier".
Result<MumbleRaw> parseMumblePong(std::span<const uint8_t> reply, uint64_t identifier);

// The engine's answer: no name (the ping carries none), the users and max
// users as the player counts, no names.
Response mumbleAnswer(MumbleRaw raw);

class Mumble final : public Protocol {
 public:
  // The reply echoes the identifier where the ping carries it.
  static constexpr ReplyTag kTag = {.InRequest = 4, .InReply = 4, .Width = 8};
  static constexpr ReplyMatch kReplies = {.Tag = kTag, .Leads = kMumbleReplyLeads};

  using Protocol::Protocol;
  awaitable<Result<Answer>> Execute(Connection& connection, const ExecuteOptions& options) const override;
};

}  // namespace statprobe::internal
