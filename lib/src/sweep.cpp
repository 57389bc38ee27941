// SPDX-License-Identifier: MIT
#include "sweep.h"

#include <algorithm>
#include <limits>
#include <new>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/budget.h"
#include "internal/datagram_hub.h"
#include "internal/descriptor_table.h"

namespace statprobe::internal {
namespace {

namespace asio = boost::asio;

// Targets started in one turn of the loop, at most.
constexpr std::size_t kBurst = 32;
// How often a waiting sweep looks again without being told of a change.
constexpr auto kLookAgain = std::chrono::milliseconds(100);

int64_t nanosOf(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

bool ranOutOfMemory(const Error& error) { return error.text() == "out of memory"; }

// A detection and its completion in one frame: the outcome reaches done by
// reference, where co_spawn's own completion would move it, and every text
// of its answer, five times more on the way.
template <class Done>
awaitable<void> detectInto(awaitable<Outcome> detection, Done done) {
  std::exception_ptr failure;
  try {
    Outcome outcome = co_await std::move(detection);
    done(nullptr, std::move(outcome));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  done(failure, Outcome{});
}

}  // namespace

Pacer::Pacer(double perSecond) {
  if (perSecond > 0) intervalNanos_ = std::max<int64_t>(1, static_cast<int64_t>(1e9 / perSecond));
}

Clock::time_point Pacer::claim() {
  if (!limited()) return Clock::time_point::min();
  const int64_t now = nanosOf(Clock::now());
  int64_t slot = next_.load(std::memory_order_relaxed);
  // A slot in the past is not saved up: starts never come in a burst.
  while (!next_.compare_exchange_weak(slot, std::max(slot, now) + intervalNanos_, std::memory_order_relaxed)) {
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(std::max(slot, now))));
}

std::size_t Sweep::DescriptorsFor(std::size_t parallel, const ProtocolSet& protocols) {
  std::size_t streams = 0;
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (protocols[i].Facts.Network == "tcp") ++streams;
  }
  const std::size_t most = std::numeric_limits<std::size_t>::max() / 2;
  const std::size_t attempts = streams != 0 && parallel > most / streams ? most : parallel * streams;
  return attempts + 2 * DatagramHub::kMostSockets + kOwnDescriptors;
}

Sweep::Sweep(Engine& engine, ProtocolSet protocols, Settings settings)
    : engine_(engine),
      protocols_(std::move(protocols)),
      settings_(std::move(settings)),
      lagLimit_(Budget(settings_.Detect.Timeout).LagLimit()),
      change_(engine.executor()),
      limit_(std::max<std::size_t>(1, settings_.Parallel)),
      self_(std::make_shared<Sweep*>(this)) {}

Sweep::~Sweep() { *self_ = nullptr; }

// The handler of one detection: what it completes with goes to finished(),
// and when it is destroyed uncalled, the detection is lost() instead, so
// that it is neither missing from the outcomes nor counted in flight for
// ever.
class Sweep::Completion {
 public:
  Completion(std::shared_ptr<Sweep*> sweep, SweepItem item, bool alone, uint64_t startNumber)
      : sweep_(std::move(sweep)), item_(std::move(item)), alone_(alone), startNumber_(startNumber) {}
  Completion(Completion&& other) noexcept
      : sweep_(std::move(other.sweep_)), item_(std::move(other.item_)), alone_(other.alone_),
        startNumber_(other.startNumber_) {
    other.sweep_.reset();
  }
  Completion& operator=(Completion&&) = delete;
  Completion(const Completion&) = delete;
  ~Completion() {
    if (sweep_ && *sweep_ != nullptr) (*sweep_)->lost(std::move(item_), alone_ && (*sweep_)->starts_ == startNumber_);
  }

  const SweepItem& item() const { return item_; }

  // By reference: an outcome is moved from the detection to the sink
  // several times over, and each move walks every text of the answer.
  void operator()(std::exception_ptr failure, Outcome&& outcome) {
    auto sweep = std::move(sweep_);
    if (!sweep || *sweep == nullptr) return;
    if (failure) outcome.detection = errorOfException(failure);
    // Alone from its start to its end: nothing else started meanwhile.
    (*sweep)->finished(std::move(item_), alone_ && (*sweep)->starts_ == startNumber_, std::move(outcome));
  }

