// SPDX-License-Identifier: MIT
#include "event_loop.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>

#include "bytes.h"
#include "lossy.h"
#include "quake3_replies.h"
#include "replies.h"
#include "socket.h"
#include "source_replies.h"

namespace statprobe::demo {
namespace {

struct Connection {
  Socket socket;
  Bytes pending;
  Bytes out;
  std::size_t sent = 0;
  bool peerDone = false;
  bool held = false;  // a dead port's: never read or answered
  const Enabled* enabled = nullptr;  // what its port speaks
};

// One epoll loop over a share of the ports, on one thread, with the state
// its ports keep for their clients.
class Server {
 public:
  Server(std::vector<Port> ports, const Setup& setup)
      : ports_(std::move(ports)),
        enabled_(setup.enabled),
        lossy_(setup.lossy),
        challenges_(ports_.size(), setup.queryState) {}

  // Serves until stop, or until stopping is set; a server given a signal
  // descriptor (a signalfd, else -1) sets stopping when a signal comes.
  bool run(Clock::time_point stop, std::atomic<bool>& stopping, int signals) {
    epoll_ = Socket(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return false;
    if (signals >= 0 && !watch(signals, EPOLLIN, kSignalTag)) return false;
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      const Kind& kind = *ports_[i].kind;
      if (kind.tcp != TcpPlay::Refuse && !watch(ports_[i].tcp.fd(), EPOLLIN, kTcpTag | i)) return false;
      if (kind.udp != UdpPlay::Unreachable && !watch(ports_[i].udp.fd(), EPOLLIN, kUdpTag | i)) return false;
    }
    std::vector<epoll_event> events(1024);
    while (true) {
      const auto now = Clock::now();
      if (now >= stop || stopping.load(std::memory_order_relaxed)) return true;
      expire(deadlines_, now);
      expire(holdDeadlines_, now);
      if (!starved_.empty()) retryAccepts();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop - now).count();
      const int ready = ::epoll_wait(epoll_.fd(), events.data(), static_cast<int>(events.size()),
                                     static_cast<int>(std::min<long>(left + 1, 50)));
      for (int i = 0; i < ready; ++i) {
        if ((events[static_cast<std::size_t>(i)].data.u64 & kTagMask) == kSignalTag) stopping = true;
        dispatch(events[static_cast<std::size_t>(i)]);
      }
    }
  }

  const Counts& counts() const { return counts_; }

 private:
  using Deadlines = std::deque<std::pair<Clock::time_point, uint64_t>>;  // in order of connection, so of deadline

  // What an event's data says: the kind of socket, and its port's index or
  // the connection's serial number.
  static constexpr uint64_t kSignalTag = 0;
  static constexpr uint64_t kTcpTag = 1ULL << 62;
  static constexpr uint64_t kUdpTag = 2ULL << 62;
  static constexpr uint64_t kConnectionTag = 3ULL << 62;
  static constexpr uint64_t kTagMask = 3ULL << 62;
  // A client is served for at most this long after it connected.
  static constexpr auto kIdleLimit = std::chrono::seconds(2);
  // A dead port holds a connection for at most this long: longer than any
  // client waits for it, short enough that leftovers free their descriptors.
  static constexpr auto kHoldLimit = std::chrono::seconds(60);
  // Input that holds no whole frame past this size is not a client's.
  static constexpr std::size_t kInputLimit = 1 << 20;
  // A client that asks faster than it reads is dropped past this backlog.
  static constexpr std::size_t kOutputLimit = 8 << 20;

  bool watch(int fd, uint32_t events, uint64_t data) {
    epoll_event event{};
    event.events = events | EPOLLET;
    event.data.u64 = data;
    return ::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, fd, &event) == 0;
  }

  // The protocols a port answers: its kind's own, or the server's.
  const Enabled& speaks(const Port& port) const { return port.kind->speaks ? *port.kind->speaks : enabled_; }

  void dispatch(const epoll_event& event) {
    const uint64_t tag = event.data.u64 & kTagMask;
    const uint64_t value = event.data.u64 & ~kTagMask;
    if (tag == kTcpTag) acceptAll(static_cast<std::size_t>(value));
    if (tag == kUdpTag) answerAll(static_cast<std::size_t>(value));
    if (tag == kConnectionTag) serve(value);
  }

  void acceptAll(std::size_t index) {
    const bool hold = ports_[index].kind->tcp == TcpPlay::Hold;
    while (true) {
      const int fd = ::accept4(ports_[index].tcp.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: the queued clients wait until a
        // connection closes or the next tick.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) starved_.push_back(index);
        return;
      }
      ++counts_.tcpConnections;
      const uint64_t serial = nextSerial_++;
      // A held connection is only watched for its client's hang-up.
      if (!watch(fd, hold ? EPOLLRDHUP : EPOLLIN | EPOLLOUT | EPOLLRDHUP, kConnectionTag | serial)) {
        ::close(fd);
        continue;
      }
      connections_.emplace(serial, Connection{Socket(fd), {}, {}, 0, false, hold, &speaks(ports_[index])});
      (hold ? holdDeadlines_ : deadlines_).emplace_back(Clock::now() + (hold ? kHoldLimit : kIdleLimit), serial);
    }
  }

  void retryAccepts() {
    std::vector<std::size_t> waiting;
    waiting.swap(starved_);
    for (const std::size_t index : waiting) acceptAll(index);
  }

  void serve(uint64_t serial) {
    const auto found = connections_.find(serial);
    if (found == connections_.end()) return;
    Connection& connection = found->second;
    if (connection.held || !receive(connection) || !flush(connection) ||
        (connection.peerDone && connection.sent == connection.out.size())) {
      close(found);
    }
  }

