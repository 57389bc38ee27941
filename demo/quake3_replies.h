// SPDX-License-Identifier: MIT
// The Quake 3 family's status and info queries (UDP) and the demo's canned
// replies, as an ioquake3 server writes them: a host name and player names
// with colour codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "speaker.h"

namespace statprobe::demo {

// Whether a datagram is FF FF FF FF "getstatus" or "getinfo", alone or
// with a challenge.
bool isQuake3Request(const uint8_t* request, std::size_t size);

// The reply to such a request to port. To getstatus, a statusResponse: its
// challenge echoed first (when it has one), the server's info string and
// one line per player. To getinfo, an infoResponse: the short info string,
// with the challenge last.
Bytes quake3Reply(const uint8_t* request, std::size_t size, uint16_t port);

// Quake 3's part: getstatus and getinfo, ahead of the A2S queries (whose
// requests also begin FF FF FF FF).
std::vector<Bytes> quake3Replies(const uint8_t* request, std::size_t size, uint16_t port);
inline constexpr Speaker kQuake3Speaker{"quake3", isQuake3Request, quake3Replies};

}  // namespace statprobe::demo
