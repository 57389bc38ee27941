// SPDX-License-Identifier: MIT
// How: the lookups of a Resolver share one c-ares channel (another is made
// only when one holds kQueriesPerChannel queries). Each c-ares call gets a
// small Query of its own as its callback's argument; the Query points back
// at its lookup until the lookup is done or gives up, and is freed by the
// callback, which c-ares calls exactly once for every query: with the
// answer, at the query's own end, or when the channel is destroyed. A lookup
// that gives up (its deadline, its coroutine's cancellation) only unhooks
// its Query, since c-ares 1.18 can only cancel every query of a channel at
// once; the channel's time-out and tries bound how long the query runs on.
//
// c-ares opens and closes its sockets through our socket functions, so each
// socket is registered with the loop right after it is made and taken off
// it right before it is closed. Which socket waits for what is asked from
// ares_getsock after every call into c-ares; one timer per channel wakes at
// c-ares' next retry.
//
// The coroutine of a lookup waits on a timer of its own that expires at the
// deadline: the callback cancels that timer when the answer is in, and the
// awaiting coroutine's cancellation slot reaches it the same way.
// Completions are never run inside a c-ares callback: the callback records
// the outcome, and the coroutine resumes from the loop.
//
// Asynchronous handlers hold the channel (and the socket they wait on)
// through shared pointers, so a handler that runs after the Resolver is
// gone finds a closed channel and does nothing.
#include "internal/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "internal/endpoint.h"
#include "statprobe/text.h"

namespace statprobe::internal {
namespace asio = boost::asio;
namespace {

using Clock = Resolver::Clock;

constexpr std::string_view kNotFound = "name or service not known";
constexpr std::string_view kNoAddress = "no address associated with hostname";
constexpr std::string_view kTemporary = "temporary failure in name resolution";
constexpr std::string_view kTimeout = "i/o timeout";
constexpr std::string_view kCanceled = "operation canceled";
constexpr std::string_view kClosed = "resolver closed";
constexpr std::string_view kOutOfMemory = "out of memory";

constexpr int kClassInternet = 1;
constexpr int kTypeSrv = 33;
constexpr uint16_t kDnsPort = 53;
// The query time limit's bounds.
constexpr std::chrono::milliseconds kLeastQueryLimit{1};
constexpr std::chrono::milliseconds kMostQueryLimit{10000};
// One question per server and name: a lookup's deadline is one time limit,
// so a second try could only come after it.
constexpr int kTries = 1;

Error outOfMemory() { return Error::Local(std::string(kOutOfMemory)); }

// The socket failures that are this machine's, not the server's.
bool isShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

Error statusError(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return Error(std::string(kNotFound));
    case ARES_ENODATA:
      return Error(std::string(kNoAddress));
    case ARES_ENOMEM:
      return outOfMemory();
    case ARES_ECANCELLED:
      return Error(std::string(kCanceled));
    case ARES_EDESTRUCTION:
      return Error(std::string(kClosed));
    default:
      return Error(std::string(kTemporary));
  }
}

Error startError(int status) {
  if (status == ARES_ENOMEM) return outOfMemory();
  return Error("cannot start the resolver: " + lowercaseFirst(ares_strerror(status)));
}

struct AddrinfoFree {
  void operator()(ares_addrinfo* list) const { ares_freeaddrinfo(list); }
};
struct DataFree {
  void operator()(void* data) const { ares_free_data(data); }
};

// One DNS server given as text.
struct ServerAddress {
  ares_addr_port_node node{};
};

std::optional<uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

Result<ServerAddress> parseServer(std::string_view text) {
  const auto invalid = [&](std::string_view reason) {
    return Error("invalid DNS server " + quote(text) + ": " + std::string(reason));
  };
  constexpr std::string_view kForms = "want IPv4, IPv4:PORT, [IPv6] or [IPv6]:PORT";
  std::string_view host = text;
  std::string_view port;
  bool hasPort = false;
  int family = AF_INET;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return invalid(kForms);
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid(kForms);
      port = rest.substr(1);
      hasPort = true;
    }
    family = AF_INET6;
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    if (text.find(':', colon + 1) != std::string_view::npos) return invalid(kForms);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    hasPort = true;
  }
  ServerAddress server;
  server.node.family = family;
  const std::string hostText(host);
  void* target = family == AF_INET ? static_cast<void*>(&server.node.addr.addr4)
                                   : static_cast<void*>(&server.node.addr.addr6);
  if (host.find('\0') != std::string_view::npos || ::inet_pton(family, hostText.c_str(), target) != 1) {
    return invalid(kForms);
  }
  uint16_t number = kDnsPort;
  if (hasPort) {
    const auto parsed = parsePort(port);
    if (!parsed) return invalid("the port must be a number from 1 to 65535");
    number = *parsed;
  }
  server.node.udp_port = number;
  server.node.tcp_port = number;
  return server;
}

