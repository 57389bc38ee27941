// SPDX-License-Identifier: MIT
#include "goldsrc_replies.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "canned_server.h"
#include "source_replies.h"

namespace statprobe::demo {
namespace {

// A reply cut into GoldSrc's split form: FE FF FF FF, the id, and a byte of
// index (high nibble) and count (low nibble), then a piece of the reply.
std::vector<Bytes> goldSrcSplit(const Bytes& reply, uint32_t id, std::size_t pieces) {
  std::vector<Bytes> fragments;
  // Rounded up so that the pieces together cover the whole reply: 45 bytes in 2 pieces make 23 and
  // 22. The number of pieces must not be zero.
  const std::size_t piece = (reply.size() + pieces - 1) / pieces;
  for (std::size_t i = 0; i < pieces; ++i) {
    Bytes fragment{0xFE, 0xFF, 0xFF, 0xFF};
    appendLittle(fragment, id, 4);
    // Index and count share this byte, so pieces can be 15 at most; the second of three fragments
    // carries 0x13.
    fragment.push_back(static_cast<uint8_t>(i << 4 | pieces));
    const auto from = reply.begin() + static_cast<long>(std::min(reply.size(), i * piece));
    // Both ends are held to the reply's size, as rounding up can run past it: 4 bytes in 3 pieces
    // are cut as 2, 2 and 0.
    fragment.insert(fragment.end(), from, reply.begin() + static_cast<long>(std::min(reply.size(), (i + 1) * piece)));
    fragments.push_back(std::move(fragment));
  }
  return fragments;
}

}  // namespace

std::vector<Bytes> goldSrcReplies(const uint8_t* request, std::size_t size, uint16_t port) {
  if (isInfoRequest(request, size)) {
    Bytes obsolete{0xFF, 0xFF, 0xFF, 0xFF, 0x6D};
    appendText(obsolete, "127.0.0.1:" + std::to_string(port));
    appendText(obsolete, "statprobe GoldSrc demo");
    appendText(obsolete, "de_dust2");
    appendText(obsolete, "cstrike");
    appendText(obsolete, "Counter-Strike");
    obsolete.push_back(static_cast<uint8_t>(std::size(kPlayers)));
    obsolete.push_back(kMaxPlayers);
    obsolete.push_back(47);   // protocol
    obsolete.push_back('d');  // dedicated
    obsolete.push_back('l');  // Linux
    obsolete.push_back(0);    // public
    // With 0 here no mod block follows, and the reader takes the next byte as the VAC flag.
    obsolete.push_back(0);    // no mod fields
    obsolete.push_back(1);    // VAC secured
    obsolete.push_back(0);    // bots
    Bytes standard{0xFF, 0xFF, 0xFF, 0xFF, 0x49, 48};
    appendText(standard, "statprobe GoldSrc demo");
    appendText(standard, "de_dust2");
    appendText(standard, "cstrike");
    appendText(standard, "Counter-Strike");
    // The application id, two bytes with the low one first.
    appendLittle(standard, 10, 2);
    standard.push_back(static_cast<uint8_t>(std::size(kPlayers)));
    standard.push_back(kMaxPlayers);
    standard.push_back(0);    // bots
    standard.push_back('d');  // dedicated
    standard.push_back('l');  // Linux
    standard.push_back(0);    // public
    standard.push_back(1);    // VAC secured
    appendText(standard, "1.1.2.7/Stdio");
    // The extra-data flag that announces the port; the two must stay together.
    standard.push_back(0x80);
    appendLittle(standard, port, 2);
    return {obsolete, standard};
  }
  if (isRequest(request, size, 'U')) {
    // Offset 5 lies behind the four FF bytes and the type byte. Without the challenge there the
    // client gets one, and has to ask again with it.
    if (!hasChallenge(request, size, 5)) return {sourceChallenge()};
    // Players and rules carry different ids, so a client waiting for both can tell their fragments
    // apart.
    return goldSrcSplit(sourcePlayersReply(), 0x0101, 2);
  }
  if (isRequest(request, size, 'V')) {
    if (!hasChallenge(request, size, 5)) return {sourceChallenge()};
    return goldSrcSplit(sourceRulesReply(), 0x0202, 3);
  }
  return {};
}

bool isGoldSrcRequest(const uint8_t* request, std::size_t size) { return isA2SRequest(request, size); }

}  // namespace statprobe::demo
