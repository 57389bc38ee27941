// SPDX-License-Identifier: MIT
// The Quake 3 family's status and info queries (UDP) and the demo's canned
// replies, as an ioquake3 server writes them: a host name and player names
// with colour codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"

namespace statprobe::demo {

// Whether a datagram is FF FF FF FF "getstatus" or "getinfo", alone or
// with a challenge.
bool isQuake3Request(const uint8_t* request, std::size_t size);

// The reply to such a request to port. To getstatus, a statusResponse: its
// challenge echoed first (when it has one), the server's info string and
// one line per player. To getinfo, an infoResponse: the short info string,
// with the challenge last.
Bytes quake3Reply(const uint8_t* request, std::size_t size, uint16_t port);

}  // namespace statprobe::demo
