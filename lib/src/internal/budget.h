// SPDX-License-Identifier: MIT
// One probe's time budget: how its time limit becomes every deadline of the
// probe, computed in this one place so that the dial, each send and
// receive, the whole attempt, the lookups and the front ends' own limits
// cannot drift apart.
//
// The time limit bounds each single operation (a dial with its lookup, a
// send, a receive). No attempt outlasts kAttemptBound limits per try, and a
// detection as a whole ends by its deadline, if it has one. A limit of zero
// means a dial without a limit and sends and receives that fail at once.
//
// A Budget is a small value: copy it, never hold a reference to one across
// a suspension.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/loop.h"
#include "statprobe/api/structs.h"

namespace statprobe::internal {

// now + limit without overflowing the clock's range.
Clock::time_point saturatingAdd(Clock::time_point now, Duration limit);
// limit × factor without overflowing; Duration::max() when it would.
Duration saturatingTimes(Duration limit, int64_t factor);

class Budget {
 public:
  // The library's time limit when a caller gives none.
  static constexpr Duration kDefaultLimit = kDefaultTimeout;
  // However a server paces its replies, no attempt outlasts this many time
  // limits per try (the longest honest exchange needs seven).
  static constexpr int kAttemptBound = 8;

  Budget() = default;
  explicit Budget(Duration limit, unsigned retries = 0, Clock::time_point deadline = Clock::time_point::max())
      : limit_(limit), retries_(retries), deadline_(deadline) {}

  // The time limit of each single operation.
  Duration Limit() const { return limit_; }
  bool ZeroLimit() const { return limit_ <= Duration::zero(); }
  unsigned Retries() const { return retries_; }
  // Nothing of the detection runs past this point (max: no such point).
  Clock::time_point Deadline() const { return deadline_; }
  Budget WithDeadline(Clock::time_point deadline) const { return Budget(limit_, retries_, deadline); }

  // The deadline of one operation that starts at now: one limit later, never
  // past the detection's deadline; with a zero limit, the detection's
  // deadline alone (a dial without a limit).
  Clock::time_point OperationDeadline(Clock::time_point now) const;

  // The longest one attempt may take: kAttemptBound limits for each try
  // (the first and every retry); max with a zero limit.
  Duration AttemptBound() const;
  // The cap on every deadline of an attempt that started at started.
  Clock::time_point AttemptCap(Clock::time_point started) const;

  // How late a sweep's loop may run a turn and still be keeping up with the
  // targets in flight: an eighth of the limit, between 200 µs and 10 ms.
  Duration LagLimit() const;
  // How long a sweep may see nothing come of the targets it has in flight
  // before it takes them for lost (memory ran out where their coroutines
  // could only be dropped): twice an attempt's bound, and 2 s more for the
  // loop's own waits; at most a minute.
  Duration StuckAfter() const;

 private:
  Duration limit_ = kDefaultLimit;
  unsigned retries_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace statprobe::internal
