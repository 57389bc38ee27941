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
#include "query.h"
#include "registry.h"
#include "sweep.h"

namespace statprobe {
namespace {

namespace asio = boost::asio;
using internal::awaitable;
using internal::Engine;
using internal::ProtocolSet;

// A running operation's cancellation: the signal whose slot its coroutine has.
class SignalControl final : public detail::Control {
 public:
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
  auto control = std::make_shared<SignalControl>();
  asio::co_spawn(executor, std::move(work),
                 asio::bind_cancellation_slot(
                     control->signal.slot(),
                     [keep = std::move(keep), control, done = std::move(done), finish = std::move(finish)](
                         std::exception_ptr failure, Work value) mutable {
                       control->ended = true;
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
  auto item = internal::itemOf(std::move(target));
  if (auto* refused = std::get_if<Outcome>(&item)) {
    completeLater(engine.executor(), std::move(done), std::move(*refused));
    return nullptr;
  }
  auto& [address, label] = std::get<internal::SweepItem>(item);
  auto protocols = protocolsNamed(options.Protocols);
  if (!protocols.ok()) {
    completeLater(engine.executor(), std::move(done),
                  failedOutcome(Target{address, address.port, std::move(label)}, protocols.error()));
    return nullptr;
  }
  return spawn(engine.executor(),
               engine.Detect(std::move(address), std::move(label), std::move(protocols).value(), settingsOf(options)),
               std::move(keep), std::move(done), [](const std::exception_ptr& failure, Outcome outcome) {
                 if (failure) outcome.detection = internal::errorOfException(failure);
                 return outcome;
               });
}

// What a run of many holds for as long as it runs.
struct ManyRun {
  std::unique_ptr<Engine> engine;
  TargetSource next;
  OutcomeSink done;
  internal::Pacer pacer;
  std::optional<internal::Sweep> sweep;

  explicit ManyRun(double rate) : pacer(rate) {}

  // A target whose host is no valid address is its own outcome, at once.
  awaitable<std::optional<internal::SweepItem>> source() {
    while (true) {
      std::optional<Target> target;
      try {
        target = next();
      } catch (...) {
        sweep->Fail(Error("the target source failed"));
        co_return std::nullopt;
      }
      if (!target) co_return std::nullopt;
      auto item = internal::itemOf(std::move(*target));
      if (auto* ready = std::get_if<internal::SweepItem>(&item)) co_return std::move(*ready);
      try {
        done(std::move(std::get<Outcome>(item)));
      } catch (...) {
        sweep->Fail(Error("the outcome sink failed"));
        co_return std::nullopt;
      }
    }
  }
};

// A run of many's cancellation: the sweep's own stop, with the error the
// run then ends with.
class ManyControl final : public detail::Control {
 public:
  explicit ManyControl(std::weak_ptr<ManyRun> run) : run_(std::move(run)) {}
  void Cancel() override {
    if (auto run = run_.lock(); run && run->sweep) run->sweep->Fail(Error("operation canceled"));
  }

 private:
  std::weak_ptr<ManyRun> run_;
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
    auto made = Engine::Create(executor, {.DnsServer = {}, .SharedSockets = false});
    if (!made.ok()) {
      completeLater(executor, std::move(done), failedOutcome(std::move(target), made.error()));
      return nullptr;
    }
    std::shared_ptr<Engine> engine = std::move(made).value();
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
  // Without names the usual ones; the others are tried only when named.
  const auto available = options.Protocols.empty() ? queryProtocols() : internal::registeredProtocols();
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
    settings.FinishEarly = false;
    settings.LookupSrv = false;
    // The single command's looser host rules, once, in front of the engine;
    // the outcome's target stays empty, as only its detection is read.
    auto work = engine->Detect(internal::DialTarget::Typed(request.IP, request.Port), Target{},
                               ProtocolSet::ByPriority(chosenProtocols), std::move(settings));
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
    auto protocols = chooseProtocols(available, options.Protocols);
    if (!protocols.ok()) {
      completeLater(executor, std::move(ended), Result<void>(protocols.error()));
      return nullptr;
    }
    auto made = Engine::Create(executor, {.DnsServer = options.DnsServer, .SharedSockets = true});
    if (!made.ok()) {
      completeLater(executor, std::move(ended), Result<void>(made.error()));
      return nullptr;
    }
    auto run = std::make_shared<ManyRun>(options.Rate);
    run->engine = std::move(made).value();
    run->next = std::move(next);
    run->done = std::move(done);
    run->sweep.emplace(*run->engine, std::move(protocols).value(),
                       internal::Sweep::Settings{
                           .Parallel = options.Parallel, .Detect = manySettingsOf(options), .Pacing = &run->pacer});
    ManyRun* held = run.get();
    auto work = held->sweep->Run([held] { return held->source(); },
                                 [held](Outcome&& outcome) { held->done(std::move(outcome)); });
    auto control = std::make_shared<ManyControl>(run);
    (void)spawn(executor, std::move(work), std::move(run), std::move(ended),
                [](const std::exception_ptr& failure, Result<void> result) -> Result<void> {
                  if (failure) return internal::errorOfException(failure);
                  return result;
                });
    return control;
  } catch (...) {
    completeLater(executor, std::move(ended), Result<void>(internal::errorOfException(std::current_exception())));
    return nullptr;
  }
}

}  // namespace detail

// --- Detector ------------------------------------------------------------------

struct Detector::Shared {
  std::unique_ptr<Engine> engine;
};

Detector::Detector(asio::any_io_executor executor, std::shared_ptr<Shared> shared)
    : executor_(std::move(executor)), shared_(std::move(shared)) {}
Detector::Detector(Detector&&) noexcept = default;
Detector& Detector::operator=(Detector&&) noexcept = default;
Detector::~Detector() = default;

Result<Detector> Detector::Create(const asio::any_io_executor& executor, Settings settings) {
  try {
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
  if (shared_) shared_->engine->CancelAll();
}

std::size_t Detector::InFlight() const { return shared_ ? shared_->engine->InFlight() : 0; }

std::shared_ptr<detail::Control> Detector::start(const std::shared_ptr<Shared>& shared, Target target,
                                                 DetectOptions options,
                                                 std::unique_ptr<detail::Completion<Outcome>> done) {
  try {
    return detectOn(*shared->engine, shared, std::move(target), options, std::move(done));
  } catch (...) {
    completeLater(shared->engine->executor(), std::move(done),
                  failedOutcome(std::move(target), internal::errorOfException(std::current_exception())));
    return nullptr;
  }
}

}  // namespace statprobe
