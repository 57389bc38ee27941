// SPDX-License-Identifier: MIT
// The command's engine: the library's run on threads (the contract is
// lib/src/runner/runner.h's): one or more event loops, each on a thread of
// its own with an engine and shared sockets of its own, fed from one queue
// of targets, their outcomes written by one writer; with the command's
// memory reserve (common/memory_reserve.h) held for the clean-up that
// needs one.
//
// next() runs on a reader thread and done() on the calling thread, so
// neither a producer that pauses nor a reader of the results that does not
// keep up ever stalls a loop: a loop only takes targets from the queue and
// puts outcomes on the other. While the outcomes waiting for done() hold
// more than kPendingBytes, no loop starts a new target; nothing is dropped.
// Outcomes reach done() in the order they completed, whichever loop ran
// them. The parallel limit is the whole run's, shared among the loops, and
// so is the pacing of -rate.
//
// A stop (the signal number in stop) takes no more targets and cancels
// those in flight; the outcomes that completed before it are still handed
// to done(), and the call returns within about a second even when a loop
// cannot end (it is then left running, for the process's exit). A halt
// (the output failed) stops the same way. A loop that fails stops the others; what completed is
// still handed on, and the failure is the call's error.
#pragma once

#include <atomic>
#include <cstddef>

#include "batch/run.h"
#include "statprobe/statprobe.h"

namespace statprobe::batch {

inline constexpr std::size_t kPendingBytes = 1 << 20;

struct ThreadSettings {
  unsigned threads = 1;
  const std::atomic<int>* stop = nullptr;
  // Set when the run must stop at once, as on a signal: its output failed.
  const std::atomic<bool>* halt = nullptr;
  // Set when the loops need no more targets, so that next() stops waiting
  // for input (RunContext::enough).
  std::atomic<bool>* enough = nullptr;
};

Result<void> detectOnThreads(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options,
                             const Tick& tick, const ThreadSettings& settings);

// About how many bytes an outcome holds: its texts and lists.
std::size_t heldBytes(const Outcome& outcome);

}  // namespace statprobe::batch
