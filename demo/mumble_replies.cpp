// SPDX-License-Identifier: MIT
#include "mumble_replies.h"

#include <cstring>
#include <iterator>

#include "canned_server.h"

namespace statprobe::demo {
namespace {

// Builds the 24-byte answer to a Mumble ping. A zero first byte claims a datagram, but the exact
// length and the other zeros are checked when the pong is built, so a claimed datagram of another
// shape gives an empty pong.
void appendBig(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

Bytes mumblePong(const uint8_t* request, std::size_t size) {
  if (size != 12 || std::memcmp(request, "\0\0\0\0", 4) != 0) return {};
  Bytes pong = {0x00, 0x01, 0x03, 0x04};
  pong.insert(pong.end(), request + 4, request + 12);
  appendBig(pong, static_cast<uint32_t>(std::size(kPlayers)));
  appendBig(pong, kMaxPlayers);
  appendBig(pong, 72000);
  return pong;
}

// Reads the first byte without looking at the size: callers must pass at least one.
bool isMumblePing(const uint8_t* request, std::size_t) { return request[0] == 0x00; }

std::vector<Bytes> mumbleReplies(const uint8_t* request, std::size_t size, uint16_t) {
  return oneReply(mumblePong(request, size));
}

}  // namespace statprobe::demo
