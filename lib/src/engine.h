// SPDX-License-Identifier: MIT
// The detection engine as the project's own front ends drive it: one Engine
// per event loop, and an awaitable detection of one target on that loop, so
// a long-running front end (an HTTP exporter) runs detections beside its own
// work, and a sweep runs one Engine per thread. Detect and DetectMany of the
// public API are built on it. Not installed: Asio stays out of the public
// headers.
//
// Threading: an Engine and everything it starts belong to its executor, whose
// loop one thread runs; nothing here may be called from another thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/dial_target.h"
#include "internal/loop.h"
#include "internal/protocol.h"
#include "internal/trace.h"
#include "statprobe/address.h"
#include "statprobe/api/detection.h"
#include "statprobe/result.h"

namespace statprobe::internal {

class Resolver;
class DatagramHub;
class ExchangeRegistry;

// The protocols of a detection: the order their attempts start in, and the
// order that decides among their answers, highest priority first. A set
// only points at its protocols, so copying one is cheap; the protocols
// themselves must outlive every detection of the set (the registry's live
// as long as the program).
class ProtocolSet {
 public:
  ProtocolSet() = default;
  // Ranked by their priorities, the given order among equals (the registry's
  // rule); attempts start in the given order.
  static ProtocolSet ByPriority(std::span<const Protocol* const> protocols);
  // Ranked in the given order, highest first; attempts start in that order.
  static ProtocolSet InOrder(std::span<const Protocol* const> protocols);
  // As InOrder, each protocol's attempt dialling its own port (a game's
  // query port) in place of the target's; a port of 0 is the target's, as
  // in the other sets. A protocol may appear more than once, at several
  // ports. ports has one entry per protocol.
  static ProtocolSet Aimed(std::span<const Protocol* const> protocols, std::span<const uint16_t> ports);

  std::size_t size() const { return protocols_.size(); }
  bool empty() const { return protocols_.empty(); }
  const Protocol& operator[](std::size_t i) const { return *protocols_[i]; }
  // Indices into the set, highest priority first.
  std::span<const std::size_t> ranked() const { return rank_; }
  // The port attempt i dials in place of the target's; 0: the target's.
  uint16_t port(std::size_t i) const { return ports_.empty() ? 0 : ports_[i]; }

 private:
  std::vector<const Protocol*> protocols_;
  std::vector<uint16_t> ports_;  // empty: every attempt dials the target's port
  std::vector<std::size_t> rank_;
};

// What an exception that reached the engine means: bad_alloc is a local
// "out of memory", a system error of the loop's own a local "event loop: …".
Error errorOfException(const std::exception_ptr& failure);

struct DetectSettings {
  Duration Timeout = kDefaultTimeout;          // per dial, lookup, send and receive
  unsigned Retries = 0;                        // resends of an unanswered UDP request
  bool FinishEarly = true;   // end what cannot change the answer once it is settled
  bool LookupSrv = true;     // a target without a port asks SRV for Minecraft status first
  bool RecordAttempts = false;  // the outcome lists every attempt
  ExecuteOptions Exchange;
  // Nothing of the detection runs past this point: every deadline of every
  // attempt is capped at it, so the detection ends by then.
  Clock::time_point Deadline = Clock::time_point::max();
  // Told each step of the detection (internal/trace.h); shared, so it lives
  // as long as the last attempt, even one its caller stopped waiting for.
  // None: nothing is told, and the detection runs exactly as it would.
  std::shared_ptr<TraceSink> Trace;
};

class Engine {
 public:
  struct Settings {
    // The DNS server for every lookup, parsed (statprobe/address.h); none
    // for the system's resolver configuration.
    NameServer DnsServer;
    // UDP attempts share a few unconnected sockets of the engine, so a
    // target in flight holds at most one descriptor (its TCP attempt). Off,
    // every attempt has a connected socket of its own.
    bool SharedSockets = true;
    // With shared sockets, the exchanges of concurrent detections that ask
    // one server the same thing are one exchange (see
    // internal/exchange_registry.h): the registry of every engine of a run,
    // so that the engines of its threads share it too. None: the engine
    // keeps one of its own.
    std::shared_ptr<ExchangeRegistry> Exchanges = nullptr;
  };

  // Errors: the resolver's (`invalid DNS server "TEXT": …`, "cannot start
  // the resolver: …"), Local when it is memory.
  static Result<std::unique_ptr<Engine>> Create(const Executor& executor, Settings settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Detects one target: an attempt per protocol of the set, side by side,
  // and the answer of the highest-ranked attempt that succeeded, else the
  // error of the highest-ranked attempt. Returns once every attempt has
  // ended. Never throws. An outcome whose error is local() means this
  // machine ran short where it could have changed the answer: it says
  // nothing about the target, which the caller may try again later.
  // The protocols and settings are taken by value: the detection keeps its
  // own copy for as long as any of its attempts runs, so the caller's may
  // go at once, even before the awaitable is first resumed.
  awaitable<Outcome> Detect(Address address, std::string label, ProtocolSet protocols, DetectSettings settings);

  // The same for any host a dial takes (internal/dial_target.h), the port
  // in host.host.port (0: each protocol's usual one), with the outcome's
  // target as given: how the single command's host as typed, made a
  // DialTarget by its looser rules in front of the engine, is detected on
  // the same one dial path. A malformed text is each attempt's dial error.
  awaitable<Outcome> Detect(DialTarget host, Target target, ProtocolSet protocols, DetectSettings settings);

  // Every detection in flight ends now: its attempts are cancelled, and it
  // ends with what they have.
  void CancelAll();

  // Detections in flight on this engine.
  std::size_t InFlight() const { return inFlight_; }
  // UDP sockets the engine shares among attempts, open now.
  std::size_t SharedSocketsOpen() const;

  const Executor& executor() const { return executor_; }

  struct TargetRun;  // one detection in flight

 private:
  Engine(const Executor& executor, Settings settings);
  Resolver* resolver();
  awaitable<Outcome> run(std::shared_ptr<TargetRun> target);
  // Starts an attempt per protocol; the error when not all could start.
  std::optional<Error> spawnAttempts(const std::shared_ptr<TargetRun>& run);
  static Outcome outcomeOf(TargetRun& run);
  static Outcome outcomeOfFailure(TargetRun& run, const Error& error);

  Executor executor_;
  Settings settings_;
  std::unique_ptr<Resolver> resolver_;
  bool resolverFailed_ = false;
  std::unique_ptr<DatagramHub> hub_;  // when sockets are shared
  std::shared_ptr<ExchangeRegistry> exchanges_;  // when sockets are shared
  std::size_t inFlight_ = 0;
  // Shared with each detection's coroutine, which takes itself off the
  // list, should it be destroyed unfinished, only while the engine lives.
  std::shared_ptr<std::vector<TargetRun*>> running_ = std::make_shared<std::vector<TargetRun*>>();
};

}  // namespace statprobe::internal
