// SPDX-License-Identifier: MIT
// A run of many on threads (statprobe-batch's): a few event loops, each on
// a thread of its own with an engine and shared sockets of its own (Loops),
// fed from one queue of targets by a reader thread (Reader), their outcomes
// handed to the caller by one writer on the calling thread (Writer); the
// queues between them are the handover (handover.h). DetectMany's run is
// the same SweepLoop (loop.h) on the caller's own loop, without threads.
//
// next() runs on the reader's thread and done() and Tick on the calling
// thread, so neither a producer that pauses nor a reader of the results
// that does not keep up ever stalls a loop. While the outcomes waiting for
// done() hold more than kPendingBytes, no loop starts a new target; nothing
// is dropped. Outcomes reach done() in the order they completed, whichever
// loop ran them. The parallel limit is the whole run's, shared among the
// loops, and so are the pacing of ManyOptions::Rate and the exchanges of
// detections that ask one server the same thing.
//
// A stop (the signal number in Stop) or a halt takes no more targets and
// cuts short those in flight; the outcomes that completed before it are
// still handed to done(), and the call returns within about a second even
// when a loop cannot end (it is then left running, with everything it
// refers to, for the process's exit). A loop that fails stops the others;
// what completed is still handed on, and the failure is the call's error.
//
// Lifetimes: everything is taken by value, and what the threads refer to
// lives in one place that the call owns (or leaves to the process's end);
// the atomics of the settings are the caller's and must outlive the
// process's use of them when a loop is left running.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>

#include "internal/protocol.h"
#include "runner/memory_watch.h"
#include "statprobe/api/detection.h"
#include "statprobe/result.h"

namespace statprobe::internal {

struct ThreadRunSettings {
  unsigned Threads = 1;  // loops, at most one per target of the parallel limit
  // Set (to a signal's number) when the run must stop.
  const std::atomic<int>* Stop = nullptr;
  // Set when the run must stop at once, as on a signal (the output failed).
  const std::atomic<bool>* Halt = nullptr;
  // Set by the run when the loops need no more targets, so that a next()
  // waiting for input may stop waiting.
  std::atomic<bool>* Enough = nullptr;
  // Called by the writer about ten times a second.
  std::function<void()> Tick{};
  // The program's memory reserve; none: a program without one.
  std::shared_ptr<MemoryWatch> Memory{};
};

// The protocols are chosen among the available ones by options.Protocols
// (chooseProtocols, query.h). Errors: an unknown protocol, a thread or an
// engine that cannot start (when no loop could), the failure of a loop, the
// reader's, or "out of memory" from the watchdog (writer.h).
Result<void> runOnThreads(TargetSource next, OutcomeSink done, ManyOptions options,
                          std::span<const Protocol* const> available, ThreadRunSettings settings);

}  // namespace statprobe::internal
