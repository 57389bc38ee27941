// SPDX-License-Identifier: MIT
// The Minecraft query's (UDP) requests as the demo tells them apart, and its
// canned replies. Which challenge a client holds is query_state.h's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"

namespace statprobe::demo {

// A challenge as the game's server keeps it for a client: the token it was
// given, and the session id of the handshake that asked for it, which every
// stat reply carries.
struct Challenge {
  uint32_t token = 0;
  uint8_t session[4] = {};
};

// FE FD, type, session id (4), then, in a stat request, the token (4 bytes,
// big-endian) and, in a full-stat request, 4 bytes of padding.
bool isQueryHandshake(const uint8_t* request, std::size_t size);
bool isQueryStat(const uint8_t* request, std::size_t size);
// The token of a request that isQueryStat.
uint32_t statToken(const uint8_t* request);

// The handshake's reply: its session id and the token, in decimal text.
Bytes minecraftHandshakeReply(const Challenge& challenge);

// The answer to a stat request whose token was the client's: basic stat
// for a request without the padding, full stat with it.
Bytes minecraftStatReply(const Challenge& challenge, bool full, uint16_t port);

}  // namespace statprobe::demo
