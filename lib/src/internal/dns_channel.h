// SPDX-License-Identifier: MIT
// The channel to the DNS servers of a resolver: questions go out and their
// replies come back, over UDP, and over TCP after a truncated reply. What a
// question is asked for and when a lookup ends is the resolver's
// (resolver.h); this is only the carrying.
//
// A Link is one server: a UDP socket, opened when a question goes out to the
// server and closed when none is out or waiting, the table of questions out
// by id, and the line of those waiting for a place. Questions are paced: no
// more than kMostOutstanding go out to one server unanswered within any
// kPaceWindow (a question not answered in that time is likely lost, and no
// longer holds its place); the others wait for their turn in order. Every
// datagram is read whole, and every one that has come is read in the turn of
// the loop that reads the first (at most kMostReadAtOnce). A datagram is
// checked against the question its id names (dns_message.h); a foreign one
// is dropped where it arrives. A refusal (nothing listens at the server's
// port) fails every question out to the server there.
//
// What the channel learns of a question it tells the question's Asker, and
// nothing more: it records nothing in the lookup and decides nothing, so
// nothing completes inside a socket's handler. A Question is owned by its
// asker; its destructor takes it off its Link or TCP exchange, so it never
// outlives its asker and a reply that comes after it is gone is dropped.
//
// Threading: everything here belongs to one executor whose loop one thread
// runs. No call here throws unless it says so.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/dns_message.h"
#include "internal/srv_choice.h"
#include "statprobe/result.h"

namespace statprobe::internal::dns {

using Clock = std::chrono::steady_clock;

// Questions out to one server and unanswered within kPaceWindow, at most.
inline constexpr std::size_t kMostOutstanding = 128;
inline constexpr std::chrono::milliseconds kPaceWindow{20};
// Datagrams a Link reads in one turn of the loop, at most: every reply that
// has come is read in the turn that sees the first, so a busy loop does not
// take one turn per reply (the answers of a full window and more), and a
// flood still leaves the loop its other work.
inline constexpr std::size_t kMostReadAtOnce = 4 * kMostOutstanding;
// Questions out to one server (lost ones included) at most, of 65,536 ids.
inline constexpr std::size_t kMostIdsInUse = 32768;

// The reasons the channel gives, which are the resolver's own.
inline constexpr std::string_view kTemporaryFailure = "temporary failure in name resolution";
inline constexpr std::string_view kResolverClosed = "resolver closed";

// The socket failures that are this machine's, not the server's.
bool isShortage(int error);
// Error::Local("out of memory").
Error outOfMemory();
// The next value of a splitmix64 sequence (ids, draws).
uint64_t splitMix(uint64_t& state);

class Link;
struct TcpTalk;
struct Question;

// Who asked a question: what the channel tells it. Each call is made on
// the loop, from a socket's handler or a call into the channel, and must
// not destroy the Link it comes from.
class Asker {
 public:
  // The reply to question (neither Foreign nor NotAnAnswer).
  virtual void onReply(Question& question, Reply reply) noexcept = 0;
  // The server failed the question (a refusal, a broken TCP exchange).
  virtual void serverFailed(Question& question) noexcept = 0;
  // A question went out after waiting for its place, or failed to: its
  // tries changed.
  virtual void poke() noexcept = 0;

 protected:
  ~Asker() = default;
};

// One type asked for one name, owned by its asker.
struct Question {
  enum class State { Unasked, Waiting, Out, OverTcp, Settled };
  enum class Outcome { None, Answer, NoName, Failed };

  Question(Asker& owner, std::vector<uint8_t> wireName, uint16_t asked, Clock::time_point stop, int allTries,
           std::size_t servers)
      : asker(&owner), name(std::move(wireName)), type(asked), end(stop), tries(allTries), failed(servers, false) {}
  ~Question();
  Question(const Question&) = delete;
  Question& operator=(const Question&) = delete;

  // Out for the first or a later time: when the next try falls due.
  void noteSent(Clock::time_point now);
  // The query with the question's id, name, type and EDNS0 setting. Throws
  // std::bad_alloc.
  void encode() { query = encodeQuery(id, name, type, edns); }
  // Off its Link or TCP exchange, without settling.
  void detach() noexcept;
  bool busy() const { return state == State::Waiting || state == State::Out || state == State::OverTcp; }

