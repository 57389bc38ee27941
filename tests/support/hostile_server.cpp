// SPDX-License-Identifier: MIT
#include "support/hostile_server.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <stdexcept>
#include <string>

namespace statprobe::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = 10ms;
// A client that has stopped reading is sent to anyway after this.
constexpr auto kMostHeldBack = 2s;
// A datagram is held back while the client's receive queue holds this many
// bytes or more beside it: loopback drops what a full queue cannot take, and
// a dropped fragment would turn a test of size into a test of speed.
constexpr std::size_t kClientRoom = 100'000;

bool startsWith(const Bytes& data, std::initializer_list<uint8_t> head) {
  return data.size() >= head.size() && std::equal(head.begin(), head.end(), data.begin());
}

// The bytes the client's UDP socket, connected to this server, has queued,
// as the kernel's socket diagnostics tell for that one socket; nothing if it
// is gone (closed already) or cannot be asked about.
std::optional<std::size_t> queuedAt(const sockaddr_in& client, uint16_t serverPort) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_UDP;
  ask.request.idiag_states = ~0u;
  // The lookup takes the datagram's view: from this server to the client.
  ask.request.id.idiag_sport = htons(serverPort);
  ask.request.id.idiag_dport = client.sin_port;
  ask.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  ask.request.id.idiag_dst[0] = client.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<std::size_t> queued;
  alignas(nlmsghdr) char answer[8192];
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::send(fd, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (n >= static_cast<ssize_t>(sizeof *header) && NLMSG_OK(header, static_cast<unsigned>(n)) &&
        header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (found->id.idiag_sport == client.sin_port) queued = found->idiag_rqueue;
    }
  }
  ::close(fd);
  return queued;
}

bool clientHasRoom(const sockaddr_in& client, uint16_t serverPort, std::size_t size) {
  const auto queued = queuedAt(client, serverPort);
  return !queued || *queued == 0 || *queued + size < kClientRoom;
}

struct Pending {
  Clock::time_point due;
  sockaddr_in to;
  Bytes bytes;
};

int boundSocket(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

RequestKind requestKind(const Bytes& request) {
  if (startsWith(request, {0xFE, 0xFD, 0x09})) return RequestKind::MinecraftHandshake;
  if (startsWith(request, {0xFE, 0xFD, 0x00})) return RequestKind::MinecraftStat;
  if (startsWith(request, {0xFF, 0xFF, 0xFF, 0xFF, 0x54})) return RequestKind::SourceInfo;
  if (startsWith(request, {0xFF, 0xFF, 0xFF, 0xFF, 0x55})) return RequestKind::SourcePlayers;
  return RequestKind::Other;
}

bool challenged(const Bytes& request) {
  constexpr std::size_t kInfoSize = 25;  // header, type, the query text and its zero byte
  const std::size_t challengeAt = requestKind(request) == RequestKind::SourceInfo ? kInfoSize : 5;
  if (request.size() < challengeAt + 4) return false;
  return !std::all_of(request.begin() + static_cast<long>(challengeAt), request.begin() + static_cast<long>(challengeAt) + 4,
                      [](uint8_t byte) { return byte == 0xFF; });
}

HostileServer::HostileServer(Script script) : script_(std::move(script)), end_(Clock::now() + script_.lifetime) {
  // The TCP port must match the UDP one; a port taken for TCP is tried anew.
  for (int tries = 0; tries < 50 && port_ == 0; ++tries) {
    udp_ = boundSocket(SOCK_DGRAM, 0);
    if (udp_ < 0) break;
    const uint16_t port = portOf(udp_);
    if (!script_.tcp) {
      port_ = port;
      break;
    }
    listener_ = boundSocket(SOCK_STREAM, port);
    if (listener_ >= 0) {
      port_ = port;
      break;
    }
    ::close(udp_);
    udp_ = -1;
  }
  if (port_ == 0) throw std::runtime_error("hostile server cannot listen on loopback");
  datagrams_ = std::thread([this] { serveDatagrams(); });
  if (listener_ >= 0) acceptor_ = std::thread([this] { serveConnections(); });
}

HostileServer::~HostileServer() {
  stop_ = true;
  datagrams_.join();
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& connection : connections_) connection.join();
  if (listener_ >= 0) ::close(listener_);
  ::close(udp_);
}

bool HostileServer::stopping() const { return stop_ || Clock::now() >= end_; }

void HostileServer::serveDatagrams() {
  std::deque<Pending> queue;  // by due time; equal times keep their order
  bool held = false;  // the next datagram waits for the client to read
  Clock::time_point heldSince;
  std::vector<uint8_t> buffer(65536);
  while (!stopping()) {
    auto wait = kPoll;
    if (!queue.empty()) {
      const auto untilDue = std::chrono::ceil<std::chrono::milliseconds>(queue.front().due - Clock::now());
      wait = std::clamp(untilDue, 0ms, held ? 1ms : kPoll);
    }
    pollfd entry{udp_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) > 0) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(udp_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n >= 0 && script_.udp) {
        const Bytes request(buffer.begin(), buffer.begin() + n);
        auto due = Clock::now();
        for (Datagram& datagram : script_.udp(requestKind(request), request)) {
          due += datagram.after;
          const auto at = std::upper_bound(queue.begin(), queue.end(), due,
                                           [](Clock::time_point time, const Pending& p) { return time < p.due; });
          queue.insert(at, Pending{due, from, std::move(datagram.bytes)});
        }
      }
    }
    while (!queue.empty() && queue.front().due <= Clock::now()) {
      const Pending& next = queue.front();
      if (!clientHasRoom(next.to, port_, next.bytes.size())) {
        if (!held) heldSince = Clock::now();
        held = true;
        if (Clock::now() - heldSince < kMostHeldBack) break;
      }
      held = false;
      ::sendto(udp_, next.bytes.data(), next.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&next.to), sizeof next.to);
      queue.pop_front();
    }
  }
}

void HostileServer::serveConnections() {
  while (!stopping()) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(kPoll.count())) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    const std::lock_guard lock(mutex_);
    connections_.emplace_back([this, connection] { serveConnection(connection); });
  }
}

void HostileServer::serveConnection(int connection) {
  // A send the client does not take within this long is given up.
  const timeval sendLimit{5, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  bool answered = false;
  while (!stopping()) {
    pollfd entry{connection, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(kPoll.count())) <= 0) continue;
    uint8_t chunk[4096];
    if (::recv(connection, chunk, sizeof chunk, 0) <= 0) break;  // the client is done
    if (answered) continue;
    answered = true;
    const Bytes& reply = *script_.tcp;
    std::size_t sent = 0;
    while (sent < reply.size() && !stopping()) {
      const ssize_t n = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  ::close(connection);
}

}  // namespace statprobe::testing
