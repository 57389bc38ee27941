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
  uint16_t DefaultPort() const override { return 25565; }
  Result<Response> Execute(NetworkHelper helper) const override;
  std::string_view Name() const override { return "minecraft_tcp"; }
  std::string_view Network() const override { return "tcp"; }
  uint16_t Priority() const override { return 1; }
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
