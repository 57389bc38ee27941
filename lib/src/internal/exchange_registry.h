// SPDX-License-Identifier: MIT
// The exchanges in flight of one process, so that detections that ask the
// same server the same thing at the same time ask it once. A server keeps
// state per client: the Minecraft query keeps one challenge per client
// address and port (and the common proxies one per client IP), so a second
// handshake while the first is under way voids the first. Sharing one
// exchange and its outcome is the only way two detections of one server
// cannot harm each other.
//
// An exchange is known by its key: the server's address and port (after
// name resolution, so two names of one server are one server), the
// protocol, and what else changes what is sent (ExecuteOptions, and the
// host text of a request that carries it). The
// first attempt to Enter a key owns the exchange and runs it; every other
// attempt that enters while it runs joins and awaits its outcome, on its
// own executor, within its own deadline.
//
// Rules:
// - The owner Publishes what the exchange ended with once, and every
//   joiner still waiting gets it (the answer's Response is shared read-only;
//   each joiner copies it on its own thread).
// - A joiner that is cancelled or whose deadline passes leaves; the owner
//   goes on undisturbed.
// - An owner that leaves without an outcome (its detection was cancelled)
//   hands the exchange to the joiner that waited longest, which takes over
//   and runs it with its own budget; the others keep waiting. So a joiner
//   never gets a failure that was no outcome of the server.
//
// Threading: any thread may Enter, Publish or leave; a ticket's Await runs
// on the executor it entered with, and is woken by a handler posted there.
// The registry lives as long as its last ticket.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/endpoint.h"
#include "internal/loop.h"
#include "internal/protocol.h"
#include "statprobe/api/structs.h"
#include "statprobe/result.h"

namespace statprobe::internal {

struct ExchangeKey {
  // named: the server's name as a request that names it sends it (the
  // Minecraft status and legacy handshakes over TCP carry the host as
  // dialled); empty for requests that do not.
  ExchangeKey(const Endpoint& server, const Protocol& protocol, const ExecuteOptions& options,
              std::string named = {});

  Endpoint::Key server;
  std::uintptr_t protocol;
  bool rules;
  bool readAsGame;
  std::string named;

  auto operator<=>(const ExchangeKey&) const = default;
};

// What a shared exchange ended with, and the budget it ran with.
struct SharedEnd {
  std::optional<Error> error;                 // none: answered
  std::shared_ptr<const Response> response;   // the answer, read-only
  Duration latency{0};                        // from the owner's attempt start to the last reply
  std::string address;                        // "HOST:PORT" as the owner's messages name the server
  Duration limit{0};                          // the owner's time limit per operation
  unsigned retries = 0;                       // and its resends
  bool cutShort = false;                      // it ended at the owner's cap, not by its own limits
  Clock::time_point cap{};                    // the owner's cap on every deadline
};

class ExchangeRegistry : public std::enable_shared_from_this<ExchangeRegistry> {
  struct Entry;
  struct Waiter;

 public:
  static std::shared_ptr<ExchangeRegistry> Create();
  ExchangeRegistry(const ExchangeRegistry&) = delete;
  ExchangeRegistry& operator=(const ExchangeRegistry&) = delete;

  // How a joiner's wait ended.
  enum class Awaited {
    Ended,      // the owner published: see Ticket::end()
    TakeOver,   // the owner left without an outcome: this ticket owns the exchange now
    TimedOut,   // its own deadline passed first
    Cancelled,  // its attempt was cancelled
  };

  // One attempt's place in an exchange: its owner or a joiner. Leaving
  // (destroying the ticket) is always allowed: a waiting joiner leaves, an
  // owner that has not published hands the exchange over.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();

    bool owns() const { return owner_; }
    // A joiner's wait for the outcome, at most until until. Never throws
    // for the wait's own sake.
    awaitable<Awaited> Await(Clock::time_point until);
    // After Await answered Ended.
    const std::shared_ptr<const SharedEnd>& end() const { return end_; }
    // The owner's outcome, to every joiner still waiting, with a copy of
    // answer (made only when someone waits); the ticket is done.
    void Publish(SharedEnd end, const Response* answer);
    // The owner leaves without an outcome: the exchange goes to a joiner.
    void Abandon();

   private:
    friend class ExchangeRegistry;
    void release();

    std::shared_ptr<ExchangeRegistry> registry_;
    std::shared_ptr<Entry> entry_;
    std::shared_ptr<Waiter> waiter_;  // a joiner's
    bool owner_ = false;
    std::shared_ptr<const SharedEnd> end_;
  };

  // The owner's ticket when no exchange of key is in flight, else a
  // joiner's, woken on executor.
  Ticket Enter(const ExchangeKey& key, const Executor& executor);

  // Exchanges in flight now, for tests.
  std::size_t InFlight() const;

 private:
  ExchangeRegistry() = default;
  // Under the lock: hands entry to its first waiting joiner, or closes it.
  void handOver(const std::shared_ptr<Entry>& entry);
  void close(const std::shared_ptr<Entry>& entry);
  static void wake(const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex lock_;
  std::map<ExchangeKey, std::shared_ptr<Entry>> inFlight_;
};

}  // namespace statprobe::internal
