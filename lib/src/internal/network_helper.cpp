#include "internal/network_helper.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace statprobe::internal {
namespace {

constexpr std::size_t kStreamChunk = 2048;
constexpr std::string_view kTimeout = "i/o timeout";

using Deadline = std::optional<Clock::time_point>;  // absent: no limit

// Clock::now() + limit without overflowing the clock's range.
Clock::time_point saturatingAdd(Clock::time_point now, Duration limit) {
  const auto headroom = Clock::time_point::max() - now;
  if (limit >= headroom) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// The platform's reasons start with a capital; ours read as one sentence.
std::string lowercaseFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string reasonOf(int error) {
  char buffer[256];
  return lowercaseFirst(strerror_r(error, buffer, sizeof buffer));
}

Error opError(std::string_view operation, std::string_view network, std::string_view address,
              std::string_view reason) {
  std::string text;
  text.append(operation).append(" ").append(network).append(" ").append(address).append(": ").append(reason);
  return Error(std::move(text));
}

enum class Wait { Ready, Timeout, Failed };

// The time left until a deadline that has not passed, for ppoll and gai_suspend.
timespec timeLeft(Clock::duration left) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return {static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
}

// Waits for events on fd until the deadline; errno tells why on Failed.
Wait waitFor(int fd, short events, Deadline deadline) {
  while (true) {
    timespec remaining{};
    timespec* limit = nullptr;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Wait::Timeout;
      remaining = timeLeft(left);
      limit = &remaining;
    }
    pollfd entry{fd, events, 0};
    const int ready = ::ppoll(&entry, 1, limit, nullptr);
    if (ready > 0) return Wait::Ready;
    if (ready == 0) return Wait::Timeout;
    if (errno != EINTR) return Wait::Failed;
  }
}

bool passed(Clock::time_point deadline) { return Clock::now() >= deadline; }

// Host-and-port rules: a host holding colons must be in square brackets.
Result<std::string> splitHost(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("missing port in address");
  std::string_view host;
  std::size_t hostEnd;
  if (!address.empty() && address[0] == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in address");
    if (close + 1 != colon) {
      return Error(close + 1 < address.size() && address[close + 1] == ':' ? "too many colons in address"
                                                                           : "missing port in address");
    }
    host = address.substr(1, close - 1);
    hostEnd = close + 1;
    if (address.substr(1).find('[') != std::string_view::npos) return Error("unexpected '[' in address");
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Error("too many colons in address");
    if (host.find('[') != std::string_view::npos) return Error("unexpected '[' in address");
    hostEnd = colon;
  }
  if (address.substr(hostEnd).find(']') != std::string_view::npos) return Error("unexpected ']' in address");
  return std::string(host);
}

struct Endpoint {
  sockaddr_storage address;
  socklen_t length;
  int family;
};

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

std::string lookupFailure(int code) {
  return code == EAI_SYSTEM ? reasonOf(errno) : lowercaseFirst(gai_strerror(code));
}

// An asynchronous lookup outlives a caller that gave up on it while the
// resolver may still write into it, so it lives on the heap.
struct Lookup {
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb request{};
};

Result<std::vector<Endpoint>> resolve(const std::string& host, uint16_t port, bool stream, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  const std::string lookupPrefix = "lookup " + host + ": ";

  // Literals and the empty host (the local system) need no resolver.
  addrinfo numericHints = hints;
  numericHints.ai_flags |= AI_NUMERICHOST;
  addrinfo* list = nullptr;
  const int numeric =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), host.empty() ? &hints : &numericHints,
                    &list);
  if (numeric == 0) {
    auto endpoints = endpointsOf(list);
    ::freeaddrinfo(list);
    return endpoints;
  }
  if (host.empty() || numeric != EAI_NONAME) return Error(lookupPrefix + lookupFailure(numeric));

  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->service = service;
  lookup->hints = hints;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->service.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* requests[] = {&lookup->request};
  if (const int started = ::getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr); started != 0) {
    return Error(lookupPrefix + lookupFailure(started));
  }
  while (::gai_error(&lookup->request) == EAI_INPROGRESS) {
    timespec remaining{};
    timespec* limit = nullptr;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        const int cancelled = ::gai_cancel(&lookup->request);
        if (cancelled == EAI_NOTCANCELED) {
          // The resolver still owns the request: leave it to it rather than
          // free memory it is about to write.
          (void)lookup.release();
          return Error(lookupPrefix + std::string(kTimeout));
        }
        if (cancelled == EAI_CANCELED) return Error(lookupPrefix + std::string(kTimeout));
        break;  // finished meanwhile
      }
      remaining = timeLeft(left);
      limit = &remaining;
    }
    ::gai_suspend(requests, 1, limit);
  }
  const int outcome = ::gai_error(&lookup->request);
  if (outcome != 0) return Error(lookupPrefix + lookupFailure(outcome));
  auto endpoints = endpointsOf(lookup->request.ar_result);
  ::freeaddrinfo(lookup->request.ar_result);
  return endpoints;
}

