// SPDX-License-Identifier: MIT
// Many detections on one engine: targets are taken from a source whenever a
// slot is free, and each outcome is handed on as soon as it is known.
//
// The rules that keep every answer true under load:
// - At most Parallel detections are in flight.
// - No new target starts while the loop is behind on the ones in flight: a
//   start waits for a turn of the loop that took less than the lag limit,
//   so a burst of starts cannot starve the replies already waiting.
// - No new target starts while the caller holds the sweep (its output is
//   behind); Wake() when the hold clears.
// - Starts are spread evenly at the pacer's rate, when there is one.
// - A target that ran short of this machine's resources (a local failure)
//   is never reported: it waits and is tried again once something has
//   finished, with fewer in flight. Only a target that ran short while it
//   was alone on the engine ends the sweep, with that error; one that ran
//   out of memory alone is delivered with it instead, as its own outcome.
// - Before the first target starts, the process's descriptor table holds
//   what Parallel detections may open (DescriptorsFor), so that no socket
//   of an attempt in flight has to wait for the kernel to grow it
//   (internal/descriptor_table.h).
//
// Threading: a Sweep belongs to its engine's loop; a Pacer may be shared by
// the sweeps of several threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/steady_timer.hpp>

#include "engine.h"

namespace statprobe::internal {

// Hands out start times spread evenly at a rate; any thread may call.
class Pacer {
 public:
  // perSecond 0 or less: no limit.
  explicit Pacer(double perSecond);
  bool limited() const { return intervalNanos_ > 0; }
  // The earliest time the next start may happen; each call takes one slot.
  Clock::time_point claim();

 private:
  int64_t intervalNanos_ = 0;
  std::atomic<int64_t> next_{0};  // nanoseconds of the steady clock
};

struct SweepItem {
  Address address;
  std::string label;
  // A game's attempts in place of the sweep's protocols, and the game's id,
  // which its outcome's target names.
  std::optional<ProtocolSet> protocols = std::nullopt;
  std::string game = {};
};

class Sweep {
 public:
  struct Settings {
    std::size_t Parallel = 256;
    DetectSettings Detect;
    Pacer* Pacing = nullptr;  // none: no limit
  };
  // Awaits the next target; nullopt ends the input.
  using Source = std::function<awaitable<std::optional<SweepItem>>()>;
  // Takes each outcome on the loop, as soon as it is known.
  using Sink = std::function<void(Outcome&&)>;
  // While it returns true, no new target starts.
  using Hold = std::function<bool()>;

  // The descriptor numbers a process needs for parallel detections of
  // these protocols at once: one for each stream attempt (datagram attempts
  // share the engine's sockets), the spare shared sockets of both address
  // families, and kOwnDescriptors for the process's own (standard streams,
  // the loops, the resolver, an input file).
  static constexpr std::size_t kOwnDescriptors = 64;
  static std::size_t DescriptorsFor(std::size_t parallel, const ProtocolSet& protocols);

  Sweep(Engine& engine, ProtocolSet protocols, Settings settings);
  ~Sweep();
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  // Runs until the source has ended and every outcome has been handed on,
  // Stop() was called and what was in flight has ended, or the sweep fails.
  // Never throws.
  awaitable<Result<void>> Run(Source source, Sink sink, Hold hold = {});

  // Something the sweep waits for changed: a hold cleared, input arrived.
  void Wake();
  // Takes no more targets and cancels those in flight, whose outcomes are
  // dropped: what was cut short is no answer.
  void Stop();
  // Ends the sweep with this error (the first one counts), as Stop does.
  void Fail(Error error);

  std::size_t InFlight() const { return inFlight_; }

 private:
  awaitable<void> waitForChange();
  // One turn of the loop: how long everything ready before it took.
  awaitable<Duration> turn();
  void start(SweepItem item);
  void finished(SweepItem item, bool ranAlone, Outcome&& outcome);
  // A detection whose coroutines were destroyed unfinished (memory ran out
  // where Asio could only drop them): it ran out of memory.
  void lost(SweepItem item, bool ranAlone) noexcept;
  class Completion;

  Engine& engine_;
  const ProtocolSet protocols_;
  Settings settings_;
  Duration lagLimit_;
  boost::asio::steady_timer change_;  // cancelled by every change
  Sink sink_;
  std::size_t limit_;
  std::size_t inFlight_ = 0;
  uint64_t starts_ = 0;  // every start so far, for telling whether a target ran alone
  bool inputEnded_ = false;
  bool stopped_ = false;
  std::optional<Error> failure_;
  std::deque<SweepItem> retry_;
  // Points at this sweep while it lives: a completion dropped after it is
  // gone (its loop torn down) tells no one.
  std::shared_ptr<Sweep*> self_;
};

}  // namespace statprobe::internal
