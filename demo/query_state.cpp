// SPDX-License-Identifier: MIT
#include "query_state.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace statprobe::demo {
namespace {

// The first token a port hands out; each handshake after that gets the
// next one.
constexpr uint32_t kQueryToken = 9513307;

}  // namespace

QueryChallenges::QueryChallenges(std::size_t ports, QueryState state)
    : state_(state), nextToken_(ports, kQueryToken) {}

QueryChallenges::Answer QueryChallenges::answer(std::size_t index, uint16_t port, const sockaddr_storage& peer,
                                                const uint8_t* request, std::size_t size) {
  if (peer.ss_family != AF_INET) return {};
  const auto& from = reinterpret_cast<const sockaddr_in&>(peer);
  // Fleet ports are loopback addresses: the low 24 bits tell them apart.
  const uint64_t clientPort = state_ == QueryState::Address ? ntohs(from.sin_port) : 0;
  const uint64_t key = (uint64_t{index & 0xFFFF} << 40) | (uint64_t{ntohl(from.sin_addr.s_addr) & 0xFFFFFF} << 16) |
                       clientPort;
  if (isQueryHandshake(request, size)) {
    if (challenges_.size() >= kChallengeMemory) challenges_.clear();
    Challenge& challenge = challenges_[key];
    challenge.token = nextToken_[index]++;
    std::memcpy(challenge.session, request + 3, sizeof challenge.session);
    return {Outcome::Handshake, minecraftHandshakeReply(challenge)};
  }
  if (!isQueryStat(request, size)) return {};
  const auto found = challenges_.find(key);
  if (found == challenges_.end() || found->second.token != statToken(request)) return {Outcome::StatRefused, {}};
  return {Outcome::StatAnswered, minecraftStatReply(found->second, size >= 15, port)};
}

}  // namespace statprobe::demo
