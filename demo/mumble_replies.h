// SPDX-License-Identifier: MIT
// Mumble's ping (UDP) and the demo's reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "speaker.h"

namespace statprobe::demo {

// The reply to a ping, a datagram whose first byte (00) the caller has
// seen: 12 bytes, 00 00 00 00 and the client's identifier, get 24 bytes,
// big-endian: version 1.3.4, the identifier echoed, the demo's players as
// users, its room for more as max users, and 72,000 bit/s of bandwidth.
// Empty when the request is no ping.
Bytes mumblePong(const uint8_t* request, std::size_t size);

// Whether a datagram's first byte is 00, a ping's.
bool isMumblePing(const uint8_t* request, std::size_t size);
// mumblePong's datagram, when it has one.
std::vector<Bytes> mumbleReplies(const uint8_t* request, std::size_t size, uint16_t port);
inline constexpr Speaker kMumbleSpeaker{"mumble", isMumblePing, mumbleReplies};

}  // namespace statprobe::demo
