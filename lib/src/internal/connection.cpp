// SPDX-License-Identifier: MIT
#include "internal/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "internal/budget.h"
#include "internal/endpoint.h"
#include "internal/resolver.h"
#include "internal/text.h"

namespace statprobe::internal {

namespace {

namespace asio = boost::asio;

// Dials, sends and receives for one peer over TCP or UDP, as coroutines. A dial resolves the host
// to endpoints, then either joins a shared datagram socket through a hub, which sets flow_, or
// tries the endpoints in turn on a socket of its own; later sends and receives pick their path by
// flow_. Time limits become deadlines that are cut to cap_. The waits share one timer_, and
// setting it cancels a wait still pending on it, so operations on one connection must not overlap.
constexpr std::size_t kStreamChunk = 2048;
constexpr std::string_view kTimeout = "i/o timeout";

using Deadline = std::optional<Clock::time_point>;  // absent: no limit

// Failures of this machine, not of the peer.
bool isLocal(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// What a failure of the system says about the peer.
ErrorKind kindOf(int error) {
  if (isLocal(error)) return ErrorKind::Local;
  if (error == ECONNREFUSED) return ErrorKind::Refused;
  if (error == ETIMEDOUT) return ErrorKind::Timeout;
  return ErrorKind::Network;
}

// Gives messages of the form "dial tcp host:25565: i/o timeout". The address may hold a name the
// caller typed, so it is escaped; the reason goes in as it was given.
Error opError(std::string_view operation, std::string_view network, std::string_view address,
              std::string_view reason, ErrorKind kind) {
  std::string text;
  text.append(operation).append(" ").append(network).append(" ").append(escapeForMessage(address)).append(": ");
  text.append(reason);
  return Error(std::move(text), kind);
}

bool passed(Clock::time_point deadline) { return Clock::now() >= deadline; }

// When a connection that the kernel reports established had its handshake
// answered: the connect's start plus the handshake's round trip, or, where
// the handshake was sent again and the round trip is no measure, the last
// acknowledgement's age.
std::optional<Clock::time_point> establishedAt(int fd, Clock::time_point connectStarted) {
  tcp_info info{};
  socklen_t length = sizeof info;
  // Writability alone does not prove a connection, since a refused one is writable too; only the
  // established state counts.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state != TCP_ESTABLISHED) {
    return std::nullopt;
  }
  // The round trip is in microseconds: a connect begun at 0 ms with a value of 40000 was answered
  // at about 40 ms. The other fields used below are in milliseconds.
  if (info.tcpi_total_retrans == 0 && info.tcpi_rtt > 0) return connectStarted + std::chrono::microseconds(info.tcpi_rtt);
  return Clock::now() - std::chrono::milliseconds(info.tcpi_last_ack_recv);
}

}  // namespace

Connection::Connection(const Executor& executor) : socket_(executor), timer_(executor) {}

// A destructor has nobody to report to, so the result of closing is dropped.
Connection::~Connection() { (void)Close(); }

// A timeout of zero or less sets no limit of its own, but cap_ still applies unless it is the
// clock's maximum. With a timeout of 5 s and a cap 3 s away, the deadline is 3 s away. The result
// is absent only when both are missing.
std::optional<Clock::time_point> Connection::dialDeadline(Duration timeout) const {
  Deadline deadline = timeout > Duration::zero() ? Deadline(saturatingAdd(Clock::now(), timeout)) : std::nullopt;
  if (cap_ != Clock::time_point::max()) deadline = std::min(deadline.value_or(cap_), cap_);
  return deadline;
}

awaitable<Result<void>> Connection::Initialize(std::string_view protocol, std::string ip, uint16_t port,
                                               Duration timeout, AddressLookup* lookup) {
  // Dial takes the target by reference, so it is kept in this coroutine's frame until Dial has
  // finished.
  const DialTarget typed = DialTarget::Typed(ip, port);
  co_return co_await Dial(protocol, typed, port, timeout, lookup, nullptr, Replies{});
}

awaitable<Result<void>> Connection::Dial(std::string_view protocol, const DialTarget& host, uint16_t port,
                                         Duration timeout, AddressLookup* lookup, DatagramHub* hub,
                                         Replies replies) {
  auto resolved = co_await Resolve(protocol, host, port, timeout, lookup);
  if (!resolved.ok()) co_return resolved.error();
  co_return co_await Connect(protocol, host, port, timeout, std::move(resolved).value(), hub, replies);
}

awaitable<Result<Connection::Resolved>> Connection::Resolve(std::string_view protocol, const DialTarget& host,
                                                            uint16_t port, Duration timeout,
                                                            AddressLookup* lookup) {
  std::string address = host.host.host;
  address.append(":").append(std::to_string(port));
  if (protocol != "tcp" && protocol != "udp") {
    co_return opError("dial", protocol, address, "unknown network " + escapeForMessage(protocol), ErrorKind::Other);
  }
  Resolved resolved;
  // The deadline is fixed before the lookup and handed on to Connect, so the time spent resolving
  // comes out of the same limit as the connecting.
  resolved.deadline = dialDeadline(timeout);
  if (host.malformed) co_return opError("dial", protocol, address, *host.malformed, ErrorKind::Other);
  // Ready literals come first, then a host that is itself a literal; only a name needs the lookup,
  // so a null lookup is an error for names alone.
  if (!host.literals.empty()) {
    for (const auto& each : host.literals) resolved.endpoints.push_back(Endpoint::Of(each, port));
  } else if (host.host.literal) {
    resolved.endpoints.push_back(Endpoint::Of(host.host, port));
  } else {
    const std::string& name = host.name();
    const std::string lookupPrefix = "lookup " + escapeForMessage(name) + ": ";
    if (lookup == nullptr) {
      co_return opError("dial", protocol, address, lookupPrefix + "cannot start the resolver", ErrorKind::Other);
    }
    auto found = co_await lookup->NameAddresses(name, resolved.deadline.value_or(Clock::time_point::max()));
    if (!found.ok()) {
      // A failure of this machine during the lookup stays Local, so that it is not taken for a
      // name that does not resolve.
      co_return opError("dial", protocol, address, lookupPrefix + found.error().text(),
                        found.error().local() ? ErrorKind::Local : ErrorKind::Lookup);
    }
    for (const auto& each : found.value()) resolved.endpoints.push_back(Endpoint::Of(each, port));
  }
  if (resolved.endpoints.empty()) {
    co_return opError("dial", protocol, address, "no suitable address found", ErrorKind::Lookup);
  }
  co_return resolved;
}

awaitable<Result<void>> Connection::Connect(std::string_view protocol, const DialTarget& host, uint16_t port,
                                            Duration timeout, Resolved resolved, DatagramHub* hub,
                                            Replies replies) {
  std::string address = host.host.host;
  address.append(":").append(std::to_string(port));
  // The hub is for datagrams only: a tcp dial drops it here and gets a socket of its own.
  co_return co_await open(protocol, resolved.endpoints, std::move(address), host.host.host, port, timeout,
                          resolved.deadline, protocol == "udp" ? hub : nullptr, replies);
}

// Returns at the first endpoint that connects. All endpoints share one deadline, so a slow first
// one leaves less time for the rest. The endpoints are held by reference and must outlive the
// coroutine; both callers keep them in their own frames.
awaitable<Result<void>> Connection::open(std::string_view protocol, const std::vector<Endpoint>& endpoints,
                                         std::string address, std::string shownIp, uint16_t port,
                                         Duration timeout, Deadline deadline, DatagramHub* hub,
                                         Replies replies) {
  if (endpoints.empty()) co_return opError("dial", protocol, address, "no suitable address found", ErrorKind::Lookup);
  // Runs only on success, so a failed dial leaves the recorded peer and timeout as they were. It
  // moves shownIp away and can run just once.
  const auto opened = [&] {
    ip_ = std::move(shownIp);
    port_ = port;
    timeout_ = timeout;
    stream_ = protocol == "tcp";
    lastReply_ = Clock::now();
  };
  if (hub != nullptr) {
    // A datagram "dial" only fixes the peer: the first address.
    auto flow = std::make_unique<DatagramHub::Flow>();
    const int joined = hub->Join(*flow, endpoints.front(), replies.tagged, replies.heads, Budget(timeout).QuietTime());
    if (joined != 0) {
      Error failed = opError("dial", protocol, address, systemReason(joined), kindOf(joined));
      if (trace_) traceDial(protocol, endpoints.front(), true, &failed);
      co_return failed;
    }
    if (trace_) traceDial(protocol, endpoints.front(), true, nullptr);
    // The flow is kept only after it has joined. The hub is not owned here and must outlive its
    // use by this connection.
    hub_ = hub;
    flow_ = std::move(flow);
    opened();
    co_return Result<void>{};
  }
  std::optional<Error> firstFailure;
  for (const Endpoint& endpoint : endpoints) {
    auto connected = co_await connectTo(endpoint, protocol == "tcp", timeout, deadline);
    if (trace_) traceDial(protocol, endpoint, false, connected.ok() ? nullptr : &connected.error());
    if (connected.ok()) {
      opened();
      co_return Result<void>{};
    }
    // Running short of descriptors or memory says nothing about the peer, and the next address
    // would need the same resources, so the dial ends here.
    if (connected.error().local()) {
      co_return opError("dial", protocol, address, connected.error().text(), ErrorKind::Local);
    }
    // The first failure is the one reported, whatever the later addresses answer.
    if (!firstFailure) firstFailure = connected.error();
    if (deadline && passed(*deadline)) break;
  }
  // firstFailure is set by now: the list was not empty, and every failure that did not return
  // above was stored if it was the first.
  co_return opError("dial", protocol, address, firstFailure->text(), firstFailure->kind());
}

// Returns the descriptor, or the error number negated, so the sign tells the two apart.
awaitable<int> Connection::openSocket(int family, bool stream, Duration timeout, Deadline deadline) {
  const int type = (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  // A timeout of 5 s gives 100 ms, cut to 10 ms; one of 250 ms gives 5 ms.
  const Duration lookAgain = Budget(timeout).DescriptorLookAgain();
  while (true) {
    const int fd = ::socket(family, type, 0);
    if (fd >= 0) co_return fd;
    const int error = errno;
    // Every descriptor is taken: another attempt frees its own soon, so the
    // dial waits for one (up to its deadline) rather than failing its whole
    // target, whose other attempts would then be run again for nothing.
    // Without a deadline it fails at once: no wait here is unbounded.
    if ((error != EMFILE && error != ENFILE) || !deadline || !waitForDescriptors_) co_return -error;
    const auto next = std::min(saturatingAdd(Clock::now(), lookAgain), *deadline);
    // When no further look fits before the deadline, the original error is returned rather than a
    // time-out, so the failure still counts as Local.
    if (next >= *deadline) co_return -error;
    timer_.expires_at(next);
    const auto [waited] = co_await timer_.async_wait(kNoThrow);
    if (waited) co_return -ECANCELED;
  }
}

awaitable<Result<void>> Connection::connectTo(const Endpoint& endpoint, bool stream, Duration timeout,
                                              Deadline deadline) {
  const int fd = co_await openSocket(endpoint.family, stream, timeout, deadline);
  if (fd < 0) co_return Error(systemReason(-fd), kindOf(-fd));
  // From here the descriptor has its one owner.
  boost::system::error_code ignored;
  // After this the socket closes the descriptor; if the assignment fails, it has to be closed by
  // hand.
  socket_.assign(fd, ignored);
  if (ignored) {
    ::close(fd);
    co_return Error::Local(lowercaseFirst(ignored.message()));
  }
  // Closing matters beyond the cleanup: assign refuses a socket that is still open, so the next
  // endpoint could not be tried.
  const auto fail = [this](int error) -> Result<void> {
    boost::system::error_code closing;
    socket_.close(closing);
    return Error(systemReason(error), kindOf(error));
  };
  // Done before connecting, so that it is in place before the first reply can arrive.
  stampArrivals(fd);
  const auto started = Clock::now();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0) {
    // An interrupted connect goes on in the background just like one in progress, so both are
    // waited for; calling connect again would be wrong.
    if (errno != EINPROGRESS && errno != EINTR) co_return fail(errno);
    const auto limit = deadline.value_or(Clock::time_point::max());
    int waited = co_await waitReady(true, limit);
    if (waited == ETIMEDOUT) {
      // The loop may have come late: a connection the server accepted by
      // the deadline stands.
      pollfd ready{fd, POLLOUT, 0};
      const auto accepted = ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0
                                ? establishedAt(fd, started)
                                : std::nullopt;
      // With a limit at 5000 ms, a handshake answered at 4990 ms stands even if the loop woke at
      // 5020 ms; one answered at 5010 ms is a time-out.
      if (!accepted || *accepted > limit) {
        boost::system::error_code closing;
        socket_.close(closing);
        co_return Error(std::string(kTimeout), ErrorKind::Timeout);
      }
      waited = 0;
    }
    if (waited != 0) co_return fail(waited);
    int error = 0;
    socklen_t length = sizeof error;
    // A failed connect makes the socket writable as well. Its error is kept in SO_ERROR, and only
    // zero there means connected.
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

// Opens a TCP connection to the very address this one talks to, taken from the flow or from the
// socket's peer, so no second lookup can lead to another server. The stream must stay alive until
// the dial ends.
awaitable<Result<void>> Connection::DialStreamBeside(Connection& stream) {
  std::string address = ip_ + ":" + std::to_string(port_);
  std::optional<Endpoint> server;
  if (flow_) {
    server = flow_->server();
  } else if (socket_.is_open()) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(socket_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        (peer.ss_family == AF_INET || peer.ss_family == AF_INET6)) {
      server = Endpoint::Of(reinterpret_cast<const sockaddr*>(&peer), length);
    }
  }
  if (!server) co_return opError("dial", "tcp", address, "no address to dial", ErrorKind::Other);
  // The cap has to be copied before open is called below, because dialDeadline reads it from the
  // stream, not from this connection.
  stream.cap_ = cap_;
  stream.waitForDescriptors_ = waitForDescriptors_;
  const std::vector<Endpoint> endpoints{*server};
  co_return co_await stream.open("tcp", endpoints, std::move(address), ip_, port_, timeout_,
                                 stream.dialDeadline(timeout_), nullptr, Replies{});
}

// Takes over a descriptor that is already open and closes it later. What was open before is closed
// first; that also drops the flow, so sends and receives use the new socket.
void Connection::Adopt(int socket, bool stream, std::string_view ip, uint16_t port, Duration timeout) {
  (void)Close();
  boost::system::error_code ignored;
  socket_.assign(socket, ignored);
  stampArrivals(socket);
  ip_ = std::string(ip);
  port_ = port;
  timeout_ = timeout;
  stream_ = stream;
}

// Each call counts the limit afresh from now, so a resend gets a full limit again, up to cap_.
Clock::time_point Connection::NextDeadline() const { return std::min(saturatingAdd(Clock::now(), timeout_), cap_); }

// Tells a shared socket which bytes of the request a reply will repeat, and where. A socket of its
// own needs no tag. A request too short to hold it sets an empty one: with an offset of 4 and a
// width of 4, that is any request under 8 bytes.
void Connection::ExpectReplies(const ReplyTag& tag, std::span<const uint8_t> request) {
  if (!flow_) return;
  if (request.size() < tag.InRequest + tag.Width) {
    flow_->SetTag(tag.InReply, {});
    return;
  }
  flow_->SetTag(tag.InReply, request.subspan(tag.InRequest, tag.Width));
}

// A time-out gets the same words whether the kernel reported it or a deadline passed here, since
// both come in as ETIMEDOUT.
Error connectionError(std::string_view operation, std::string_view network, std::string_view address, int error) {
  if (error == ETIMEDOUT) return opError(operation, network, address, kTimeout, ErrorKind::Timeout);
  return opError(operation, network, address, systemReason(error), kindOf(error));
}

Error Connection::failure(std::string_view operation, int error) const {
  return connectionError(operation, stream_ ? "tcp" : "udp", ip_ + ":" + std::to_string(port_), error);
}

Error Connection::timedOut(std::string_view operation) const { return failure(operation, ETIMEDOUT); }

// Returns 0 when the socket may be tried again, ETIMEDOUT at the deadline, ECANCELED when the
// coroutine was cancelled, or the error of the wait itself. A deadline already past returns
// without suspending.
awaitable<int> Connection::waitReady(bool write, Clock::time_point deadline) {
  if (passed(deadline)) co_return ETIMEDOUT;
  timer_.expires_at(deadline);
  const auto wait = write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read;
  // The first wait to finish cancels the other, so neither outlives this call.
  auto [order, ready, expired] =
      co_await asio::experimental::make_parallel_group(socket_.async_wait(wait, asio::deferred),
                                                       timer_.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), kNoThrow);
  // The loop has just had its turn, so the count of bytes read without a pause starts again.
  unpacedBytes_ = 0;
  // Looked at first, because a cancellation ends both waits and their order would then pass for a
  // time-out or for readiness.
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) co_return ECANCELED;
  // Index 1 is the timer. The socket may have become ready at the same moment, which is why
  // callers look once more after a time-out.
  if (order[0] == 1) co_return ETIMEDOUT;
  if (ready && ready != asio::error::operation_aborted) co_return ready.value();
  co_return 0;
}

