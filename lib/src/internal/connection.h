// SPDX-License-Identifier: MIT
// One connection of one protocol attempt, with a time limit on the dial and
// a fresh deadline on every send and receive, on the attempt's event loop.
//
// A Connection is the one owner of its socket: it cannot be copied, the
// engine lends it to the protocol by reference, and its destructor or Close
// closes the socket. Over udp it may instead join a socket that a
// DatagramHub shares among many attempts; it then holds no descriptor.
//
// The time limit measures the server, not this machine's own lag: what a
// receive reads counts when it arrived by its deadline by the kernel's clock
// of its arrival, however late the loop gets to it; before a receive gives
// up at its deadline it looks once more at what has arrived. Something that
// arrived after its deadline is a time-out. A dial that the server accepted
// by its deadline stands, by the time its handshake took. A time limit of
// zero fails every send and receive at once.
//
// No attempt holds the loop for long: after kSliceBytes read without waiting
// a read yields to the rest of the loop first.
//
// Errors name the operation, the network, the address and the reason, for
// example "dial tcp 127.0.0.1:1: connection refused" or
// "read udp 127.0.0.1:25565: i/o timeout", with an ErrorKind. A failure of
// this machine rather than of the peer (no descriptor, no buffer space, no
// memory) is a local Error. On a hub's shared socket a receive that got no
// reply of its own by its deadline (its last try's), where the server sent
// bytes that begin as no protocol's reply (DatagramHub, "Garbage"), fails
// "read udp 127.0.0.1:25565: unreadable reply" (Decode), as those bytes fail
// the exchange on a socket of its own.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/budget.h"
#include "internal/datagram_hub.h"
#include "internal/dial_target.h"
#include "internal/loop.h"
#include "internal/packet.h"
#include "internal/trace.h"
#include "statprobe/address.h"
#include "statprobe/api/structs.h"
#include "statprobe/result.h"

namespace statprobe::internal {

class AddressLookup;
struct Endpoint;

// Where a protocol's session tag lies: every request carries it in the
// Width bytes at InRequest, and every reply echoes them at InReply.
struct ReplyTag {
  std::size_t InRequest = 0;
  std::size_t InReply = 0;
  std::size_t Width = 0;
};

// How the replies of an exchange over a shared socket are told apart: a tag
// the exchange names (Connection::ExpectReplies), or the heads they
// begin with.
struct Replies {
  bool tagged = false;
  std::span<const ReplyHead> heads = {};
};

// An operation's error as a connection names it, for example
// "read udp 127.0.0.1:25565: i/o timeout" (ETIMEDOUT) or
// "read udp 127.0.0.1:25565: operation canceled", with its ErrorKind.
Error connectionError(std::string_view operation, std::string_view network, std::string_view address, int error);

class Connection {
 public:
  // Read without waiting, at most, before a read yields to the loop.
  static constexpr std::size_t kSliceBytes = 64 * 1024;

  explicit Connection(const Executor& executor);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Moving hands the socket over; never while an operation is under way.
  Connection(Connection&&) = default;
  Connection& operator=(Connection&&) = default;
  ~Connection();

  // Dials host (internal/dial_target.h: a literal is its address, a name
  // goes to lookup, a malformed text fails as it is) and port over protocol
  // ("tcp": a stream, "udp": a connected datagram socket). timeout bounds
  // the whole dial, name resolution included; 0 means no limit. lookup may
  // be null when host is a literal. With a hub, "udp" joins one of the
  // hub's shared sockets instead of opening one, its replies told apart by
  // replies. Messages name the connection "HOST:PORT" as host names it. On
  // error nothing is open.
  awaitable<Result<void>> Dial(std::string_view protocol, const DialTarget& host, uint16_t port, Duration timeout,
                               AddressLookup* lookup, DatagramHub* hub, Replies replies = {});

  // Dial of a host as a user typed it (DialTarget::Typed), on a socket of
  // its own.
  awaitable<Result<void>> Initialize(std::string_view protocol, std::string ip, uint16_t port, Duration timeout,
                                     AddressLookup* lookup);

