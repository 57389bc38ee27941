// SPDX-License-Identifier: MIT
// How: every form spawns the engine's coroutine on the caller's executor
// with a cancellation signal of its own, whose emission is the Control's
// Cancel; what the engine needs (the engine itself, a sweep) is held by
// that coroutine's completion handler, so it lives exactly as long as the
// operation. A failure before anything could start is posted, so no
// handler runs from within the call that started it.
#include "statprobe/asio.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "engine.h"
#include "game_targets.h"
#include "internal/dial_target.h"
#include "query.h"
#include "runner/loop.h"

namespace statprobe {
namespace {

namespace asio = boost::asio;
using internal::awaitable;
using internal::Engine;
using internal::ProtocolSet;

// A running operation's cancellation: the signal whose slot its coroutine has.
class SignalControl final : public detail::Control {
 public:
  // Once the completion has set ended this does nothing, so a caller may keep the Control past the
  // operation's end. Neither ended nor signal is synchronised: Cancel must not run at the same
  // time as the completion handler, so it belongs on the same thread or strand.
  void Cancel() override {
    if (!ended) signal.emit(asio::cancellation_type::terminal);
  }

  asio::cancellation_signal signal;
  bool ended = false;
};

template <class Value>
void completeLater(const asio::any_io_executor& executor, std::unique_ptr<detail::Completion<Value>> done,
                   Value value) {
  try {
    asio::post(executor, [done = std::move(done), value = std::move(value)]() mutable {
      done->Complete(std::move(value));
    });
  } catch (...) {
    // Not even the post could be made (no memory): the handler goes uncalled.
  }
}

// Runs work on executor; its value goes to done, converted by finish. keep
// lives until then.
template <class Value, class Work, class Keep, class Finish>
std::shared_ptr<detail::Control> spawn(const asio::any_io_executor& executor, awaitable<Work> work, Keep keep,
                                       std::unique_ptr<detail::Completion<Value>> done, Finish finish) {
  // The handler below holds control too, so the signal outlives the coroutine that uses its slot
  // even when the caller drops the returned pointer at once.
  auto control = std::make_shared<SignalControl>();
  asio::co_spawn(executor, std::move(work),
                 asio::bind_cancellation_slot(
                     control->signal.slot(),
                     [keep = std::move(keep), control, done = std::move(done), finish = std::move(finish)](
                         std::exception_ptr failure, Work value) mutable {
                       // Set before Complete runs the caller's code, so that a Cancel from within
                       // that code no longer emits.
                       control->ended = true;
                       // When the coroutine threw, failure is set and value is a default-made
                       // Work, so finish has to look at failure first.
                       done->Complete(finish(failure, std::move(value)));
                     }));
  return control;
}

Outcome failedOutcome(Target target, Error error) {
  Outcome failed;
  failed.detection = std::move(error);
  failed.target = std::move(target);
  return failed;
}

internal::DetectSettings settingsOf(const DetectOptions& options) {
  // Going through ManyOptions gives one target the same conversion as a run of many. Only the
  // fields copied here take effect: Game, Games and Protocols are left to detectOn, and the rest
  // of many stays at its defaults.
  ManyOptions many;
  many.Timeout = options.Timeout;
  many.Retries = options.Retries;
  many.FinishEarly = options.FinishEarly;
  many.LookupSrv = options.LookupSrv;
  many.RecordAttempts = options.RecordAttempts;
  many.Rules = options.Rules;
  return manySettingsOf(many);
}

// One target on an engine that keep holds alive.
template <class Keep>
std::shared_ptr<detail::Control> detectOn(Engine& engine, Keep keep, Target target, const DetectOptions& options,
                                          std::unique_ptr<detail::Completion<Outcome>> done) {
  // Each refusal in this function posts a failed outcome and returns null: there is nothing to
  // cancel.
  if (!options.Game.empty() && !options.Protocols.empty()) {
    completeLater(engine.executor(), std::move(done),
                  failedOutcome(std::move(target), Error("a game and protocols exclude each other")));
    return nullptr;
  }
  internal::RunGames games(options.Games, options.Game);
  auto item = internal::targetItemOf(target, &games);
  if (!item.ok()) {
    completeLater(engine.executor(), std::move(done), failedOutcome(std::move(target), item.error()));
    return nullptr;
  }
  // Protocols that came with the item win; the names in options are looked up only without them.
  auto protocols = item.value().protocols ? Result<ProtocolSet>(*item.value().protocols)
                                          : protocolsNamed(options.Protocols);
  if (!protocols.ok()) {
    target.Label = std::move(item.value().label);
    completeLater(engine.executor(), std::move(done), failedOutcome(std::move(target), protocols.error()));
    return nullptr;
  }
  // address, label and game are moved out of separate members of item, so the order in which these
  // arguments are evaluated does not matter.
  return spawn(engine.executor(),
               engine.Detect(std::move(item.value().address), std::move(item.value().label),
                             std::move(protocols).value(), settingsOf(options)),
               std::move(keep), std::move(done),
               [game = std::move(item.value().game)](const std::exception_ptr& failure, Outcome outcome) mutable {
                 if (failure) outcome.detection = internal::errorOfException(failure);
                 // Detect gets only an address and a label to build its Target from, so the game
                 // has to be put back here.
                 outcome.target.Game = std::move(game);
                 return outcome;
               });
}

// The caller's callbacks as a run of many's intake and outlet, called on
// the run's loop.
class CallerIntake final : public internal::TargetIntake {
 public:
  explicit CallerIntake(TargetSource next) : next_(std::move(next)) {}
  awaitable<Result<std::optional<Target>>> Take() override {
    try {
      // The source is called in line, without a suspension, so one that blocks holds up the
      // executor's thread. A throw becomes an error value instead of leaving the coroutine.
      co_return next_();
    } catch (...) {
      co_return Error("the target source failed");
    }
  }

