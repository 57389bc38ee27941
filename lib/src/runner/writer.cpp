// SPDX-License-Identifier: MIT
// How: the writer waits on the handover's `changed`, at most a tick at a
// time, which is when it ticks; while outcomes keep coming it takes them
// every kWriterNap rather than being woken for each.
#include "runner/writer.h"

#include <chrono>
#include <deque>
#include <optional>
#include <utility>

namespace statprobe::internal {
namespace {

// A wake costs each side a switch of threads.
constexpr auto kWriterNap = std::chrono::milliseconds(2);
// How long a stop waits for the loops to end by their cancel, and then
// after halting them, before it gives up on them.
constexpr auto kStopWait = std::chrono::milliseconds(400);
constexpr auto kHaltWait = std::chrono::milliseconds(300);

}  // namespace

Writer::Ended Writer::run(const OutcomeSink& done, const std::function<void()>& tick) {
  Handover& handover = handover_;
  auto lastTick = std::chrono::steady_clock::now();
  bool stopping = false;
  bool wroteSinceNap = false;
  // What completed before a stop, written after it.
  std::deque<std::pair<Outcome, std::size_t>> lastOutcomes;
  while (true) {
    std::optional<std::pair<Outcome, std::size_t>> item;
    bool finished = false;
    {
      std::unique_lock hold(handover.lock);
      const auto ended = [&] {
        return handover.loopsRunning == 0 || handover.stopped() || handover.failure.has_value();
      };
      if (handover.outcomes.empty() && !ended()) {
        if (wroteSinceNap) {
          // More are likely on their way: take them together in a moment.
          wroteSinceNap = false;
          handover.changed.wait_for(hold, kWriterNap,
                                    [&] { return ended() || handover.pendingBytes.load() > kPendingBytes / 2; });
        } else {
          handover.writerAsleep = true;
          handover.changed.wait_for(hold, kTickInterval, [&] { return !handover.outcomes.empty() || ended(); });
          handover.writerAsleep = false;
        }
      }
      if (handover.stopped()) {
        lastOutcomes.swap(handover.outcomes);
        break;
      }
      if ((handover.failure || handover.loopsRunning == 0) && !stopping) {
        // A loop failed, or all are done: nothing more is read.
        stopping = true;
        if (handover.failure) loops_.stop();
        endReading_();
      }
      if (!handover.outcomes.empty()) {
        item = std::move(handover.outcomes.front());
        handover.outcomes.pop_front();
        handover.drained.notify_all();
      } else if (handover.loopsRunning == 0 || handover.failure) {
        // A failed run ends as a stopped one does, below, rather than
        // waiting here for loops that may not end.
        finished = true;
      }
    }
    if (item) {
      const bool wasHeld = handover.pendingBytes.load() > kPendingBytes;
      handover.pendingBytes -= item->second;
      done(std::move(item->first));
      wroteSinceNap = true;
      if (wasHeld && handover.pendingBytes.load() <= kPendingBytes) loops_.wakeForRoom();
    }
    if (const auto now = std::chrono::steady_clock::now(); now - lastTick >= kTickInterval) {
      tick();
      memory_.Refill();
      lastTick = now;
      const std::lock_guard hold(handover.lock);
      if (!handover.failure && handover.taken > handover.handed && now - handover.lastActivity > stuckAfter_ &&
          memory_.RanShort()) {
        // Targets in flight, and nothing has come of any for longer than a
        // detection can take: memory left a loop waiting for what was
        // dropped. The run ends as a failed one, rather than never.
        handover.failure = Error::Local("out of memory");
      }
    }
    if (finished) break;
  }
  bool failed = false;
  {
    const std::lock_guard hold(handover.lock);
    failed = handover.failure.has_value();
  }
  if (handover.stopped() || failed) return windDown(done, lastOutcomes);
  return Ended::Loops;
}

Writer::Ended Writer::windDown(const OutcomeSink& done, std::deque<std::pair<Outcome, std::size_t>>& completed) {
  Handover& handover = handover_;
  // No more targets, and those in flight are cut short; what completed
  // before is written, however short of memory the loops are.
  loops_.stop();
  endReading_();
  handover.drained.notify_all();
  for (auto& [outcome, bytes] : completed) done(std::move(outcome));
  completed.clear();
  const auto loopsEnded = [&](std::chrono::milliseconds limit) {
    std::unique_lock hold(handover.lock);
    return handover.changed.wait_for(hold, limit, [&] { return handover.loopsRunning == 0; });
  };
  if (!loopsEnded(kStopWait)) {
    loops_.halt();
    // A loop that even a halt does not end (its thread waits for memory):
    // the process ends around it.
    if (!loopsEnded(kHaltWait)) return Ended::LeftRunning;
  }
  {
    const std::lock_guard hold(handover.lock);
    completed.swap(handover.outcomes);
  }
  for (auto& [outcome, bytes] : completed) done(std::move(outcome));
  return Ended::Loops;
}

}  // namespace statprobe::internal
