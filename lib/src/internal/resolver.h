// SPDX-License-Identifier: MIT
// Host names and SRV records resolved on an Asio event loop, without threads
// and without blocking the loop.
//
// Threading: a Resolver and every lookup it starts belong to one executor
// whose io_context is run by one thread; nothing here is safe to call from
// another thread. The Resolver must be destroyed before its io_context.
//
// Lifetime: the Resolver may be destroyed while lookups are outstanding.
// Each of them then completes with "resolver closed" (after the destructor
// has returned, on the loop) and touches nothing of the Resolver when it
// resumes.
//
// Ending a lookup early: every lookup is complete by its deadline, or it
// fails with "i/o timeout". Cancelling the awaiting coroutine through Asio's
// per-operation cancellation (a cancellation slot, as `||` of
// awaitable_operators or co_spawn with a bound slot do) ends it promptly
// with "operation canceled". A lookup started when its coroutine is
// already cancelled fails the same way without starting. A lookup given up
// so (or whose coroutine frame is destroyed) withdraws its questions at
// once; a reply that comes for them later is dropped.
//
// Asking: the Resolver asks the DNS servers itself over UDP on the loop,
// one socket per server shared by every lookup, open while questions are out
// to it. An address lookup asks A and AAAA side by side. Each question goes
// out Budget::kLookupTries times (at least once to every server) while it
// is not answered, the tries spread evenly over the lookup's query limit
// (Budget::ForLookup: the time left before its deadline, at most
// Budget::kMostQueryLimit), each try to the next server in turn; a server
// that fails or refuses the question hands it to the next one at once.
// Questions are paced per server: no more than kMostOutstanding go out to
// one server unanswered within any kPaceWindow (a question not answered in
// that time is likely lost, and no longer holds its place); the others wait
// for their turn in order, each still ending by its own deadline. A burst
// of lookups so never overflows a server's receive buffer. Every reply that
// has come is read in the turn of the loop that reads the first, so the line
// moves with the server's answers however busy the loop is. A reply with the
// TC bit is asked again over TCP.
//
// What counts as an answer (see dns_message.h): a reply with the QR bit,
// the question's id and exactly its question; of it only the records of the
// asked type for the asked name or its CNAME targets. Anything else is
// ignored and the true answer still awaited. A UDP reply is read whole, of
// any size. Once one family of an address lookup has addresses, the other
// gets Budget::kFamilyGrace more (RFC 8305) and the lookup then ends with
// what came: one family's silence never fails a name the other answered.
//
// Sharing: a lookup costs a few hundred bytes and a slot in the servers'
// tables, not a socket.
//
// Errors are reasons only; the caller adds "lookup HOST: ".
//   "name or service not known"             the name does not exist
//   "no address associated with hostname"   it exists but has no address
//   "temporary failure in name resolution"  every server failed or refused,
//                                           none answered within the query
//                                           limit when that ends before the
//                                           deadline, or the reply to the
//                                           question cannot be read
//   "i/o timeout"                           the deadline passed
//   "operation canceled"                    the awaiting coroutine was cancelled
//   "resolver closed"                       the Resolver was destroyed
//   Error::Local("out of memory"), or Error::Local(the system's reason) when
//   no socket could be had (too many open files, no buffer space).
// No exception leaves these calls once the coroutine runs; only creating the
// coroutine frame itself can throw std::bad_alloc, in the caller.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dns_channel.h"
#include "internal/srv_choice.h"
#include "statprobe/address.h"
#include "statprobe/result.h"

namespace statprobe::internal {

// Where a dial gets the addresses of a host name: a name already parsed as
// one (statprobe/address.h), never an IP literal, which needs no lookup.
class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  virtual boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> NameAddresses(
      std::string name, std::chrono::steady_clock::time_point deadline) = 0;
};

class Resolver final : public AddressLookup {
 public:
  using Clock = std::chrono::steady_clock;

  // server (parsed by statprobe/address.h): none uses the system's
  // configuration as the resolver library (c-ares) reads it:
  // /etc/resolv.conf (servers, search list, ndots), then /etc/hosts and DNS
  // in the order of the "hosts:" line of /etc/nsswitch.conf. Otherwise
  // every lookup goes to this one DNS server for everything that goes to
  // DNS, after /etc/hosts, with no search list. How long a lookup asks
  // comes from its own deadline (see Asking).
  // Errors: the server's own (`invalid DNS server "TEXT": REASON`), or
  // "cannot start the resolver: REASON" (Local when it is memory).
  static Result<std::unique_ptr<Resolver>> Create(boost::asio::any_io_executor executor, const NameServer& server);

  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The IPv4 and IPv6 addresses of host, in the order to try: every IPv4
  // address, then every IPv6 address, each in the order received, without
  // repeats. An IP literal comes back as itself without a lookup.
  boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> Addresses(std::string host,
                                                                                  Clock::time_point deadline);
  // The same for a name its caller has parsed as one: it is looked up as it
  // is, without asking first whether it is a literal.
  boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> NameAddresses(
      std::string name, Clock::time_point deadline) override;

  // The SRV record to use for name (for example "_minecraft._tcp.HOST"), as
  // chooseSrv picks it; nullopt when the name or its SRV record does not
  // exist.
  boost::asio::awaitable<Result<std::optional<SrvTarget>>> Srv(std::string name, Clock::time_point deadline);

  // What the Resolver holds right now, for tests.
  struct Holdings {
    std::size_t lookups = 0;   // waiting for their answer
    std::size_t queries = 0;   // lookups with questions out to a server or waiting for their turn
    std::size_t channels = 0;  // sets of server links: the Resolver's one, shared by every lookup
    std::size_t sockets = 0;   // open to any server, UDP and TCP
  };
  // Questions out to one server and unanswered within kPaceWindow, at most.
  static constexpr std::size_t kMostOutstanding = dns::kMostOutstanding;
  static constexpr std::chrono::milliseconds kPaceWindow = dns::kPaceWindow;
  Holdings holdings() const;

 private:
  class Lookup;
  struct Configuration;

  explicit Resolver(boost::asio::any_io_executor executor);

  uint64_t nextDraw();
  boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> lookUpAddresses(std::string host,
                                                                                        Clock::time_point deadline,
                                                                                        bool mayBeLiteral);

  boost::asio::any_io_executor executor_;
  std::unique_ptr<Configuration> configuration_;
  std::vector<std::shared_ptr<dns::Link>> links_;  // one per DNS server, in the configuration's order
  Lookup* lookups_ = nullptr;                 // every live lookup, linked through the lookups
  uint64_t drawState_;
};

}  // namespace statprobe::internal
