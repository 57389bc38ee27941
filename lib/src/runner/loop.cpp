// SPDX-License-Identifier: MIT
#include "runner/loop.h"

#include <new>
#include <utility>

#include "query.h"

namespace statprobe::internal {

// Turns a run's options into loop settings and its targets into sweep items, then drives a sweep
// between an intake and an outlet. The sweep pulls targets through next(), gives outcomes to the
// outlet and asks it whether to hold back. A target that cannot become an item skips the sweep and
// goes to the outlet as a failed outcome, while a failing intake or outlet fails the whole sweep.
Result<LoopSettings> loopSettingsOf(const ManyOptions& options, std::span<const Protocol* const> available) {
  auto protocols = chooseProtocols(available, options.Protocols);
  if (!protocols.ok()) return protocols.error();
  LoopSettings settings;
  settings.Protocols = std::move(protocols).value();
  settings.Detect = manySettingsOf(options);
  settings.Parallel = options.Parallel;
  settings.DnsServer = options.DnsServer;
  if (options.Rate > 0) settings.Pacing = std::make_shared<Pacer>(options.Rate);
  if (!options.Game.empty() && !options.Protocols.empty()) return Error("a game and protocols exclude each other");
  settings.Games = std::make_shared<RunGames>(options.Games, options.Game);
  if (!options.Game.empty()) {
    // Looks the run's game up now, so that a bad one fails the settings before a target is taken.
    auto game = settings.Games->gameOf({});
    if (!game.ok()) return game.error();
  }
  return settings;
}

Result<std::unique_ptr<Engine>> engineOf(const Executor& executor, const LoopSettings& settings) {
  return Engine::Create(executor,
                        {.DnsServer = settings.DnsServer, .SharedSockets = true, .Exchanges = settings.Exchanges});
}

Result<SweepItem> targetItemOf(Target& target, RunGames* games) {
  if (!target.IP.ok()) return InvalidTarget(target.IP.error().text());
  SweepItem item{target.IP.address(), std::move(target.Label)};
  item.address.port = target.Port;
  if (games != nullptr && games->any(target.Game)) {
    auto game = games->gameOf(target.Game);
    // Rewords the error as an invalid target but keeps the kind of the game's own error.
    if (!game.ok()) return Error(InvalidTarget(game.error().text()).text(), game.error().kind());
    auto protocols = gameProtocols(*game.value(), target.Port);
    if (!protocols.ok()) return protocols.error();
    item.protocols = std::move(protocols).value();
    item.game = game.value()->Id;
  } else if (!target.Game.empty()) {
    // A target that names a game is refused rather than dialled without it when there is no games
    // table.
    return InvalidTarget("games are not known here");
  }
  return item;
}

SweepLoop::SweepLoop(LoopSettings settings, std::unique_ptr<TargetIntake> intake,
                     std::unique_ptr<OutcomeOutlet> outlet)
    : settings_(std::move(settings)), intake_(std::move(intake)), outlet_(std::move(outlet)) {}

SweepLoop::~SweepLoop() = default;

Result<std::unique_ptr<SweepLoop>> SweepLoop::Create(const Executor& executor, LoopSettings settings,
                                                     std::unique_ptr<TargetIntake> intake,
                                                     std::unique_ptr<OutcomeOutlet> outlet) {
  std::unique_ptr<SweepLoop> loop(new SweepLoop(std::move(settings), std::move(intake), std::move(outlet)));
  // Uses the loop's own settings, since the parameter has already been moved from.
  auto made = engineOf(executor, loop->settings_);
  if (!made.ok()) return made.error();
  loop->engine_ = std::move(made).value();
  const LoopSettings& held = loop->settings_;
  // Built only after the engine, which it refers to. The pacer is passed as a plain pointer, kept
  // alive by the shared pointer in settings_.
  loop->sweep_.emplace(*loop->engine_, held.Protocols,
                       Sweep::Settings{.Parallel = held.Parallel, .Detect = held.Detect, .Pacing = held.Pacing.get()});
  return loop;
}

awaitable<Result<void>> SweepLoop::Run() {
  return sweep_->Run([this] { return next(); }, [this](Outcome&& outcome) { outlet_->Hand(std::move(outcome)); },
                     [this] { return outlet_->Holding(); });
}

awaitable<std::optional<SweepItem>> SweepLoop::next() {
  // One call may use up several targets: if the first is invalid and the second is good, the first
  // is handed to the outlet and the second returned.
  while (true) {
    auto taken = co_await intake_->Take();
    if (!taken.ok()) {
      // The error travels through the sweep, as an empty result alone would look like the normal
      // end of input.
      sweep_->Fail(taken.error());
      co_return std::nullopt;
    }
    std::optional<Target>& target = taken.value();
    if (!target) co_return std::nullopt;
    std::optional<Error> unstarted;
    try {
      auto item = targetItemOf(*target, settings_.Games.get());
      if (item.ok()) co_return std::move(item).value();
      unstarted = item.error();
    } catch (const std::bad_alloc&) {
      // Not lost: the target is its own "out of memory".
      unstarted = Error::Local("out of memory");
    }
    // Both ways here have set the error: a refused target in the try block, failed memory in the
    // catch.
    if (!handUnstarted(std::move(*target), std::move(*unstarted))) co_return std::nullopt;
  }
}

bool SweepLoop::handUnstarted(Target&& target, Error error) {
  try {
    Outcome outcome;
    outcome.detection = std::move(error);
    outcome.target = std::move(target);
    outlet_->Hand(std::move(outcome));
    return true;
  } catch (...) {
    // Whatever was thrown stops here and becomes a sweep failure; false then makes next() end the
    // input.
    sweep_->Fail(Error("the outcome sink failed"));
    return false;
  }
}

}  // namespace statprobe::internal
