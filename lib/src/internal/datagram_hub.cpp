// SPDX-License-Identifier: MIT
// How: each socket waits for readiness with one Asio wait; when it wakes it
// reads the error queue and then up to kSlice datagrams, routes each to its
// flow and wakes the flow's waiting receive by cancelling its timer. A
// socket that still has datagrams after a slice posts its next slice rather
// than waiting: Asio's epoll registration is edge-triggered, so a wait is
// only armed once the socket is empty, and no attempt holds the loop for
// long.
#include "internal/datagram_hub.h"

#include "internal/connection.h"

#include <linux/errqueue.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace statprobe::internal {
namespace {

namespace asio = boost::asio;

// Datagrams read in one turn of the loop, at most.
constexpr std::size_t kSlice = 64;
// Flows on one socket before another is opened.
constexpr std::size_t kFlowsPerSocket = 4096;
// Entries of the quiet times before ended ones are first swept out.
constexpr std::size_t kQuietSweep = 1024;
// Errors a send may find pending on the socket, handed on before it gives up.
constexpr int kPendingErrors = 8;
// How soon a send into a full buffer is tried again.
constexpr auto kSendRetry = std::chrono::milliseconds(1);

// Every datagram and every join looks a server up: the key is mixed eight
// bytes at a time rather than byte by byte.
struct KeyHash {
  std::size_t operator()(const Endpoint::Key& key) const {
    uint64_t words[3] = {};
    static_assert(sizeof(Endpoint::Key) <= sizeof words);
    std::memcpy(words, key.data(), key.size());
    uint64_t hash = 0x9E3779B97F4A7C15ULL;
    for (const uint64_t word : words) {
      hash = (hash ^ word) * 0xBF58476D1CE4E5B9ULL;
      hash ^= hash >> 31;
    }
    return static_cast<std::size_t>(hash);
  }
};

void enable(int fd, int level, int name) {
  const int on = 1;
  (void)::setsockopt(fd, level, name, &on, sizeof on);
}

// The kernel's count of datagrams this socket dropped for want of room.
uint32_t droppedBy(int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 || length <= SK_MEMINFO_DROPS * sizeof(uint32_t)) {
    return 0;
  }
  return info[SK_MEMINFO_DROPS];
}

// What an ICMP message from a server's host reports, as a socket error.
bool reportsPeer(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN ||
         error == ENETDOWN || error == EPROTO || error == ENOPROTOOPT;
}

// The errors of a server's host that end its flows: not those this machine
// makes itself (a path MTU note, say).
bool endsFlows(const sock_extended_err& error) {
  return (error.ee_origin == SO_EE_ORIGIN_ICMP || error.ee_origin == SO_EE_ORIGIN_ICMP6) && error.ee_errno != 0 &&
         error.ee_errno != EMSGSIZE;
}

}  // namespace

struct DatagramHub::Socket : std::enable_shared_from_this<Socket> {
  Socket(const Executor& executor, int socketFamily) : descriptor(executor), family(socketFamily) {}

  asio::posix::stream_descriptor descriptor;
  int family;
  DatagramHub* hub = nullptr;  // null once the hub is gone
  bool primary = false;        // the family's first socket, kept while the hub lives
  std::unordered_map<Endpoint::Key, std::vector<Flow*>, KeyHash> flows;
  std::size_t flowCount = 0;
  uint32_t drops = 0;  // as the kernel last said
  // Servers whose untagged flow left lately, until when the next keeps off.
  std::unordered_map<Endpoint::Key, Clock::time_point, KeyHash> quiet;
  std::size_t nextSweep = kQuietSweep;

  int fd() { return descriptor.native_handle(); }
  bool open() const { return descriptor.is_open(); }

  bool hasUntagged(const Endpoint::Key& key) const {
    const auto found = flows.find(key);
    if (found == flows.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(), [](const Flow* flow) { return !flow->tagged_; });
  }

  void add(Flow& flow) {
    flows[flow.key_].push_back(&flow);
    ++flowCount;
  }

  void remove(Flow& flow) {
    const auto found = flows.find(flow.key_);
    if (found == flows.end()) return;
    std::erase(found->second, &flow);
    if (found->second.empty()) flows.erase(found);
    --flowCount;
  }