  // Dial in its two steps, for a caller that needs the server's address
  // before anything is sent: Resolve looks host up (a literal is its
  // address) and fixes the dial's deadline; Connect then dials what it
  // found. Resolve's errors are Dial's.
  struct Resolved {
    std::vector<Endpoint> endpoints;  // never empty
    std::optional<Clock::time_point> deadline;  // none: no limit
  };
  awaitable<Result<Resolved>> Resolve(std::string_view protocol, const DialTarget& host, uint16_t port,
                                      Duration timeout, AddressLookup* lookup);
  awaitable<Result<void>> Connect(std::string_view protocol, const DialTarget& host, uint16_t port,
                                  Duration timeout, Resolved resolved, DatagramHub* hub, Replies replies = {});

  // Dials stream over tcp to the server this connection is open to: the
  // address it reached (no lookup again) and its port, with this
  // connection's time limit, cap and descriptor waits. For a protocol that
  // speaks over both networks on one port: the stream is a second
  // connection of the same attempt. Errors are Dial's, as "dial tcp
  // HOST:PORT: …"; a connection that is not open, or whose peer has no
  // address of a network (a socket pair), fails the dial.
  awaitable<Result<void>> DialStreamBeside(Connection& stream);

  // Takes over a socket that is already connected (a stream when stream is
  // true, else a datagram socket) instead of dialling, for connections made
  // elsewhere; ip and port only name it.
  void Adopt(int socket, bool stream, std::string_view ip, uint16_t port, Duration timeout);

  // A dial that finds every descriptor of the process taken waits for one
  // to be freed, up to its deadline, rather than fail at once: for the
  // many-servers path, where other attempts free theirs all the time and
  // a failed dial would run its whole target again. Off (the single
  // command), it fails at once as this machine's shortage.
  void WaitForDescriptors(bool wait) { waitForDescriptors_ = wait; }

  // No deadline of this connection lies past limit, whatever the time
  // limit: the bound of a whole attempt.
  void CapDeadlines(Clock::time_point limit) { cap_ = limit; }

  // The deadline of the next send or receive: now plus the time limit,
  // saturating, and never past the cap.
  Clock::time_point NextDeadline() const;

  // Over udp, a Receive that got nothing within its time limit sends the
  // last datagram again, with the same bytes, up to this many times; each
  // try waits the whole time limit, and a reply to any of them counts.
  void SetRetries(unsigned retries) { retries_ = retries; }

  // Over udp: the replies of this exchange echo the tag that request
  // carries (a session id), where tag says. On a socket shared with other
  // attempts only such datagrams from the server reach this connection; on
  // a socket of its own every datagram from the server does, as before.
  // Call before the first Send. A request too short to carry the tag is a
  // fault of the caller: no reply then reaches a shared connection.
  void ExpectReplies(const ReplyTag& tag, std::span<const uint8_t> request);

  // Reports every address this connection dials, and every send and
  // receipt, to sink as attempt `attempt` of protocol (a name that outlives
  // the connection); null (the default) reports nothing. Call before the
  // dial.
  void TraceTo(TraceSink* sink, std::size_t attempt, std::string_view protocol) {
    trace_ = sink;
    traceAttempt_ = attempt;
    traceProtocol_ = protocol;
  }

  // Reports a step of the attempt that is not this connection's own (its
  // start, its SRV record, an answer it shares) the same way.
  void TraceNote(TraceEvent::Kind kind, std::string_view text, const Error* error = nullptr,
                 uint16_t port = 0) const {
    if (trace_) traceEvent(kind, text, {}, error, port);
  }

  // Writes all of data in one operation (one datagram over udp).
  awaitable<Result<void>> Send(std::span<const uint8_t> data) { return trace_ ? tracedSend(data) : send(data); }

  // Over tcp: reads 2048-byte chunks until one comes back shorter or the
  // peer ends the stream; every read shares one fresh deadline. Over udp:
  // one whole datagram. A deadline that passes fails the whole call.
  awaitable<Result<Packet>> Receive() { return trace_ ? tracedReceive(receive()) : receive(); }
  // One read against the caller's deadline: over tcp whatever has arrived,
  // up to limit bytes, empty at the end of the stream; over udp one whole
  // datagram. For callers whose data says how much is still to come.
  awaitable<Result<Packet>> ReceiveSome(Clock::time_point deadline, std::size_t limit) {
    return trace_ ? tracedReceive(receiveSome(deadline, limit)) : receiveSome(deadline, limit);
  }

  Result<void> Close();

