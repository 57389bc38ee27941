// SPDX-License-Identifier: MIT
// A game server on 127.0.0.1 that answers the binary's requests the way a
// test scripts it: one UDP socket and, if asked for, one TCP listener on the
// same ephemeral port, as a real server speaking all three protocols has.
// It tells each UDP request kind apart, so one script can answer the
// Minecraft query at once and trickle a Source split set meanwhile. It stops
// by itself after its lifetime, and every wait in it is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/hex.h"

namespace statprobe::testing {

// What a UDP request asks for, by its first bytes.
enum class RequestKind {
  MinecraftHandshake,  // FE FD 09, session id
  MinecraftStat,       // FE FD 00, session id, token, padding
  SourceInfo,          // FF FF FF FF 54 "Source Engine Query" 00, maybe a challenge
  SourcePlayers,       // FF FF FF FF 55, challenge
  Other,
};
RequestKind requestKind(const Bytes& request);

// A Source request that carries a challenge other than -1 (the players
// request without one carries -1).
bool challenged(const Bytes& request);

// One datagram of a reply and how long it waits after the one before it
// (the first: after the request).
struct Datagram {
  std::chrono::milliseconds after{0};
  Bytes bytes;
};

class HostileServer {
 public:
  struct Script {
    // The datagrams that answer a UDP request; none for silence. Empty: no
    // request is answered.
    std::function<std::vector<Datagram>(RequestKind, const Bytes&)> udp;
    // What a TCP connection gets once its first bytes arrive; it then stays
    // open until the client closes it. Absent: no listener, so connections
    // are refused.
    std::optional<Bytes> tcp;
    std::chrono::seconds lifetime{60};
  };

  explicit HostileServer(Script script);
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  void serveDatagrams();
  void serveConnections();
  void serveConnection(int connection);
  bool stopping() const;

  Script script_;
  int udp_ = -1;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::chrono::steady_clock::time_point end_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread datagrams_;
  std::thread acceptor_;
};

}  // namespace statprobe::testing
