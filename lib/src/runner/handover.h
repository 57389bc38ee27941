// SPDX-License-Identifier: MIT
// What the reader, the loops and the writer of a run on threads share, under
// one lock: the queue of targets the reader fills and the loops take from,
// the queue of outcomes the loops fill and the writer takes from, and how
// the run stands (a stop, a failure, the loops still running).
//
// How the parts wake each other: a loop that finds no target is listed as
// waiting, and the reader wakes one waiting loop per target it queues. The
// reader, its queue full, waits on `room` until half of it is free. The
// writer waits on `changed` (outcomes, a loop's end, a stop), a loop whose
// outcome finds no memory on `drained`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "statprobe/api/detection.h"
#include "statprobe/result.h"

namespace statprobe::internal {

// While the outcomes waiting for the writer hold more than this, no loop
// starts a new target.
inline constexpr std::size_t kPendingBytes = 1 << 20;
// How often the writer ticks, and how often a waiting part looks again
// without being told.
inline constexpr auto kTickInterval = std::chrono::milliseconds(100);

// A loop waiting for a target, woken from any thread. A wake that cannot
// be delivered (no memory) is not lost for long: the loop looks again
// every tick.
class InputWaiter {
 public:
  virtual void WakeForInput() noexcept = 0;

 protected:
  ~InputWaiter() = default;
};

struct Handover {
  std::mutex lock;
  std::condition_variable changed;  // the writer's: outcomes, a loop's end, a stop
  std::condition_variable room;     // the reader's: the queue has room
  std::condition_variable drained;  // the loops': the writer took an outcome
  std::vector<InputWaiter*> waiting;  // loops that found no target, woken one per target
  std::deque<Target> targets;
  std::size_t targetRoom = 0;
  bool readerWaiting = false;  // woken once half the room is free, not for each target
  bool inputEnded = false;
  std::deque<std::pair<Outcome, std::size_t>> outcomes;  // with their held bytes
  bool writerAsleep = false;  // waits to be woken, rather than napping
  std::atomic<std::size_t> pendingBytes{0};
  std::size_t loopsRunning = 0;
  // Targets the loops took and outcomes handed on, and when either last
  // happened: what tells the writer that memory left a loop stuck.
  std::size_t taken = 0;
  std::size_t handed = 0;
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  std::optional<Error> failure;
  // The caller's: a signal's number (a stop), and a halt (its output failed).
  const std::atomic<int>* stop = nullptr;
  const std::atomic<bool>* halt = nullptr;

  bool stopped() const {
    return (stop != nullptr && stop->load() != 0) || (halt != nullptr && halt->load());
  }
  // Under the lock: no more targets come; every waiting loop is woken.
  void endInput();
};

// Puts an outcome on the writer's queue, from a loop. One that the queue
// cannot take (no memory) becomes its target's "out of memory", which
// frees what its answer held; and that waits for the writer to make room,
// unless the run stops.
void handOn(Handover& handover, Outcome&& outcome);

// About how many bytes an outcome holds: its texts and lists.
std::size_t heldBytes(const Outcome& outcome);

}  // namespace statprobe::internal
