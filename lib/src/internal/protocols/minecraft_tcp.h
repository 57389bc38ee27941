// SPDX-License-Identifier: MIT
// Minecraft status over TCP: a handshake that switches the connection to
// the status state, a status request, and one status response whose JSON
// text is decoded into MinecraftTCPRaw.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "internal/packet.h"
#include "internal/protocol.h"

namespace statprobe::internal {

class MinecraftTCP final : public Protocol {
 public:
  constexpr MinecraftTCP()
      : Protocol({.Name = "minecraft_tcp",
                  .Network = "tcp",
                  .DefaultPort = 25565,
                  .Priority = 1,
                  .SrvService = "_minecraft._tcp."}) {}
  awaitable<Result<Response>> Execute(NetworkHelper& helper, const ExecuteOptions& options) const override;
};

// An item of a kind the packet builder cannot write, named by its text.
struct UnhandledItem {
  std::string text;
};

// One item of a packet body: nothing, a byte list (as is), a text (length
// VarInt and bytes), a 16-bit number (big-endian), a whole number (VarInt,
// never negative), or something else.
using MCPacketItem = std::variant<std::monostate, std::vector<uint8_t>, std::string, uint16_t, int64_t, UnhandledItem>;

// One framed packet, big-endian: the body's length as a VarInt, then the
// body. An item it cannot write is left out, with the notice
// "statprobe: unhandled type %s for Minecraft TCP packet, ignoring...\n"
// on standard output.
Packet buildMCPacket(std::span<const MCPacketItem> items);

}  // namespace statprobe::internal