std::optional<asio::ip::address> literalAddress(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return asio::ip::address_v4(ntohl(v4.s_addr));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6, bytes.size());
    return asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

std::optional<asio::ip::address> addressOf(const ares_addrinfo_node& node) {
  if (node.ai_family == AF_INET && node.ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, node.ai_addr, sizeof in);
    return asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
  }
  if (node.ai_family == AF_INET6 && node.ai_addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, node.ai_addr, sizeof in6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return asio::ip::address_v6(bytes, in6.sin6_scope_id);
  }
  return std::nullopt;
}

// IPv4 first, then IPv6, each in the order received, without repeats.
std::vector<asio::ip::address> addressesOf(const ares_addrinfo* list) {
  std::vector<asio::ip::address> addresses;
  for (const bool v4 : {true, false}) {
    for (const ares_addrinfo_node* node = list != nullptr ? list->nodes : nullptr; node != nullptr;
         node = node->ai_next) {
      const auto address = addressOf(*node);
      if (!address || address->is_v4() != v4) continue;
      if (std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) addresses.push_back(*address);
    }
  }
  return addresses;
}

uint64_t splitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

std::optional<SrvTarget> chooseSrv(std::span<const SrvRecord> records, uint64_t draw) {
  if (records.empty()) return std::nullopt;
  uint16_t lowest = records.front().priority;
  for (const SrvRecord& record : records) lowest = std::min(lowest, record.priority);
  // Records of weight 0 come first, so a draw of 0 is the only one that
  // picks them.
  uint64_t total = 0;
  for (const SrvRecord& record : records) {
    if (record.priority == lowest) total += record.weight;
  }
  const uint64_t point = draw % (total + 1);
  const SrvRecord* chosen = nullptr;
  uint64_t running = 0;
  for (const bool zeroWeights : {true, false}) {
    for (const SrvRecord& record : records) {
      if (chosen != nullptr || record.priority != lowest || (record.weight == 0) != zeroWeights) continue;
      running += record.weight;
      if (running >= point) chosen = &record;
    }
  }
  if (chosen == nullptr || chosen->host.empty() || chosen->host == ".") return std::nullopt;
  return SrvTarget{chosen->host, chosen->port};
}

// ---------------------------------------------------------------------------

struct Resolver::Configuration {
  ares_channel prototype = nullptr;  // runs no lookup; every channel is a copy of it
  Configuration() = default;
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;
  ~Configuration() {
    if (prototype != nullptr) ares_destroy(prototype);
  }
};

// One c-ares call: its callback's argument, freed by the callback.
struct Resolver::Query {
  Lookup* lookup;  // null once the lookup is done or has given up
  std::shared_ptr<Channel> channel;
};

class Resolver::Lookup {
 public:
  Lookup(Resolver& resolver, Clock::time_point deadline);
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  enum class Kind { Addresses, Srv };
  void start(Kind kind, const std::string& name) noexcept;
  bool done() const { return done_; }
  Lookup* next() const { return next_; }

  // Waits until the lookup is done, its deadline passes, or the awaiting
  // coroutine is cancelled; then it is done.
  asio::awaitable<void> wait();

