// A scripted server on 127.0.0.1 with an ephemeral port: it runs a list of
// steps (receive, send, pause, close) against the first client, records
// every byte it received, and then stays silent until it is destroyed.
// Every wait is bounded, so a test whose client never comes still ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/hex.h"

namespace statprobe::testing {

using namespace std::chrono_literals;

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
Step closeConnection();

class ScriptedPeer {
 public:
  enum class Transport { Tcp, Udp };

  ScriptedPeer(Transport transport, std::vector<Step> script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t port() const { return port_; }

  // What each Receive step got, in order; waits (bounded) for the script to
  // have run to its end or to have given up.
  std::vector<Bytes> received();

 private:
  void run(std::vector<Step> script);
  bool waitReadable(int fd);

  Transport transport_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  std::vector<Bytes> received_;
  std::thread thread_;
};

}  // namespace statprobe::testing