  // Reads until the socket has nothing more; false when the connection must end.
  bool receive(Connection& connection) {
    uint8_t chunk[16384];
    while (!connection.peerDone) {
      const ssize_t n = ::recv(connection.socket.fd(), chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (n == 0) {
        connection.peerDone = true;
        break;
      }
      connection.pending.insert(connection.pending.end(), chunk, chunk + n);
      answerStream(connection.pending, connection.out, *connection.enabled);
      if (connection.pending.size() > kInputLimit || connection.out.size() > kOutputLimit) return false;
    }
    return true;
  }

  bool flush(Connection& connection) {
    while (connection.sent < connection.out.size()) {
      const ssize_t n = ::send(connection.socket.fd(), connection.out.data() + connection.sent,
                               connection.out.size() - connection.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      connection.sent += static_cast<std::size_t>(n);
    }
    connection.out.clear();
    connection.sent = 0;
    return true;
  }

  void close(std::unordered_map<uint64_t, Connection>::iterator connection) {
    connections_.erase(connection);
    if (!starved_.empty()) retryAccepts();
  }

  void expire(Deadlines& deadlines, Clock::time_point now) {
    while (!deadlines.empty() && deadlines.front().first <= now) {
      const auto found = connections_.find(deadlines.front().second);
      deadlines.pop_front();
      if (found != connections_.end()) close(found);
    }
  }

  // The Minecraft query's answer, counted.
  Bytes answerQuery(std::size_t index, const sockaddr_storage& peer, const uint8_t* request, std::size_t size) {
    QueryChallenges::Answer answer = challenges_.answer(index, ports_[index].number, peer, request, size);
    if (answer.outcome == QueryChallenges::Outcome::Handshake) ++counts_.handshakes;
    if (answer.outcome == QueryChallenges::Outcome::StatAnswered) ++counts_.statsAnswered;
    if (answer.outcome == QueryChallenges::Outcome::StatRefused) ++counts_.statsRefused;
    return std::move(answer.reply);
  }

  void answerAll(std::size_t index) {
    // minecraft_udp, whose answers keep a challenge per client here.
    static constexpr std::size_t kQuery = speakerOf(kQuerySpeaker.protocol).value();
    const Port& port = ports_[index];
    const UdpPlay play = port.kind->udp;
    const Enabled& enabled = speaks(port);
    uint8_t request[2048];
    // Errors the socket reports once (an ICMP message) are skipped; the
    // bound keeps a socket that fails on every call from holding the loop.
    for (int failures = 0; failures < 64;) {
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof peer;
      const ssize_t n =
          ::recvfrom(port.udp.fd(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        ++failures;
        continue;
      }
      const auto size = static_cast<std::size_t>(n);
      if (size == 0 || play == UdpPlay::Silent) continue;
      if (play == UdpPlay::SourceOnly && (size < 4 || std::memcmp(request, "\xFF\xFF\xFF\xFF", 4) != 0)) continue;
      if (play == UdpPlay::Quake3Only) {
        if (!isQuake3Request(request, size)) continue;
        const Bytes reply = quake3Reply(request, size, port.number);
        ::sendto(port.udp.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
        continue;
      }
      if (lossy_ && lossyFilter_.dropsFirst(index, peer, request, size)) continue;
      if (request[0] == 0xFE) {
        const Bytes reply = enabled.has(kQuery) ? answerQuery(index, peer, request, size) : Bytes();
        if (!reply.empty()) {
          ::sendto(port.udp.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
        }
        continue;
      }
      if (isInfoRequest(request, size)) ++counts_.sourceInfo;
      for (const Bytes& reply : datagramReplies(request, size, port.number, enabled)) {
        ::sendto(port.udp.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
      }
    }
  }

  std::vector<Port> ports_;
  Enabled enabled_;
  bool lossy_ = false;
  QueryChallenges challenges_;
  Counts counts_;
  Socket epoll_;
  std::unordered_map<uint64_t, Connection> connections_;
  Deadlines deadlines_;
  Deadlines holdDeadlines_;
  std::vector<std::size_t> starved_;  // listeners whose queue waits for a descriptor
  LossyFilter lossyFilter_;
  uint64_t nextSerial_ = 0;
};

}  // namespace

std::vector<std::vector<Port>> shares(std::vector<Port> ports, std::size_t threads) {
  std::vector<std::vector<Port>> out(std::min(threads, ports.size()));
  for (std::size_t i = 0; i < ports.size(); ++i) out[i % out.size()].push_back(std::move(ports[i]));
  return out;
}

std::optional<Counts> serve(std::vector<std::vector<Port>> portShares, const Setup& setup, Clock::time_point stop,
                            int signals) {
  std::vector<Server> servers;
  servers.reserve(portShares.size());
  for (auto& share : portShares) servers.emplace_back(std::move(share), setup);
  std::atomic<bool> stopping{false};
  std::vector<char> served(servers.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < servers.size(); ++i) {
    threads.emplace_back([&, i] { served[i] = servers[i].run(stop, stopping, -1); });
  }
  served[0] = servers[0].run(stop, stopping, signals);
  // A loop that could not start ends the others too.
  if (!served[0]) stopping = true;
  for (auto& thread : threads) thread.join();
  if (!std::all_of(served.begin(), served.end(), [](char ok) { return ok != 0; })) return std::nullopt;
  Counts counts;
  for (const Server& server : servers) counts += server.counts();
  return counts;
}

}  // namespace statprobe::demo