  // The Resolver is going away.
  void abandon() noexcept;

  // Outcomes, recorded from inside c-ares callbacks.
  void fail(Error error) noexcept;
  void completeAddresses(int status, const ares_addrinfo* list, int shortage) noexcept;
  void completeSrv(int status, const unsigned char* reply, int length, int shortage) noexcept;

  Result<std::vector<asio::ip::address>> takeAddresses();
  Result<std::optional<SrvTarget>> takeSrv();

 private:
  void unlink() noexcept;
  Error failureOf(int status) const;
  // Unhooks the query, which runs on to its own end for nobody.
  void giveUp() noexcept;
  void finish() noexcept;

  Resolver* resolver_;
  Query* query_ = nullptr;  // while c-ares runs it for this lookup
  Clock::time_point deadline_;
  asio::steady_timer wake_;
  bool done_ = false;
  std::optional<Error> error_;
  std::vector<asio::ip::address> addresses_;
  std::optional<SrvTarget> srv_;
  Lookup* previous_ = nullptr;
  Lookup* next_ = nullptr;
};

class Resolver::Channel : public std::enable_shared_from_this<Channel> {
 public:
  static Result<std::shared_ptr<Channel>> make(Resolver& owner, ares_channel prototype);
  explicit Channel(asio::any_io_executor executor) : executor_(executor), timer_(executor) {}
  ~Channel() { close(); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ares_channel handle() const { return handle_; }
  int shortage() const { return shortage_; }
  std::size_t sockets() const { return watchers_.size(); }
  std::size_t queries() const { return queries_; }
  void started() { ++queries_; }
  void ended() { --queries_; }

  // To call after every call into c-ares: watches what c-ares waits for.
  void settle() noexcept;
  // Destroys the c-ares channel: its queries end with ARES_EDESTRUCTION.
  void close() noexcept;

  static void onAddresses(void* data, int status, int timeouts, ares_addrinfo* list) noexcept;
  static void onSrv(void* data, int status, int timeouts, unsigned char* reply, int length) noexcept;

 private:
  struct Watcher {
    explicit Watcher(const asio::any_io_executor& executor) : descriptor(executor) {}
    asio::posix::stream_descriptor descriptor;
    ares_socket_t fd = ARES_SOCKET_BAD;
    bool open = true;
    bool wantRead = false;
    bool wantWrite = false;
    bool reading = false;
    bool writing = false;
  };

  static ares_socket_t openSocket(int domain, int type, int protocol, void* data) noexcept;
  static int closeSocket(ares_socket_t fd, void* data) noexcept;
  static int connectSocket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void* data) noexcept;
  static ares_ssize_t receiveFrom(ares_socket_t fd, void* buffer, std::size_t length, int flags, sockaddr* from,
                                  ares_socklen_t* fromLength, void* data) noexcept;
  static ares_ssize_t sendVector(ares_socket_t fd, const iovec* parts, int count, void* data) noexcept;
  static const ares_socket_functions kSocketFunctions;

  void watch();
  void arm(const std::shared_ptr<Watcher>& watcher);
  void schedule();
  void onReady(ares_socket_t fd, bool readable) noexcept;
  void onTimer() noexcept;

  asio::any_io_executor executor_;
  ares_channel handle_ = nullptr;
  std::size_t queries_ = 0;
  int shortage_ = 0;  // the errno of the last socket that could not be had, until one can
  asio::steady_timer timer_;
  bool timerArmed_ = false;
  std::vector<std::shared_ptr<Watcher>> watchers_;
};

// --- Channel -----------------------------------------------------------------

const ares_socket_functions Resolver::Channel::kSocketFunctions = {
    &Channel::openSocket, &Channel::closeSocket, &Channel::connectSocket, &Channel::receiveFrom,
    &Channel::sendVector};

Result<std::shared_ptr<Resolver::Channel>> Resolver::Channel::make(Resolver& owner, ares_channel prototype) {
  auto channel = std::make_shared<Channel>(owner.executor_);
  if (const int status = ares_dup(&channel->handle_, prototype); status != ARES_SUCCESS) {
    channel->handle_ = nullptr;
    return startError(status);
  }
  ares_set_socket_functions(channel->handle_, &kSocketFunctions, channel.get());
  return channel;
}