  const std::string& GetIP() const { return ip_; }
  uint16_t GetPort() const { return port_; }
  // When the last receive delivered its bytes; the dial's end before that.
  Clock::time_point LastReply() const { return lastReply_; }

 private:
  awaitable<Result<void>> send(std::span<const uint8_t> data);
  awaitable<Result<Packet>> receive();
  awaitable<Result<Packet>> receiveSome(Clock::time_point deadline, std::size_t limit);
  // The same, reported to the trace sink once done.
  awaitable<Result<void>> tracedSend(std::span<const uint8_t> data);
  awaitable<Result<Packet>> tracedReceive(awaitable<Result<Packet>> receipt);
  void traceEvent(TraceEvent::Kind kind, std::string_view text, std::span<const uint8_t> data,
                  const Error* error, uint16_t port = 0) const;
  void traceDial(std::string_view network, const Endpoint& endpoint, bool shared, const Error* error) const;

  Error failure(std::string_view operation, int error) const;
  Error timedOut(std::string_view operation) const;
  // Waits until the socket is ready for writing (write) or reading, the
  // deadline passes or the attempt is cancelled; an error code otherwise 0.
  awaitable<int> waitReady(bool write, Clock::time_point deadline);
  // Appends one read of at most limit bytes to received: a stream read, or
  // one whole datagram. How many bytes came, 0 at the end of a stream or for
  // an empty datagram.
  awaitable<Result<std::size_t>> readOnce(std::vector<uint8_t>& received, std::size_t limit,
                                          Clock::time_point deadline);
  // Receive and ReceiveSome on a socket of this connection's own.
  awaitable<Result<Packet>> receiveOwn();
  awaitable<Result<Packet>> receiveSomeOwn(Clock::time_point deadline, std::size_t limit);
  // One datagram from the hub by deadline; with retrying, an unanswered
  // request is sent again as SetRetries allows.
  awaitable<Result<Packet>> receiveShared(Clock::time_point deadline, bool retrying);
  bool mayRetry(const Error& error, unsigned retried) const;
  // Counts what was just read: true once kSliceBytes were read without
  // waiting, when the read yields to the loop (yieldToLoop). Not a
  // coroutine: most reads never yield, and a frame for each would cost
  // more than the read.
  bool paceReads(std::size_t justRead);
  awaitable<void> yieldToLoop();
  // Connects to the first endpoint that takes the connection, or joins the
  // hub; address names the connection in messages.
  awaitable<Result<void>> open(std::string_view protocol, const std::vector<Endpoint>& endpoints,
                               std::string address, std::string shownIp, uint16_t port, Duration timeout,
                               std::optional<Clock::time_point> deadline, DatagramHub* hub, Replies replies);
  // Opens this connection's socket and connects it to endpoint; on failure
  // nothing is left open.
  // A descriptor for a socket of family, or minus an errno; waits, on the
  // timer, for one to be freed while all are taken, until deadline.
  awaitable<int> openSocket(int family, bool stream, Duration timeout, std::optional<Clock::time_point> deadline);
  awaitable<Result<void>> connectTo(const Endpoint& endpoint, bool stream, Duration timeout,
                                    std::optional<Clock::time_point> deadline);
  std::optional<Clock::time_point> dialDeadline(Duration timeout) const;
  bool zeroLimit() const { return timeout_ <= Duration::zero(); }

  boost::asio::posix::stream_descriptor socket_;
  boost::asio::steady_timer timer_;
  DatagramHub* hub_ = nullptr;
  std::unique_ptr<DatagramHub::Flow> flow_;  // joined to a shared socket of hub_
  std::string ip_;
  uint16_t port_ = 0;
  Duration timeout_{0};
  bool stream_ = false;
  Clock::time_point cap_ = Clock::time_point::max();
  Clock::time_point lastReply_{};
  unsigned retries_ = 0;
  bool waitForDescriptors_ = false;
  std::vector<uint8_t> lastSent_;  // over udp with retries: what a retry sends again
  // Over udp with retries on a socket of its own: a datagram that came
  // after one try's deadline, kept for the next try, where it counts.
  std::optional<std::vector<uint8_t>> late_;
  std::size_t unpacedBytes_ = 0;  // read since the last wait
  TraceSink* trace_ = nullptr;
  std::size_t traceAttempt_ = 0;
  std::string_view traceProtocol_;
};

}  // namespace statprobe::internal
