// SPDX-License-Identifier: MIT
// The reader of a run on threads: a thread of its own that pulls the
// caller's targets (next()) into the handover's queue, waking a waiting
// loop for each, so that a producer that pauses never stalls a loop. It
// waits while the queue holds its room of targets, until half of it is
// free, and ends at the input's end, a stop, or once no loop runs; the
// input has then ended for the loops. A target the queue cannot take (no
// memory) is handed on as its own "out of memory".
#pragma once

#include <exception>

#include "runner/handover.h"
#include "runner/thread.h"
#include "statprobe/api/detection.h"
#include "statprobe/result.h"

namespace statprobe::internal {

class Reader {
 public:
  // The handover must outlive the Reader.
  explicit Reader(Handover& handover) : handover_(handover) {}

  // Starts the thread, which calls next (its own copy) until the input
  // ends. The system's reason when it cannot start.
  Result<void> start(TargetSource next);
  void join() { thread_.join(); }
  // After join: what next() threw, if it did.
  std::exception_ptr failure() const { return thread_.failure(); }

 private:
  void read(const TargetSource& next);

  Handover& handover_;
  RunThread thread_;
};

}  // namespace statprobe::internal