  void arm() {
    descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& error) {
                            if (error || !self->open()) return;
                            self->drain(kSlice);
                          });
  }

  // Reads what the socket holds, at most slice datagrams; then waits again,
  // or posts the next slice when the socket was not emptied.
  void drain(std::size_t slice) {
    drainErrors();
    const std::span<uint8_t> scratch = receiveScratch();
    std::size_t read = 0;
    bool empty = false;
    while (read < slice) {
      sockaddr_storage from{};
      const Received received = receiveTimed(fd(), scratch.data(), scratch.size(), MSG_TRUNC, &from);
      if (received.count < 0) {
        if (received.error == EINTR) continue;
        if (received.error == EAGAIN || received.error == EWOULDBLOCK) {
          empty = true;
          break;
        }
        // A pending error of the socket (an ICMP message): its details
        // are on the error queue.
        drainErrors();
        continue;
      }
      ++read;
      if (received.hasDrops) drops = received.drops;
      const auto size = std::min(static_cast<std::size_t>(received.count), scratch.size());
      route(Endpoint::Of(reinterpret_cast<const sockaddr*>(&from), sizeof from).key(),
            std::span<const uint8_t>(scratch.data(), size), received.arrival.value_or(Clock::now()));
    }
    if (slice == kSlice) {
      if (empty) {
        arm();
      } else {
        asio::post(descriptor.get_executor(), [self = shared_from_this()] {
          if (self->open()) self->drain(kSlice);
        });
      }
    }
  }

  void drainErrors() {
    while (true) {
      sockaddr_storage to{};
      char payload[64];
      iovec part{payload, sizeof payload};
      alignas(cmsghdr) char control[512];
      msghdr message{};
      message.msg_name = &to;
      message.msg_namelen = sizeof to;
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      if (::recvmsg(fd(), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::optional<sock_extended_err> error;
      Clock::time_point at = Clock::now();
      for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SCM_TIMESTAMPNS) {
          timespec stamp{};
          std::memcpy(&stamp, CMSG_DATA(entry), sizeof stamp);
          at = arrivalOf(stamp);
        } else if ((entry->cmsg_level == SOL_IP && entry->cmsg_type == IP_RECVERR) ||
                   (entry->cmsg_level == SOL_IPV6 && entry->cmsg_type == IPV6_RECVERR)) {
          error.emplace();
          std::memcpy(&*error, CMSG_DATA(entry), sizeof *error);
        }
      }
      if (!error || !endsFlows(*error) || message.msg_namelen == 0) continue;
      const auto found = flows.find(Endpoint::Of(reinterpret_cast<const sockaddr*>(&to), message.msg_namelen).key());
      if (found == flows.end()) continue;
      for (Flow* flow : found->second) {
        if (!flow->sent_ || flow->failure_) continue;
        flow->failure_ = Flow::Failure{static_cast<int>(error->ee_errno), at};
        flow->wake();
      }
    }
  }

  void route(const Endpoint::Key& key, std::span<const uint8_t> datagram, Clock::time_point at) {
    const auto found = flows.find(key);
    if (found == flows.end()) return;
    Flow* chosen = chooseFlow(found->second, datagram);
    if (chosen == nullptr || chosen->queuedBytes_ + datagram.size() > kFlowQueueBytes) return;
    chosen->queue_.push_back({std::vector<uint8_t>(datagram.begin(), datagram.end()), at});
    chosen->queuedBytes_ += datagram.size();
    chosen->wake();
  }

  static bool beginsWithHead(const Flow& flow, std::span<const uint8_t> datagram) {
    if (flow.heads_.empty()) return true;
    return std::any_of(flow.heads_.begin(), flow.heads_.end(), [&](const ReplyHead& head) {
      return datagram.size() >= head.size() && std::equal(head.begin(), head.end(), datagram.begin());
    });
  }

  static Flow* chooseFlow(const std::vector<Flow*>& server, std::span<const uint8_t> datagram) {
    for (Flow* flow : server) {
      if (flow->tagged_ && flow->claims(datagram)) return flow;
    }
    for (Flow* flow : server) {
      if (!flow->tagged_ && beginsWithHead(*flow, datagram)) return flow;
    }
    return nullptr;
  }

  // Until when an untagged flow of this server must keep off: a past time
  // when it may join now, the latest time while one is in flight.
  Clock::time_point quietUntil(const Endpoint::Key& key, Clock::time_point now) {
    if (hasUntagged(key)) return Clock::time_point::max();
    const auto found = quiet.find(key);
    if (found == quiet.end()) return Clock::time_point::min();
    if (found->second > now) return found->second;
    quiet.erase(found);
    return Clock::time_point::min();
  }

  void leftQuietly(const Flow& flow) {
    const auto now = Clock::now();
    // The ended quiet times go in batches, so the map holds about the
    // servers left within the longest quiet time.
    if (quiet.size() >= nextSweep) {
      std::erase_if(quiet, [&](const auto& entry) { return entry.second <= now; });
      nextSweep = std::max<std::size_t>(kQuietSweep, 2 * quiet.size());
    }
    quiet[flow.key_] = saturatingAdd(now, flow.quiet_);
  }

  void close() {
    boost::system::error_code ignored;
    descriptor.close(ignored);
  }
};

