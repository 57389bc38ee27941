// SPDX-License-Identifier: MIT
// The Quake 3 family's status query (UDP) and the demo's canned reply, as an
// ioquake3 server writes it: the challenge first in the info string, a
// host name and player names with colour codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"

namespace statprobe::demo {

// Whether a datagram is FF FF FF FF "getstatus", alone or with a challenge.
bool isQuake3StatusRequest(const uint8_t* request, std::size_t size);

// The statusResponse to a getstatus request to port: its challenge echoed
// first (when it has one), the server's info string and one line per
// player.
Bytes quake3StatusReply(const uint8_t* request, std::size_t size, uint16_t port);

}  // namespace statprobe::demo
