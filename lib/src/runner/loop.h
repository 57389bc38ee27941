// SPDX-License-Identifier: MIT
// One loop of a run of many: an engine on one executor and a sweep
// (sweep.h) over it, fed by an intake of targets and drained by an outlet
// of outcomes. DetectMany's run is one of these on the caller's executor,
// whose intake and outlet are the caller's own callbacks; each of the
// loops of a run on threads (loops.h) is one on a thread of its own, fed
// from the handover's queues.
//
// A target becomes an address to dial here, once (targetItemOf); one that
// is no valid address is its own outcome ("invalid target: …"), handed to
// the outlet without any traffic, and so is one whose address finds no
// memory ("out of memory").
//
// Lifetimes: Create takes everything by value and the SweepLoop owns it
// (its settings, the engine, the sweep, the intake and the outlet); the
// shared parts of a run (the pacer, the exchange registry) by shared
// pointer. Run() refers to the SweepLoop, which must live until Run() has
// completed; should its coroutine be dropped unfinished, the detections it
// started still refer to the engine, so the SweepLoop must then be left to
// the process's end rather than destroyed.
//
// Threading: a SweepLoop belongs to its executor, whose loop one thread
// runs; nothing here may be called from another thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine.h"
#include "game_targets.h"
#include "internal/loop.h"
#include "statprobe/api/detection.h"
#include "statprobe/result.h"
#include "sweep.h"

namespace statprobe::internal {

// Where a loop's targets come from.
class TargetIntake {
 public:
  virtual ~TargetIntake() = default;
  // The next target, waiting while the input may still bring one; nullopt
  // ends the input; an error fails the run with it.
  virtual awaitable<Result<std::optional<Target>>> Take() = 0;
};

// Where a loop's outcomes go, one by one, on the loop, as soon as each is
// known.
class OutcomeOutlet {
 public:
  virtual ~OutcomeOutlet() = default;
  // What it throws fails the run: "the outcome sink failed".
  virtual void Hand(Outcome&& outcome) = 0;
  // While true, no new target starts.
  virtual bool Holding() const { return false; }
};

// What a loop runs with; the loops of one run share its pacer and its
// exchange registry.
struct LoopSettings {
  ProtocolSet Protocols{};
  DetectSettings Detect{};
  std::size_t Parallel = 256;  // detections in flight on this loop, at least 1
  NameServer DnsServer{};      // none: the system's resolver configuration
  std::shared_ptr<Pacer> Pacing{};                // none: no limit
  std::shared_ptr<ExchangeRegistry> Exchanges{};  // none: the engine's own
  std::shared_ptr<RunGames> Games{};              // none: no target may name a game
};

// A run of many's settings from its options: the protocols chosen among
// the available ones (options.Protocols, chooseProtocols in query.h), the
// detection's settings (manySettingsOf), its parallel limit, DNS server and
// pacing (none without a rate), its games (game_targets.h); no shared
// exchange registry. Errors: an unknown protocol; an unknown or unavailable
// game of the run, or one given with protocols.
Result<LoopSettings> loopSettingsOf(const ManyOptions& options, std::span<const Protocol* const> available);

// The engine of a run's loop on executor: UDP attempts on shared sockets,
// the run's DNS server and exchange registry. Errors: the resolver's (an
// invalid DNS server), local() when it is memory.
Result<std::unique_ptr<Engine>> engineOf(const Executor& executor, const LoopSettings& settings);

// The one step that makes a target the address a sweep dials: its host,
// parsed when the Target was made, with its port (nothing is parsed here),
// and, where it or the run names a game, the game's attempts. Its error is
// the target's own, "invalid target: …". The target keeps its host, and its
// label only on an error.
Result<SweepItem> targetItemOf(Target& target, RunGames* games = nullptr);

class SweepLoop {
 public:
  // Errors: the engine's (its resolver's: an invalid DNS server).
  static Result<std::unique_ptr<SweepLoop>> Create(const Executor& executor, LoopSettings settings,
                                                   std::unique_ptr<TargetIntake> intake,
                                                   std::unique_ptr<OutcomeOutlet> outlet);
  ~SweepLoop();
  SweepLoop(const SweepLoop&) = delete;
  SweepLoop& operator=(const SweepLoop&) = delete;

  // Runs the sweep (Sweep::Run) until the input has ended and every
  // outcome has been handed on, Stop() was called and what was in flight
  // has ended, or the run fails. Never throws.
  awaitable<Result<void>> Run();

  // As the sweep's own (sweep.h): something it waits for changed; take no
  // more targets and cut short those in flight; end with this error.
  void Wake() { sweep_->Wake(); }
  void Stop() { sweep_->Stop(); }
  void Fail(Error error) { sweep_->Fail(std::move(error)); }

 private:
  SweepLoop(LoopSettings settings, std::unique_ptr<TargetIntake> intake, std::unique_ptr<OutcomeOutlet> outlet);
  // The next target as an address; what is no address is handed on as
  // its own outcome.
  awaitable<std::optional<SweepItem>> next();
  // Hands an outcome of a target that was never started.
  bool handUnstarted(Target&& target, Error error);

  LoopSettings settings_;
  std::unique_ptr<TargetIntake> intake_;
  std::unique_ptr<OutcomeOutlet> outlet_;
  std::unique_ptr<Engine> engine_;
  std::optional<Sweep> sweep_;  // refers to the engine: goes first
};

}  // namespace statprobe::internal
