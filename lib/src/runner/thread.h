// SPDX-License-Identifier: MIT
// A thread of a run of many (a loop's, the reader's) with a small stack:
// the loops keep their coroutine frames on the heap and the reader reads a
// line at a time, so no thread needs the usual 8 MiB of address space,
// which a run short of memory cannot spare for every one.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>

#include "statprobe/result.h"

namespace statprobe::internal {

inline constexpr std::size_t kRunThreadStack = 512 * 1024;

// Joined when it goes. What the body throws ends the thread and is kept
// for failure().
class RunThread {
 public:
  RunThread() = default;
  ~RunThread() { join(); }
  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;

  // The system's reason when it cannot start (local()).
  Result<void> start(std::function<void()> body);
  void join();
  // After join: what the body threw, if it did.
  std::exception_ptr failure() const { return failure_; }

 private:
  static void* enter(void* self);

  std::function<void()> body_;
  std::exception_ptr failure_;
  pthread_t thread_{};
  bool running_ = false;
};

}  // namespace statprobe::internal
