// Minecraft query over UDP: a handshake that earns a challenge token, then a
// full stat request whose reply holds the server's key/value section and
// its player names.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "internal/protocol.h"

namespace statprobe::internal {

class MinecraftUDP final : public Protocol {
 public:
  uint16_t DefaultPort() const override { return 25565; }
  Result<Response> Execute(NetworkHelper helper) const override;
  std::string_view Name() const override { return "minecraft_udp"; }
  std::string_view Network() const override { return "udp"; }
  uint16_t Priority() const override { return 10; }
};

// A fresh session id: 31 pseudo-random bits masked with 0x0F0F0F0F, so
// every byte lies between 00 and 0F. Thread-safe.
int32_t generateSessionID();

// The server's token text, a signed 32-bit decimal number, as its four
// two's-complement bytes, most significant first.
Result<std::array<uint8_t, 4>> parseChallengeToken(std::string_view text);

}  // namespace statprobe::internal
