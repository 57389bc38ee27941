// SPDX-License-Identifier: MIT
// How: the library's run on threads (lib/src/runner/runner.h), told of the
// command's memory reserve.
#include "batch/threads.h"

#include "common/memory_reserve.h"
#include "engine.h"
#include "query.h"
#include "runner/handover.h"
#include "runner/runner.h"

namespace statprobe::batch {
namespace {

// The reserve of common/memory_reserve.h, as the run watches it.
class ReserveWatch final : public internal::MemoryWatch {
 public:
  void Refill() noexcept override { cli::refillMemoryReserve(); }
  bool RanShort() const noexcept override { return cli::memoryRanShort(); }
  void WithoutThrowing(Step step) noexcept override {
    const cli::NoThrowAllocations tearingDown;
    step();
  }
};

static_assert(kPendingBytes == internal::kPendingBytes);

}  // namespace

Result<void> detectOnThreads(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options,
                             const Tick& tick, const ThreadSettings& settings) {
  try {
    return internal::runOnThreads(next, done, options, protocolsAvailable(options.Protocols),
                                  {.Threads = settings.threads,
                                   .Stop = settings.stop,
                                   .Halt = settings.halt,
                                   .Enough = settings.enough,
                                   .Tick = tick,
                                   .Memory = std::make_shared<ReserveWatch>()});
  } catch (...) {
    // Setting up the loops took more than the machine had; once they run,
    // each failure is its target's own.
    return internal::errorOfException(std::current_exception());
  }
}

std::size_t heldBytes(const Outcome& outcome) { return internal::heldBytes(outcome); }

}  // namespace statprobe::batch
