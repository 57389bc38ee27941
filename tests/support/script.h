// SPDX-License-Identifier: MIT
// What a scripted test peer does, step by step: receive, send, answer what
// it last received, pause, close. Both test peers play the same steps: the
// one on a loopback port (scripted_peer.h) and the one paired with the
// client on the client's own loop (paired_peer.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "support/hex.h"

namespace statprobe::testing {

using namespace std::chrono_literals;

enum class Transport { Tcp, Udp };

struct Step {
  enum class Kind { Receive, Send, Respond, Pause, Close };
  Kind kind;
  Bytes bytes;                          // Send
  std::function<Bytes(const Bytes&)> respond;  // Respond: the reply to what the last Receive got
  std::size_t count = 0;                // Receive over TCP: bytes to wait for (0: one read)
  std::chrono::milliseconds pause{0};   // Pause
};

// Over UDP one Receive is one datagram; over TCP it gathers count bytes.
Step receive(std::size_t count = 0);
Step send(Bytes data);
Step respond(std::function<Bytes(const Bytes&)> reply);
Step pause(std::chrono::milliseconds duration);
// Ends the stream; over UDP there is nothing to end.
Step closeConnection();

}  // namespace statprobe::testing