ares_socket_t Resolver::Channel::openSocket(int domain, int type, int protocol, void* data) noexcept {
  auto& channel = *static_cast<Channel*>(data);
  const int fd = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    if (isShortage(errno)) channel.shortage_ = errno;
    return ARES_SOCKET_BAD;
  }
  // One channel's socket takes the answers of every lookup in flight.
  if (type == SOCK_DGRAM) makeReceiveRoom(fd);
  int failure = 0;
  try {
    auto watcher = std::make_shared<Watcher>(channel.executor_);
    boost::system::error_code error;
    watcher->descriptor.assign(fd, error);
    if (!error) {
      watcher->fd = fd;
      channel.watchers_.push_back(std::move(watcher));
      channel.shortage_ = 0;
      return fd;
    }
    failure = error.value();
    (void)watcher->descriptor.release();
  } catch (const std::bad_alloc&) {
    failure = ENOMEM;
  }
  ::close(fd);
  if (isShortage(failure)) channel.shortage_ = failure;
  errno = failure;
  return ARES_SOCKET_BAD;
}

int Resolver::Channel::closeSocket(ares_socket_t fd, void* data) noexcept {
  auto& watchers = static_cast<Channel*>(data)->watchers_;
  const auto found = std::find_if(watchers.begin(), watchers.end(), [&](const auto& w) { return w->fd == fd; });
  if (found != watchers.end()) {
    // Off the loop before the descriptor number can be reused.
    (*found)->open = false;
    (void)(*found)->descriptor.release();
    watchers.erase(found);
  }
  return ::close(fd);
}

int Resolver::Channel::connectSocket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length,
                                     void*) noexcept {
  return ::connect(fd, address, length);
}

ares_ssize_t Resolver::Channel::receiveFrom(ares_socket_t fd, void* buffer, std::size_t length, int flags,
                                            sockaddr* from, ares_socklen_t* fromLength, void*) noexcept {
  return ::recvfrom(fd, buffer, length, flags, from, fromLength);
}

ares_ssize_t Resolver::Channel::sendVector(ares_socket_t fd, const iovec* parts, int count, void*) noexcept {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(count);
  // A stream the server closed must not raise SIGPIPE in the host program.
  return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

void Resolver::Channel::onAddresses(void* data, int status, int, ares_addrinfo* list) noexcept {
  const std::unique_ptr<ares_addrinfo, AddrinfoFree> owned(list);
  const std::unique_ptr<Query> query(static_cast<Query*>(data));
  query->channel->ended();
  if (query->lookup != nullptr) query->lookup->completeAddresses(status, list, query->channel->shortage());
}

void Resolver::Channel::onSrv(void* data, int status, int, unsigned char* reply, int length) noexcept {
  const std::unique_ptr<Query> query(static_cast<Query*>(data));
  query->channel->ended();
  if (query->lookup != nullptr) query->lookup->completeSrv(status, reply, length, query->channel->shortage());
}

void Resolver::Channel::settle() noexcept {
  if (handle_ == nullptr) return;
  try {
    watch();
    schedule();
    return;
  } catch (const std::bad_alloc&) {
  }
  // What cannot be watched cannot finish: end it now.
  ares_cancel(handle_);
}

void Resolver::Channel::watch() {
  ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
  const int bits = ares_getsock(handle_, sockets, ARES_GETSOCK_MAXNUM);
  for (const auto& watcher : watchers_) watcher->wantRead = watcher->wantWrite = false;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    const bool readable = ARES_GETSOCK_READABLE(bits, i) != 0;
    const bool writable = ARES_GETSOCK_WRITABLE(bits, i) != 0;
    if (!readable && !writable) continue;
    for (const auto& watcher : watchers_) {
      if (watcher->fd != sockets[i]) continue;
      watcher->wantRead = watcher->wantRead || readable;
      watcher->wantWrite = watcher->wantWrite || writable;
    }
  }
  for (const auto& watcher : watchers_) arm(watcher);
}