// --- Flow ----------------------------------------------------------------------

DatagramHub::Flow::~Flow() {
  if (!socket_) return;
  socket_->remove(*this);
  if (!tagged_ && quiet_ > Duration::zero() && socket_->open()) {
    try {
      socket_->leftQuietly(*this);
    } catch (const std::bad_alloc&) {
      // Without the note the next flow may join at once: a risk, not a fault.
    }
  }
  // A socket opened for a crowd or a clash goes once it is idle.
  if (socket_->flowCount == 0 && !socket_->primary && socket_->hub != nullptr) {
    auto& sockets = socket_->hub->sockets_;
    socket_->close();
    std::erase(sockets, socket_);
  }
}

void DatagramHub::Flow::SetTag(std::size_t offset, std::span<const uint8_t> tag) {
  tagOffset_ = offset;
  tag_.assign(tag.begin(), tag.end());
}

bool DatagramHub::Flow::claims(std::span<const uint8_t> datagram) const {
  return !tag_.empty() && datagram.size() >= tagOffset_ + tag_.size() &&
         std::equal(tag_.begin(), tag_.end(), datagram.begin() + static_cast<std::ptrdiff_t>(tagOffset_));
}

void DatagramHub::Flow::wake() {
  if (waiter_ != nullptr) waiter_->cancel();
}

// --- DatagramHub ---------------------------------------------------------------

DatagramHub::DatagramHub(const Executor& executor) : executor_(executor) {}

DatagramHub::~DatagramHub() {
  for (const auto& socket : sockets_) {
    socket->hub = nullptr;
    socket->close();
  }
}

std::size_t DatagramHub::Sockets() const { return sockets_.size(); }

void DatagramHub::HoldArrivalStamps() {
  int error = 0;
  const auto socket = open(AF_INET, error);
  if (!socket) return;
  // Bound as a first send would bind it, so that it can send to itself.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(socket->fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return;
  const auto until = Clock::now() + kStampWait;
  constexpr timespec kRetry{0, 1'000'000};
  while (!stampsOnArrival(socket->fd()) && Clock::now() < until) (void)::nanosleep(&kRetry, nullptr);
}

std::shared_ptr<DatagramHub::Socket> DatagramHub::open(int family, int& error, bool spare) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  // Descriptors are numbered lowest first, so one at half the limit or
  // beyond means half of them are taken: the attempts' TCP connections
  // need them more than a spare socket does.
  rlimit files{};
  if (spare && ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(fd) >= files.rlim_cur / 2) {
    ::close(fd);
    error = EMFILE;
    return nullptr;
  }
  std::shared_ptr<Socket> socket;
  try {
    socket = std::make_shared<Socket>(executor_, family);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    error = ENOMEM;
    return nullptr;
  }
  stampArrivals(fd);
  enable(fd, SOL_SOCKET, SO_RXQ_OVFL);
  enable(fd, SOL_IP, IP_RECVERR);
  if (family == AF_INET6) {
    enable(fd, SOL_IPV6, IPV6_RECVERR);
    const int dualStack = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack);
  }
  makeReceiveRoom(fd);
  boost::system::error_code assigned;
  socket->descriptor.assign(fd, assigned);
  if (assigned) {
    ::close(fd);
    error = assigned.value();
    return nullptr;
  }
  socket->hub = this;
  try {
    sockets_.push_back(socket);
  } catch (const std::bad_alloc&) {
    socket->close();
    error = ENOMEM;
    return nullptr;
  }
  socket->primary = std::none_of(sockets_.begin(), sockets_.end() - 1,
                                 [family](const auto& other) { return other->family == family; });
  socket->arm();
  return socket;
}