// Connects one socket; on failure the reason, with nothing left open.
Result<int> connectTo(const Endpoint& endpoint, bool stream, Deadline deadline) {
  const int fd = ::socket(endpoint.family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(reasonOf(errno));
  const auto fail = [fd](std::string reason) {
    ::close(fd);
    return Error(std::move(reason));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) return fail(reasonOf(errno));
  switch (waitFor(fd, POLLOUT, deadline)) {
    case Wait::Timeout:
      return fail(std::string(kTimeout));
    case Wait::Failed:
      return fail(reasonOf(errno));
    case Wait::Ready:
      break;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail(reasonOf(errno));
  if (error != 0) return fail(reasonOf(error));
  // Requests are small and each waits for its answer: send them at once.
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace

Result<void> NetworkHelper::Initialize(std::string_view protocol, std::string_view ip, uint16_t port,
                                       Duration timeout) {
  std::string address(ip);
  address.append(":").append(std::to_string(port));
  if (protocol != "tcp" && protocol != "udp") {
    return opError("dial", protocol, address, "unknown network " + std::string(protocol));
  }
  const bool stream = protocol == "tcp";
  const Deadline deadline =
      timeout > Duration::zero() ? Deadline(saturatingAdd(Clock::now(), timeout)) : std::nullopt;

  auto host = splitHost(address);
  if (!host.ok()) return opError("dial", protocol, address, host.error().text());
  auto endpoints = resolve(host.value(), port, stream, deadline);
  if (!endpoints.ok()) return opError("dial", protocol, address, endpoints.error().text());
  if (endpoints.value().empty()) return opError("dial", protocol, address, "no suitable address found");

  std::optional<Error> firstFailure;
  for (const Endpoint& endpoint : endpoints.value()) {
    auto connected = connectTo(endpoint, stream, deadline);
    if (connected.ok()) {
      Adopt(connected.value(), stream, ip, port, timeout);
      return {};
    }
    if (!firstFailure) firstFailure = connected.error();
    if (deadline && passed(*deadline)) break;
  }
  return opError("dial", protocol, address, firstFailure->text());
}

void NetworkHelper::Adopt(int socket, bool stream, std::string_view ip, uint16_t port, Duration timeout) {
  ip_ = std::string(ip);
  port_ = port;
  conn_ = socket;
  timeout_ = timeout;
  stream_ = stream;
}

Clock::time_point NetworkHelper::getTimeout() const { return saturatingAdd(Clock::now(), timeout_); }

Error NetworkHelper::failure(std::string_view operation, std::string_view reason) const {
  return opError(operation, stream_ ? "tcp" : "udp", ip_ + ":" + std::to_string(port_), reason);
}

Result<void> NetworkHelper::Send(std::span<const uint8_t> data) {
  const auto deadline = getTimeout();
  std::size_t sent = 0;
  while (true) {
    if (passed(deadline)) return failure("write", kTimeout);
    const ssize_t written = ::send(conn_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written >= 0) {
      sent += static_cast<std::size_t>(written);
      if (stream_ && sent < data.size()) continue;
      return {};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failure("write", reasonOf(errno));
    if (const Wait wait = waitFor(conn_, POLLOUT, deadline); wait != Wait::Ready) {
      return failure("write", wait == Wait::Timeout ? std::string(kTimeout) : reasonOf(errno));
    }
  }
}

Result<Packet> NetworkHelper::Receive() {
  const auto deadline = getTimeout();
  std::vector<uint8_t> received;
  while (true) {
    auto count = readOnce(received, kStreamChunk, deadline);
    if (!count.ok()) return count.error();
    // Over tcp a full chunk may mean more is on its way.
    if (!stream_ || count.value() < kStreamChunk) return Packet(std::move(received));
  }
}

Result<Packet> NetworkHelper::ReceiveSome(Clock::time_point deadline, std::size_t limit) {
  std::vector<uint8_t> received;
  auto count = readOnce(received, limit, deadline);
  if (!count.ok()) return count.error();
  return Packet(std::move(received));
}

Result<std::size_t> NetworkHelper::readOnce(std::vector<uint8_t>& received, std::size_t limit,
                                            Clock::time_point deadline) {
  const std::size_t before = received.size();
  while (true) {
    if (passed(deadline)) return failure("read", kTimeout);
    ssize_t count;
    if (stream_) {
      received.resize(before + limit);
      count = ::recv(conn_, received.data() + before, limit, MSG_DONTWAIT);
    } else {
      // Peek at the datagram's true length first so it is read whole.
      count = ::recv(conn_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      if (count >= 0) {
        received.resize(before + static_cast<std::size_t>(count));
        uint8_t spare;
        count = ::recv(conn_, count > 0 ? received.data() + before : &spare, static_cast<std::size_t>(count),
                       MSG_DONTWAIT);
      }
    }
    received.resize(before + static_cast<std::size_t>(count > 0 ? count : 0));
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failure("read", reasonOf(errno));
    if (const Wait wait = waitFor(conn_, POLLIN, deadline); wait != Wait::Ready) {
      return failure("read", wait == Wait::Timeout ? std::string(kTimeout) : reasonOf(errno));
    }
  }
}

Result<void> NetworkHelper::Close() {
  if (conn_ < 0) return {};
  const int fd = conn_;
  conn_ = -1;
  if (::close(fd) != 0) return failure("close", reasonOf(errno));
  return {};
}

}  // namespace statprobe::internal
