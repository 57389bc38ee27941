// SPDX-License-Identifier: MIT
// The Bedrock edition's server list ping over UDP: RakNet's unconnected
// ping, answered by an unconnected pong that carries the server's
// advertisement, a text of fields separated by semicolons.
//
// The ping is built and the pong taken apart by the functions below, which
// do no I/O; Execute sends and receives between them.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/packet.h"
#include "internal/protocol.h"

namespace statprobe::internal {

// The bytes that mark RakNet's offline messages.
inline constexpr uint8_t kOfflineMagic[16] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                              0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

// 01, the time (echoed by the pong), the offline magic and the client's
// GUID: 33 bytes, big-endian.
Packet bedrockPing(uint64_t time, uint64_t clientGuid);

// An unconnected pong: 1C, the time, the server GUID, the offline magic, a
// big-endian length and that many bytes of advertisement. Bytes after it
// are not read. Errors: "sent an unconnected ping, but didn't receive an
// unconnected pong back", "received packet is invalid" (cut short),
// "received pong for wrong ping time" (not the ping's time), "received pong
// without the offline magic".
Result<MinecraftBedrockRaw> parseBedrockPong(Packet& reply, uint64_t time);

// The advertisement's fields into the record (all but GUID): at most one
// trailing semicolon ends the text rather than a last, empty field.
MinecraftBedrockRaw parseAdvertisement(std::string_view text);

// The engine's answer: the first line of the MOTD as plain text for the
// server's name, the players' counts and no names.
Response bedrockAnswer(MinecraftBedrockRaw raw);

// The unconnected pong's type byte.
inline constexpr ReplyLead kPongLeads[] = {{{0x1C}, 1}};

class MinecraftBedrock final : public Protocol {
 public:
  // The pong echoes the ping's time, right after the type byte of each.
  static constexpr ReplyTag kTag = {.InRequest = 1, .InReply = 1, .Width = 8};
  static constexpr ReplyMatch kReplies = {.Tag = kTag, .Leads = kPongLeads};

  using Protocol::Protocol;
  awaitable<Result<Answer>> Execute(Connection& connection, const ExecuteOptions& options) const override;
};

}  // namespace statprobe::internal
