// SPDX-License-Identifier: MIT
#include "internal/network_helper.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <array>
#include <cerrno>
#include <cstring>

#include "internal/resolver.h"
#include "statprobe/text.h"

namespace statprobe::internal {

// Dials one host and port over TCP or UDP, then sends, receives and closes on that single
// connected socket, in coroutines. Initialize turns the host into endpoints, by parsing a literal
// or asking the AddressLookup, and tries them in order through connectTo until one connects. Sends
// and reads try the system call first, and only when it would block does waitReady suspend until
// the socket is ready or the deadline passes, after which the call is repeated. Initialize or
// Adopt has to supply the socket before anything is sent or read. Failures come back as an Error
// whose kind says where the fault lies.
struct Endpoint {
  sockaddr_storage address;
  socklen_t length;
  int family;
};

namespace {

namespace asio = boost::asio;

// The most one stream read of Receive takes, and also its test for the end of an answer: a read
// shorter than this is taken as the last.
constexpr std::size_t kStreamChunk = 2048;
constexpr std::string_view kTimeout = "i/o timeout";
// A datagram's length field has 16 bits.
constexpr std::size_t kLargestDatagram = 65536;

// Where reads land before they are copied out at their size, so no buffer
// is cleared for bytes that never come. It holds nothing from one read to
// the next; one per thread, as loops are.
std::array<uint8_t, kLargestDatagram>& readScratch() {
  thread_local std::array<uint8_t, kLargestDatagram> scratch;
  return scratch;
}

using Deadline = std::optional<Clock::time_point>;  // absent: no limit

// Failures of this machine, not of the peer.
bool isLocal(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// What a failure of the system says about the peer.
ErrorKind kindOf(int error) {
  // Local failures are told apart because Initialize gives up on them at once: another address of
  // the same host would meet the same shortage.
  if (isLocal(error)) return ErrorKind::Local;
  if (error == ECONNREFUSED) return ErrorKind::Refused;
  if (error == ETIMEDOUT) return ErrorKind::Timeout;
  return ErrorKind::Network;
}

// Builds the one form all messages here share, such as "read udp HOST:PORT: i/o timeout". The
// address passes through escapeForMessage because it holds text the caller supplied.
Error opError(std::string_view operation, std::string_view network, std::string_view address,
              std::string_view reason, ErrorKind kind) {
  std::string text;
  text.append(operation).append(" ").append(network).append(" ").append(escapeForMessage(address)).append(": ");
  text.append(reason);
  return Error(std::move(text), kind);
}

// A deadline equal to the present has passed. One at time_point::max() stands for no limit.
bool passed(Clock::time_point deadline) { return Clock::now() >= deadline; }

// Copies each address by value, in the list's order, so the caller can free the list right after.
std::vector<Endpoint> endpointsOf(const addrinfo* list) {
  std::vector<Endpoint> endpoints;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    Endpoint endpoint{};
    std::memcpy(&endpoint.address, entry->ai_addr, entry->ai_addrlen);
    endpoint.length = entry->ai_addrlen;
    endpoint.family = entry->ai_family;
    endpoints.push_back(endpoint);
  }
  return endpoints;
}

Endpoint endpointOf(const asio::ip::address& address, uint16_t port) {
  Endpoint endpoint{};
  if (address.is_v4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(&v4->sin_addr, bytes.data(), bytes.size());
    endpoint.length = sizeof(sockaddr_in);
    endpoint.family = AF_INET;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(&v6->sin6_addr, bytes.data(), bytes.size());
    // A link-local IPv6 address can be reached only together with its interface, so the scope has
    // to survive the conversion.
    v6->sin6_scope_id = address.to_v6().scope_id();
    endpoint.length = sizeof(sockaddr_in6);
    endpoint.family = AF_INET6;
  }
  return endpoint;
}

// Literals and the empty host (the local system) are parsed, never looked up.
std::optional<std::vector<Endpoint>> literalEndpoints(const std::string& host, uint16_t port, bool stream) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type makes getaddrinfo return each address once instead of once per type.
  hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
  // AI_NUMERICHOST makes a host name fail here rather than start a lookup that would block the
  // thread. With an empty host and no AI_PASSIVE, the result is the loopback address.
  hints.ai_flags = AI_NUMERICSERV | (host.empty() ? 0 : AI_NUMERICHOST);
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list) != 0) return std::nullopt;
  auto endpoints = endpointsOf(list);
  ::freeaddrinfo(list);
  return endpoints;
}

}  // namespace

