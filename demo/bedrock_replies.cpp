// SPDX-License-Identifier: MIT
#include "bedrock_replies.h"

#include <cstring>
#include <iterator>
#include <string>

#include "canned_server.h"

namespace statprobe::demo {
namespace {

// Answers one UDP ping datagram: isBedrockPing looks at the first byte alone, then bedrockReplies
// passes on what bedrockPong builds, which checks the rest and returns no bytes when it does not
// fit.
constexpr uint8_t kOfflineMagic[] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                     0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

}  // namespace

Bytes bedrockPong(const uint8_t* request, std::size_t size, uint16_t port) {
  // 33 is type 1, time 8, magic 16 and GUID 8 bytes, so the compare at offset 9 stays inside the
  // request.
  if (size < 33 || std::memcmp(request + 9, kOfflineMagic, sizeof kOfflineMagic) != 0) return {};
  Bytes pong(request, request + 9);  // the ping's type, then its time
  pong[0] = 0x1C;
  for (int shift = 56; shift >= 0; shift -= 8) pong.push_back(static_cast<uint8_t>(0x5EEDC0DE5EEDC0DEULL >> shift));
  pong.insert(pong.end(), std::begin(kOfflineMagic), std::end(kOfflineMagic));
  // The literal is split after \xA7 because the hex escape would otherwise swallow the aA that
  // follows.
  const std::string text = "MCPE;\xC2\xA7" "aA statprobe demo server;766;1.21.50;" + std::to_string(std::size(kPlayers)) + ";" +
                           std::to_string(kMaxPlayers) + ";6840335470353563870;Demo level;Survival;1;" +
                           std::to_string(port) + ";" + std::to_string(port) + ";";
  pong.push_back(static_cast<uint8_t>(text.size() >> 8));
  pong.push_back(static_cast<uint8_t>(text.size()));
  append(pong, text);
  return pong;
}

bool isBedrockPing(const uint8_t* request, std::size_t) { return request[0] == 0x01; }

std::vector<Bytes> bedrockReplies(const uint8_t* request, std::size_t size, uint16_t port) {
  return oneReply(bedrockPong(request, size, port));
}

}  // namespace statprobe::demo
