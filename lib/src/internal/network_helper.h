// One connection of one protocol attempt, with a time limit on the dial and
// a fresh deadline on every send and receive.
//
// Copies of a NetworkHelper refer to the same connection: the engine lends
// a copy to the protocol and closes the connection through its own.
// Errors name the operation, the network, the address and the reason, for
// example "dial tcp 127.0.0.1:1: connection refused" or
// "read udp 127.0.0.1:25565: i/o timeout".
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/packet.h"
#include "statprobe/api/structs.h"
#include "statprobe/result.h"

namespace statprobe::internal {

using Clock = std::chrono::steady_clock;

class NetworkHelper {
 public:
  // Dials "ip:port" over protocol ("tcp": a stream, "udp": a connected
  // datagram socket). An IPv6 literal must be in square brackets. timeout
  // bounds the whole dial, name resolution included; 0 means no limit.
  // On error nothing is open.
  Result<void> Initialize(std::string_view protocol, std::string_view ip, uint16_t port, Duration timeout);

  // Takes over a socket that is already connected (a stream when stream is
  // true, else a datagram socket) instead of dialling, for connections made
  // elsewhere; ip and port only name it. Close closes it.
  void Adopt(int socket, bool stream, std::string_view ip, uint16_t port, Duration timeout);

  // Now plus the time limit, saturating instead of overflowing.
  Clock::time_point getTimeout() const;

  // Writes all of data in one operation (one datagram over udp).
  Result<void> Send(std::span<const uint8_t> data);

  // Over tcp: reads 2048-byte chunks until one comes back shorter or the
  // peer ends the stream; every read shares one fresh deadline. Over udp:
  // one whole datagram. A deadline that passes fails the whole call.
  Result<Packet> Receive();
  // Over tcp: one read of whatever has arrived, up to limit bytes, waiting
  // until the deadline for the first; empty at the end of the stream. For
  // callers that know from the data itself how much is still to come.
  Result<Packet> ReceiveSome(Clock::time_point deadline, std::size_t limit);

  Result<void> Close();

  const std::string& GetIP() const { return ip_; }
  uint16_t GetPort() const { return port_; }

 private:
  Error failure(std::string_view operation, std::string_view reason) const;
  // Appends one read of at most limit bytes to received: a stream read, or
  // one whole datagram. Returns how many bytes came, 0 at the end of a
  // stream or for an empty datagram.
  Result<std::size_t> readOnce(std::vector<uint8_t>& received, std::size_t limit, Clock::time_point deadline);

  std::string ip_;
  uint16_t port_ = 0;
  int conn_ = -1;
  Duration timeout_{0};
  bool stream_ = false;
};

}  // namespace statprobe::internal
