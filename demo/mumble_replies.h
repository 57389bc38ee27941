// SPDX-License-Identifier: MIT
// Mumble's ping (UDP) and the demo's reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"

namespace statprobe::demo {

// The reply to a ping, a datagram whose first byte (00) the caller has
// seen: 12 bytes, 00 00 00 00 and the client's identifier, get 24 bytes,
// big-endian: version 1.3.4, the identifier echoed, the demo's players as
// users, its room for more as max users, and 72,000 bit/s of bandwidth.
// Empty when the request is no ping.
Bytes mumblePong(const uint8_t* request, std::size_t size);

}  // namespace statprobe::demo