 private:
  TargetSource next_;
};

class CallerOutlet final : public internal::OutcomeOutlet {
 public:
  explicit CallerOutlet(OutcomeSink done) : done_(std::move(done)) {}
  void Hand(Outcome&& outcome) override { done_(std::move(outcome)); }

 private:
  OutcomeSink done_;
};

// A run of many's cancellation: the sweep's own stop, with the error the
// run then ends with.
class ManyControl final : public detail::Control {
 public:
  explicit ManyControl(std::weak_ptr<internal::SweepLoop> run) : run_(std::move(run)) {}
  void Cancel() override {
    // The weak pointer keeps a handle from prolonging the run: once the sweep is gone, lock gives
    // null and Cancel does nothing. While Fail runs, the locked pointer holds the sweep.
    if (auto run = run_.lock()) run->Fail(Error("operation canceled"));
  }

 private:
  std::weak_ptr<internal::SweepLoop> run_;
};

}  // namespace

namespace detail {

std::shared_ptr<Control> startRequest(const asio::any_io_executor& executor, Request request,
                                      std::unique_ptr<Completion<Result<Detection>>> done) {
  return startQuery(executor, std::move(request), queryProtocols(), std::move(done));
}

std::shared_ptr<Control> startTarget(const asio::any_io_executor& executor, Target target, DetectOptions options,
                                     std::unique_ptr<Completion<Outcome>> done) {
  try {
    // Without shared sockets the engine makes neither a datagram hub nor an exchange registry, so
    // the attempts dial sockets of their own.
    auto made = Engine::Create(executor, {.DnsServer = {}, .SharedSockets = false});
    if (!made.ok()) {
      completeLater(executor, std::move(done), failedOutcome(std::move(target), made.error()));
      return nullptr;
    }
    std::shared_ptr<Engine> engine = std::move(made).value();
    // Taken before the call, since arguments may be evaluated in any order and *engine next to
    // std::move(engine) could read an emptied pointer.
    Engine& held = *engine;
    return detectOn(held, std::move(engine), std::move(target), options, std::move(done));
  } catch (...) {
    completeLater(executor, std::move(done),
                  failedOutcome(std::move(target), internal::errorOfException(std::current_exception())));
    return nullptr;
  }
}

std::shared_ptr<Control> startMany(const asio::any_io_executor& executor, TargetSource next, OutcomeSink done,
                                   ManyOptions options, std::unique_ptr<Completion<Result<void>>> ended) {
  const auto available = protocolsAvailable(options.Protocols);
  return startManyOver(executor, std::move(next), std::move(done), std::move(options), available, std::move(ended));
}

std::shared_ptr<Control> startQuery(const asio::any_io_executor& executor, Request request,
                                    std::span<const internal::Protocol* const> chosenProtocols,
                                    std::unique_ptr<Completion<Result<Detection>>> done) {
  try {
    auto made = Engine::Create(executor, {.DnsServer = {}, .SharedSockets = false});
    if (!made.ok()) {
      completeLater(executor, std::move(done), Result<Detection>(made.error()));
      return nullptr;
    }
    std::shared_ptr<Engine> engine = std::move(made).value();
    internal::DetectSettings settings;
    settings.Timeout = request.Timeout.value_or(kDefaultTimeout);
    // With FinishEarly off, a settled answer leaves lower-ranked attempts running, so the
    // completion waits for all of them; a local error still stops the rest. Without SRV lookups
    // the port is the requested one or the protocol's usual one.
    settings.FinishEarly = false;
    settings.LookupSrv = false;
    // The single command's looser host rules, once, in front of the engine;
    // the outcome's target stays empty, as only its detection is read.
    auto work = engine->Detect(internal::DialTarget::Typed(request.IP, request.Port), Target{},
                               ProtocolSet::ByPriority(chosenProtocols), std::move(settings));
    // work was made first because this call gives the engine pointer away. The awaitable runs
    // inside that engine, so the handler must hold it until the end.
    return spawn(executor, std::move(work), std::move(engine), std::move(done),
                 [](const std::exception_ptr& failure, Outcome outcome) -> Result<Detection> {
                   if (failure) return internal::errorOfException(failure);
                   return std::move(outcome.detection);
                 });
  } catch (...) {
    completeLater(executor, std::move(done), Result<Detection>(internal::errorOfException(std::current_exception())));
    return nullptr;
  }
}

std::shared_ptr<Control> startManyOver(const asio::any_io_executor& executor, TargetSource next, OutcomeSink done,
                                       ManyOptions options, std::span<const internal::Protocol* const> available,
                                       std::unique_ptr<Completion<Result<void>>> ended) {
  try {
    // Options are checked before the callbacks are moved, so a bad setting ends the run without a
    // call to source or sink.
    auto settings = internal::loopSettingsOf(options, available);
    if (!settings.ok()) {
      completeLater(executor, std::move(ended), Result<void>(settings.error()));
      return nullptr;
    }
    auto made = internal::SweepLoop::Create(executor, std::move(settings).value(),
                                            std::make_unique<CallerIntake>(std::move(next)),
                                            std::make_unique<CallerOutlet>(std::move(done)));
    if (!made.ok()) {
      completeLater(executor, std::move(ended), Result<void>(made.error()));
      return nullptr;
    }
    // The run's completion holds it, so it lives exactly as long as its sweep runs.
    std::shared_ptr<internal::SweepLoop> run = std::move(made).value();
    // The awaitable and the control both need run, so they are made before the spawn that moves it
    // away.
    auto work = run->Run();
    auto control = std::make_shared<ManyControl>(run);
    (void)spawn(executor, std::move(work), std::move(run), std::move(ended),
                [](const std::exception_ptr& failure, Result<void> result) -> Result<void> {
                  if (failure) return internal::errorOfException(failure);
                  return result;
                });
    // The control that spawn returned is dropped here, though its handler still holds it. The
    // caller gets the one that stops the sweep through Fail, so a cancel does not go through the
    // terminal signal.
    return control;
  } catch (...) {
    completeLater(executor, std::move(ended), Result<void>(internal::errorOfException(std::current_exception())));
    return nullptr;
  }
}

}  // namespace detail

// --- Detector ------------------------------------------------------------------

struct Detector::Shared {
  // The completion handler of each detection holds a share of this, so the engine stays until the
  // last of them has ended, even when the Detector is gone.
  std::unique_ptr<Engine> engine;
};

Detector::Detector(asio::any_io_executor executor, std::shared_ptr<Shared> shared)
    : executor_(std::move(executor)), shared_(std::move(shared)) {}
Detector::Detector(Detector&&) noexcept = default;
Detector& Detector::operator=(Detector&&) noexcept = default;
Detector::~Detector() = default;

Result<Detector> Detector::Create(const asio::any_io_executor& executor, Settings settings) {
  try {
    // Shared sockets give the detections one datagram hub and one exchange registry. A DNS server
    // that was set is made into a resolver within Engine::Create, so a wrong one fails here and
    // not at the first lookup.
    auto made = Engine::Create(executor, {.DnsServer = std::move(settings.DnsServer), .SharedSockets = true});
    if (!made.ok()) return made.error();
    auto shared = std::make_shared<Shared>();
    shared->engine = std::move(made).value();
    return Detector(executor, std::move(shared));
  } catch (...) {
    return internal::errorOfException(std::current_exception());
  }
}

void Detector::CancelAll() {
  // A moved-from Detector has a null shared_. Otherwise this signals the open attempts and
  // returns; each detection then ends through its own completion handler.
  if (shared_) shared_->engine->CancelAll();
}

// A detection counts from when its coroutine begins to run, not from the start call, until its
// last attempt has ended.
std::size_t Detector::InFlight() const { return shared_ ? shared_->engine->InFlight() : 0; }

std::shared_ptr<detail::Control> Detector::start(const std::shared_ptr<Shared>& shared, Target target,
                                                 DetectOptions options,
                                                 std::unique_ptr<detail::Completion<Outcome>> done) {
  try {
    // shared must not be null. It is copied into detectOn's keep, which gives the detection its
    // own hold on the engine.
    return detectOn(*shared->engine, shared, std::move(target), options, std::move(done));
  } catch (...) {
    completeLater(shared->engine->executor(), std::move(done),
                  failedOutcome(std::move(target), internal::errorOfException(std::current_exception())));
    return nullptr;
  }
}

}  // namespace statprobe