// Counts what was read since the loop last had a turn. True means that kSliceBytes was reached and
// the caller should yield, so that one busy peer cannot hold up the other coroutines.
bool Connection::paceReads(std::size_t justRead) {
  unpacedBytes_ += justRead;
  if (unpacedBytes_ < kSliceBytes) return false;
  unpacedBytes_ = 0;
  return true;
}

// Posting queues the rest of the coroutine behind the work that is already waiting on the
// executor.
awaitable<void> Connection::yieldToLoop() { co_await asio::post(timer_.get_executor(), asio::use_awaitable); }

// Needs trace_ to be set, as it is used without a check. The event points at the caller's error
// object, which lives only as long as the caller keeps it.
void Connection::traceEvent(TraceEvent::Kind kind, std::string_view text, std::span<const uint8_t> data,
                               const Error* error, uint16_t port) const {
  TraceEvent event;
  event.kind = kind;
  event.attempt = traceAttempt_;
  event.protocol = traceProtocol_;
  event.at = Clock::now();
  event.text = text;
  event.data = data;
  event.error = error;
  event.port = port;
  trace_->Record(event);
}

void Connection::traceDial(std::string_view network, const Endpoint& endpoint, bool shared,
                              const Error* error) const {
  TraceEvent event;
  event.kind = TraceEvent::Kind::Dial;
  event.attempt = traceAttempt_;
  event.protocol = traceProtocol_;
  event.at = Clock::now();
  event.text = network;
  event.error = error;
  event.endpoint = &endpoint;
  event.sharedSocket = shared;
  trace_->Record(event);
}

