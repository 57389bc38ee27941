// SPDX-License-Identifier: MIT
// -lossy drops the first datagram of each kind (the request's type byte)
// that a client (an address and port) sends to a port, and answers the
// following ones as usual: a client that sends a request again when it got
// no answer gets through, one that does not gets nothing.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace statprobe::demo {

// Whom the ports one loop serves (by their index there) have seen, for one
// thread.
class LossyFilter {
 public:
  // True for the first datagram (of one byte or more) of its kind from peer
  // to the port at index; false for every later one, and for any client
  // that is not IPv4.
  bool dropsFirst(std::size_t index, const sockaddr_storage& peer, const uint8_t* request, std::size_t size);

 private:
  // Past this many (client, kind) pairs everyone is forgotten.
  static constexpr std::size_t kLossyMemory = 1 << 20;

  std::unordered_set<uint64_t> seen_;
};

}  // namespace statprobe::demo
