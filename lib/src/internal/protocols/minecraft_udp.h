// SPDX-License-Identifier: MIT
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
  constexpr MinecraftUDP()
      : Protocol({.Name = "minecraft_udp",
                  .Network = "udp",
                  .DefaultPort = 25565,
                  .Priority = 10,
                  .TaggedReplies = true}) {}
  awaitable<Result<Response>> Execute(NetworkHelper& helper, const ExecuteOptions& options) const override;
};

// A fresh session id: 31 pseudo-random bits masked with 0x0F0F0F0F, so
// every byte lies between 00 and 0F. Derived from the clock alone, so it
// keeps no state and any thread may call it.
int32_t generateSessionID();

// The server's token text, a signed 32-bit decimal number, as its four
// two's-complement bytes, most significant first.
Result<std::array<uint8_t, 4>> parseChallengeToken(std::string_view text);

}  // namespace statprobe::internal