 private:
  std::shared_ptr<Sweep*> sweep_;
  SweepItem item_;
  bool alone_;
  uint64_t startNumber_;
};

void Sweep::Wake() { change_.cancel(); }

void Sweep::Stop() {
  stopped_ = true;
  retry_.clear();
  engine_.CancelAll();
  Wake();
}

void Sweep::Fail(Error error) {
  if (!failure_) failure_ = std::move(error);
  Stop();
}

awaitable<void> Sweep::waitForChange() {
  // A change that could not be told (a post without memory) is seen at the
  // next look.
  change_.expires_after(kLookAgain);
  (void)co_await change_.async_wait(kNoThrow);
}

awaitable<Duration> Sweep::turn() {
  const auto before = Clock::now();
  co_await asio::post(engine_.executor(), asio::use_awaitable);
  co_return Clock::now() - before;
}

awaitable<Result<void>> Sweep::Run(Source source, Sink sink, Hold hold) {
  co_await asio::this_coro::throw_if_cancelled(false);
  sink_ = std::move(sink);
  // Grown now, while nothing is in flight, rather than by the attempt whose
  // socket first crosses the table's end, with every exchange waiting.
  growDescriptorTable(DescriptorsFor(settings_.Parallel, protocols_));
  try {
    std::size_t startedThisTurn = 0;
    while (!stopped_) {
      if (inFlight_ >= limit_ || (hold && hold())) {
        co_await waitForChange();
        continue;
      }
      if (inFlight_ > 0 && startedThisTurn >= kBurst) {
        startedThisTurn = 0;
        if (co_await turn() > lagLimit_) continue;
      }
      std::optional<SweepItem> item;
      if (!retry_.empty()) {
        item = std::move(retry_.front());
        retry_.pop_front();
      } else if (!inputEnded_) {
        item = co_await source();
        if (!item) inputEnded_ = true;
      }
      if (stopped_) break;
      if (!item) {
        if (inFlight_ == 0) break;
        co_await waitForChange();
        continue;
      }
      if (settings_.Pacing != nullptr && settings_.Pacing->limited()) {
        const auto at = settings_.Pacing->claim();
        if (at > Clock::now()) {
          asio::steady_timer wait(engine_.executor(), at);
          (void)co_await wait.async_wait(kNoThrow);
        }
      }
      try {
        start(std::move(*item));
      } catch (const std::bad_alloc&) {
        // The target is lost (Completion): tried again or its own error.
      }
      ++startedThisTurn;
    }
  } catch (...) {
    Fail(errorOfException(std::current_exception()));
  }
  // What is in flight refers to this sweep: it must end first. Waiting
  // allocates nothing, so it cannot fail.
  while (inFlight_ > 0) co_await waitForChange();
  if (failure_) co_return *failure_;
  co_return Result<void>{};
}

void Sweep::start(SweepItem item) {
  const bool alone = inFlight_ == 0;
  const uint64_t startNumber = ++starts_;
  // From here on the completion accounts for the target: should anything
  // below run out of memory, its destruction reports the target lost.
  Completion completion(self_, std::move(item), alone, startNumber);
  ++inFlight_;
  Address address = completion.item().address;
  std::string label = completion.item().label;
  // The game's attempts or the sweep's, copied before the completion moves.
  ProtocolSet protocols = completion.item().protocols ? *completion.item().protocols : protocols_;
  asio::co_spawn(engine_.executor(),
                 detectInto(engine_.Detect(std::move(address), std::move(label), std::move(protocols), settings_.Detect),
                            std::move(completion)),
                 asio::detached);
}

void Sweep::lost(SweepItem item, bool ranAlone) noexcept {
  try {
    Outcome outcome;
    outcome.target = Target{item.address, item.address.port, item.label};
    outcome.target.Game = item.game;
    outcome.detection = Error::Local("out of memory");
    finished(std::move(item), ranAlone, std::move(outcome));
    return;
  } catch (...) {
  }
  // Not even its outcome fits: it is no longer in flight, at least.
  --inFlight_;
  Wake();
}

void Sweep::finished(SweepItem item, bool ranAlone, Outcome&& outcome) {
  --inFlight_;
  Wake();
  // What was cut short by a stop is no answer.
  if (stopped_) return;
  const bool local = !outcome.detection.ok() && outcome.detection.error().local();
  if (local) {
    const Error& error = outcome.detection.error();
    if (!ranAlone) {
      // The machine, not the target, ran short: try it again once others
      // have given their resources back, with fewer in flight.
      limit_ = std::max<std::size_t>(1, inFlight_);
      retry_.push_back(std::move(item));
      return;
    }
    if (!ranOutOfMemory(error)) {
      Fail(error);
      return;
    }
  } else if (limit_ < settings_.Parallel) {
    ++limit_;
  }
  try {
    outcome.target.Game = std::move(item.game);
    sink_(std::move(outcome));
  } catch (...) {
    Fail(Error("the outcome sink failed"));
  }
}

}  // namespace statprobe::internal
