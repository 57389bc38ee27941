// SPDX-License-Identifier: MIT
// One socket address to dial or to send to, and the arrival time of what a
// socket received, by the kernel's clock.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "internal/loop.h"
#include "statprobe/address.h"

namespace statprobe::internal {

// The first bytes of a datagram, as a protocol's replies begin.
using ReplyHead = std::array<uint8_t, 4>;

// How a protocol's replies may begin, where fewer bytes than a head are
// fixed (a type byte before a session id): the first Size bytes of Bytes.
struct ReplyLead {
  ReplyHead Bytes{};
  std::size_t Size = 0;

  bool Begins(std::span<const uint8_t> datagram) const {
    const std::size_t size = std::min(Size, Bytes.size());
    return datagram.size() >= size &&
           std::equal(Bytes.begin(), Bytes.begin() + static_cast<std::ptrdiff_t>(size), datagram.begin());
  }
  bool operator==(const ReplyLead&) const = default;
};

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_UNSPEC;

  static Endpoint Of(const boost::asio::ip::address& address, uint16_t port);
  // An IP literal's address and a port.
  static Endpoint Of(const Address& literal, uint16_t port);
  static Endpoint Of(const sockaddr* address, socklen_t length);

  // The address and port as a compact key: family, port, address bytes.
  using Key = std::array<uint8_t, 19>;
  Key key() const;
};

// When bytes that carry this kernel timestamp (SCM_TIMESTAMPNS, by the
// realtime clock) arrived, on the steady clock that deadlines use.
Clock::time_point arrivalOf(const timespec& stamp);

// One received message: how many bytes (or -1 and errno), and when it
// arrived by the kernel's clock, where the socket said.
struct Received {
  ssize_t count = -1;
  int error = 0;
  std::optional<Clock::time_point> arrival;
  bool truncated = false;  // a datagram longer than the buffer
  uint32_t drops = 0;      // the socket's drop count, where it said (SO_RXQ_OVFL)
  bool hasDrops = false;
};

// recvmsg(2) that reads the arrival time and drop count from the control
// data. from may be null.
Received receiveTimed(int fd, uint8_t* buffer, std::size_t size, int flags, sockaddr_storage* from);

// Asks the kernel to stamp what the socket receives.
void stampArrivals(int fd);

// Room in the socket's receive buffer for replies that come faster than a
// busy loop reads them: 4 MiB, beyond net.core.rmem_max only with the
// capability for it.
void makeReceiveRoom(int fd);

// Whether the kernel now stamps datagrams as they arrive. It turns stamping
// on a moment after the first socket asks for it, from a deferred work
// item, and until then stamps a datagram when it is read, so a reply read
// late by a busy loop would look as if it had arrived late. Sends one byte
// to the socket itself over loopback and looks where its stamp fell. fd:
// an unconnected IPv4 UDP socket, bound, with stampArrivals, and nothing
// else for it to receive yet.
bool stampsOnArrival(int fd);

// Where reads land before they are copied out at their size, so no buffer
// is cleared for bytes that never come: room for the largest datagram. It
// holds nothing from one read to the next; one per thread, as loops are.
std::span<uint8_t> receiveScratch();

}  // namespace statprobe::internal
