// SPDX-License-Identifier: MIT
// A scripted server on 127.0.0.1 with an ephemeral port, on a thread of its
// own: it plays its steps (script.h) against the first client, records
// every byte it received, and then stays silent until it is destroyed.
// Every wait is bounded, so a test whose client never comes still ends.
// For exchanges over real sockets; paired_peer.h runs the same steps
// without a network and without a second thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "support/script.h"

namespace statprobe::testing {

class ScriptedPeer {
 public:
  using Transport = testing::Transport;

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