void Resolver::Channel::arm(const std::shared_ptr<Watcher>& watcher) {
  // Each wait re-reads the socket's state (epoll_ctl MOD), so readiness that
  // came before the wait is not missed.
  if (watcher->wantRead && !watcher->reading) {
    watcher->reading = true;
    watcher->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [self = shared_from_this(), watcher](const boost::system::error_code& error) {
                                     watcher->reading = false;
                                     if (!error && watcher->open && watcher->wantRead) self->onReady(watcher->fd, true);
                                   });
  }
  if (watcher->wantWrite && !watcher->writing) {
    watcher->writing = true;
    watcher->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [self = shared_from_this(), watcher](const boost::system::error_code& error) {
                                     watcher->writing = false;
                                     if (!error && watcher->open && watcher->wantWrite) self->onReady(watcher->fd, false);
                                   });
  }
}

void Resolver::Channel::schedule() {
  timeval left{};
  const timeval* retry = ares_timeout(handle_, nullptr, &left);
  if (retry == nullptr) {
    if (timerArmed_) timer_.cancel();
    timerArmed_ = false;
    return;
  }
  const auto when = Clock::now() + std::chrono::seconds(retry->tv_sec) + std::chrono::microseconds(retry->tv_usec);
  if (timerArmed_ && timer_.expiry() == when) return;
  timer_.expires_at(when);
  timerArmed_ = true;
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    if (error) return;  // re-armed or closed
    self->timerArmed_ = false;
    self->onTimer();
  });
}

void Resolver::Channel::onReady(ares_socket_t fd, bool readable) noexcept {
  if (handle_ == nullptr) return;
  ares_process_fd(handle_, readable ? fd : ARES_SOCKET_BAD, readable ? ARES_SOCKET_BAD : fd);
  settle();
}

void Resolver::Channel::onTimer() noexcept {
  if (handle_ == nullptr) return;
  ares_process_fd(handle_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  settle();
}

void Resolver::Channel::close() noexcept {
  if (handle_ == nullptr) return;
  // Every query's callback runs now, with ARES_EDESTRUCTION, and frees it;
  // the sockets close through closeSocket. A callback may drop the last
  // other hold on this channel.
  const auto self = weak_from_this().lock();
  ares_destroy(handle_);
  handle_ = nullptr;
  if (timerArmed_) timer_.cancel();
  timerArmed_ = false;
  for (const auto& watcher : watchers_) {
    watcher->open = false;
    (void)watcher->descriptor.release();
  }
  watchers_.clear();
}

// --- Lookup ------------------------------------------------------------------

Resolver::Lookup::Lookup(Resolver& resolver, Clock::time_point deadline)
    : resolver_(&resolver), deadline_(deadline), wake_(resolver.executor_, deadline) {
  next_ = resolver.lookups_;
  if (next_ != nullptr) next_->previous_ = this;
  resolver.lookups_ = this;
}

Resolver::Lookup::~Lookup() {
  // A coroutine destroyed while it waits: the query runs on for nobody.
  giveUp();
  unlink();
}

void Resolver::Lookup::unlink() noexcept {
  if (resolver_ == nullptr) return;
  if (previous_ != nullptr) previous_->next_ = next_;
  else resolver_->lookups_ = next_;
  if (next_ != nullptr) next_->previous_ = previous_;
  previous_ = next_ = nullptr;
  resolver_ = nullptr;
}

void Resolver::Lookup::giveUp() noexcept {
  if (query_ == nullptr) return;
  query_->lookup = nullptr;
  query_ = nullptr;
}

void Resolver::Lookup::start(Kind kind, const std::string& name) noexcept {
  if (Clock::now() >= deadline_) return fail(Error(std::string(kTimeout)));
  // A name holding NUL would reach c-ares cut short, as another name.
  if (name.find('\0') != std::string::npos) return fail(Error(std::string(kNotFound)));
  auto acquired = resolver_->acquire();
  if (!acquired.ok()) return fail(acquired.error());
  const std::shared_ptr<Channel> channel = std::move(acquired).value();
  Query* query = nullptr;
  try {
    query = new Query{this, channel};
  } catch (const std::bad_alloc&) {
    return fail(outOfMemory());
  }
  // The callback may run before the call returns (a name of the hosts file).
  query_ = query;
  channel->started();
  if (kind == Kind::Addresses) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    // Sorting by RFC 6724 opens and connects a socket per address; the
    // order here is IPv4 first.
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(channel->handle(), name.c_str(), nullptr, &hints, &Channel::onAddresses, query);
  } else {
    ares_search(channel->handle(), name.c_str(), kClassInternet, kTypeSrv, &Channel::onSrv, query);
  }
  channel->settle();
}