// (The same false -Wfree-nonheap-object as below.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
awaitable<Result<void>> Connection::tracedSend(std::span<const uint8_t> data) {
  // The event is recorded once the send has ended, so its time is that of the outcome, not of the
  // start.
  auto sent = co_await send(data);
  traceEvent(TraceEvent::Kind::Send, {}, data, sent.ok() ? nullptr : &sent.error());
  co_return sent;
}

// Takes a receipt that has not started yet, since an awaitable runs only when awaited; one wrapper
// therefore serves every kind of receive.
awaitable<Result<Packet>> Connection::tracedReceive(awaitable<Result<Packet>> receipt) {
  auto got = co_await std::move(receipt);
  if (got.ok()) {
    traceEvent(TraceEvent::Kind::Receive, {}, got.value().GetBuffer(), nullptr);
  } else {
    traceEvent(TraceEvent::Kind::Receive, {}, {}, &got.error());
  }
  co_return got;
}
#pragma GCC diagnostic pop

awaitable<Result<void>> Connection::send(std::span<const uint8_t> data) {
  if (zeroLimit()) co_return timedOut("write");
  const auto deadline = NextDeadline();
  // Kept only where a lost datagram may be sent again; mayRetry asks for the same conditions.
  if (!stream_ && retries_ > 0) lastSent_.assign(data.begin(), data.end());
  if (flow_) {
    // A shared socket's buffer is seldom full: the hub's wait, and its
    // frame, only when it is.
    int error = hub_->SendNow(*flow_, data);
    if (error == EAGAIN) error = co_await hub_->Send(*flow_, data, deadline, timer_);
    if (error == ETIMEDOUT) co_return timedOut("write");
    if (error != 0) co_return failure("write", error);
    co_return Result<void>{};
  }
  std::size_t sent = 0;
  const int fd = socket_.native_handle();
  bool lookedLast = false;
  while (true) {
    // MSG_NOSIGNAL makes a connection the peer has closed an error here instead of a signal that
    // would end the process.
    const ssize_t written = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written >= 0) {
      sent += static_cast<std::size_t>(written);
      // A stream may take only part: of 3000 bytes it may accept 2000, and the next turn sends the
      // other 1000. A datagram goes out whole or not at all.
      if (stream_ && sent < data.size()) continue;
      co_return Result<void>{};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return failure("write", errno);
    // The try after the deadline found the buffer still full.
    if (lookedLast) co_return timedOut("write");
    const int waited = co_await waitReady(true, deadline);
    // At the deadline the buffer gets one more try: room that came while
    // the loop was busy counts.
    if (waited == ETIMEDOUT) {
      lookedLast = true;
    } else if (waited != 0) {
      co_return failure("write", waited);
    }
  }
}

