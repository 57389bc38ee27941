// SPDX-License-Identifier: MIT
// A Minecraft query server on 127.0.0.1 that keeps its challenges as the
// real ones do, for the tests of detections that ask one server at once.
//
// A handshake earns a fresh challenge token, which replaces the one that
// client had: a full stat request with any other token gets no reply, and
// every reply carries the session id of the client's latest handshake. A
// client is its address and port (KeepPer::Client, as the vanilla server
// keeps them) or its IP address alone (KeepPer::Ip, as the common proxies
// do, so that two sockets of one host share one challenge). Any other
// datagram (a Source request) gets no reply. On the same port it takes TCP
// connections and never answers them, so a TCP exchange stays in flight
// until its detection no longer needs it.
//
// Held handshake replies wait, at most kHoldLimit, until holdUntil TCP
// connections came (each distinct TCP exchange dials one beside its UDP
// ones), or, after hold(), until release(): so every detection of a test has
// started before any query exchange can end.
//
// It serves on a thread of its own until destroyed, and stops by itself
// after kLifetime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace statprobe::testing {

class QueryServer {
 public:
  enum class KeepPer { Client, Ip };
  static constexpr std::chrono::seconds kHoldLimit{5};
  static constexpr std::chrono::seconds kLifetime{60};

  explicit QueryServer(KeepPer keep, std::size_t holdUntil = 0);
  ~QueryServer();
  QueryServer(const QueryServer&) = delete;
  QueryServer& operator=(const QueryServer&) = delete;

  // Handshake replies wait for release() from now on.
  void hold() { held_ = true; }
  void release() { held_ = false; }

  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string address() const;
  // Handshakes that came, full stats answered, and full stats that had a
  // token no longer the client's (no reply).
  std::size_t handshakes() const { return handshakes_.load(); }
  std::size_t answered() const { return answered_.load(); }
  std::size_t stale() const { return stale_.load(); }

 private:
  void serve(KeepPer keep, std::size_t holdUntil);

  int udp_ = -1;
  int tcp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<std::size_t> handshakes_{0};
  std::atomic<std::size_t> answered_{0};
  std::atomic<std::size_t> stale_{0};
  std::thread thread_;
};

}  // namespace statprobe::testing