// Compares before adding, because a very long limit would overflow the clock's range. With now at
// 90 and the maximum at 100, a limit of 5 gives 95 and one of 15 gives 100.
Clock::time_point saturatingAdd(Clock::time_point now, Duration limit) {
  const auto headroom = Clock::time_point::max() - now;
  if (limit >= headroom) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// Returns the host without its brackets and does not look at the port's text. "[::1]:80" has its
// last colon at 5 and its bracket closing at 4, so the host is "::1"; "::1:80" is refused, since
// the host before the last colon still holds colons. An empty host, as in ":80", is accepted.
Result<std::string> splitHost(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("missing port in address");
  std::string_view host;
  std::size_t hostEnd;
  if (!address.empty() && address[0] == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in address");
    // The port's colon must directly follow the bracket. "[::1]" ends there and lacks a port,
    // while "[::1]:80:90" has its last colon further on and so has too many.
    if (close + 1 != colon) {
      return Error(close + 1 < address.size() && address[close + 1] == ':' ? "too many colons in address"
                                                                           : "missing port in address");
    }
    host = address.substr(1, close - 1);
    // The search for a stray ']' starts after the closing bracket here, and at the beginning when
    // there are no brackets.
    hostEnd = close + 1;
    if (address.substr(1).find('[') != std::string_view::npos) return Error("unexpected '[' in address");
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Error("too many colons in address");
    if (address.find('[') != std::string_view::npos) return Error("unexpected '[' in address");
    hostEnd = 0;
  }
  if (address.substr(hostEnd).find(']') != std::string_view::npos) return Error("unexpected ']' in address");
  return std::string(host);
}

// The port is only a filler for the parser. An empty host counts as a literal, and an IPv6 address
// must come without brackets.
bool isIpLiteral(const std::string& host) { return literalEndpoints(host, 1, false).has_value(); }

NetworkHelper::NetworkHelper(const Executor& executor) : socket_(executor), timer_(executor) {}

// A destructor has no one to report to, so the result of closing is dropped.
NetworkHelper::~NetworkHelper() { (void)Close(); }

awaitable<Result<void>> NetworkHelper::Initialize(std::string_view protocol, std::string ip, uint16_t port,
                                                  Duration timeout, AddressLookup* lookup) {
  // The port is appended and the host split off again below, so an IPv6 literal in ip must carry
  // its brackets. This text also names the peer in the dial's messages.
  std::string address = ip;
  address.append(":").append(std::to_string(port));
  if (protocol != "tcp" && protocol != "udp") {
    co_return opError("dial", protocol, address, "unknown network " + escapeForMessage(protocol), ErrorKind::Other);
  }
  const bool stream = protocol == "tcp";
  // One point in time for the whole dial, not a limit per step: with a timeout of 5 s, a lookup
  // that takes 2 s leaves 3 s for all the addresses together. A timeout of zero or less sets no
  // limit of its own, and cap_ can still bound the dial.
  Deadline deadline = timeout > Duration::zero() ? Deadline(saturatingAdd(Clock::now(), timeout)) : std::nullopt;
  if (cap_ != Clock::time_point::max()) deadline = std::min(deadline.value_or(cap_), cap_);

  auto host = splitHost(address);
  if (!host.ok()) co_return opError("dial", protocol, address, host.error().text(), ErrorKind::Other);

  std::vector<Endpoint> endpoints;
  if (auto literal = literalEndpoints(host.value(), port, stream)) {
    endpoints = std::move(*literal);
  } else {
    const std::string lookupPrefix = "lookup " + escapeForMessage(host.value()) + ": ";
    // A missing lookup matters only for names; literals have been handled above without one.
    if (lookup == nullptr) {
      co_return opError("dial", protocol, address, lookupPrefix + "cannot start the resolver", ErrorKind::Other);
    }
    auto found = co_await lookup->Addresses(host.value(), deadline.value_or(Clock::time_point::max()));
    if (!found.ok()) {
      // Only the kind tells the caller whether this machine or the lookup failed; the message has
      // the same form either way.
      co_return opError("dial", protocol, address, lookupPrefix + found.error().text(),
                        found.error().local() ? ErrorKind::Local : ErrorKind::Lookup);
    }
    for (const auto& each : found.value()) endpoints.push_back(endpointOf(each, port));
  }
  // This also guarantees that the loop below runs at least once, so firstFailure is set whenever
  // the code after it is reached.
  if (endpoints.empty()) co_return opError("dial", protocol, address, "no suitable address found", ErrorKind::Lookup);

  std::optional<Error> firstFailure;
  for (const Endpoint& endpoint : endpoints) {
    auto connected = co_await connectTo(endpoint, stream, deadline);
    if (connected.ok()) {
      ip_ = std::move(ip);
      port_ = port;
      timeout_ = timeout;
      stream_ = stream;
      // The successful dial counts as the first sign of the peer, so lastReply_ holds a time
      // before any packet has come.
      lastReply_ = Clock::now();
      co_return Result<void>{};
    }
    if (connected.error().local()) {
      co_return opError("dial", protocol, address, connected.error().text(), ErrorKind::Local);
    }
    // The first address's failure is the one reported; later ones are tried but their errors are
    // dropped.
    if (!firstFailure) firstFailure = connected.error();
    // Checked after an attempt, so even a late dial tries one address and has a failure to report.
    if (deadline && passed(*deadline)) break;
  }
  co_return opError("dial", protocol, address, firstFailure->text(), firstFailure->kind());
}

// On success socket_ holds the connected descriptor. On failure it is closed again, so that the
// next address can be assigned to it. For UDP, connecting sends nothing: it fixes the peer, so the
// kernel delivers only that peer's datagrams and can report a refused port on a later call.
awaitable<Result<void>> NetworkHelper::connectTo(const Endpoint& endpoint, bool stream, Deadline deadline) {
  const int fd = ::socket(endpoint.family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int error = errno;
    co_return Error(systemReason(error), kindOf(error));
  }
  // From here the descriptor has its one owner.
  boost::system::error_code ignored;
  socket_.assign(fd, ignored);
  // A failed assign has not taken the descriptor, so it is still ours to close.
  if (ignored) {
    ::close(fd);
    co_return Error::Local(lowercaseFirst(ignored.message()));
  }
  // The error number arrives by value, before closing the socket can overwrite errno.
  const auto fail = [this](int error) -> Result<void> {
    boost::system::error_code closing;
    socket_.close(closing);
    return Error(systemReason(error), kindOf(error));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0) {
    // Both of these mean that the connection goes on in the background. Calling connect again
    // would not be right; the outcome is awaited instead.
    if (errno != EINPROGRESS && errno != EINTR) co_return fail(errno);
    const int waited = co_await waitReady(true, deadline.value_or(Clock::time_point::max()));
    // Running out of our own deadline gets the text of kTimeout. A timeout the kernel finds by
    // itself arrives through SO_ERROR below and takes the system's text, with the same kind.
    if (waited == ETIMEDOUT) {
      boost::system::error_code closing;
      socket_.close(closing);
      co_return Error(std::string(kTimeout), ErrorKind::Timeout);
    }
    if (waited != 0) co_return fail(waited);
    // A socket becomes writable when the connection fails as well as when it succeeds, and only
    // SO_ERROR tells which.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) co_return fail(errno);
    if (error != 0) co_return fail(error);
  }
  if (stream) {
    // Requests are small and each waits for its answer: send them at once.
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  co_return Result<void>{};
}

// Takes over a socket opened elsewhere, which Close then closes. The one held before is closed
// first, since an open socket_ cannot be assigned to. ip and port serve here only to name the peer
// in messages.
void NetworkHelper::Adopt(int socket, bool stream, std::string_view ip, uint16_t port, Duration timeout) {
  (void)Close();
  boost::system::error_code ignored;
  socket_.assign(socket, ignored);
  ip_ = std::string(ip);
  port_ = port;
  timeout_ = timeout;
  stream_ = stream;
}

// A point in time, counted afresh from each call, so a Send and the Receive after it each get the
// full timeout_. cap_ does not move and bounds them all.
Clock::time_point NetworkHelper::getTimeout() const { return std::min(saturatingAdd(Clock::now(), timeout_), cap_); }

Error NetworkHelper::failure(std::string_view operation, int error) const {
  return opError(operation, stream_ ? "tcp" : "udp", ip_ + ":" + std::to_string(port_), systemReason(error),
                 kindOf(error));
}

// For deadlines that pass here, where no system call failed and there is no errno to describe.
Error NetworkHelper::timedOut(std::string_view operation) const {
  return opError(operation, stream_ ? "tcp" : "udp", ip_ + ":" + std::to_string(port_), kTimeout,
                 ErrorKind::Timeout);
}

// Answers 0 when the call is worth trying again, ETIMEDOUT when the deadline came first, ECANCELED
// when the coroutine was cancelled, and otherwise the error of the wait itself.
awaitable<int> NetworkHelper::waitReady(bool write, Clock::time_point deadline) {
  if (passed(deadline)) co_return ETIMEDOUT;
  // Setting the expiry cancels any wait still pending on timer_, so only one operation of a helper
  // may be waiting at a time.
  timer_.expires_at(deadline);
  const auto wait = write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read;
  // The first of the two to finish ends the wait and cancels the other. order holds their indexes
  // as they finished: 0 for the socket, 1 for the timer.
  auto [order, ready, expired] =
      co_await asio::experimental::make_parallel_group(socket_.async_wait(wait, asio::deferred),
                                                       timer_.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), kNoThrow);
  // Asked before order is read, because a cancelled coroutine aborts both waits, and which one
  // finished first then says nothing about the deadline.
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) co_return ECANCELED;
  if (order[0] == 1) co_return ETIMEDOUT;
  // An aborted wait that was not a cancellation counts as ready; the caller's next system call
  // shows the socket's true state.
  if (ready && ready != asio::error::operation_aborted) co_return ready.value();
  co_return 0;
}

