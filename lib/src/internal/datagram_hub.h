// SPDX-License-Identifier: MIT
// The UDP sockets that the attempts of many targets share on one loop: a
// few unconnected sockets per address family instead of one connected
// socket per attempt, so a target in flight holds no UDP descriptor.
//
// Routing. Every attempt joins as a flow: its server's address and port,
// and either the tag its replies carry (Connection::ExpectReplies) or the
// heads its replies begin with. A datagram from a server goes to the tagged
// flow of that server whose tag it carries, else to the server's untagged
// flow when it begins with one of its heads, else nowhere: it is dropped.
// So a reply that fails a tagged exchange's session check never reaches
// it: the exchange waits for its own reply, where on a socket of its own it
// would fail on the stray one.
//
// Two untagged flows of one server never share a socket: a socket is
// opened for the second. Nor does an untagged flow join a socket that an
// untagged flow of the same server left less than its quiet time ago, since
// a late reply meant for the one before (a target probed again, or a try
// before a retry) would be taken for its own: it goes out on another
// socket, opened for it when every open one is still quiet for the server,
// and never waits.
//
// Errors. IP_RECVERR puts the ICMP errors the server's host sends (port
// unreachable above all) on the socket's error queue, with the address the
// datagram was sent to; each flow of that server that has sent gets the
// error, so a closed port fails at once with its reason, as it does on a
// connected socket.
//
// Time. Every datagram and error carries the kernel's time of its arrival,
// and a receive takes only what arrived by its deadline; what arrived
// later is a time-out. Before a receive gives up at its deadline it drains
// the socket, so a reply that arrived in time while the loop was busy
// still counts. A time-out while the socket dropped datagrams (its receive
// buffer overflowed: this machine fell behind) is a local failure, not the
// server's silence.
//
// Memory. A flow holds what arrived for it until it is received, at most
// kFlowQueueBytes: the most a protocol's reply can be (a split set of 127
// datagrams of 64 KiB, and one more), so a server that sends its whole
// reply at once never loses part of it; more is dropped, as a full receive
// buffer would.
//
// Threading: the hub and its flows belong to one loop's thread.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/endpoint.h"
#include "internal/loop.h"
#include "statprobe/api/structs.h"
#include "statprobe/result.h"

namespace statprobe::internal {

class DatagramHub {
 public:
  static constexpr std::size_t kFlowQueueBytes = 128 * 65536;

  struct Socket;

  // One attempt's exchange with its server. Owned by the attempt; leaves
  // the hub when destroyed.
  class Flow {
   public:
    Flow() = default;
    ~Flow();
    Flow(const Flow&) = delete;
    Flow& operator=(const Flow&) = delete;

    // The replies carry tag at offset; until it is set a tagged flow takes nothing.
    void SetTag(std::size_t offset, std::span<const uint8_t> tag);
    bool joined() const { return socket_ != nullptr; }
    // The server it exchanges with, once joined.
    const Endpoint& server() const { return server_; }

   private:
    friend class DatagramHub;
    struct Arrival {
      std::vector<uint8_t> bytes;
      Clock::time_point at;
    };
    struct Failure {
      int error;
      Clock::time_point at;
    };
    bool claims(std::span<const uint8_t> datagram) const;
    void wake();

    std::shared_ptr<Socket> socket_;
    Endpoint server_;
    Endpoint::Key key_{};
    bool tagged_ = false;
    std::size_t tagOffset_ = 0;
    std::vector<uint8_t> tag_;
    std::span<const ReplyHead> heads_;  // untagged: what its replies begin with
    Duration quiet_{0};                   // untagged: how long its socket stays off for the next
    bool sent_ = false;
    uint32_t dropsAtSend_ = 0;
    std::vector<Arrival> queue_;  // oldest first; seldom more than one
    std::size_t queuedBytes_ = 0;
    std::optional<Failure> failure_;
    boost::asio::steady_timer* waiter_ = nullptr;
  };

  // What a receive got: a datagram, or why there is none. error is 0, an
  // errno of the server's host (ECONNREFUSED, EHOSTUNREACH, …), ETIMEDOUT,
  // ECANCELED, or ENOBUFS when the socket dropped datagrams meanwhile.
  struct Reception {
    int error = 0;
    std::vector<uint8_t> bytes;
  };

  explicit DatagramHub(const Executor& executor);

  // Opens the first IPv4 socket now, and waits a moment (at most
  // kStampWait) until the kernel stamps arrivals, so that the first replies
  // of a run are judged by their arrival as all later ones are. Runs
  // before any flow joins; a socket that cannot be opened now is opened
  // when a flow needs it.
  static constexpr Duration kStampWait = std::chrono::milliseconds(200);
  void HoldArrivalStamps();
  ~DatagramHub();
  DatagramHub(const DatagramHub&) = delete;
  DatagramHub& operator=(const DatagramHub&) = delete;

  // Joins flow to a socket of the server's family: tagged, or untagged with
  // the heads its replies begin with (none: any) and its quiet time (see
  // Budget::QuietTime). An untagged flow joins a socket where no untagged
  // flow of its server is in flight or left within that one's quiet time;
  // when every open socket is so, one more is opened (at most kMostSockets
  // of a family, and only while half of the process's descriptors are
  // free, as attempts need them more), and it closes once idle. Where none
  // can be opened the flow joins the socket whose quiet time ends first.
  // Never waits. 0, or the errno of a socket that could not be opened when
  // no open one may take the flow.
  static constexpr std::size_t kMostSockets = 64;
  int Join(Flow& flow, const Endpoint& server, bool tagged, std::span<const ReplyHead> heads = {},
           Duration quiet = {});

  // Sends one datagram to the flow's server; an errno, or 0. Waits on
  // timer, until deadline, only while the socket's send buffer is full.
  awaitable<int> Send(Flow& flow, std::span<const uint8_t> datagram, Clock::time_point deadline,
                      boost::asio::steady_timer& timer);
  // Send's one try, which never waits: EAGAIN while the send buffer is full.
  int SendNow(Flow& flow, std::span<const uint8_t> datagram);

  // The next datagram for the flow that arrived by deadline, waiting on
  // timer; see Reception.
  awaitable<Reception> Receive(Flow& flow, Clock::time_point deadline, boost::asio::steady_timer& timer);

  // Sockets open now, for tests and figures.
  std::size_t Sockets() const;

 private:
  // spare: a socket opened only so that a flow need not join one that is
  // quiet for its server, refused (EMFILE) once half of the process's
  // descriptors are taken.
  std::shared_ptr<Socket> open(int family, int& error, bool spare = false);

  Executor executor_;
  std::vector<std::shared_ptr<Socket>> sockets_;
};

}  // namespace statprobe::internal