int DatagramHub::Join(Flow& flow, const Endpoint& server, bool tagged, std::span<const ReplyHead> heads,
                      Duration quiet) {
  flow.server_ = server;
  flow.key_ = server.key();
  flow.tagged_ = tagged;
  flow.heads_ = heads;
  flow.quiet_ = quiet;
  const auto now = Clock::now();
  std::shared_ptr<Socket> crowded;     // a socket that may take it, though it is full
  std::shared_ptr<Socket> leastQuiet;  // the socket whose quiet time for the server ends first
  auto leastUntil = Clock::time_point::max();
  std::size_t ofFamily = 0;
  for (const auto& socket : sockets_) {
    if (socket->family != server.family || !socket->open()) continue;
    ++ofFamily;
    if (!tagged) {
      const auto until = socket->quietUntil(flow.key_, now);
      if (until > now) {
        if (until < leastUntil) {
          leastUntil = until;
          leastQuiet = socket;
        }
        continue;
      }
    }
    if (socket->flowCount >= kFlowsPerSocket) {
      if (!crowded) crowded = socket;
      continue;
    }
    flow.socket_ = socket;
    break;
  }
  if (!flow.socket_) {
    int error = ENOBUFS;
    // A socket merely quiet for the server is the fallback: the one opened
    // to spare it is a spare, taken only while descriptors are plentiful.
    if (ofFamily < kMostSockets) flow.socket_ = open(server.family, error, leastQuiet != nullptr);
    if (!flow.socket_) flow.socket_ = crowded;
    // Only when no other socket can be had: a late reply of the exchange
    // before may yet come there, a risk rather than no exchange at all.
    if (!flow.socket_) flow.socket_ = leastQuiet;
    if (!flow.socket_) return error;
  }
  flow.socket_->add(flow);
  return 0;
}

int DatagramHub::SendNow(Flow& flow, std::span<const uint8_t> datagram) {
  Socket& socket = *flow.socket_;
  flow.dropsAtSend_ = socket.drops;
  flow.sent_ = true;
  int pendingErrors = 0;
  while (true) {
    const ssize_t sent = ::sendto(socket.fd(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&flow.server_.address), flow.server_.length);
    if (sent >= 0) return 0;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK) return EAGAIN;
    // The socket reports an error that another flow's server sent (its
    // first report clears it): hand it to its flows and send again.
    if (reportsPeer(error) && pendingErrors++ < kPendingErrors) {
      socket.drainErrors();
      continue;
    }
    return error;
  }
}

awaitable<int> DatagramHub::Send(Flow& flow, std::span<const uint8_t> datagram, Clock::time_point deadline,
                                 asio::steady_timer& timer) {
  while (true) {
    const int error = SendNow(flow, datagram);
    if (error != EAGAIN) co_return error;
    if (Clock::now() >= deadline) co_return ETIMEDOUT;
    // The send buffer is full, which a shared socket seldom is: try again
    // shortly. (A wait for room on the socket could not be cancelled alone.)
    timer.expires_at(std::min(deadline, Clock::now() + kSendRetry));
    (void)co_await timer.async_wait(kNoThrow);
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return ECANCELED;
  }
}

awaitable<DatagramHub::Reception> DatagramHub::Receive(Flow& flow, Clock::time_point deadline,
                                                       asio::steady_timer& timer) {
  bool lookedLast = false;
  while (true) {
    if (!flow.queue_.empty()) {
      // A datagram that came after the deadline is a time-out; it stays for
      // the next receive, where a retry makes its reply count.
      if (flow.queue_.front().at > deadline) co_return Reception{ETIMEDOUT, {}};
      Reception taken{0, std::move(flow.queue_.front().bytes)};
      flow.queuedBytes_ -= taken.bytes.size();
      flow.queue_.erase(flow.queue_.begin());
      co_return taken;
    }
    if (flow.failure_) {
      const auto failure = *flow.failure_;
      if (failure.at > deadline) co_return Reception{ETIMEDOUT, {}};
      flow.failure_.reset();
      co_return Reception{failure.error, {}};
    }
    Socket& socket = *flow.socket_;
    if (Clock::now() >= deadline) {
      if (!lookedLast) {
        // What arrived while the loop was busy counts: read it now.
        lookedLast = true;
        socket.drain(std::numeric_limits<std::size_t>::max());
        continue;
      }
      const uint32_t dropped = droppedBy(socket.fd());
      socket.drops = std::max(socket.drops, dropped);
      if (dropped != flow.dropsAtSend_) co_return Reception{ENOBUFS, {}};
      co_return Reception{ETIMEDOUT, {}};
    }
    flow.waiter_ = &timer;
    timer.expires_at(deadline);
    (void)co_await timer.async_wait(kNoThrow);
    flow.waiter_ = nullptr;
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return Reception{ECANCELED, {}};
  }
}

}  // namespace statprobe::internal
