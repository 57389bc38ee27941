// SPDX-License-Identifier: MIT
#include "source_replies.h"

#include <cstring>
#include <iterator>
#include <string_view>

#include "canned_server.h"

namespace statprobe::demo {
namespace {

// Answers A2S datagrams in two steps: a recognised request that lacks the challenge gets it, and
// the same request sent again with it gets the data. The challenge is a constant, so nothing is
// stored per client. An information request carries it after its text, a players or rules request
// right after the type byte.
constexpr uint8_t kSourceChallenge[] = {0x4B, 0xA1, 0x7C, 0x03};

// The length is given because a plain C string would end before the closing zero, which belongs to
// the request: 4 + 20 + 1 = 25 bytes.
constexpr std::string_view kInfoRequest("\xFF\xFF\xFF\xFFTSource Engine Query\0", 25);

}  // namespace

bool hasChallenge(const uint8_t* request, std::size_t size, std::size_t at) {
  return size >= at + 4 && std::memcmp(request + at, kSourceChallenge, 4) == 0;
}

Bytes sourceChallenge() {
  return {0xFF, 0xFF, 0xFF, 0xFF, 0x41, kSourceChallenge[0], kSourceChallenge[1], kSourceChallenge[2],
          kSourceChallenge[3]};
}

bool isInfoRequest(const uint8_t* request, std::size_t size) {
  return size >= kInfoRequest.size() && std::memcmp(request, kInfoRequest.data(), kInfoRequest.size()) == 0;
}
// Nine bytes are the four FF, the type and a four-byte challenge, whose value is not looked at
// here.
bool isRequest(const uint8_t* request, std::size_t size, char type) {
  return size >= 9 && std::memcmp(request, "\xFF\xFF\xFF\xFF", 4) == 0 && request[4] == type;
}

Bytes sourcePlayersReply() {
  Bytes reply{0xFF, 0xFF, 0xFF, 0xFF, 0x44, static_cast<uint8_t>(std::size(kPlayers))};
  uint8_t index = 0;
  for (const char* name : kPlayers) {
    reply.push_back(index++);
    appendText(reply, name);
    // The index has already moved on: the first player, sent as 0, gets a score of 10 and 60
    // seconds, the second 20 and 120.
    appendLittle(reply, 10u * index, 4);                   // score
    float seconds = 60.0f * index;                         // time on the server
    uint32_t bits;
    std::memcpy(&bits, &seconds, sizeof bits);
    appendLittle(reply, bits, 4);
  }
  return reply;
}

Bytes sourceRulesReply() {
  Bytes reply{0xFF, 0xFF, 0xFF, 0xFF, 0x45};
  // The number of rules, which must equal the name and value pairs appended below.
  appendLittle(reply, 2, 2);
  appendText(reply, "mp_friendlyfire");
  appendText(reply, "0");
  appendText(reply, "sv_gravity");
  appendText(reply, "800");
  return reply;
}

Bytes sourceReply(const uint8_t* request, std::size_t size, uint16_t port) {
  if (isInfoRequest(request, size)) {
    if (!hasChallenge(request, size, kInfoRequest.size())) return sourceChallenge();
    Bytes reply{0xFF, 0xFF, 0xFF, 0xFF, 0x49, 17};
    appendText(reply, "statprobe demo");
    appendText(reply, "de_dust2");
    appendText(reply, "cstrike");
    appendText(reply, "Counter-Strike: Source");
    appendLittle(reply, 240, 2);
    reply.push_back(static_cast<uint8_t>(std::size(kPlayers)));
    reply.push_back(kMaxPlayers);
    reply.push_back(0);    // bots
    reply.push_back('d');  // dedicated
    reply.push_back('l');  // Linux
    reply.push_back(0);    // public
    reply.push_back(1);    // VAC secured
    appendText(reply, "1.0.0.0");
    // These flags announce the optional fields that follow, in the protocol's fixed order: port,
    // server id, spectator port and name, keywords, game id. Adding or dropping one means changing
    // its bit here.
    reply.push_back(0xF1);
    appendLittle(reply, port, 2);
    appendLittle(reply, 18446744073709551615ULL, 8);
    appendLittle(reply, 27020, 2);
    appendText(reply, "statprobe TV");
    appendText(reply, "demo,loopback");
    appendLittle(reply, 240, 8);
    return reply;
  }
  if (isRequest(request, size, 'U')) {
    if (!hasChallenge(request, size, 5)) return sourceChallenge();
    return sourcePlayersReply();
  }
  if (isRequest(request, size, 'V')) {  // rules, which clients ask before players
    if (!hasChallenge(request, size, 5)) return sourceChallenge();
    return sourceRulesReply();
  }
  return {};
}

// Claims more than sourceReply answers: other datagrams that begin FF end in an empty reply, hence
// silence.
bool isA2SRequest(const uint8_t* request, std::size_t) { return request[0] == 0xFF; }

std::vector<Bytes> sourceReplies(const uint8_t* request, std::size_t size, uint16_t port) {
  return oneReply(sourceReply(request, size, port));
}

}  // namespace statprobe::demo