void NetworkHelper::ExpectReplies(std::size_t offset, std::span<const uint8_t> tag) {
  tagOffset_ = offset;
  tag_.assign(tag.begin(), tag.end());
}

awaitable<Result<void>> NetworkHelper::Send(std::span<const uint8_t> data) {
  const auto deadline = getTimeout();
  if (!stream_ && retries_ > 0) lastSent_.assign(data.begin(), data.end());
  std::size_t sent = 0;
  const int fd = socket_.native_handle();
  while (true) {
    if (passed(deadline)) co_return timedOut("write");
    // MSG_NOSIGNAL turns a write to a stream the peer has closed into an EPIPE error instead of a
    // signal that would end the process.
    const ssize_t written = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written >= 0) {
      sent += static_cast<std::size_t>(written);
      // A stream may take part of the data: after 1000 of 3000 bytes the next round starts at byte
      // 1000, under the same deadline. A datagram goes out whole or not at all, so one write is
      // enough.
      if (stream_ && sent < data.size()) continue;
      co_return Result<void>{};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return failure("write", errno);
    if (const int waited = co_await waitReady(true, deadline); waited != 0) {
      co_return waited == ETIMEDOUT ? timedOut("write") : failure("write", waited);
    }
  }
}

awaitable<Result<Packet>> NetworkHelper::Receive() {
  // Over TCP this one deadline covers all chunks of an answer; it is not renewed as they arrive.
  auto deadline = getTimeout();
  std::vector<uint8_t> received;
  unsigned retried = 0;
  while (true) {
    // Chunks are appended to received: 5000 bytes already waiting come as 2048, 2048 and 904, and
    // the short third read ends the loop.
    auto count = co_await readOnce(received, kStreamChunk, deadline);
    // Only silence on a datagram socket leads to a resend; a refusal or other error is returned at
    // once. With a timeout of 2 s and 2 retries the request goes out up to three times over about
    // 6 s, unless cap_ comes first.
    if (!count.ok() && count.error().kind() == ErrorKind::Timeout && !stream_ && retried < retries_ &&
        !lastSent_.empty() && !passed(cap_)) {
      ++retried;
      if (auto resent = co_await Send(lastSent_); !resent.ok()) co_return resent.error();
      deadline = getTimeout();
      continue;
    }
    if (!count.ok()) co_return count.error();
    // Over tcp a full chunk may mean more is on its way.
    if (!stream_ || count.value() < kStreamChunk) {
      lastReply_ = Clock::now();
      co_return Packet(std::move(received));
    }
  }
}

