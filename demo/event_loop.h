// SPDX-License-Identifier: MIT
// The servers' epoll loops. By default all sockets are served by one thread
// on one epoll loop; with -threads N, N threads each serve every Nth port on
// an epoll loop of its own, so that a large fleet is not the bottleneck of
// what it measures.
//
// A TCP client is served for at most 2 seconds after it connected (a dead
// port's for at most a minute, or until it closes); datagrams are answered
// as they come, each port as the part it plays (fleet.h) and with the
// protocols of its setup.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fleet.h"
#include "protocols.h"
#include "query_state.h"

namespace statprobe::demo {

using Clock = std::chrono::steady_clock;

// What a server is and does beside its ports.
struct Setup {
  Enabled enabled = usualProtocols();
  bool lossy = false;
  QueryState queryState = QueryState::Address;
};

// Requests a server received, for -stats.
struct Counts {
  uint64_t handshakes = 0;     // Minecraft query handshakes
  uint64_t statsAnswered = 0;  // stat requests with the client's latest token
  uint64_t statsRefused = 0;   // stat requests with any other token: no reply
  uint64_t sourceInfo = 0;     // A2S_INFO requests, with or without a challenge
  uint64_t tcpConnections = 0;

  Counts& operator+=(const Counts& other) {
    handshakes += other.handshakes;
    statsAnswered += other.statsAnswered;
    statsRefused += other.statsRefused;
    sourceInfo += other.sourceInfo;
    tcpConnections += other.tcpConnections;
    return *this;
  }
};

// Every threads-th port for each thread, so that each gets a share of every
// part the fleet plays.
std::vector<std::vector<Port>> shares(std::vector<Port> ports, std::size_t threads);

// Serves each share on a thread of its own (the first on this one) until
// stop, or until a signal comes on the signal descriptor (-1 for none); what
// they received, or nothing when any loop could not be set up.
std::optional<Counts> serve(std::vector<std::vector<Port>> portShares, const Setup& setup, Clock::time_point stop,
                            int signals);

}  // namespace statprobe::demo
