// SPDX-License-Identifier: MIT
#include "support/query_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

namespace statprobe::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Answers UDP queries and accepts TCP connections on one loopback port, all from one thread. The
// constructor binds both sockets before it starts that thread. serve keeps the challenges, held
// replies and accepted connections as locals, so tests and thread share only atomics and values
// fixed before the start. A handshake stores a token for its client, and a later full stat request
// is checked against it.
struct Challenge {
  int32_t token = 0;
  uint32_t session = 0;
};

// A reply is built when its handshake arrives, so a later handshake from the same client does not
// change the token a held reply carries.
struct Pending {
  sockaddr_in to{};
  Bytes datagram;
};

void append(Bytes& bytes, std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); }

// High byte first: 0x01020304 is written as 01 02 03 04.
void appendSession(Bytes& bytes, uint32_t session) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(session >> shift));
}

// Reads the same order back; the caller must have checked that four bytes are there. Widening each
// byte first keeps the shift by 24 out of the sign bit of int.
uint32_t readU32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

Bytes fullStat(uint32_t session, uint16_t port) {
  Bytes reply{0x00};
  appendSession(reply, session);
  // The length is given because the text holds null bytes: 8 letters and 3 more bytes make 11.
  // Without it the view would end at the first null.
  append(reply, std::string_view("splitnum\0\x80\0", 11));
  const std::string pairs[][2] = {{"hostname", "A query server"}, {"gametype", "SMP"},    {"game_id", "MINECRAFT"},
                                  {"version", "1.20.4"},          {"plugins", ""},        {"map", "world"},
                                  {"numplayers", "2"},            {"maxplayers", "20"},   {"hostport", std::to_string(port)},
                                  {"hostip", "127.0.0.1"}};
  for (const auto& pair : pairs) {
    append(reply, pair[0]);
    reply.push_back(0);
    append(reply, pair[1]);
    reply.push_back(0);
  }
  // An empty key ends the pairs, just as an empty name ends the player list below.
  reply.push_back(0);
  append(reply, std::string_view("\x01player_\0\0", 10));
  for (const char* name : {"Alice", "Bob"}) {
    append(reply, name);
    reply.push_back(0);
  }
  reply.push_back(0);
  return reply;
}

}  // namespace

QueryServer::QueryServer(KeepPer keep, std::size_t holdUntil) {
  // The system picks a free UDP port, but the same TCP port may be taken; then both sockets are
  // closed and another port is tried.
  for (int attempt = 0; attempt < 50 && tcp_ < 0; ++attempt) {
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&address), &length);
    // getsockname has put the chosen port into address, which the TCP bind below uses again.
    port_ = ntohs(address.sin_port);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(tcp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(tcp_, 512) != 0) {
      ::close(tcp_);
      ::close(udp_);
      tcp_ = udp_ = -1;
    }
  }
  if (tcp_ < 0) throw std::runtime_error("no free loopback port for the query server");
  // Started last, because serve uses the sockets and port_ without a lock.
  thread_ = std::thread([this, keep, holdUntil] { serve(keep, holdUntil); });
}

QueryServer::~QueryServer() {
  stop_ = true;
  // Joined before the sockets are closed, so the thread never polls a closed descriptor.
  thread_.join();
  ::close(tcp_);
  ::close(udp_);
}

std::string QueryServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void QueryServer::serve(KeepPer keep, std::size_t holdUntil) {
  const auto started = Clock::now();
  std::map<uint64_t, Challenge> challenges;  // by client
  std::vector<Pending> held;
  std::size_t connections = 0;
  std::vector<int> streams;  // open, unanswered, until the server stops
  int32_t nextToken = 9513307;
  const auto send = [&](const sockaddr_in& to, const Bytes& datagram) {
    ::sendto(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  while (!stop_ && Clock::now() - started < kLifetime) {
    // The limit runs from the start of this thread, so after it neither the connection count nor
    // hold() delays a reply.
    const bool holding = (connections < holdUntil || held_) && Clock::now() - started < kHoldLimit;
    if (!holding) {
      for (const Pending& reply : held) send(reply.to, reply.datagram);
      held.clear();
    }
    pollfd ready[] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    // The short timeout lets stop_ and release() be noticed when no traffic comes.
    if (::poll(ready, 2, 10) <= 0) continue;
    if ((ready[1].revents & POLLIN) != 0) {
      const int accepted = ::accept(tcp_, nullptr, nullptr);
      if (accepted >= 0) {
        ++connections;
        streams.push_back(accepted);
      }
    }
    if ((ready[0].revents & POLLIN) == 0) continue;
    uint8_t buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    // Seven bytes are the least a request has here: two fixed bytes, the type and a session of
    // four.
    if (got < 7 || buffer[0] != 0xFE || buffer[1] != 0xFD) continue;
    // Per client, the port fills the low 16 bits under the address, so two sockets of one host get
    // separate entries.
    const uint64_t client = keep == KeepPer::Ip ? uint64_t{from.sin_addr.s_addr}
                                                : (uint64_t{from.sin_addr.s_addr} << 16) | from.sin_port;
    const uint32_t session = readU32(buffer + 3);
    if (buffer[2] == 0x09) {
      ++handshakes_;
      Challenge& challenge = challenges[client];
      // The new token counts from now on, even while the reply that carries it is held.
      challenge = {nextToken, session};
      nextToken += 7919;
      Bytes reply{0x09};
      appendSession(reply, session);
      append(reply, std::to_string(challenge.token));
      reply.push_back(0);
      if (holding) {
        held.push_back({from, std::move(reply)});
      } else {
        send(from, reply);
      }
    } else if (buffer[2] == 0x00 && got >= 11) {
      // Eleven bytes: the seven above and a token of four, in binary here although the handshake
      // reply sent it as decimal text.
      const auto found = challenges.find(client);
      // A client without any handshake is counted as stale too.
      if (found == challenges.end() || static_cast<int32_t>(readU32(buffer + 7)) != found->second.token) {
        ++stale_;
        continue;
      }
      ++answered_;
      // The session comes from the stored handshake, not from this request.
      send(from, fullStat(found->second.session, port_));
    }
  }
  for (const int stream : streams) ::close(stream);
}

}  // namespace statprobe::testing
