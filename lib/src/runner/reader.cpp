// SPDX-License-Identifier: MIT
#include "runner/reader.h"

#include <new>
#include <optional>

namespace statprobe::internal {

// Calls next() without holding the handover's lock, as it may block, then queues the target under
// that lock and wakes at most one waiting loop. Leaving the loop by a stop, by the end of input or
// because no loop runs leads to the same endInput() call.
Result<void> Reader::start(TargetSource next) {
  return thread_.start([this, next = std::move(next)] { read(next); });
}

void Reader::read(const TargetSource& next) {
  Handover& handover = handover_;
  while (!handover.stopped()) {
    std::optional<Target> target = next();
    if (!target) break;
    std::unique_lock hold(handover.lock);
    // With room for 256 targets, the wait begins at 256 and lasts until 128 are left, which spares
    // a wake for each one taken.
    if (handover.targets.size() >= handover.targetRoom) {
      handover.room.wait(hold, [&] {
        handover.readerWaiting = true;
        return handover.targets.size() <= handover.targetRoom / 2 || handover.stopped() ||
               handover.loopsRunning == 0;
      });
      handover.readerWaiting = false;
    }
    // Checked again because the run may have stopped during next() or the wait; the target just
    // pulled is then dropped.
    if (handover.stopped() || handover.loopsRunning == 0) break;
    try {
      handover.targets.push_back(std::move(*target));
    } catch (const std::bad_alloc&) {
      // No room to queue it: the target is its own "out of memory", handed
      // to the writer as any outcome.
      Outcome outcome;
      outcome.target = std::move(*target);
      outcome.detection = Error::Local("out of memory");
      hold.unlock();
      handOn(handover, std::move(outcome));
      continue;
    }
    if (!handover.waiting.empty()) {
      handover.waiting.back()->WakeForInput();
      handover.waiting.pop_back();
    }
  }
  const std::lock_guard hold(handover.lock);
  handover.endInput();
}

}  // namespace statprobe::internal