// g++ 12 takes the release of a finished callee's frame, inlined into these
// two, for a release of a pointer into their own frame (a false
// -Wfree-nonheap-object, which comes and goes with unrelated code of this
// file).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
// Over a shared socket these two hand back the hub's wait itself: one
// coroutine frame fewer for every datagram.
awaitable<Result<Packet>> Connection::receive() {
  // This is a plain function, so the shared deadline counts from the call, while receiveOwn sets
  // its own when first awaited. A zero limit goes to receiveOwn too, which fails at once.
  if (flow_ && !zeroLimit()) return receiveShared(NextDeadline(), true);
  return receiveOwn();
}

awaitable<Result<Packet>> Connection::receiveSome(Clock::time_point deadline, std::size_t limit) {
  // The limit on bytes is for a socket of its own; a shared one hands over its datagram whole.
  // Nothing is sent again on a time-out here.
  if (flow_ && !zeroLimit()) return receiveShared(std::min(deadline, cap_), false);
  return receiveSomeOwn(deadline, limit);
}

awaitable<Result<Packet>> Connection::receiveOwn() {
  if (zeroLimit()) co_return timedOut("read");
  auto deadline = NextDeadline();
  std::vector<uint8_t> received;
  unsigned retried = 0;
  while (true) {
    auto count = co_await readOnce(received, kStreamChunk, deadline);
    // With two retries, a silent server is asked three times in all, each time with a new
    // deadline, unless cap_ passes first.
    if (!count.ok() && mayRetry(count.error(), retried)) {
      ++retried;
      if (auto resent = co_await Send(lastSent_); !resent.ok()) co_return resent.error();
      deadline = NextDeadline();
      continue;
    }
    if (!count.ok()) co_return count.error();
    // Over tcp a full chunk may mean more is on its way.
    if (!stream_ || count.value() < kStreamChunk) {
      // A stream reply of 5000 bytes is read as 2048, 2048 and 904, and the short read ends it. A
      // close by the peer reads 0 bytes and ends it too, so the packet may be empty.
      lastReply_ = Clock::now();
      co_return Packet(std::move(received));
    }
  }
}

