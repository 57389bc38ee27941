// SPDX-License-Identifier: MIT
#include "internal/endpoint.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>

namespace statprobe::internal {

namespace {

// ip: 4 bytes for IPv4, 16 for IPv6, in network order.
Endpoint endpointOf(std::span<const uint8_t> ip, uint16_t port, uint32_t scope) {
  // The address member starts all zero, so sin6_flowinfo and the padding of either family, which
  // are not set here, stay 0.
  Endpoint endpoint;
  if (ip.size() == 4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    v4->sin_family = AF_INET;
    // Only the port is swapped with htons. The address bytes are copied as they stand, because
    // they already have the order the socket call wants.
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, ip.data(), ip.size());
    endpoint.length = sizeof(sockaddr_in);
    endpoint.family = AF_INET;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    std::memcpy(&v6->sin6_addr, ip.data(), ip.size());
    v6->sin6_scope_id = scope;
    endpoint.length = sizeof(sockaddr_in6);
    endpoint.family = AF_INET6;
  }
  return endpoint;
}

}  // namespace

Endpoint Endpoint::Of(const boost::asio::ip::address& address, uint16_t port) {
  // The array that to_bytes returns lives until the end of this statement, which is long enough
  // for the span over it because endpointOf copies the bytes out.
  if (address.is_v4()) return endpointOf(address.to_v4().to_bytes(), port, 0);
  return endpointOf(address.to_v6().to_bytes(), port, address.to_v6().scope_id());
}

Endpoint Endpoint::Of(const Address& literal, uint16_t port) {
  // An IPv4 literal uses just the first 4 bytes of ip. The span's size is what tells endpointOf
  // the family, so it has to be exactly 4 or 16.
  return endpointOf(std::span<const uint8_t>(literal.ip.data(), literal.v6 ? 16 : 4), port, 0);
}

Endpoint Endpoint::Of(const sockaddr* address, socklen_t length) {
  Endpoint endpoint;
  // A length beyond sockaddr_storage is cut to it, so the copy stays inside endpoint.address. The
  // caller's address must be readable for that many bytes.
  const auto size = std::min<socklen_t>(length, sizeof endpoint.address);
  std::memcpy(&endpoint.address, address, size);
  endpoint.length = size;
  endpoint.family = address->sa_family;
  return endpoint;
}

Endpoint::Key Endpoint::key() const {
  // Zeroed first so that equal endpoints give equal keys: IPv4 fills bytes 0 to 6 (1 + 2 + 4) and
  // leaves the other 12 at 0, while IPv6 fills all 19.
  Key key{};
  key[0] = static_cast<uint8_t>(family);
  if (family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    std::memcpy(&key[1], &v4->sin_port, 2);
    std::memcpy(&key[3], &v4->sin_addr, 4);
  } else if (family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    std::memcpy(&key[1], &v6->sin6_port, 2);
    std::memcpy(&key[3], &v6->sin6_addr, 16);
  }
  return key;
}

// The two clocks have unrelated starting points, so the stamp is turned into an age by the
// realtime clock, and that age is taken off the steady clock's present.
Clock::time_point arrivalOf(const timespec& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto steadyNow = Clock::now();
  // The nanosecond part may be negative and the sum still holds: now 100.2 s and stamp 99.9 s give
  // 1 s minus 700,000,000 ns, an age of 0.3 s.
  const auto age = std::chrono::seconds(now.tv_sec - stamp.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - stamp.tv_nsec);
  // A stamp from the future (the realtime clock stepped back) is now.
  if (age.count() < 0) return steadyNow;
  return steadyNow - std::chrono::duration_cast<Clock::duration>(age);
}

Received receiveTimed(int fd, uint8_t* buffer, std::size_t size, int flags, sockaddr_storage* from) {
  iovec part{buffer, size};
  // Room for both kinds of control data read below, with some to spare, aligned because the
  // kernel's entries are read in place as cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(uint32_t)) + 64];
  msghdr message{};
  message.msg_name = from;
  message.msg_namelen = from != nullptr ? sizeof *from : 0;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  Received received;
  // MSG_DONTWAIT is added whatever the caller passes, so an empty socket gives -1 with EAGAIN
  // instead of blocking the loop's thread.
  received.count = ::recvmsg(fd, &message, flags | MSG_DONTWAIT);
  if (received.count < 0) {
    received.error = errno;
    return received;
  }
  // This is the flag the kernel sets on return, not the one passed in. With MSG_TRUNC in flags
  // too, count is the datagram's full length and can exceed size.
  received.truncated = (message.msg_flags & MSG_TRUNC) != 0;
  for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
    if (entry->cmsg_level != SOL_SOCKET) continue;
    if (entry->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(entry), sizeof stamp);
      received.arrival = arrivalOf(stamp);
    } else if (entry->cmsg_type == SO_RXQ_OVFL) {
      std::memcpy(&received.drops, CMSG_DATA(entry), sizeof received.drops);
      // drops is 0 when no count came, so hasDrops is what tells that case from a reported count.
      received.hasDrops = true;
    }
  }
  return received;
}

void makeReceiveRoom(int fd) {
  constexpr int kReceiveBuffer = 4 << 20;
  // The forced option may pass the system's limit but needs the capability. Without it the plain
  // option still gets what the limit allows, and a failure of that one is ignored.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
}

bool stampsOnArrival(int fd) {
  sockaddr_in self{};
  socklen_t length = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0 || self.sin_family != AF_INET ||
      self.sin_port == 0) {
    return false;
  }
  // The port stays the socket's own, so the probe comes back to the socket that sends it.
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint8_t probe = 0;
  if (::sendto(fd, &probe, sizeof probe, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&self),
               sizeof self) != sizeof probe) {
    return false;
  }
  // Over loopback the datagram is stamped within the send, if at all on
  // arrival; a stamp taken when it is read comes after this pause.
  const auto sent = Clock::now();
  // The pause is twice the 100 microseconds allowed below, so a stamp taken at the read falls at
  // least 200 after the send and fails the test, while one taken on arrival passes.
  constexpr timespec kPause{0, 200'000};
  for (int tries = 0; tries < 5; ++tries) {
    (void)::nanosleep(&kPause, nullptr);
    uint8_t byte = 0;
    sockaddr_storage from{};
    const Received read = receiveTimed(fd, &byte, sizeof byte, MSG_TRUNC, &from);
    if (read.count < 0) {
      if (read.error == EAGAIN || read.error == EWOULDBLOCK || read.error == EINTR) continue;
      return false;
    }
    const auto* sender = reinterpret_cast<const sockaddr_in*>(&from);
    // A datagram from another port is not the probe. It uses up one of the five tries and the loop
    // reads on.
    if (from.ss_family != AF_INET || sender->sin_port != self.sin_port) continue;
    return read.arrival && *read.arrival < sent + std::chrono::microseconds(100);
  }
  return false;
}

std::span<uint8_t> receiveScratch() {
  // A datagram's length field has 16 bits.
  thread_local std::array<uint8_t, 65536> scratch;
  return scratch;
}

// A refusal is ignored: receiveTimed then finds no stamp and leaves arrival empty.
void stampArrivals(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

}  // namespace statprobe::internal
