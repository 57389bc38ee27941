// SPDX-License-Identifier: MIT
#include "runner/runner.h"

#include <algorithm>
#include <optional>

#include "internal/budget.h"
#include "internal/exchange_registry.h"
#include "runner/handover.h"
#include "runner/loop.h"
#include "runner/loops.h"
#include "runner/reader.h"
#include "runner/writer.h"

namespace statprobe::internal {
namespace {

// Everything the loops and the reader refer to, in one place: left to the
// process's end, rather than freed under them, when a stop cannot end a
// loop in time.
struct Machine {
  Machine(LoopSettings settings, std::size_t count, std::shared_ptr<MemoryWatch> watch)
      : memory(std::move(watch)), loops(handover, std::move(settings), count, *memory) {}
  Handover handover;
  std::shared_ptr<MemoryWatch> memory;
  Loops loops;
  Reader reader{handover};
};

// Hands the error on, after leaving the machine to the process's end.
std::optional<Error> leave(std::unique_ptr<Machine> machine) {
  std::optional<Error> failure;
  {
    const std::lock_guard hold(machine->handover.lock);
    failure = machine->handover.failure;
  }
  (void)machine.release();
  return failure;
}

}  // namespace

Result<void> runOnThreads(TargetSource next, OutcomeSink done, ManyOptions options,
                          std::span<const Protocol* const> available, ThreadRunSettings settings) {
  auto chosen = loopSettingsOf(options, available);
  if (!chosen.ok()) return chosen.error();
  LoopSettings loopSettings = std::move(chosen).value();
  // Every loop's engine shares one registry: duplicates on two loops are one exchange.
  loopSettings.Exchanges = ExchangeRegistry::Create();
  const std::size_t parallel = std::max<std::size_t>(1, options.Parallel);
  const std::size_t count = std::min<std::size_t>(std::max(1u, settings.Threads), parallel);
  if (!settings.Memory) settings.Memory = std::make_shared<MemoryWatch>();
  auto machine = std::make_unique<Machine>(std::move(loopSettings), count, settings.Memory);
  Handover& handover = machine->handover;
  handover.stop = settings.Stop;
  handover.halt = settings.Halt;
  handover.targetRoom = std::max<std::size_t>(256, parallel);
  if (auto started = machine->loops.start(); !started.ok()) return started.error();

  // Ends the reader's wait for input, once the loops need no more.
  const auto endReading = [&handover, enough = settings.Enough] {
    if (enough != nullptr) enough->store(true);
    handover.room.notify_all();
  };
  if (auto started = machine->reader.start(std::move(next)); !started.ok()) {
    // Nothing can be read: the loops end at once, with nothing to do.
    const std::lock_guard hold(handover.lock);
    handover.failure = started.error();
    handover.endInput();
    machine->loops.stop();
  }

  Writer writer(handover, machine->loops, *machine->memory,
                Budget(options.Timeout, options.Retries).StuckAfter(), endReading);
  const std::function<void()> tick = settings.Tick ? settings.Tick : [] {};
  if (writer.run(done, tick) == Writer::Ended::LeftRunning) {
    // A loop that even a halt did not end (its thread waits for memory):
    // the process ends around it.
    if (auto failure = leave(std::move(machine))) return *failure;
    return {};
  }
  machine->loops.join();
  {
    const std::lock_guard hold(handover.lock);
    handover.loopsRunning = 0;
  }
  endReading();
  machine->reader.join();
  if (machine->reader.failure()) {
    const std::lock_guard hold(handover.lock);
    if (!handover.failure) handover.failure = errorOfException(machine->reader.failure());
  }
  if (machine->loops.abandoned()) {
    if (auto failure = leave(std::move(machine))) return *failure;
    return {};
  }
  std::optional<Error> failure = handover.failure;
  // The loops' event loops are torn down here, with what they held.
  const std::shared_ptr<MemoryWatch> memory = machine->memory;
  memory->TearDown([&] { machine.reset(); });
  if (failure) return *failure;
  return {};
}

}  // namespace statprobe::internal
