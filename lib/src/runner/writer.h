// SPDX-License-Identifier: MIT
// The writer of a run on threads, on the calling thread: hands each outcome
// of the handover's queue to the caller's sink (done()) in the order the
// loops completed them, so a reader of the results that does not keep up
// never stalls a loop; lets the loops start targets again once the outcomes
// waiting are under kPendingBytes; ticks about ten times a second.
//
// Its watchdog: with targets in flight and nothing come of any for longer
// than a detection can take (Budget::StuckAfter), after memory once ran
// short, memory left a loop waiting for what was dropped: the run fails
// with "out of memory" rather than never ending.
//
// A stop, a halt or a failure takes no more targets and cuts short those in
// flight; the outcomes that completed before it are still handed to done(),
// and the writer returns within about a second even when a loop cannot end
// (it is then left running).
#pragma once

#include <functional>

#include "internal/loop.h"
#include "runner/handover.h"
#include "runner/loops.h"
#include "runner/memory_watch.h"
#include "statprobe/api/detection.h"

namespace statprobe::internal {

class Writer {
 public:
  // endReading tells the reader that no more targets are wanted. Everything
  // given must outlive the Writer.
  Writer(Handover& handover, Loops& loops, MemoryWatch& memory, Duration stuckAfter, std::function<void()> endReading)
      : handover_(handover), loops_(loops), memory_(memory), stuckAfter_(stuckAfter),
        endReading_(std::move(endReading)) {}

  enum class Ended { Loops, LeftRunning };
  // Runs until every loop has ended, or the run stopped or failed and the
  // loops were wound down: Ended::LeftRunning when one would not end.
  Ended run(const OutcomeSink& done, const std::function<void()>& tick);

 private:
  // Hands on what completed, then ends the loops as a stop does.
  Ended windDown(const OutcomeSink& done, std::deque<std::pair<Outcome, std::size_t>>& completed);

  Handover& handover_;
  Loops& loops_;
  MemoryWatch& memory_;
  Duration stuckAfter_;
  std::function<void()> endReading_;
};

}  // namespace statprobe::internal