  Asker* asker;
  std::vector<uint8_t> name;  // as encodeName gives it
  uint16_t type;
  Clock::time_point end;  // the lookup's query end
  int tries;
  std::vector<bool> failed;  // by server: it failed or refused this question
  std::size_t server = 0;    // the one asked now
  uint16_t id = 0;
  bool edns = true;
  std::vector<uint8_t> query;
  State state = State::Unasked;
  std::shared_ptr<Link> link;  // where it waits or is out
  bool placed = false;         // holds one of the Link's places
  std::shared_ptr<TcpTalk> tcp;
  int sent = 0;
  Clock::time_point firstSent{};
  Clock::time_point nextTry = Clock::time_point::max();

  Outcome outcome = Outcome::None;
  std::optional<Error> error;  // with Failed
  std::vector<boost::asio::ip::address> addresses;
  std::vector<SrvRecord> services;
};

// One DNS server of a resolver, shared by every question to it.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(boost::asio::any_io_executor executor, boost::asio::ip::udp::endpoint server);
  ~Link() { close(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const boost::asio::any_io_executor& executor() const { return executor_; }
  const boost::asio::ip::udp::endpoint& server() const { return server_; }
  // Open now: its UDP socket and its TCP exchanges.
  std::size_t sockets() const { return (socket_.is_open() ? 1 : 0) + tcpSockets; }

  // Puts question out with a fresh id, or in line when kMostOutstanding are
  // out. An error when no socket could be had (Local when it is this
  // machine's shortage), or the Link is closed. Throws std::bad_alloc.
  std::optional<Error> enter(Question& question);
  // Another try of a question out here, with the same id.
  void resend(Question& question) noexcept;
  // Takes question off the Link, lets the next in line out.
  void leave(Question& question) noexcept;
  // The resolver is going away: nothing more goes out.
  void close() noexcept;

  std::size_t tcpSockets = 0;

 private:
  std::optional<Error> open();
  void place(Question& question);
  void send(Question& question) noexcept;
  void receive();
  // Reads what else has come, up to kMostReadAtOnce datagrams, while the
  // socket of that generation is open.
  void drain(uint64_t generation) noexcept;
  void onDatagram(std::size_t length) noexcept;
  void onRefused() noexcept;
  void admit() noexcept;
  void closeIfIdle() noexcept;
  // Places: a question takes one with every datagram it sends and holds it
  // until answered or for kPaceWindow.
  bool hasRoom(Clock::time_point now) noexcept;
  void take(Question& question, Clock::time_point now);
  void release(Question& question) noexcept;
  void armPace();

  struct Place {
    Question* question;
    Clock::time_point until;
  };

  boost::asio::any_io_executor executor_;
  boost::asio::ip::udp::endpoint server_;
  boost::asio::ip::udp::socket socket_;
  uint64_t generation_ = 0;  // of the socket: a handler of an older one does nothing
  bool closed_ = false;
  std::unordered_map<uint16_t, Question*> out_;
  std::deque<Question*> waiting_;
  std::deque<Place> places_;  // in the order taken, so also of their end
  boost::asio::steady_timer pace_;   // lets the next in line out when a place ends
  bool pacing_ = false;
  std::vector<uint8_t> buffer_;
  uint64_t idState_;
};

// A question asked again over TCP after a truncated reply, on a socket of
// its own, opened by whoever starts it (askOverTcp).
struct TcpTalk {
  TcpTalk(std::shared_ptr<Link> server, Question& asked);
  ~TcpTalk();
  TcpTalk(const TcpTalk&) = delete;
  TcpTalk& operator=(const TcpTalk&) = delete;
  std::shared_ptr<Link> link;
  boost::asio::ip::tcp::socket socket;
  Question* question;  // null once the question is gone or moved on
  std::array<uint8_t, 2> prefix{};
  std::vector<uint8_t> request;
  std::vector<uint8_t> reply;
  bool counted = false;  // in its Link's tcpSockets
};

// Asks talk's question over its socket, without EDNS0, to the end: the one
// reply goes to the question's asker (anything but an answer as
// Unreadable), a failure of the exchange as serverFailed. Nothing once the
// question is gone.
boost::asio::awaitable<void> askOverTcp(std::shared_ptr<TcpTalk> talk);

}  // namespace statprobe::internal::dns
