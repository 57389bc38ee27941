// SPDX-License-Identifier: MIT
// Minecraft query over UDP: a handshake that earns a challenge token, then a
// full stat request whose reply holds the server's key/value section and
// its player names.
//
// The requests are built and the replies taken apart by the functions
// below, which do no I/O; Execute sends and receives between them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/packet.h"
#include "internal/protocol.h"

namespace statprobe::internal {

// A reply's type byte: a handshake's (09) or a full stat's (00).
inline constexpr ReplyLead kQueryReplyLeads[] = {{{0x09}, 1}, {{0x00}, 1}};

class MinecraftUDP final : public Protocol {
 public:
  // Every request carries the session id after FE FD and its type byte,
  // and every reply echoes it after its own type byte.
  static constexpr ReplyTag kTag = {.InRequest = 3, .InReply = 1, .Width = 4};
  static constexpr ReplyMatch kReplies = {.Tag = kTag, .Leads = kQueryReplyLeads};

  using Protocol::Protocol;
  awaitable<Result<Answer>> Execute(Connection& connection, const ExecuteOptions& options) const override;
};

// A fresh session id: 31 pseudo-random bits masked with 0x0F0F0F0F, so
// every byte lies between 00 and 0F. Derived from the clock alone, so it
// keeps no state and any thread may call it.
int32_t generateSessionID();

// The server's token text, a signed 32-bit decimal number, as its four
// two's-complement bytes, most significant first.
Result<std::array<uint8_t, 4>> parseChallengeToken(std::string_view text);

// FE FD 09 and the session id.
Packet queryHandshake(int32_t sessionId);
// FE FD 00, the session id, the challenge token and four zero bytes.
Packet queryFullStatRequest(int32_t sessionId, std::span<const uint8_t, 4> token);

// Reads a reply's type and session id, which must be those of its request:
// otherType when the type differs, "received handshake for wrong session
// id" when the session does.
Result<void> checkReplyHeader(Packet& reply, uint8_t type, int32_t sessionId, std::string_view otherType);

// A full stat reply after its header: the 11-byte padding, the key/value
// section up to its empty key, the 10-byte padding and the player names up
// to the empty one. Both paddings must be there, whatever their bytes say.
// Keys are those of MinecraftUDPRaw's table, compared byte for byte; the
// later of two equal keys wins. Error: "received packet is invalid" (cut
// short).
Result<MinecraftUDPRaw> parseFullStat(Packet& reply);

// The engine's answer for a full stat: the hostname as the server's name.
Response queryAnswer(MinecraftUDPRaw raw);

}  // namespace statprobe::internal
