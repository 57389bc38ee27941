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

#include <algorithm>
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

  // The time limit a caller asks for, as a front end whose own limit this
  // budget holds allows it: never longer than that limit (a client cannot
  // raise what the front end allows; zero stays zero).
  Duration AllowedLimit(Duration asked) const { return std::min(asked, limit_); }

  // When a front end stops waiting for a detection that should have ended
  // by the deadline: one lag limit past it, time for the detection's own
  // timers to fire and its attempts to end (max: no such point).
  Clock::time_point Overrun() const;

  // How late a sweep's loop may run a turn and still be keeping up with the
  // targets in flight: an eighth of the limit, between 200 µs and 10 ms.
  Duration LagLimit() const;
  // How long a sweep may see nothing come of the targets it has in flight
  // before it takes them for lost (memory ran out where their coroutines
  // could only be dropped): twice an attempt's bound, and 2 s more for the
  // loop's own waits; at most a minute.
  Duration StuckAfter() const;
  // How often a dial that found every descriptor of the process taken
  // looks again for one, until its own deadline: a fiftieth of the limit,
  // between 1 and 10 ms. Others free theirs as their attempts end, on this
  // loop or another thread's, so it looks rather than waits to be told.
  Duration DescriptorLookAgain() const;

  // --- Lookups. A DNS lookup knows only its deadline; its own Budget, made
  // by ForLookup, turns that into when each question is asked.

  // Every question is asked this many times (to each server in turn) while
  // it goes unanswered: DNS over UDP loses datagrams, and stub resolvers ask
  // again within their time limit.
  static constexpr int kLookupTries = 3;
  // However far off its deadline, a lookup's questions are asked for no
  // longer than this: a lookup without a deadline still ends.
  static constexpr Duration kMostQueryLimit = std::chrono::seconds(10);
  // Once one address family answered, how long the other may still take
  // (the resolution delay of RFC 8305).
  static constexpr Duration kFamilyGrace = std::chrono::milliseconds(50);

  // The budget of a lookup that starts at now and must end by deadline: its
  // limit, the query limit, is the time left, at most kMostQueryLimit.
  static Budget ForLookup(Clock::time_point now, Clock::time_point deadline);
  // When the lookup's questions stop being asked: one query limit after
  // started, never past the deadline. Ending there before the deadline is
  // a temporary failure; at it, a time-out.
  Clock::time_point QueryEnd(Clock::time_point started) const { return OperationDeadline(started); }
  // When try `index` (0 the first) of a question first sent at sent falls
  // due, of `tries` spread evenly over [sent, end): with three tries, at a
  // third and at two thirds of what was left.
  static Clock::time_point TryAt(Clock::time_point sent, Clock::time_point end, int index, int tries);
  // Until when a name waits for its other address family once one family
  // answered at answered: kFamilyGrace, but at most half of what is left
  // before end, so the answer is used before the lookup runs out.
  static Clock::time_point GraceEnd(Clock::time_point answered, Clock::time_point end);

  // How long a shared socket stays "quiet" for a server after an untagged
  // exchange with it ended there: a late reply meant for that exchange may
  // still come until then, so the next untagged exchange with the server
  // goes out on another socket. Twice the limit, at least 100 ms.
  Duration QuietTime() const;

 private:
  Duration limit_ = kDefaultLimit;
  unsigned retries_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace statprobe::internal