// Makes one successful read under the caller's own deadline instead of timeout_, and never
// resends. It may return fewer bytes than limit, and a datagram comes whole even when it is longer
// than limit.
awaitable<Result<Packet>> NetworkHelper::ReceiveSome(Clock::time_point deadline, std::size_t limit) {
  std::vector<uint8_t> received;
  auto count = co_await readOnce(received, limit, std::min(deadline, cap_));
  if (!count.ok()) co_return count.error();
  lastReply_ = Clock::now();
  co_return Packet(std::move(received));
}

awaitable<Result<std::size_t>> NetworkHelper::readOnce(std::vector<uint8_t>& received, std::size_t limit,
                                                       Clock::time_point deadline) {
  const int fd = socket_.native_handle();
  // The buffer is shared by all coroutines of the thread. Nothing suspends between the read into
  // it and the copy out of it, so another reader cannot overwrite the bytes in between.
  auto& scratch = readScratch();
  while (true) {
    if (passed(deadline)) co_return timedOut("read");
    // A stream read takes what has arrived, up to limit; a datagram, at
    // most 64 KiB, is read whole and copied out at its true size.
    const ssize_t count = stream_ ? ::recv(fd, scratch.data(), std::min(limit, scratch.size()), MSG_DONTWAIT)
                                  : ::recv(fd, scratch.data(), scratch.size(), MSG_TRUNC | MSG_DONTWAIT);
    // Zero is a success too: an empty datagram, or a stream whose peer has closed its side. The
    // caller sees it as a size of 0, not as an error.
    if (count >= 0) {
      // With MSG_TRUNC the count is the datagram's real length, even where the buffer held less,
      // so it is bounded before the copy.
      const auto size = std::min(static_cast<std::size_t>(count), scratch.size());
      received.insert(received.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(size));
      co_return size;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) co_return failure("read", error);
    // Readiness is only a hint, so after a wait that answers 0 the loop reads again rather than
    // assuming there is data.
    if (const int waited = co_await waitReady(false, deadline); waited != 0) {
      co_return waited == ETIMEDOUT ? timedOut("read") : failure("read", waited);
    }
  }
}

Result<void> NetworkHelper::Close() {
  // Closing a socket that is not open is a success, so an explicit Close followed by the
  // destructor's does no harm.
  if (!socket_.is_open()) return {};
  boost::system::error_code closing;
  socket_.close(closing);
  if (closing) return opError("close", stream_ ? "tcp" : "udp", ip_ + ":" + std::to_string(port_),
                              lowercaseFirst(closing.message()), ErrorKind::Network);
  return {};
}

}  // namespace statprobe::internal
