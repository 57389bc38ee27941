// SPDX-License-Identifier: MIT
// The loops of a run on threads: each an event loop on a thread of its own
// with a SweepLoop (loop.h) of its own, which takes its targets from the
// handover's queue and puts its outcomes on the handover's other queue
// (handover.h). The run's parallel limit is shared among them, and so are
// its pacer and its exchange registry.
//
// A loop whose event loop could not start an operation (no memory) goes
// on: Asio dropped that operation's coroutines, whose targets come back as
// lost (sweep.h). One whose sweep itself was dropped with targets in
// flight is abandoned: what it held is left to the process's end, which
// comes soon (the run fails), rather than torn down under the coroutines
// that still refer to it.
//
// Threading: the Loops belong to the thread that made them (the writer's);
// wakeForRoom, stop and halt may be called from it while the loops run,
// each loop's end is told through the handover (loopsRunning, `changed`).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "runner/handover.h"
#include "runner/loop.h"
#include "runner/memory_watch.h"
#include "statprobe/result.h"

namespace statprobe::internal {

class ThreadLoop;

class Loops {
 public:
  // count loops, which share settings.Parallel (at least one target each).
  // Starts nothing. handover and memory must outlive the Loops.
  Loops(Handover& handover, LoopSettings settings, std::size_t count, MemoryWatch& memory);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // Starts every loop's thread and counts those running in the handover. A
  // loop that cannot start leaves the others to run; the error of the last
  // that could not, when none could.
  Result<void> start();
  // The outcomes waiting went under kPendingBytes: new targets may start.
  void wakeForRoom() noexcept;
  // Takes no more targets and cuts short those in flight.
  void stop() noexcept;
  // Ends each event loop where it stands, for a stop whose cancel did not
  // end it in time; allocates nothing.
  void halt() noexcept;
  void join();
  // After join: whether a loop was abandoned, so that nothing it refers to
  // (these Loops, the handover) may be torn down.
  bool abandoned() const;

 private:
  Handover& handover_;
  std::vector<std::unique_ptr<ThreadLoop>> loops_;
};

}  // namespace statprobe::internal