asio::awaitable<void> Resolver::Lookup::wait() {
  if (done_) co_return;
  const auto [error] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  if (done_) co_return;
  fail(Error(std::string(error ? kCanceled : kTimeout)));
}

void Resolver::Lookup::fail(Error error) noexcept {
  if (done_) return;
  error_.emplace(std::move(error));
  finish();
}

void Resolver::Lookup::finish() noexcept {
  done_ = true;
  giveUp();
  wake_.cancel();
}

Error Resolver::Lookup::failureOf(int status) const {
  // The query's own time limit and the lookup's deadline fall due together
  // on a busy loop, and either may run first: past its deadline a lookup
  // timed out.
  if (status == ARES_ETIMEOUT && Clock::now() >= deadline_) return Error(std::string(kTimeout));
  return statusError(status);
}

void Resolver::Lookup::completeAddresses(int status, const ares_addrinfo* list, int shortage) noexcept {
  if (done_) return;
  query_ = nullptr;  // c-ares is done with it
  try {
    if (status != ARES_SUCCESS) {
      if (shortage != 0) return fail(Error::Local(systemReason(shortage)));
      return fail(failureOf(status));
    }
    addresses_ = addressesOf(list);
    if (addresses_.empty()) return fail(Error(std::string(kNoAddress)));
    finish();
  } catch (const std::bad_alloc&) {
    fail(outOfMemory());
  }
}

void Resolver::Lookup::completeSrv(int status, const unsigned char* reply, int length, int shortage) noexcept {
  if (done_) return;
  query_ = nullptr;
  try {
    if (status == ARES_ENOTFOUND || status == ARES_ENODATA) return finish();
    if (status != ARES_SUCCESS) {
      if (shortage != 0) return fail(Error::Local(systemReason(shortage)));
      return fail(failureOf(status));
    }
    ares_srv_reply* parsed = nullptr;
    const int parseStatus = ares_parse_srv_reply(reply, length, &parsed);
    const std::unique_ptr<ares_srv_reply, DataFree> owned(parsed);
    if (parseStatus == ARES_ENODATA) return finish();
    if (parseStatus != ARES_SUCCESS) return fail(statusError(parseStatus == ARES_ENOMEM ? ARES_ENOMEM : ARES_EBADRESP));
    std::vector<SrvRecord> records;
    for (const ares_srv_reply* record = parsed; record != nullptr; record = record->next) {
      records.push_back({record->host != nullptr ? record->host : "", record->priority, record->weight, record->port});
    }
    srv_ = chooseSrv(records, resolver_->nextDraw());
    finish();
  } catch (const std::bad_alloc&) {
    fail(outOfMemory());
  }
}

void Resolver::Lookup::abandon() noexcept {
  fail(Error(std::string(kClosed)));
  unlink();
}

Result<std::vector<asio::ip::address>> Resolver::Lookup::takeAddresses() {
  if (error_) return std::move(*error_);
  return std::move(addresses_);
}

Result<std::optional<SrvTarget>> Resolver::Lookup::takeSrv() {
  if (error_) return std::move(*error_);
  return std::move(srv_);
}

// --- Resolver ----------------------------------------------------------------