awaitable<Result<Packet>> Connection::receiveSomeOwn(Clock::time_point deadline, std::size_t limit) {
  if (zeroLimit()) co_return timedOut("read");
  std::vector<uint8_t> received;
  auto count = co_await readOnce(received, limit, std::min(deadline, cap_));
  if (!count.ok()) co_return count.error();
  lastReply_ = Clock::now();
  co_return Packet(std::move(received));
}

#pragma GCC diagnostic pop

// Only a time-out over udp is worth another request: tcp resends by itself, and other errors would
// come again. Something must have been sent, and the attempt must have time left.
bool Connection::mayRetry(const Error& error, unsigned retried) const {
  return error.kind() == ErrorKind::Timeout && !stream_ && retried < retries_ && !lastSent_.empty() && !passed(cap_);
}

// One frame between the exchange and the hub: thousands of these wait at once.
awaitable<Result<Packet>> Connection::receiveShared(Clock::time_point deadline, bool retrying) {
  unsigned retried = 0;
  while (true) {
    auto got = co_await hub_->Receive(*flow_, deadline, timer_);
    if (got.error == 0) {
      lastReply_ = Clock::now();
      const std::size_t size = got.bytes.size();
      Packet packet(std::move(got.bytes));
      // The size was taken before the bytes moved into the packet. The yield comes after the
      // packet is complete, so nothing is lost while others run.
      if (paceReads(size)) co_await yieldToLoop();
      co_return packet;
    }
    Error error = got.error == ETIMEDOUT ? timedOut("read") : failure("read", got.error);
    if (!retrying || !mayRetry(error, retried)) {
      // On a socket of its own the exchange would have read those bytes
      // and failed on them.
      if (got.error == ETIMEDOUT && flow_->GotUnreadable(deadline)) {
        co_return opError("read", "udp", ip_ + ":" + std::to_string(port_), "unreadable reply", ErrorKind::Decode);
      }
      co_return error;
    }
    ++retried;
    if (auto resent = co_await Send(lastSent_); !resent.ok()) co_return resent.error();
    deadline = NextDeadline();
  }
}

