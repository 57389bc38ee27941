// SPDX-License-Identifier: MIT
// The Minecraft Bedrock unconnected ping (UDP) and the demo's pong.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "speaker.h"

namespace statprobe::demo {

// The pong to a ping to port, a datagram whose first byte (01) the caller
// has seen: the client's time, the offline magic and its GUID after it get
// 1C, the time echoed, the server's GUID, the magic and the advertisement.
// Empty when the rest is not a ping's.
Bytes bedrockPong(const uint8_t* request, std::size_t size, uint16_t port);

// Whether a datagram's first byte is 01, an unconnected ping's.
bool isBedrockPing(const uint8_t* request, std::size_t size);
// bedrockPong's datagram, when it has one.
std::vector<Bytes> bedrockReplies(const uint8_t* request, std::size_t size, uint16_t port);
inline constexpr Speaker kBedrockSpeaker{"minecraft_bedrock", isBedrockPing, bedrockReplies};

}  // namespace statprobe::demo