Resolver::Resolver(asio::any_io_executor executor)
    : executor_(std::move(executor)),
      drawState_(static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
                 reinterpret_cast<std::uintptr_t>(this)) {}

Result<std::unique_ptr<Resolver>> Resolver::Create(asio::any_io_executor executor, std::string_view server,
                                                   std::chrono::nanoseconds queryLimit) {
  try {
    std::optional<ServerAddress> address;
    if (!server.empty()) {
      auto parsed = parseServer(server);
      if (!parsed.ok()) return parsed.error();
      address = parsed.value();
    }
    // Thread-safe once per process; c-ares keeps no other global state on
    // this platform.
    static const int library = ares_library_init(ARES_LIB_INIT_ALL);
    if (library != ARES_SUCCESS) return startError(library);

    std::unique_ptr<Resolver> resolver(new Resolver(std::move(executor)));
    resolver->configuration_ = std::make_unique<Configuration>();
    ares_options options{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    const auto limit = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(queryLimit),
                                  kLeastQueryLimit, kMostQueryLimit);
    options.timeout = static_cast<int>(limit.count());
    options.tries = kTries;
    char hostsThenServer[] = "fb";
    if (address) {
      // The given server answers every question that goes to DNS; names of
      // the hosts file stay this machine's own, as for any lookup. No search
      // list: the names are the ones given.
      options.lookups = hostsThenServer;
      options.ndomains = 0;
      mask |= ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
    }
    ares_channel& prototype = resolver->configuration_->prototype;
    if (const int status = ares_init_options(&prototype, &options, mask); status != ARES_SUCCESS) {
      prototype = nullptr;
      return startError(status);
    }
    if (address) {
      if (const int status = ares_set_servers_ports(prototype, &address->node); status != ARES_SUCCESS) {
        return startError(status);
      }
    }
    return resolver;
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

Resolver::~Resolver() {
  while (lookups_ != nullptr) lookups_->abandon();
  for (const auto& channel : channels_) channel->close();
  channels_.clear();
}

Result<std::shared_ptr<Resolver::Channel>> Resolver::acquire() {
  try {
    std::shared_ptr<Channel> best;
    for (const auto& channel : channels_) {
      if (channel->queries() < kQueriesPerChannel && (!best || channel->queries() < best->queries())) best = channel;
    }
    if (best) return best;
    auto made = Channel::make(*this, configuration_->prototype);
    if (!made.ok()) return made.error();
    channels_.push_back(made.value());
    return std::move(made).value();
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

uint64_t Resolver::nextDraw() { return splitMix(drawState_); }

Resolver::Holdings Resolver::holdings() const {
  Holdings holdings;
  for (const Lookup* lookup = lookups_; lookup != nullptr; lookup = lookup->next()) {
    if (!lookup->done()) ++holdings.lookups;
  }
  holdings.channels = channels_.size();
  for (const auto& channel : channels_) {
    holdings.queries += channel->queries();
    holdings.sockets += channel->sockets();
  }
  return holdings;
}

asio::awaitable<Result<std::vector<asio::ip::address>>> Resolver::Addresses(std::string host,
                                                                           Clock::time_point deadline) {
  try {
    if (auto literal = literalAddress(host)) co_return std::vector<asio::ip::address>{*literal};
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Error(std::string(kCanceled));
    Lookup lookup(*this, deadline);
    lookup.start(Lookup::Kind::Addresses, host);
    co_await lookup.wait();
    co_return lookup.takeAddresses();
  } catch (const std::bad_alloc&) {
    co_return outOfMemory();
  }
}

asio::awaitable<Result<std::optional<SrvTarget>>> Resolver::Srv(std::string name, Clock::time_point deadline) {
  try {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Error(std::string(kCanceled));
    Lookup lookup(*this, deadline);
    lookup.start(Lookup::Kind::Srv, name);
    co_await lookup.wait();
    co_return lookup.takeSrv();
  } catch (const std::bad_alloc&) {
    co_return outOfMemory();
  }
}

}  // namespace statprobe::internal