awaitable<Result<std::size_t>> Connection::readOnce(std::vector<uint8_t>& received, std::size_t limit,
                                                    Clock::time_point deadline) {
  // A retry is answered from the datagram kept by the try before, without touching the socket.
  if (late_) {
    // It came after the last try's deadline, so before this one's.
    const std::size_t size = late_->size();
    received.insert(received.end(), late_->begin(), late_->end());
    late_.reset();
    co_return size;
  }
  const int fd = socket_.native_handle();
  const std::span<uint8_t> scratch = receiveScratch();
  bool lookedLast = false;
  while (true) {
    // A stream read takes what has arrived, up to limit; a datagram, at
    // most 64 KiB, is read whole and copied out at its true size.
    const Received read = stream_ ? receiveTimed(fd, scratch.data(), std::min(limit, scratch.size()), 0, nullptr)
                                  : receiveTimed(fd, scratch.data(), scratch.size(), MSG_TRUNC, nullptr);
    if (read.count >= 0) {
      // With MSG_TRUNC the count is the datagram's true length, which can exceed the buffer; only
      // what fits was stored.
      const auto size = std::min(static_cast<std::size_t>(read.count), scratch.size());
      // What the kernel stamped after the deadline came too late, however
      // soon the loop read it.
      if (read.arrival.value_or(Clock::now()) > deadline) {
        // With a deadline at 1000 ms and an arrival at 1003 ms, this try times out, yet the reply
        // is kept for the next read. Without retries it is dropped.
        if (!stream_ && retries_ > 0) late_.emplace(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(size));
        co_return timedOut("read");
      }
      // Copied out before the yield below, so nothing that was read waits in the scratch buffer
      // while this coroutine is suspended.
      received.insert(received.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(size));
      if (paceReads(size)) co_await yieldToLoop();
      co_return size;
    }
    const int error = read.error;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) co_return failure("read", error);
    if (lookedLast || passed(deadline)) co_return timedOut("read");
    const int waited = co_await waitReady(false, deadline);
    // At the deadline the socket gets one more look: what arrived in time
    // while the loop was busy counts.
    if (waited == ETIMEDOUT) {
      lookedLast = true;
    } else if (waited != 0) {
      co_return failure("read", waited);
    }
  }
}

// May be called again: with the flow gone and the socket closed it just succeeds. hub_ keeps its
// value, but it is used only while flow_ is set.
Result<void> Connection::Close() {
  flow_.reset();
  if (!socket_.is_open()) return {};
  boost::system::error_code closing;
  socket_.close(closing);
  if (closing) return opError("close", stream_ ? "tcp" : "udp", ip_ + ":" + std::to_string(port_),
                              lowercaseFirst(closing.message()), ErrorKind::Network);
  return {};
}

}  // namespace statprobe::internal
